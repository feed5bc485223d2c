/*
 * Keeps one 32-byte key per user and uses it to turn tokens into AES-256-GCM records: a version
 * byte, a random 12-byte nonce, the ciphertext and a 16-byte tag, with the version byte
 * authenticated as well. The key is fetched lazily by the first protect or unprotect call and then
 * kept under the mutex; a failed fetch is tried again on the next call. It is read from a key file
 * when one exists, otherwise from the Secret Service over the session bus, otherwise written to a
 * new key file. Each Secret Service call runs under a watchdog thread that cancels it once the
 * timeout passes, and a service that did not answer is skipped until ask_again_after has elapsed.
 */
#include "platform/secret_store.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "core/base64.hpp"
#include "core/file_io.hpp"
#include "core/log.hpp"
#include "platform/system.hpp"

namespace quorvane::platform {
namespace {

// Stored as the first byte of each record and also fed in as authenticated data, so a record whose
// first byte is changed fails to authenticate.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr const char* kSchemaName = "app.quorvane.TokenKey";
constexpr const char* kAttribute = "purpose";
constexpr const char* kAttributeValue = "config-token-key";
constexpr const char* kItemLabel = "Quorvane token key";
constexpr const char* kInServiceNote = "key.in-secret-service";

const SecretSchema* schema() {
  // Built once, on first use, and never freed; the null name in the second attribute ends the
  // attribute list, as libsecret requires.
  static const SecretSchema* s = [] {
    auto* sc = new SecretSchema{};
    sc->name = kSchemaName;
    sc->flags = SECRET_SCHEMA_NONE;
    sc->attributes[0].name = kAttribute;
    sc->attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    sc->attributes[1].name = nullptr;
    return sc;
  }();
  return s;
}

// Cancels the given cancellable once the timeout has passed, unless stopped first.
class Watchdog {
 public:
  // thread_ is declared after mutex_, cv_ and done_, so they already exist when the thread starts.
  // The thread cancels only when the wait times out before done_ is set.
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  // Setting done_ under the lock before notifying ensures the waiting thread sees it and skips the
  // cancel; join then returns once the thread has finished.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

struct CancellableDeleter {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
using CancellablePtr = std::unique_ptr<GCancellable, CancellableDeleter>;

enum class Lookup { Found, NotFound, Unreachable };

bool session_bus_answers(GCancellable* cancellable) {
  GError* error = nullptr;
  // Reaching the bus uses the same cancellable, so a bus that hangs is also cut off at the
  // deadline.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

// One deadline for the whole lookup, reaching the bus included.
Lookup service_lookup(std::chrono::milliseconds timeout, std::string& key_text) {
  // The cancellable is declared before the watchdog, so the watchdog thread is joined before the
  // cancellable is released.
  CancellablePtr cancellable(g_cancellable_new());
  Watchdog watchdog(cancellable.get(), timeout);
  if (!session_bus_answers(cancellable.get())) return Lookup::Unreachable;
  GError* error = nullptr;
  gchar* password = secret_password_lookup_sync(schema(), cancellable.get(), &error, kAttribute,
                                                kAttributeValue, nullptr);
  // Any error, including a cancel by the watchdog, counts as Unreachable; only a null password
  // without an error means the item does not exist.
  if (error != nullptr) {
    g_clear_error(&error);
    return Lookup::Unreachable;
  }
  if (password == nullptr) return Lookup::NotFound;
  key_text = password;
  secret_password_free(password);
  return Lookup::Found;
}

bool service_store(std::chrono::milliseconds timeout, const std::string& key_text) {
  CancellablePtr cancellable(g_cancellable_new());
  Watchdog watchdog(cancellable.get(), timeout);
  GError* error = nullptr;
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, key_text.c_str(),
                                 cancellable.get(), &error, kAttribute, kAttributeValue, nullptr);
  // The error's detail is dropped; only the returned flag decides the result.
  g_clear_error(&error);
  return ok != FALSE;
}

std::optional<std::array<unsigned char, kKeySize>> key_from_bytes(std::string_view bytes) {
  // Any length other than 32 is rejected, so a truncated or padded key reads as damaged.
  if (bytes.size() != kKeySize) return std::nullopt;
  std::array<unsigned char, kKeySize> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Creates the key file with these bytes unless it exists; a file that another instance created
// meanwhile wins and is read instead.
std::optional<std::string> create_key_file(const std::filesystem::path& path,
                                           std::string_view bytes) {
  auto created = core::create_file_exclusive(path, bytes, 0600);
  // A false result means the file already existed; its bytes are returned in place of ours, so two
  // instances racing end up with one key. Their length is checked by the caller.
  if (!created) return std::nullopt;
  if (*created) return std::string(bytes);
  auto existing = core::read_own_file(path);
  if (!existing) return std::nullopt;
  return *existing;
}

struct CipherCtx {
  // May be null when allocation fails; begin_gcm checks this before any use.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-256-GCM set up in either direction (encrypt 1 or 0) with our nonce length, the key and
// the nonce, and the version byte fed in as authenticated data.
bool begin_gcm(const CipherCtx& c, int encrypt, const unsigned char* key,
               const unsigned char* nonce, const unsigned char* version) {
  int len = 0;
  // The order is required: the cipher is chosen first, then the nonce length is set before the key
  // and nonce are given, and the version byte goes in as authenticated data (null output) before
  // any payload.
  return c.ctx != nullptr &&
         EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                             nullptr) == 1 &&
         EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key, nonce, encrypt) == 1 &&
         EVP_CipherUpdate(c.ctx, nullptr, &len, version, 1) == 1;
}

}  // namespace

SecretStoreOptions SecretStoreOptions::for_user() {
  SecretStoreOptions options;
  // Without a known config folder the path is relative, giving .config/quorvane/key under the
  // working directory.
  const auto config = user_config_folder().value_or(std::filesystem::path(".config"));
  options.key_file = config / "quorvane" / "key";
  return options;
}

SecretStore::SecretStore() : SecretStore(SecretStoreOptions::for_user()) {}

SecretStore::SecretStore(SecretStoreOptions options) : options_(std::move(options)) {}

SecretStore::~SecretStore() {
  // Wipes the cached key before its memory is released.
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

std::optional<SecretStore::Key> SecretStore::key() {
  // The lock makes concurrent first calls in this process share one load instead of each creating
  // a key.
  std::lock_guard lock(mutex_);
  if (!key_) key_ = load_or_create_key();
  return key_;
}

// Where the key is decides once: the key file when it exists, else the Secret Service. A note
// beside the key file records that the key went into the Secret Service, so that a service that
// is only late at login does not lead to a second key that cannot read the stored tokens.
std::optional<SecretStore::Key> SecretStore::load_or_create_key() {
  const std::filesystem::path& file = options_.key_file;
  const std::filesystem::path note = file.parent_path() / kInServiceNote;
  std::error_code ec;
  // symlink_status counts a link, even a dangling one, as present; any existing entry is never
  // replaced, and an unreadable one gives no key rather than a new key that could not read earlier
  // tokens.
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    auto bytes = core::read_own_file(file);
    if (!bytes) {
      // A key taken from wherever a link points could be anybody's.
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec))) {
        core::log::error(core::log::target::kLib, "Schlüsseldatei: {}", bytes.error());
      }
      return std::nullopt;
    }
    auto key = key_from_bytes(*bytes);
    if (!key)
      core::log::error(core::log::target::kLib, "Schlüsseldatei {} ist beschädigt", file.string());
    return key;
  }

