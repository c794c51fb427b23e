#include "platform/linux/key_file_protection.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"
#include "platform/paths.hpp"

namespace tarnwick::platform {
namespace {

constexpr std::string_view key_file_name = "protect.key";
// Binds every protected text to its purpose, so a ciphertext of another program that happened
// to use the same key would not pass as ours.
constexpr std::string_view associated_data = "com.tarnwick.client data protection v1";
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int base64_variant = sodium_base64_VARIANT_ORIGINAL;

bool read_exact(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the key; ENOENT in `error` tells the caller that there is no key file yet.
template <typename Key>
std::optional<Key> read_key(const std::filesystem::path& file, std::error_code& error) {
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    error = last_error();
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = last_error();
    return std::nullopt;
  }
  Key key{};
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(key.size()) ||
      !read_exact(fd.get(), key.data(), key.size())) {
    sodium_memzero(key.data(), key.size());
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  return key;
}

// Writes a fresh key to a private temporary file and links it in under the final name. link()
// never replaces an existing file, so of two processes creating the key at once exactly one
// wins and the other finds EEXIST; a reader never sees a key file that is not whole.
template <typename Key>
std::error_code create_key_file(const std::filesystem::path& file) {
  const auto dir = file.parent_path();
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return error;
  std::string temp = (dir / ".protect.key.XXXXXX").string();
  Descriptor fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_EXCL, mode 0600
  if (!fd.valid()) return last_error();
  Key key{};
  randombytes_buf(key.data(), key.size());
  error = write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  sodium_memzero(key.data(), key.size());
  if (!error && ::link(temp.c_str(), file.c_str()) != 0) error = last_error();
  ::unlink(temp.c_str());
  if (error == std::errc::file_exists) return {};
  if (!error) sync_directory(dir);
  return error;
}

}  // namespace

std::optional<std::filesystem::path> default_key_file() {
  auto folder = user_config_folder();
  if (!folder) return std::nullopt;
  return *folder / app_identifier / key_file_name;
}

std::unique_ptr<DataProtection> user_data_protection() {
  return std::make_unique<KeyFileProtection>(default_key_file());
}

KeyFileProtection::KeyFileProtection(std::optional<std::filesystem::path> key_file)
    : key_file_(std::move(key_file)) {
  static_assert(std::tuple_size_v<Key> == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
  if (sodium_init() < 0) std::abort();  // no usable random source: nothing here can work
}

KeyFileProtection::~KeyFileProtection() {
  if (key_) sodium_memzero(key_->data(), key_->size());
}

const KeyFileProtection::Key* KeyFileProtection::key(bool create, std::error_code& error) const {
  std::lock_guard lock(mutex_);
  if (key_) return &*key_;
  if (!key_file_) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return nullptr;
  }
  key_ = read_key<Key>(*key_file_, error);
  if (!key_ && create && error == std::errc::no_such_file_or_directory) {
    error = create_key_file<Key>(*key_file_);
    if (!error) key_ = read_key<Key>(*key_file_, error);
  }
  return key_ ? &*key_ : nullptr;
}

std::string KeyFileProtection::protect(std::string_view bytes, std::error_code& error) const {
  error.clear();
  const Key* k = key(true, error);
  if (k == nullptr) return {};
  std::vector<unsigned char> sealed(nonce_size + bytes.size() + tag_size);
  randombytes_buf(sealed.data(), nonce_size);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + nonce_size, &sealed_size, reinterpret_cast<const unsigned char*>(bytes.data()),
      bytes.size(), reinterpret_cast<const unsigned char*>(associated_data.data()), associated_data.size(),
      nullptr, sealed.data(), k->data());
  std::string text(sodium_base64_encoded_len(sealed.size(), base64_variant), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), base64_variant);
  text.pop_back();  // the terminating NUL that libsodium counts in
  return text;
}

std::optional<std::string> KeyFileProtection::unprotect(std::string_view text) const {
  std::vector<unsigned char> sealed(text.size() / 4 * 3 + 3);
  std::size_t sealed_size = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &sealed_size,
                        nullptr, base64_variant) != 0 ||
      sealed_size < nonce_size + tag_size) {
    return std::nullopt;
  }
  std::error_code error;
  const Key* k = key(false, error);
  if (k == nullptr) return std::nullopt;
  std::string bytes(sealed_size - nonce_size - tag_size, '\0');
  unsigned long long bytes_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(bytes.data()), &bytes_size, nullptr, sealed.data() + nonce_size,
          sealed_size - nonce_size, reinterpret_cast<const unsigned char*>(associated_data.data()),
          associated_data.size(), sealed.data(), k->data()) != 0) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace tarnwick::platform
