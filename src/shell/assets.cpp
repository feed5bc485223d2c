/*
 * Holds the web UI's files as Brotli streams keyed by absolute path and turns request paths into
 * answers. AssetTable keeps only spans into the program's constant data. get and entries
 * decompress through decompress on every call, so no plain copy is ever cached. serve_asset
 * normalizes the path with percent_decode, tries up to four keys through get, and labels the hit
 * with content_type_for.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <memory>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace quorvane::shell {
namespace {

// Decodes one whole stream into 16 KiB rounds appended to out. All input is given up front, so a
// decoder that still wants input means the stream is cut short. Success with input left over is
// refused too, because an entry holds exactly one stream.
std::optional<Bytes> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  Bytes out;
  std::uint8_t chunk[16384];
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appends whatever this round produced, even on the final or failing round, so output from
    // before each NEEDS_MORE_OUTPUT pause is kept.
    out.insert(out.end(), chunk, next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) return std::nullopt;
      return out;
    }
    // The chunk was full; the loop starts again with an empty chunk while the decoder keeps its
    // place in the input.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Error, or the stream ends before its last block.
    return std::nullopt;
  }
}

// Gives the value of one hex digit in either case, or -1 for anything else, which percent_decode
// treats as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

AssetTable::AssetTable(std::vector<EmbeddedAsset> entries, std::vector<std::string> global_hashes,
                       std::map<std::string, std::vector<std::string>> page_hashes)
    : global_hashes_(std::move(global_hashes)) {
  // Only the key is copied; the span still points at the caller's data, which must outlive the
  // table. For a duplicate key the first entry stays, because emplace does not overwrite.
  for (const auto& e : entries) entries_.emplace(std::string(e.key), e.brotli);
  for (auto& [page, hashes] : page_hashes) page_hashes_.emplace(page, std::move(hashes));
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Decompressed anew on every call; nothing is cached.
  return decompress(it->second);
}

bool AssetTable::contains(std::string_view key) const {
  return entries_.find(key) != entries_.end();
}

std::vector<std::pair<std::string, Bytes>> AssetTable::entries() const {
  std::vector<std::pair<std::string, Bytes>> all;
  for (const auto& [key, stream] : entries_) {
    // An entry whose stream fails to decode is left out, so the result can be shorter than size().
    if (auto bytes = decompress(stream)) all.emplace_back(key, std::move(*bytes));
  }
  return all;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page_key) const {
  // The copy starts with the global hashes; an unknown page key gives only those.
  std::vector<std::string> hashes = global_hashes_;
  if (auto it = page_hashes_.find(page_key); it != page_hashes_.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'. A trailing "%4", or "%zz", is copied as it
    // stands, one character at a time.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2*16+15 = 47, which is '/'. i then skips both hex digits.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return core::utf8_lossy(out);
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".htm", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},  {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},    {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    // The first match in table order wins, and the test is case-sensitive: "app.HTML" falls
    // through to application/octet-stream. "a.mjs" is not caught by ".js" because the dot must
    // match too.
    if (key.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string* error) {
  std::string_view raw = request_path;
  // "/docs/" becomes "/docs", then path "docs". "/" becomes "", and so the page "index.html".
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  auto answer = [&table](std::string key) -> std::optional<ServedAsset> {
    auto bytes = table.get(key);
    if (!bytes) return std::nullopt;
    std::string type(content_type_for(key));
    return ServedAsset{std::move(key), std::move(*bytes), std::move(type)};
  };

  // With path "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html". The first that decodes answers, and its own key picks the content type.
  if (auto found = answer("/" + path)) return found;
  core::log::debug(core::log::target::kShell, "Asset `{}` not found; fallback to {}.html", path,
                   path);
  if (auto found = answer(fmt::format("/{}.html", path))) return found;
  core::log::debug(core::log::target::kShell, "Asset `{}` not found; fallback to {}/index.html",
                   path, path);
  if (auto found = answer(fmt::format("/{}/index.html", path))) return found;
  core::log::debug(core::log::target::kShell, "Asset `{}` not found; fallback to index.html", path);
  if (auto found = answer("/index.html")) return found;
  // Reached only when "/index.html" itself is missing or fails to decode; error may be null.
  if (error) *error = "asset not found: " + path;
  return std::nullopt;
}

}  // namespace quorvane::shell