  // Drawn before the service is asked, because the same key may be stored in the service or
  // written to the key file.
  std::string fresh(kKeySize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) !=
      1) {
    return std::nullopt;
  }

  if (options_.use_secret_service) {
    std::string key_text;
    // A service that did not answer is left alone for a while: every token of the start would
    // otherwise wait out the same time limit.
    const Lookup lookup =
        service_resting() ? Lookup::Unreachable : service_lookup(options_.timeout, key_text);
    switch (lookup) {
      case Lookup::Found: {
        auto bytes = core::base64_decode(key_text);
        // The base64 text is wiped once it has been decoded.
        OPENSSL_cleanse(key_text.data(), key_text.size());
        if (!bytes) return std::nullopt;
        return key_from_bytes(*bytes);
      }
      case Lookup::NotFound: {
        const std::string text = core::base64_encode(fresh);
        if (service_store(options_.timeout, text)) {
          // The note is written only after the service has accepted the key; its write result does
          // not change the outcome.
          std::filesystem::create_directories(note.parent_path(), ec);
          (void)core::write_file_atomic(note, "secret-service\n", 0600);
          return key_from_bytes(fresh);
        }
        // A failed store falls through to creating the key file.
        break;
      }
      case Lookup::Unreachable:
        // With the note present, the key lives in the service, so no key is returned instead of a
        // file key being made; without it, a service never used falls through to the key file.
        if (std::filesystem::exists(note, ec)) {
          if (!service_warned_) {
            core::log::warn(core::log::target::kLib,
                            "Schlüsselbund nicht erreichbar; Tokens können gerade nicht geschützt "
                            "werden");
          }
          service_warned_ = true;
          // The rest period starts only when not already resting, so calls made during a rest do
          // not extend it.
          if (!service_resting()) service_given_up_at_ = std::chrono::steady_clock::now();
          return std::nullopt;
        }
        break;
    }
  }

  std::filesystem::create_directories(file.parent_path(), ec);
  ::chmod(file.parent_path().c_str(), 0700);
  auto stored = create_key_file(file, fresh);
  // stored holds the file's bytes, which may be another instance's key rather than fresh.
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!stored) return std::nullopt;
  return key_from_bytes(*stored);
}

