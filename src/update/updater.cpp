/*
 * Checks update endpoints for a newer version, downloads the package on offer and verifies its
 * minisign signature before handing it to an installer. create() validates the settings and builds
 * two HTTP clients: one with a total time limit for the small manifest, and one with only a stall
 * limit for the package. check() tries each endpoint through check_endpoint(), which collects the
 * reply in a BodyReceiver and passes it to offered_update(). download_and_install() chains
 * download(), verify() and install(), so install() is reached only after verify() succeeds.
 * install() ends the process through the hand-over callback once the installer has started.
 */
#include "update/updater.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>

#include "core/semver.hpp"
#include "network/http_client.hpp"
#include "network/http_reasons.hpp"
#include "update/hand_over.hpp"
#include "update/update_manifest.hpp"

namespace quorvane::update {
namespace {

// Both clients share the connect timeout. kManifestTimeout bounds a whole manifest request from
// start to end.
constexpr std::chrono::milliseconds kConnectTimeout{30000};
constexpr std::chrono::milliseconds kManifestTimeout{60000};
// The download has no total limit (a large package on a slow line takes what it takes), but a
// server that stops sending must not hold the install for ever.
constexpr std::chrono::seconds kDownloadStall{60};

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::ranges::equal(url.substr(0, kScheme.size()), kScheme,
                            [](unsigned char a, char b) { return std::tolower(a) == b; });
}

// "404 Not Found": the code with the server's reason, or the usual one when it sent none.
std::string status_text(const network::HttpResponse& response) {
  // When the server sent no reason, the standard phrase for the code is used. When that is empty
  // too, only the number is printed.
  std::string_view reason = response.reason;
  if (reason.empty()) reason = network::reason_phrase(response.status);
  if (reason.empty()) return fmt::format("{}", response.status);
  return fmt::format("{} {}", response.status, reason);
}

// Wraps core::SemVer::parse so that every caller reports the rejected text in the same words.
std::expected<core::SemVer, std::string> parse_version(std::string_view text) {
  if (auto version = core::SemVer::parse(text)) return std::move(*version);
  return std::unexpected(fmt::format("invalid version \"{}\"", text));
}

std::string user_agent(std::string_view version) {
  return fmt::format("quorvane-updater/{}", version);
}

// The body of one reply, received through a sink so that an oversized one is stopped early.
struct BodyReceiver {
  // The most bytes the body may hold. The caller sets it before the request is sent.
  std::uint64_t limit = 0;
  ChunkCallback on_chunk;
  std::string body;
  bool too_large = false;
  bool callback_failed = false;
  // total_read makes the Content-Length handling below run once, on the first chunk. total stays
  // empty when the header is absent or is not a plain number.
  bool total_read = false;
  std::optional<std::uint64_t> total;

  // Returning false asks the HTTP client to stop taking the body. Which flag is set afterwards
  // tells the caller why.
  bool take(const network::HttpResponse& head, std::string_view chunk) {
    // An error page is not part of any package, nor worth reading.
    if (!network::is_success(head.status)) return false;
    if (!total_read) {
      total_read = true;
      if (auto length = head.header("Content-Length")) total = announced_length(*length);
      // A reply that announces more than the limit is refused before any byte is stored. For
      // example, Content-Length 2000000 against the manifest's 1048576.
      if (total && *total > limit) {
        too_large = true;
        return false;
      }
      // A string that grows by doubling holds its old and its new buffer at once, close to
      // twice the limit at the end. One buffer of the announced length (or of the limit when
      // none is announced) is filled in place instead: the pages it never reaches are never
      // touched, and a reply cannot outgrow it.
      try {
        body.reserve(static_cast<std::size_t>(total.value_or(limit)));
      } catch (const std::exception&) {
        // Without the room reserved the body still grows as it arrives.
      }
    }
    // Written as a subtraction: body.size() never exceeds limit, so limit - body.size() cannot
    // wrap, and the sum cannot overflow. It also catches a reply that sends more than its
    // Content-Length said. Example with limit 1048576: a body of 1048000 and a chunk of 1000 gives
    // 1000 > 576, so the reply is refused.
    if (chunk.size() > limit - body.size()) {
      too_large = true;
      return false;
    }
    // The callback sees each chunk before it is stored, as the header promises. An exception from
    // it must not reach the HTTP engine, so it is turned into a flag that download() reports.
    if (on_chunk) {
      try {
        on_chunk(chunk.size(), total);
      } catch (...) {
        callback_failed = true;
        return false;
      }
    }
    body.append(chunk);
    return true;
  }
};

}  // namespace

