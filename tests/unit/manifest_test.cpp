// The application manifest as the context carries it: identity, the main window, the icon,
// the updater settings with the public key in its exact form, the permission data and grant.

#include "manifest/manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/serialize.hpp>
#include <cctype>
#include <string>

#include "shell/acl.hpp"

namespace quorvane {
namespace {

// EVP_DecodeBlock writes 3 bytes for every 4 input characters, so a buffer the size of the input
// is enough. A negative result means invalid input and yields an empty string.
std::string decode_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

class Manifest : public ::testing::Test {
 protected:
  // Each test builds a fresh context from the embedded assets.
  shell::AppContext context_ = manifest::build_application_context(manifest::embedded_assets());
};

TEST_F(Manifest, IdentityAndPackage) {
  EXPECT_EQ(context_.identity.product_name, "Quorvane");
  EXPECT_EQ(context_.identity.version, "1.0.2");
  EXPECT_EQ(context_.identity.identifier, "com.marlesk.quorvane");
  EXPECT_EQ(context_.package.name, "Quorvane");
  EXPECT_EQ(context_.package.version, (core::SemVer{1, 0, 2, "", ""}));
  EXPECT_EQ(context_.package.description, "Quorvane - Cloud Print Client für Marlesk");
  EXPECT_EQ(context_.package.code_name, "quorvane");
  EXPECT_NE(context_.package.authors.find('<'), std::string_view::npos);
  EXPECT_TRUE(context_.package.authors.ends_with(">"));
}

TEST_F(Manifest, OneMainWindowAndItsIcon) {
  ASSERT_EQ(context_.windows.size(), 1u);
  const auto& w = context_.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Quorvane - Cloud Print Client");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(900, 640));
  EXPECT_EQ(w.min_width, 700);
  EXPECT_EQ(w.min_height, 500);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_TRUE(w.center && w.create && w.visible && w.closable && w.resizable && w.decorations);
  EXPECT_FALSE(w.incognito);

  EXPECT_EQ(context_.default_window_icon.width, 32);
  EXPECT_EQ(context_.default_window_icon.height, 32);
  // 32 × 32 pixels at 4 bytes each (RGBA) is 4096 bytes.
  EXPECT_EQ(context_.default_window_icon.rgba.size(), 4096u);
  // Artwork: opaque in the middle, transparent in the corner.
  EXPECT_EQ(context_.default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(context_.default_window_icon.rgba[3], 0);

  const auto png = manifest::app_picture_png();
  ASSERT_GT(png.size(), 33u);
  // Bytes 1 to 3 of the PNG signature read "PNG".
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // IHDR: 512 x 512, bit depth 8, colour type 6 (RGBA), not interlaced.
  auto be32 = [&](std::size_t at) {
    // Reads a big-endian 32-bit value. IHDR width sits at offset 16 and height at 20: an 8-byte
    // signature, then a 4-byte chunk length and a 4-byte chunk type.
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 512);
  EXPECT_EQ(be32(20), 512);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);
}

TEST_F(Manifest, UpdaterSettingsCarryAnHttpsEndpointAndTheKeyInItsForm) {
  ASSERT_EQ(context_.facilities.size(), 2u);
  EXPECT_TRUE(context_.facilities.at("autostart").is_null());
  const auto& updater = context_.facilities.at("updater").as_object();
  ASSERT_EQ(updater.size(), 2u);
  const auto& endpoints = updater.at("endpoints").as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint(endpoints[0].as_string());
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/downloads/quorvane/update.json")) << endpoint;
  EXPECT_EQ(endpoint.find('{'), std::string::npos);

  const std::string pubkey(updater.at("pubkey").as_string());
  // 152 base64 characters decode to 114 bytes. That is two 56-byte lines, each followed by a line
  // feed at offsets 56 and 113.
  ASSERT_EQ(pubkey.size(), 152u);
  for (char c : pubkey)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
  const std::string file = decode_base64(pubkey);
  ASSERT_EQ(file.size(), 114u);
  const std::string line1 = file.substr(0, 56);
  const std::string line2 = file.substr(57, 56);
  EXPECT_EQ(file[56], '\n');
  EXPECT_EQ(file[113], '\n');
  // The second line is itself base64. Its 56 characters decode to 42 bytes, which begin with "Ed".
  const std::string key = decode_base64(line2);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  // Line 1 ends with the key id, most significant byte first; the key stores it the other way.
  std::string id;
  // Key bytes 2 to 9 hold the id. Reading them from 9 down to 2 as uppercase hex reverses their
  // order; for example, byte 9 = 0xAB comes out first as "AB".
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto b = static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  EXPECT_TRUE(line1.ends_with(" " + id)) << line1;
}

TEST_F(Manifest, PermissionSetsAndTheOneGrant) {
  const auto& data = context_.permissions;
  // Every set must have an even number of permissions and a non-empty default set.
  EXPECT_EQ(data.sets.size(), 14u);
  for (const auto& set : data.sets) {
    SCOPED_TRACE(set.name);
    EXPECT_EQ(set.permissions.size() % 2, 0u);
    EXPECT_FALSE(set.default_set.empty());
  }
  ASSERT_EQ(data.capabilities.size(), 1u);
  EXPECT_EQ(data.capabilities[0].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(data.capabilities[0].permissions,
            (std::vector<std::string>{"core:event:allow-listen", "core:event:allow-unlisten"}));
  // Every published command but listen and unlisten is refused to the page.
  int allowed = 0;
  for (const auto& set : data.sets) {
    for (const auto& p : set.permissions) {
      if (!p.allow) continue;
      // is_allowed is checked for each allowing permission of every set. Only listen and unlisten
      // in "core:event" may pass for "main", which gives a count of exactly two.
      const bool ok = shell::is_allowed(data, "main", {set.name, p.command});
      if (ok) ++allowed;
      EXPECT_EQ(ok, set.name == "core:event" && (p.command == "listen" || p.command == "unlisten"))
          << set.name << "/" << p.command;
    }
  }
  EXPECT_EQ(allowed, 2);
}

TEST_F(Manifest, SecurityAndBuildSettingsKeepTheDefaults) {
  EXPECT_FALSE(context_.security.content_security_policy.has_value());
  EXPECT_FALSE(context_.security.freeze_prototype);
  EXPECT_FALSE(context_.security.asset_protocol);
  EXPECT_EQ(context_.build.dev_url, "http://localhost:5173/");
  // The context carries exactly three embedded assets.
  EXPECT_EQ(context_.assets.size(), 3u);
}

}  // namespace
}  // namespace quorvane
