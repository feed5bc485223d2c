#pragma once
// The table of embedded web assets and the rules by which the web view's requests are served
// from it. Pure: no GTK or WebKit here, so the rules are tested without a display.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::shell {

// One file of the web UI: its absolute path ("/index.html") and one complete Brotli stream of
// its bytes. Both point at constant data of the program.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

using Bytes = std::vector<std::uint8_t>;

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(std::vector<EmbeddedAsset> entries, std::vector<std::string> global_hashes,
             std::map<std::string, std::vector<std::string>> page_hashes);

  // The plain bytes of the entry with exactly this key, decompressed at each call; nullopt when
  // no entry has it (or its stream is damaged, which a build never produces).
  [[nodiscard]] std::optional<Bytes> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Every entry as (key, plain bytes), in key order.
  [[nodiscard]] std::vector<std::pair<std::string, Bytes>> entries() const;
  // The content-security-policy hash sources for a page: the global ones, then the page's own.
  [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view page_key) const;

  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> entries_;
  std::vector<std::string> global_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

struct ServedAsset {
  std::string key;  // the table key that answered
  Bytes bytes;
  std::string content_type;
};

// Serves one request path of our own origin: one trailing "/" removed, percent-decoded (invalid
// UTF-8 becomes U+FFFD), "" -> "index.html", else one leading "/" removed; then the path, the
// path + ".html", the path + "/index.html" and finally "index.html" are looked up, each fallback
// logged at DEBUG. Fails with "asset not found: <path>" only when even the page is missing.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetTable& table,
                                                     std::string_view request_path,
                                                     std::string* error = nullptr);

// The content type the web view gets for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// %XX sequences decoded; a malformed escape stays as it is. The result is made valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace quorvane::shell