std::expected<std::optional<Update>, std::string> offered_update(std::string_view manifest_text,
                                                                 std::string_view current_version,
                                                                 std::string_view platform) {
  auto manifest = UpdateManifest::parse(manifest_text);
  if (!manifest)
    return std::unexpected(fmt::format("Invalid update manifest: {}", manifest.error()));
  auto offered = parse_version(manifest->version);
  if (!offered) return std::unexpected(fmt::format("Invalid update manifest: {}", offered.error()));
  auto current = parse_version(current_version);
  if (!current) return std::unexpected(fmt::format("Invalid running version: {}", current.error()));
  // An equal or older version offers nothing. This is decided before the platform lookup, so a
  // manifest that is not newer needs no package for this platform.
  if (!(*offered > *current)) return std::optional<Update>();

  const auto package = manifest->platforms.find(platform);
  if (package == manifest->platforms.end()) {
    return std::unexpected(fmt::format("The update manifest offers no package for {}", platform));
  }
  // The address is checked here as well as in download(), so every Update that offered_update
  // returns already carries an HTTPS address.
  if (!is_https(package->second.url)) {
    return std::unexpected(
        fmt::format("Update package address must use HTTPS, refused: {}", package->second.url));
  }
  // notes is moved out of the parsed manifest, which is thrown away after this. url and signature
  // are copied from the map entry.
  return Update{manifest->version, std::move(manifest->notes), manifest->pub_date,
                package->second.url, package->second.signature};
}

// Only digits may follow an optional '+'. So "-1", " 5" and "12a" give nullopt, "+" alone is empty
// after the strip, and "+123" gives 123. from_chars still fails on a value too big for 64 bits,
// such as twenty nines, and that also gives nullopt.
std::optional<std::uint64_t> announced_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

Updater::Updater(UpdaterSettings settings, UpdaterOptions options, MinisignPublicKey key,
                 std::shared_ptr<network::HttpClient> manifest_client,
                 std::shared_ptr<network::HttpClient> download_client)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      key_(key),
      manifest_client_(std::move(manifest_client)),
      download_client_(std::move(download_client)) {}

std::expected<std::shared_ptr<Updater>, std::string> Updater::create(UpdaterSettings settings,
                                                                     UpdaterOptions options) {
  // Every check runs before any client is built, so a bad endpoint, key or running version is
  // reported without any network setup.
  if (settings.endpoints.empty())
    return std::unexpected(std::string("No update endpoint configured"));
  for (const auto& endpoint : settings.endpoints) {
    if (!is_https(endpoint)) {
      return std::unexpected(fmt::format("Update endpoint must use HTTPS, refused: {}", endpoint));
    }
  }
  auto key = MinisignPublicKey::from_base64_key_file(settings.pubkey);
  if (!key) return std::unexpected(fmt::format("Invalid updater public key: {}", key.error()));
  // The running version is parsed here only to reject a bad one early. offered_update parses it
  // again from options_ on each check.
  if (auto current = parse_version(options.current_version); !current) {
    return std::unexpected(fmt::format("Invalid running version: {}", current.error()));
  }

  const std::string agent = user_agent(options.current_version);
  network::HttpClientExtras manifest_extras;
  manifest_extras.extra_trust_anchor_pem = options.extra_trust_anchor_pem;
  auto manifest_client = network::HttpClient::create(
      network::HttpClientOptions{kManifestTimeout, kConnectTimeout, agent},
      std::move(manifest_extras));
  if (!manifest_client) return std::unexpected(std::move(manifest_client.error()));

  network::HttpClientExtras download_extras;
  download_extras.extra_trust_anchor_pem = options.extra_trust_anchor_pem;
  download_extras.stall_timeout = kDownloadStall;
  // A zero total limit goes with the stall limit set above: the package may take as long as it
  // needs while bytes keep arriving.
  auto download_client = network::HttpClient::create(
      network::HttpClientOptions{std::chrono::milliseconds(0), kConnectTimeout, agent},
      std::move(download_extras));
  if (!download_client) return std::unexpected(std::move(download_client.error()));

  // Uses new rather than make_shared because the constructor is private.
  return std::shared_ptr<Updater>(new Updater(std::move(settings), std::move(options), *key,
                                              std::move(*manifest_client),
                                              std::move(*download_client)));
}

