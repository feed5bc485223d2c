// The asset table and the rules that serve the web view's requests from it; the table that the
// build embeds from ui/.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "shell/assets.hpp"
#include "support/capture_logger.hpp"

namespace quorvane {
namespace {

using shell::Bytes;

// Compresses with Brotli at quality 5; the 16 extra bytes are spare room, and size is set to the
// bytes actually written before the resize.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// A table with one file for each fallback: a page, a page without extension, a folder page.
class SmallTable : public ::testing::Test {
 protected:
  // Five entries: four valid streams and "/broken.css", whose three bytes are no Brotli stream.
  // 'sha256-x' is given for every page and 'sha256-y' only for /index.html. streams_ and broken_
  // are declared before table_, so they are built before the table that is made from them.
  SmallTable()
      : streams_{compress("page"), compress("about"), compress("docs"), compress("script")},
        broken_{1, 2, 3},
        table_({{"/index.html", streams_[0]},
                {"/about.html", streams_[1]},
                {"/docs/index.html", streams_[2]},
                {"/app.js", streams_[3]},
                {"/broken.css", broken_}},
               {"'sha256-x'"}, {{"/index.html", {"'sha256-y'"}}}) {}

  std::vector<std::uint8_t> streams_[4];
  std::vector<std::uint8_t> broken_;
  shell::AssetTable table_;
};

TEST_F(SmallTable, RequestsAreServedByTheLookupAndFallbackRules) {
  struct Case {
    std::string_view request;
    std::string_view key;
    std::vector<std::string_view> fallbacks;  // the DEBUG lines written on the way
  };
  // Each case gives the key that must be served and the Debug lines logged on the way. Misses are
  // tried in the order name.html, then name/index.html, then the top index.html, and each miss
  // logs one line. Lookup is case-sensitive, a trailing slash is dropped, and percent escapes are
  // decoded; an invalid escape still ends at the page.
  const std::vector<Case> cases = {
      {"", "/index.html", {}},
      {"/", "/index.html", {}},
      {"/index.html", "/index.html", {}},
      {"/app.js", "/app.js", {}},
      {"/app.js/", "/app.js", {}},
      {"/%61pp.js", "/app.js", {}},
      {"/about", "/about.html", {"Asset `about` not found; fallback to about.html"}},
      {"/docs/",
       "/docs/index.html",
       {"Asset `docs` not found; fallback to docs.html",
        "Asset `docs` not found; fallback to docs/index.html"}},
      {"/Index.html",
       "/index.html",
       {"Asset `Index.html` not found; fallback to Index.html.html",
        "Asset `Index.html` not found; fallback to Index.html/index.html",
        "Asset `Index.html` not found; fallback to index.html"}},
      {"/settings/tokens",
       "/index.html",
       {"Asset `settings/tokens` not found; fallback to settings/tokens.html",
        "Asset `settings/tokens` not found; fallback to settings/tokens/index.html",
        "Asset `settings/tokens` not found; fallback to index.html"}},
      {"/%FFx",
       "/index.html",
       {"Asset `\xEF\xBF\xBDx` not found; fallback to \xEF\xBF\xBDx.html",
        "Asset `\xEF\xBF\xBDx` not found; fallback to \xEF\xBF\xBDx/index.html",
        "Asset `\xEF\xBF\xBDx` not found; fallback to index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    auto logger = testing::CaptureLogger::install();
    auto served = shell::serve_asset(table_, c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    // The bytes served equal what get returns for the key, which is the decompressed content.
    EXPECT_EQ(served->bytes, table_.get(c.key).value());
    const auto lines = logger->lines();
    ASSERT_EQ(lines.size(), c.fallbacks.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, core::log::Level::Debug);
      EXPECT_EQ(lines[i].target, "quorvane_lib::shell");
      EXPECT_EQ(lines[i].message, c.fallbacks[i]);
    }
  }
}

// Keys must match exactly, leading slash and case included, and a damaged stream yields nothing
// rather than an error value. csp_hashes gives the hashes shared by all pages followed by those of
// the key.
TEST_F(SmallTable, LookupDecompressesEachCallAndKnowsOnlyExactKeys) {
  EXPECT_EQ(text(table_.get("/about.html").value()), "about");
  EXPECT_FALSE(table_.get("/About.html").has_value());
  EXPECT_FALSE(table_.get("about.html").has_value());
  EXPECT_FALSE(table_.get("/broken.css").has_value()) << "a damaged stream is no content";
  EXPECT_EQ(table_.csp_hashes("/index.html"),
            (std::vector<std::string>{"'sha256-x'", "'sha256-y'"}));
  EXPECT_EQ(table_.csp_hashes("/about.html"), (std::vector<std::string>{"'sha256-x'"}));
  const auto all = table_.entries();
  ASSERT_EQ(all.size(), 4u);  // the damaged entry has no bytes to give
  // /about.html is the smallest of the four remaining keys by byte order.
  EXPECT_EQ(all.front().first, "/about.html");
}

TEST(AssetServing, WithoutThePageTheRequestFails) {
  const auto stream = compress("x");
  const shell::AssetTable table({{"/app.js", stream}}, {}, {});
  std::string error;
  // Without /index.html the last fallback misses too; the error names the request with its slashes
  // removed.
  EXPECT_FALSE(shell::serve_asset(table, "/nothing/", &error).has_value());
  EXPECT_EQ(error, "asset not found: nothing");
}

TEST(AssetServing, ContentTypesFollowTheExtension) {
  const std::array<std::pair<std::string_view, std::string_view>, 5> cases = {{
      {"/index.html", "text/html"},
      {"/assets/index-AbCdEfGh.js", "text/javascript"},
      {"/assets/index-AbCdEfGh.css", "text/css"},
      {"/icon.png", "image/png"},
      {"/blob", "application/octet-stream"},
  }};
  // Types are chosen by extension; a key without one is served as application/octet-stream.
  for (const auto& [key, type] : cases) EXPECT_EQ(shell::content_type_for(key), type) << key;
}

// The 32-byte digest encodes to 44 Base64 characters with padding. EVP_EncodeBlock returns that
// length without its trailing NUL, and the resize cuts the 64-byte buffer to it.
std::string sha256_base64(const Bytes& data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(data.data(), data.size(), digest.data());
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(), digest.size())));
  return out;
}

TEST(EmbeddedTable, HoldsThePageNamingItsTaggedScriptAndStyleSheet) {
  const shell::AssetTable table = manifest::embedded_assets();
  ASSERT_EQ(table.size(), 3u);
  const std::string script_key(manifest::script_asset_key());
  const std::string style_key(manifest::style_asset_key());
  // "/assets/index-" + eight tag characters + extension.
  for (const auto& [key, ext] :
       {std::pair{script_key, std::string(".js")}, std::pair{style_key, std::string(".css")}}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(key.starts_with("/assets/index-"));
    ASSERT_TRUE(key.ends_with(ext));
    // Only the tag's length of 8 is fixed; its characters are not checked.
    EXPECT_EQ(key.size(), std::string("/assets/index-").size() + 8 + ext.size());
    EXPECT_TRUE(table.contains(key));
  }
  const std::string page = text(table.get("/index.html").value());
  EXPECT_NE(page.find("src=\"" + script_key + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"" + style_key + "\""), std::string::npos) << page;
  EXPECT_NE(page.find("type=\"module\" crossorigin"), std::string::npos) << page;

  const auto hashes = table.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  // 53 = 8 for "'sha256-" + 44 Base64 characters + 1 for the closing quote.
  EXPECT_EQ(hashes[0].size(), 53u);
  EXPECT_EQ(hashes[0], "'sha256-" + sha256_base64(table.get(script_key).value()) + "'");
}

}  // namespace
}  // namespace quorvane