bool SecretStore::service_resting() const {
  // With ask_again_after at 60 s and a give-up at time t, the service is skipped until t + 60 s.
  return service_given_up_at_ &&
         std::chrono::steady_clock::now() - *service_given_up_at_ < options_.ask_again_after;
}

std::optional<std::string> SecretStore::protect(std::string_view plain) {
  const auto k = key();
  if (!k) return std::nullopt;
  // 1 + 12 + n + 16 bytes: a 10-byte token becomes 39 bytes.
  std::string out(1 + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return std::nullopt;

  CipherCtx c;
  int len = 0;
  // bytes is passed as the version pointer, so its first byte, the version, is the authenticated
  // data.
  if (!begin_gcm(c, 1, k->data(), nonce, bytes) ||
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return std::nullopt;
  }
  return out;
}

bool SecretStore::could_not_unprotect(std::string_view data) const {
  std::lock_guard lock(mutex_);
  // Matches whole records byte for byte as they were passed to remember_unreadable.
  return unreadable_.contains(data);
}

void SecretStore::remember_unreadable(std::string_view data) {
  std::lock_guard lock(mutex_);
  unreadable_.emplace(data);
}

std::optional<std::string> SecretStore::unprotect(std::string_view data) {
  // Too short or with another version byte is rejected before the key is needed, so it is not
  // remembered as unreadable.
  if (data.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(data[0]) != kVersion)
    return std::nullopt;
  const auto k = key();
  if (!k) {
    // Without a key the record might still be valid, so it is remembered for could_not_unprotect.
    remember_unreadable(data);
    return std::nullopt;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  // A 39-byte record leaves 39 - 1 - 12 - 16 = 10 bytes of ciphertext.
  const std::size_t cipher_size = data.size() - 1 - kNonceSize - kTagSize;
  const unsigned char* tag = cipher + cipher_size;

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  if (!begin_gcm(c, 0, k->data(), nonce, bytes) ||
      EVP_DecryptUpdate(c.ctx, out, &len, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(tag)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, out + len, &len) != 1) {
    // With the key at hand, data that does not authenticate was never protected by it: a token
    // typed by hand that happens to look like protected data, to be protected at the next save.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

}  // namespace quorvane::platform