async::Task<std::expected<std::optional<Update>, std::string>> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto result = co_await check_endpoint(endpoint);
    // The first endpoint that gives a readable manifest decides the result, even when that result
    // is "no update". Only the last endpoint's error is returned, so earlier ones are lost.
    // create() ensures the loop runs at least once.
    if (result) co_return result;
    last_error = std::move(result.error());
  }
  co_return std::unexpected(std::move(last_error));
}

async::Task<std::expected<std::optional<Update>, std::string>> Updater::check_endpoint(
    const std::string& endpoint) const {
  // Held by a shared_ptr because the sink lambda keeps its own share of it. The receiver therefore
  // lives as long as whichever of the request and this frame lasts longer.
  auto receiver = std::make_shared<BodyReceiver>();
  receiver->limit = kMaxManifestSize;
  network::HttpRequest request;
  request.url = endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.body_sink = [receiver](const network::HttpResponse& head, std::string_view chunk) {
    return receiver->take(head, chunk);
  };
  auto reply = co_await manifest_client_->send(std::move(request));
  if (!reply)
    co_return std::unexpected(
        fmt::format("Update manifest request failed: {}", reply.error().text));
  // Status is checked first. take() refuses error pages without setting too_large, so a 404 is
  // reported as a status and not as an empty manifest.
  if (!network::is_success(reply->status)) {
    co_return std::unexpected(
        fmt::format("Update manifest request failed with status: {}", status_text(*reply)));
  }
  // too_large is checked before body_error, so an oversized manifest is reported as such even if
  // stopping the sink also left a body error.
  if (receiver->too_large) {
    co_return std::unexpected(
        fmt::format("Update manifest is larger than {} bytes", kMaxManifestSize));
  }
  if (reply->body_error) {
    co_return std::unexpected(
        fmt::format("Update manifest request failed: {}", *reply->body_error));
  }

  // Here receiver->body holds the whole manifest, at most kMaxManifestSize bytes.
  co_return offered_update(receiver->body, options_.current_version, options_.platform);
}

async::Task<std::expected<std::string, std::string>> Updater::download(
    const Update& update, ChunkCallback on_chunk, FinishCallback on_finish) const {
  // An Update does not have to come from offered_update, so the address is checked again before
  // anything is fetched.
  if (!is_https(update.download_url)) {
    co_return std::unexpected(
        fmt::format("Update package address must use HTTPS, refused: {}", update.download_url));
  }
  auto receiver = std::make_shared<BodyReceiver>();
  // The package limit is set per updater in UpdaterOptions and is kMaxPackageSize unless changed.
  receiver->limit = options_.max_package_size;
  receiver->on_chunk = std::move(on_chunk);
  network::HttpRequest request;
  request.url = update.download_url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.body_sink = [receiver](const network::HttpResponse& head, std::string_view chunk) {
    return receiver->take(head, chunk);
  };
  auto reply = co_await download_client_->send(std::move(request));
  if (!reply) co_return std::unexpected(fmt::format("Download failed: {}", reply.error().text));
  if (!network::is_success(reply->status)) {
    co_return std::unexpected(
        fmt::format("Download request failed with status: {}", status_text(*reply)));
  }
  if (receiver->too_large) {
    co_return std::unexpected(fmt::format("Update package is larger than the limit of {} bytes",
                                          options_.max_package_size));
  }
  if (receiver->callback_failed) {
    co_return std::unexpected(std::string("Download failed: the progress callback failed"));
  }
  if (reply->body_error)
    co_return std::unexpected(fmt::format("Download failed: {}", *reply->body_error));
  // on_finish runs only after every check above has passed. It means a complete package arrived,
  // not that the package is valid; verify() is still to come.
  if (on_finish) on_finish();
  co_return std::move(receiver->body);
}

