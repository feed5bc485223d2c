#pragma once
// The updater: finds a newer version on the update endpoint, downloads its package, checks the
// package's minisign signature with the key of the application manifest, and hands over to it.
//
// Nothing it downloads runs unless the signature is valid for that key and its signed trusted
// comment names the version the manifest announces, so a package signed for an older version
// cannot be offered again under a newer number. Endpoints and package addresses must be HTTPS;
// certificates and host names are verified against the system's trust store.
//
// Thread: an Updater is immutable after create(); any number of tasks may use it at once. The
// callbacks of download() run on the HTTP engine thread (see network::HttpClient) and must be
// quick.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "core/version.hpp"
#include "update/release_time.hpp"
#include "update/signature.hpp"

namespace quorvane::network {
class HttpClient;
}

namespace quorvane::update {

// The running program's version, compared with the one the endpoint offers.
inline constexpr std::string_view kRunningVersion = core::kAppVersion;
// The key of this build's package in the manifest's "platforms".
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformKey = "linux-aarch64";
#else
#error "no update platform key for this architecture"
#endif
// Packages are held in memory until verified; a larger one is refused before it fills memory.
inline constexpr std::uint64_t kMaxPackageSize = 256ull * 1024 * 1024;
// The same for the update manifest.
inline constexpr std::uint64_t kMaxManifestSize = 1024 * 1024;

// The settings of the application manifest's "updater" entry.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey;                  // a minisign public-key file, Base64
};

// What the application manifest does not carry.
struct UpdaterOptions {
  std::string current_version{kRunningVersion};
  std::string platform{kPlatformKey};
  std::uint64_t max_package_size = kMaxPackageSize;
  // Trusted besides the system's store; only tests set it, for their loopback CA.
  std::optional<std::string> extra_trust_anchor_pem;
  // Where the installer is written (the program gives its private per-user temp folder); an
  // install without it fails.
  std::function<std::expected<std::filesystem::path, std::string>()> temp_folder;
};

// A newer version that the endpoint offers.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> date;
  std::string download_url;
  std::string signature;  // the package's signature file, Base64
};

// The length of the chunk just received and the announced total (Content-Length), if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

// What the installer is started with, and how this process then ends.
struct HandOver {
  std::vector<std::string> program_args;  // for the new version, without the program's path
  std::function<void(int exit_code)> exit_process;
  std::filesystem::path executable;  // the program users start; empty when it is unknown
  std::filesystem::path log_folder;  // the program's log folder
};

class Updater {
 public:
  // Fails when no endpoint is given, an endpoint is not HTTPS, or the public key is unusable.
  [[nodiscard]] static std::expected<std::shared_ptr<Updater>, std::string> create(
      UpdaterSettings settings, UpdaterOptions options = {});

  // A newer version than the running one, nullopt when there is none, or an error text.
  [[nodiscard]] async::Task<std::expected<std::optional<Update>, std::string>> check() const;

  // One GET of the package. Per chunk: `on_chunk`, then the chunk joins the package; after the
  // last one `on_finish`. Returns the whole package, not yet verified.
  [[nodiscard]] async::Task<std::expected<std::string, std::string>> download(
      const Update& update, ChunkCallback on_chunk, FinishCallback on_finish) const;

  // The package's signature is valid for the configured key and names the update's version.
  [[nodiscard]] std::expected<void, std::string> verify(const Update& update,
                                                        std::string_view package) const;

  // Writes the verified package to the temp folder, starts it in its update mode with this
  // process as the copy to replace and the program's arguments (update_arguments), then calls
  // exit_process(0). Returns only when exit_process does (in tests).
  [[nodiscard]] async::Task<std::expected<void, std::string>> install(
      std::string package, const HandOver& hand_over) const;

  // download, verify, install.
  [[nodiscard]] async::Task<std::expected<void, std::string>> download_and_install(
      const Update& update, ChunkCallback on_chunk, FinishCallback on_finish,
      const HandOver& hand_over) const;

  const std::string& current_version() const { return options_.current_version; }

 private:
  Updater(UpdaterSettings settings, UpdaterOptions options, MinisignPublicKey key,
          std::shared_ptr<network::HttpClient> manifest_client,
          std::shared_ptr<network::HttpClient> download_client);

  async::Task<std::expected<std::optional<Update>, std::string>> check_endpoint(
      const std::string& endpoint) const;

  UpdaterSettings settings_;
  UpdaterOptions options_;
  MinisignPublicKey key_;
  std::shared_ptr<network::HttpClient> manifest_client_;
  std::shared_ptr<network::HttpClient> download_client_;
};

// What a manifest text offers to a program of `current_version` on `platform`: the update when
// its version is newer, nullopt when it is not, or the error text.
[[nodiscard]] std::expected<std::optional<Update>, std::string> offered_update(
    std::string_view manifest_text, std::string_view current_version, std::string_view platform);

// The value of a Content-Length header as a total: a plain unsigned decimal number, a leading
// "+" allowed; nullopt for anything else.
std::optional<std::uint64_t> announced_length(std::string_view value);

}  // namespace quorvane::update
