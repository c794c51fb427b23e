#include "shell/updater/updater.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "creds/detail/root_bundle.hpp"
#include "logging/log.hpp"
#include "shell/updater/detail/fetch.hpp"
#include "shell/updater/detail/minisign.hpp"
#include "shell/updater/detail/release.hpp"
#include "shell/updater/detail/sentence.hpp"
#include "shell/updater/detail/staged_file.hpp"
#include "shell/updater/detail/version.hpp"
#include "shell/updater/process.hpp"

namespace tarnwick::shell::updater {
namespace {

constexpr std::string_view check_command = "plugin:updater|check";
constexpr std::string_view download_command = "plugin:updater|download";
constexpr std::string_view install_command = "plugin:updater|install";
constexpr std::string_view download_and_install_command = "plugin:updater|download_and_install";

constexpr long status_ok = 200;
constexpr long status_no_content = 204;
constexpr std::size_t max_manifest_bytes = std::size_t{1024} * 1024;
// A check and a download may run at the same time; neither holds the event loop.
constexpr std::size_t worker_threads = 2;
// Checks waiting for an answer, the one asking the server among them, which all share its
// answer; more are refused.
constexpr std::size_t max_checks_waiting = 8;

constexpr std::string_view no_key_text = "no update public key configured";
constexpr std::string_view bad_key_text = "the configured update public key is not a minisign public key";
constexpr std::string_view no_endpoint_text = "no update endpoint configured";
constexpr std::string_view bad_current_text = "the program's version \"{}\" is not a semantic version";
constexpr std::string_view unreachable_text = "couldn't reach the update server: {}";
constexpr std::string_view status_text = "the update server answered {}";
constexpr std::string_view manifest_too_large_text = "the update manifest is larger than {} bytes";
constexpr std::string_view manifest_unread_text = "couldn't read the update manifest: {}";
constexpr std::string_view no_rid_text = "the request names no update (rid)";
constexpr std::string_view unknown_rid_text = "there is no update with resource id {}";
constexpr std::string_view replaced_rid_text =
    "the update with resource id {} is no longer offered: a later check found another";
constexpr std::string_view downloading_text = "an update is already being downloaded";
constexpr std::string_view too_many_checks_text =
    "{} update checks are waiting already; try again once they are answered";
constexpr std::string_view no_channel_text = "the download needs a progress channel (onEvent)";
constexpr std::string_view not_downloaded_text = "the update has not been downloaded";
constexpr std::string_view stage_failed_text = "couldn't store the update beside the program: {}";
constexpr std::string_view download_failed_text = "couldn't download the update: {}";
constexpr std::string_view package_status_text = "the update server answered {} for the package";
constexpr std::string_view package_too_large_text = "the update is larger than {} bytes";
constexpr std::string_view install_failed_text = "couldn't install the update: {}";
constexpr std::string_view cancelled_text = "the update was cancelled";
constexpr std::string_view failed_text = "the updater failed: {}";
constexpr std::string_view unknown_failure_text = "an unknown error";

constexpr std::string_view log_target = "tarnwick::shell::updater";

using Json = nlohmann::json;
using detail::StagedFile;

/// What a piece of work comes to: an answer or a rejection's text.
template <class T>
using Outcome = std::variant<T, std::string>;

void answer(const Respond& respond, const Outcome<Json>& outcome) {
  if (const auto* value = std::get_if<Json>(&outcome)) {
    respond(true, to_json_text(*value));
  } else {
    respond(false, to_json_text(detail::as_sentence(std::get<std::string>(outcome))));
  }
}

// A JSON integer that is not negative, however it was stored.
std::optional<std::uint64_t> whole_number(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::optional<std::uint32_t> rid_of(const Json& args) {
  const auto rid = args.find("rid");
  if (rid == args.end()) return std::nullopt;
  const auto value = whole_number(*rid);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> progress_channel_of(const Json& args) {
  const auto channel = args.find("onEvent");
  if (channel == args.end()) return std::nullopt;
  return channel_id(*channel);
}

std::string started_message(std::optional<std::uint64_t> length) {
  Json data = {{"contentLength", nullptr}};
  if (length) data["contentLength"] = *length;
  return to_json_text(Json{{"event", "Started"}, {"data", data}});
}

std::string progress_message(std::size_t chunk) {
  return to_json_text(Json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
}

std::string finished_message() { return to_json_text(Json{{"event", "Finished"}}); }

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

struct NoUpdate {};

void settle(const Respond& respond, const Outcome<Json>& outcome) noexcept;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings)
      : settings_(std::move(settings)),
        key_(detail::parse_public_key(settings_.pubkey)),
        current_(detail::parse_version(settings_.current_version)),
        user_agent_("tarnwick/" + settings_.current_version) {
    // A download that a kill cut short left its file beside the program; nothing else removes it.
    (void)StagedFile::remove_leftovers(settings_.executable.parent_path());
  }
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  ~Updater() {
    stopping_ = true;
    pool_.join();
  }

  // The page asks once a screen shows; a check asked while one runs would ask the server the
  // same again, so it waits for that one's answer instead.
  void check(ComponentCall call) {
    std::unique_lock lock(mutex_);
    if (checks_waiting_.size() >= max_checks_waiting) {
      lock.unlock();
      return answer(call.respond, fmt::format(too_many_checks_text, max_checks_waiting));
    }
    checks_waiting_.push_back(std::move(call.respond));
    if (checks_waiting_.size() > 1) return;
    lock.unlock();
    try {
      asio::post(pool_, [this] {
        const auto outcome = guarded([this] { return check_now(); });
        for (const auto& respond : checks_answered()) settle(respond, outcome);
      });
    } catch (...) {
      // Their answers go with them (the shell answers a call whose answer is dropped).
      (void)checks_answered();
      throw;
    }
  }

  void download(ComponentCall call) {
    download_then(std::move(call),
                  [this](std::uint32_t rid, StagedFile staged) { return keep(rid, std::move(staged)); });
  }

  void install(ComponentCall call) {
    const auto rid = rid_of(call.args);
    if (!rid) return answer(call.respond, std::string(no_rid_text));
    auto staged = take(*rid);
    if (!staged) return answer(call.respond, std::string(not_downloaded_text));
    run(std::move(call.respond),
        [this, staged = std::move(*staged)]() mutable { return install_now(staged); });
  }

  void download_and_install(ComponentCall call) {
    download_then(std::move(call), [this](std::uint32_t, StagedFile staged) { return install_now(staged); });
  }

 private:
  // The release the last check found, and its verified download until it is installed.
  struct Offer {
    std::uint32_t rid = 0;
    detail::Release release;
    std::optional<StagedFile> staged;
  };

  // The one download that may run; given back when its task has done with it, however it ends.
  class DownloadTurn {
   public:
    explicit DownloadTurn(Updater& updater) : updater_(&updater) {}
    DownloadTurn(DownloadTurn&& other) noexcept : updater_(std::exchange(other.updater_, nullptr)) {}
    DownloadTurn& operator=(DownloadTurn&&) = delete;
    ~DownloadTurn() { end(); }
    void end() noexcept {
      if (updater_ == nullptr) return;
      std::lock_guard lock(updater_->mutex_);
      std::exchange(updater_, nullptr)->downloading_ = false;
    }

   private:
    Updater* updater_;
  };

  // `work`'s outcome; an exception must not leave a task of the pool, where it would end the
  // process: it is logged and becomes the rejection.
  template <class F>
  static Outcome<Json> guarded(F&& work) noexcept {
    try {
      return work();
    } catch (const std::exception& error) {
      return failure(error.what());
    } catch (...) {
      return failure(unknown_failure_text);
    }
  }

  static Outcome<Json> failure(std::string_view what) noexcept {
    logging::log(logging::Level::Error, log_target, {}, "an update task failed: {}", what);
    try {
      return fmt::format(failed_text, what);
    } catch (...) {
      return std::string();
    }
  }

  // Runs `work` on the pool and answers its outcome through `respond`.
  template <class F>
  void run(Respond respond, F work) {
    asio::post(pool_, [respond = std::move(respond), work = std::move(work)]() mutable {
      settle(respond, guarded(work));
    });
  }

  std::vector<Respond> checks_answered() {
    std::lock_guard lock(mutex_);
    return std::exchange(checks_waiting_, {});
  }

  // What a download starts from: the release to fetch, and the download of it kept so far.
  struct DownloadStart {
    detail::Release release;
    std::optional<StagedFile> replaced;
  };

  // Takes the one download's turn for the update `rid`, or tells why not.
  std::variant<DownloadStart, std::string> start_download(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    if (!offered_ || offered_->rid != rid) {
      if (rid != 0 && rid < next_rid_) return fmt::format(replaced_rid_text, rid);
      return fmt::format(unknown_rid_text, rid);
    }
    if (downloading_) return std::string(downloading_text);
    downloading_ = true;
    return DownloadStart{offered_->release, std::exchange(offered_->staged, std::nullopt)};
  }

  // Downloads and verifies the update the call names, with progress on its channel, and
  // answers with what `then` makes of the verified package. The kept download of the same
  // release goes as this one starts: its file is replaced, not added to.
  template <class Then>
  void download_then(ComponentCall call, Then then) {
    const auto rid = rid_of(call.args);
    const auto channel = progress_channel_of(call.args);
    if (!rid) return answer(call.respond, std::string(no_rid_text));
    if (!channel) return answer(call.respond, std::string(no_channel_text));
    auto start = start_download(*rid);
    if (auto* refusal = std::get_if<std::string>(&start)) return answer(call.respond, std::move(*refusal));
    auto& [release, replaced] = std::get<DownloadStart>(start);
    DownloadTurn turn(*this);
    run(std::move(call.respond),
        [this, rid = *rid, then, release = std::move(release), send = call.open_channel(*channel),
         turn = std::move(turn), replaced = std::move(replaced)]() mutable -> Outcome<Json> {
          replaced.reset();  // its file removed here, not on the event loop
          auto staged = download_now(release, send);
          auto outcome = std::holds_alternative<std::string>(staged)
                             ? Outcome<Json>(std::get<std::string>(std::move(staged)))
                             : then(rid, std::get<StagedFile>(std::move(staged)));
          // Given back before the answer, so that a call made on it may download again.
          turn.end();
          return outcome;
        });
  }

  Outcome<Json> check_now() {
    if (settings_.pubkey.empty()) return std::string(no_key_text);
    if (!key_) return std::string(bad_key_text);
    if (!current_) return fmt::format(bad_current_text, settings_.current_version);
    if (settings_.endpoints.empty()) return std::string(no_endpoint_text);
    std::string last_failure;
    for (const auto& endpoint : settings_.endpoints) {
      auto found = ask(endpoint);
      if (std::holds_alternative<NoUpdate>(found)) return Json(nullptr);
      if (auto* release = std::get_if<detail::Release>(&found)) return offer(std::move(*release));
      last_failure = std::get<std::string>(std::move(found));
      if (stopping_) break;
    }
    return last_failure;
  }

  detail::FetchRequest request_for(const std::string& url, std::chrono::milliseconds time_limit) const {
    return {.url = url,
            .root_certificates = settings_.root_certificates,
            .user_agent = user_agent_,
            .time_limit = time_limit,
            .stall_limit = settings_.stall_time,
            .cancelled = &stopping_,
            .on_head = {},
            .on_body = {}};
  }

  // What one endpoint says: no update, a release, or why its answer is of no use.
  std::variant<NoUpdate, detail::Release, std::string> ask(const std::string& endpoint) {
    long status = 0;
    bool too_large = false;
    std::string body;
    auto request = request_for(endpoint, settings_.time_limit);
    request.on_head = [&status](long s, std::optional<std::uint64_t>) {
      status = s;
      return s == status_ok;
    };
    request.on_body = [&](std::string_view piece) {
      too_large = body.size() + piece.size() > max_manifest_bytes;
      if (!too_large) body.append(piece);
      return !too_large;
    };
    const auto outcome = detail::fetch(request);
    if (outcome.cancelled) return std::string(cancelled_text);
    if (!outcome.answered) return fmt::format(unreachable_text, outcome.failure);
    if (status == status_no_content) return NoUpdate{};
    if (status != status_ok) return fmt::format(status_text, status);
    if (too_large) return fmt::format(manifest_too_large_text, max_manifest_bytes);
    if (!outcome.failure.empty()) return fmt::format(manifest_unread_text, outcome.failure);
    auto release = detail::parse_release(body, detail::platform_key);
    if (auto* failure = std::get_if<detail::ReleaseFailure>(&release)) return std::move(failure->text);
    return std::get<detail::Release>(std::move(release));
  }

  // Only a newer release is an update. It is the one a download may name: a release found
  // again keeps its resource id (and its download), another takes the place of the one before.
  Json offer(detail::Release release) {
    if (detail::compare_versions(release.version, *current_) <= 0) return nullptr;
    Json update = {{"version", release.version.text},
                   {"currentVersion", settings_.current_version},
                   {"date", nullable(release.pub_date)},
                   {"body", nullable(release.notes)}};
    std::optional<Offer> replaced;
    std::lock_guard lock(mutex_);
    if (!offered_ || offered_->release != release) {
      replaced = std::exchange(offered_, Offer{next_rid_++, std::move(release), std::nullopt});
    }
    update["rid"] = offered_->rid;
    return update;
  }

  // Keeps the download for a later install, if its release is still the one offered.
  Outcome<Json> keep(std::uint32_t rid, StagedFile staged) {
    std::lock_guard lock(mutex_);
    if (!offered_ || offered_->rid != rid) return fmt::format(replaced_rid_text, rid);
    offered_->staged = std::move(staged);
    return Json(nullptr);
  }

  std::optional<StagedFile> take(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    if (!offered_ || offered_->rid != rid) return std::nullopt;
    return std::exchange(offered_->staged, std::nullopt);
  }

  // Downloads the package beside the executable, telling the channel of its progress, and
  // gives it back only once its signature verifies.
  Outcome<StagedFile> download_now(const detail::Release& release, const ChannelSend& send) {
    if (!key_) return std::string(no_key_text);
    auto created = StagedFile::create(settings_.executable.parent_path());
    if (auto* failure = std::get_if<std::string>(&created)) return fmt::format(stage_failed_text, *failure);
    auto& staged = std::get<StagedFile>(created);
    if (auto failure = receive(release.url, staged, send)) return std::move(*failure);
    const auto unread = [](std::optional<std::string> failure) {
      return failure ? std::optional(fmt::format(stage_failed_text, *failure)) : std::nullopt;
    };
    const detail::DataSource pieces = [&](const StagedFile::Take& take) {
      return unread(staged.read_pieces(take));
    };
    const detail::DataSource whole = [&](const StagedFile::Take& take) {
      return unread(staged.read_mapped(take));
    };
    if (auto failure = detail::verify_signature(pieces, whole, release.signature, *key_))
      return std::move(*failure);
    return std::move(staged);
  }

  // Writes the package at `url` into `staged`; the failure's text, if any.
  std::optional<std::string> receive(const std::string& url, StagedFile& staged, const ChannelSend& send) {
    long status = 0;
    std::uint64_t received = 0;
    bool too_large = false;
    std::optional<std::string> write_failure;
    auto request = request_for(url, {});
    request.on_head = [&](long s, std::optional<std::uint64_t> length) {
      status = s;
      too_large = length && *length > settings_.package_limit;
      if (s != status_ok || too_large) return false;
      send(started_message(length));
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      received += piece.size();
      too_large = received > settings_.package_limit;
      if (too_large) return false;
      write_failure = staged.append(piece);
      if (write_failure) return false;
      send(progress_message(piece.size()));
      return true;
    };
    const auto outcome = detail::fetch(request);
    if (outcome.cancelled) return std::string(cancelled_text);
    if (!outcome.answered) return fmt::format(download_failed_text, outcome.failure);
    if (status != status_ok) return fmt::format(package_status_text, status);
    if (too_large) return fmt::format(package_too_large_text, settings_.package_limit);
    if (write_failure) return fmt::format(stage_failed_text, *write_failure);
    if (!outcome.failure.empty()) return fmt::format(download_failed_text, outcome.failure);
    send(finished_message());
    return std::nullopt;
  }

  Outcome<Json> install_now(StagedFile& staged) {
    if (auto failure = staged.replace(settings_.executable))
      return fmt::format(install_failed_text, *failure);
    return Json(nullptr);
  }

  const UpdaterSettings settings_;
  const std::optional<detail::PublicKey> key_;
  const std::optional<detail::Version> current_;
  const std::string user_agent_;

  std::mutex mutex_;
  std::optional<Offer> offered_;
  std::uint32_t next_rid_ = 1;
  bool downloading_ = false;
  // The calls the check in flight answers, the one that started it first.
  std::vector<Respond> checks_waiting_;

  std::atomic<bool> stopping_{false};
  asio::thread_pool pool_{worker_threads};
};

void fail(const Respond& respond, std::string_view what) noexcept {
  logging::log(logging::Level::Error, log_target, {}, "an update task failed: {}", what);
  try {
    respond(false, to_json_text(detail::as_sentence(fmt::format(failed_text, what))));
  } catch (...) {
    logging::log(logging::Level::Error, log_target, {}, "the failure of an update task went unanswered");
  }
}

// An answer that cannot be sent (the shell's answer allocates) is a failure of the task.
void settle(const Respond& respond, const Outcome<Json>& outcome) noexcept {
  try {
    answer(respond, outcome);
  } catch (const std::exception& error) {
    fail(respond, error.what());
  } catch (...) {
    fail(respond, unknown_failure_text);
  }
}

}  // namespace

UpdaterSettings updater_settings(const Manifest& manifest) {
  return {manifest.updater.endpoints, manifest.updater.pubkey,
          manifest.version,           std::string(creds::detail::built_in_root_bundle()),
          current_executable(),       check_time_limit,
          max_package_bytes,          stall_limit};
}

ComponentCommands updater_commands(UpdaterSettings settings) {
  auto updater = std::make_shared<Updater>(std::move(settings));
  const auto bind = [&updater](void (Updater::*method)(ComponentCall)) -> ComponentHandler {
    return [updater, method](ComponentCall call) { ((*updater).*method)(std::move(call)); };
  };
  ComponentCommands commands;
  commands.emplace(check_command, bind(&Updater::check));
  commands.emplace(download_command, bind(&Updater::download));
  commands.emplace(install_command, bind(&Updater::install));
  commands.emplace(download_and_install_command, bind(&Updater::download_and_install));
  return commands;
}

}  // namespace tarnwick::shell::updater