std::expected<void, std::string> Updater::verify(const Update& update,
                                                 std::string_view package) const {
  auto signature = MinisignSignature::from_base64_signature_file(update.signature);
  if (!signature)
    return std::unexpected(fmt::format("Invalid package signature: {}", signature.error()));
  // The Ed25519 check comes first. The trusted comment is read only after verify_signature has
  // accepted it as signed.
  if (auto valid = verify_signature(key_, *signature, package); !valid) {
    return std::unexpected(fmt::format("Package signature check failed: {}", valid.error()));
  }
  // The trusted comment is "name:value" fields separated by tabs or blanks; the signer puts the
  // package's version in as "version:<version>".
  const std::string expected_field = "version:" + update.version;
  // Each pass splits at the next space or tab, and the loop stops at the first exact match. For
  // version 1.2.0, "file:pkg version:1.2.0" gives "file:pkg" and then "version:1.2.0", which
  // matches. "version:1.2.0-rc" and "version:1.2" do not match. Two blanks in a row give an empty
  // token, which never matches.
  std::string_view rest = signature->trusted_comment;
  bool named = false;
  while (!rest.empty() && !named) {
    const std::size_t end = rest.find_first_of(" \t");
    named = rest.substr(0, end) == expected_field;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!named) {
    return std::unexpected(
        fmt::format("Package signature check failed: the package is not signed for version {}",
                    update.version));
  }
  return {};
}

async::Task<std::expected<void, std::string>> Updater::install(std::string package,
                                                               const HandOver& hand_over) const {
  // Both preconditions are checked before temp_folder() is called, so a refused install asks
  // nothing of the folder.
  if (!options_.temp_folder) {
    co_return std::unexpected(std::string("Cannot prepare the installer: no folder was given"));
  }
  if (hand_over.executable.empty()) {
    co_return std::unexpected(
        std::string("Cannot prepare the installer: the program's own file is unknown"));
  }
  auto folder = options_.temp_folder();
  if (!folder)
    co_return std::unexpected(fmt::format("Cannot prepare the installer: {}", folder.error()));
  // The file is written off the event loop. The lambda captures folder and package by reference,
  // and this frame waits on the co_await, so both outlive it.
  auto installer = co_await async::run_blocking(
      [&folder, &package] { return write_installer(*folder, package); });
  if (!installer) {
    co_return std::unexpected(fmt::format("Cannot prepare the installer: {}", installer.error()));
  }
  // The installer gets this process's id, the program file to replace, the log folder and the
  // program's own arguments.
  const RunningCopy copy{hand_over.executable, ::getpid(), hand_over.log_folder};
  if (auto started = start_installer(*installer, update_arguments(copy, hand_over.program_args));
      !started) {
    // When the installer cannot be started, its file is removed. A failure to remove is ignored,
    // so the start error is the one reported.
    std::error_code ignored;
    std::filesystem::remove(*installer, ignored);
    co_return std::unexpected(fmt::format("Cannot start the installer: {}", started.error()));
  }
  // Without exit_process, or when it returns, install reports success.
  if (hand_over.exit_process) hand_over.exit_process(0);
  co_return std::expected<void, std::string>();
}

async::Task<std::expected<void, std::string>> Updater::download_and_install(
    const Update& update, ChunkCallback on_chunk, FinishCallback on_finish,
    const HandOver& hand_over) const {
  // The verified package is moved into install(). Each step's error text is passed on unchanged.
  auto package = co_await download(update, std::move(on_chunk), std::move(on_finish));
  if (!package) co_return std::unexpected(std::move(package.error()));
  if (auto valid = verify(update, *package); !valid)
    co_return std::unexpected(std::move(valid.error()));
  co_return co_await install(std::move(*package), hand_over);
}

}  // namespace quorvane::update
