/*
 * Implements the test helpers: base64 through libsodium's original variant, minisign key pairs and
 * signatures made by running the minisign program in a shell, and a KOI8-R locale built with
 * localedef. It also calls into a component's command table. start_call builds a ComponentCall
 * whose respond callback fulfils a shared promise and whose channel factory forwards every message
 * to an optional ChannelLog; call waits on that future. ChannelLog guards its message list with a
 * mutex and wakes wait_for through a condition variable each time add stores a message.
 */
#include "support.hpp"

#include <clocale>
#include <stdexcept>

#include <sodium.h>

namespace tarnwick::shell::updater::test {
namespace {

// Wraps the word in single quotes so that /bin/sh keeps spaces, tabs and other special characters
// literal. The word itself is not escaped.
std::string shell_word(const std::string& word) { return "'" + word + "'"; }

void run_shell(const std::string& command) {
  // std::system returns the shell's status, so a nonzero exit, or a shell that cannot start,
  // throws with the whole command in the message.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::string to_base64(std::string_view bytes) {
  // sodium_base64_ENCODED_LEN includes the terminating zero that sodium_bin2base64 writes. For
  // example, 3 bytes give 4 characters plus the zero, which makes a 5-byte buffer.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

std::string from_base64(std::string_view text) {
  // Base64 text never decodes to more bytes than it has characters, so text.size() bounds the
  // output, and length then gives the real count.
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  // With no characters to ignore and a null end pointer, libsodium refuses any text it cannot
  // consume whole, so trailing non-base64 input throws too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not base64");
  }
  bytes.resize(length);
  return bytes;
}

// -G makes the key pair and -W leaves the secret key unencrypted, so sign needs no password. Both
// files live in dir_ for as long as the key exists, and stdin is /dev/null so nothing can wait on
// a prompt.
SigningKey::SigningKey() {
  run_shell("cd " + shell_word(dir_.path().string()) +
            " && minisign -G -W -p key.pub -s key.sec </dev/null >/dev/null 2>&1");
}

// The whole public-key file is encoded, comment line included.
std::string SigningKey::pubkey() const { return to_base64(creds::test::read_file(dir_.path() / "key.pub")); }

std::string SigningKey::sign(const std::filesystem::path& file, bool legacy,
                             const std::string& trusted_comment) const {
  // Every call writes the same file, overwriting the last signature, which is why it is read back
  // at once below.
  const auto signature = dir_.path() / "package.minisig";
  // -l makes the legacy signature over the file itself instead of its hash. -t sets the trusted
  // comment, which the quoting keeps whole even though the default holds a tab.
  run_shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
            shell_word((dir_.path() / "key.sec").string()) + " -x " + shell_word(signature.string()) +
            " -t " + shell_word(trusted_comment) + " -m " + shell_word(file.string()) +
            " </dev/null >/dev/null 2>&1");
  return to_base64(creds::test::read_file(signature));
}

// Both the directory name localedef writes under LOCPATH and the name setlocale asks for, so the
// two stay equal.
constexpr const char* non_utf8_locale = "ru_RU.KOI8-R";

// The members are built in declaration order: dir_ first, then LOCPATH is pointed at it before
// localedef writes there and setlocale reads from there. previous_ copies the locale name, because
// the string setlocale returns may be overwritten by its next call.
NonUtf8Locale::NonUtf8Locale()
    : locale_path_("LOCPATH", dir_.path().string()), previous_(std::setlocale(LC_ALL, nullptr)) {
  run_shell("localedef -i ru_RU -f KOI8-R " + shell_word((dir_.path() / non_utf8_locale).string()) +
            " >/dev/null 2>&1");
  // A null answer leaves the process's locale unchanged, so skipping the destructor on this throw
  // restores nothing that was changed.
  if (std::setlocale(LC_ALL, non_utf8_locale) == nullptr) throw std::runtime_error("no locale ru_RU.KOI8-R");
}

// Restores the locale that was in force when the object was made.
NonUtf8Locale::~NonUtf8Locale() { std::setlocale(LC_ALL, previous_.c_str()); }

void ChannelLog::add(std::string message) {
  // notify_all runs under the lock, so every wait_for wakes and rechecks its own count against a
  // list that already holds the message.
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
  arrived_.notify_all();
}

void ChannelLog::wait_for(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate form rechecks after each wakeup. This covers spurious wakeups as well as
  // messages that arrived before the wait began.
  arrived_.wait(lock, [&] { return messages_.size() >= count; });
}

std::vector<nlohmann::json> ChannelLog::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> parsed;
  // Every call parses all stored messages again; a message that is not JSON throws from here.
  for (const auto& m : messages_) parsed.push_back(nlohmann::json::parse(m));
  return parsed;
}

// Builds a one-member object {channel_key: id}, which is how a page channel appears in a call's
// arguments.
nlohmann::json channel_arg(std::uint64_t id) { return {{std::string(channel_key), id}}; }

std::future<Answer> start_call(const ComponentCommands& commands, std::string_view name, nlohmann::json args,
                               ChannelLog* channels) {
  const auto handler = commands.find(name);
  if (handler == commands.end()) throw std::runtime_error("no command " + std::string(name));
  // The promise is shared because the respond callback is moved into the call and may run after
  // this frame returns. The future is taken before the handler runs, since a handler may answer at
  // once.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto result = answered->get_future();
  ComponentCall c{std::string(name), std::move(args),
                  [answered](bool resolved, std::string json) {
                    answered->set_value({resolved, nlohmann::json::parse(json)});
                  },
                  [channels](std::uint64_t) -> ChannelSend {
                    return [channels](std::string json) {
                      if (channels != nullptr) channels->add(std::move(json));
                    };
                  }};
  // The future covers both cases, whether the handler responds before returning or later.
  handler->second(std::move(c));
  return result;
}

Answer call(const ComponentCommands& commands, std::string_view name, nlohmann::json args,
            ChannelLog* channels) {
  // Blocks until respond runs; a handler that never answers blocks the test.
  return start_call(commands, name, std::move(args), channels).get();
}

}  // namespace tarnwick::shell::updater::test
