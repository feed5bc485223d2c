#pragma once
// Per-user protection of the token values in config.json: AES-256-GCM with one 256-bit key per
// user. The key lives in the Secret Service when the session has one, else in a key file (mode
// 0600) under the user's configuration folder, never beside config.json. Protected data is
// version byte | 12-byte random nonce | ciphertext | 16-byte tag.

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace quorvane::platform {

struct SecretStoreOptions {
  // The key file, and beside it the note that the key lives in the Secret Service.
  std::filesystem::path key_file;
  bool use_secret_service = true;
  // Bound for the one Secret Service lookup of a store, so that a session without a working
  // service cannot hang us; a service that does not answer in time is not asked again.
  std::chrono::milliseconds timeout{10'000};
  // How long a service that did not answer is left alone before it is asked again.
  std::chrono::milliseconds ask_again_after{60'000};

  // key_file under the user's configuration folder ("quorvane/key").
  static SecretStoreOptions for_user();
};

class SecretStore : public core::TokenProtector {
 public:
  SecretStore();
  explicit SecretStore(SecretStoreOptions options);
  ~SecretStore() override;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Thread-safe. nullopt when no key can be had right now.
  std::optional<std::string> protect(std::string_view plain) override;
  // Thread-safe. nullopt for data this store did not produce, or when no key can be had.
  std::optional<std::string> unprotect(std::string_view data) override;
  // True only for data of our form that unprotect() met while no key could be had; data that
  // the key at hand does not authenticate is no protected token of ours.
  bool could_not_unprotect(std::string_view data) const override;

 private:
  using Key = std::array<unsigned char, 32>;
  std::optional<Key> key();
  std::optional<Key> load_or_create_key();
  void remember_unreadable(std::string_view data);
  // Under mutex_: the service did not answer a little while ago.
  bool service_resting() const;

  SecretStoreOptions options_;
  mutable std::mutex mutex_;
  std::optional<Key> key_;
  // When the Secret Service last did not answer: not asked again for a while, so that the
  // tokens of one start do not each wait out its time limit; asked again later, since a
  // keyring that was locked at login may be open by then.
  std::optional<std::chrono::steady_clock::time_point> service_given_up_at_;
  bool service_warned_ = false;
  // Protected data of our form that unprotect() could not read.
  std::set<std::string, std::less<>> unreadable_;
};

}  // namespace quorvane::platform
