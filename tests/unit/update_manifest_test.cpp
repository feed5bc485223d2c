// Reading the update manifest: version precedence, which offer counts, and the announced length.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/semver.hpp"
#include "update/updater.hpp"

namespace quorvane::update {
namespace {

// Numbers compare as numbers, not as text: 1.0.10 > 1.0.2 and beta.11 > beta.2. A prerelease ranks
// below its release. An alphanumeric part ranks above a numeric one (alpha.beta > alpha.1). An
// equal prefix with more parts ranks higher (alpha < alpha.1). The largest 64-bit value still
// parses as a major version.
TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const std::array ascending{
      "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",      "1.0.2-rc.1",   "1.0.2",         "1.0.10",
      "1.2.0",      "1.10.0",       "2.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto lower = core::SemVer::parse(ascending[i]);
    const auto higher = core::SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*higher, *lower);
  }
  // Build metadata is ignored by the comparison, so these two are equal.
  EXPECT_EQ(*core::SemVer::parse("1.0.2+build.7"), *core::SemVer::parse("1.0.2"));
}

// 18446744073709551616 is one past the 64-bit maximum, so its major part overflows. Surrounding
// spaces, a 'v' prefix, empty identifiers and numeric identifiers with leading zeros are all
// refused.
TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  for (std::string_view text :
       {"", "1", "1.0", "1.0.2.3", "v1.0.2", "01.0.2", "1.00.2", "1.0.2-", "1.0.2+", "1.0.2-01",
        "1.0.2-a..b", "1.0.-1", " 1.0.2", "1.0.2 ", "1.0.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(core::SemVer::parse(text)) << '"' << text << '"';
  }
}

// extra is spliced in right after the version string, so it must begin with a comma. The manifest
// always offers just one linux-x86_64 package.
std::string manifest(std::string_view version, std::string_view extra = "",
                     std::string_view url = "https://example.invalid/p.run") {
  return std::string(R"({"version":")") + std::string(version) + "\"" + std::string(extra) +
         R"(,"platforms":{"linux-x86_64":{"url":")" + std::string(url) +
         R"(","signature":"c2ln"}}})";
}

struct OfferCase {
  std::string text;
  std::string_view expect;  // "none", "update", or the start of the error text
};

// offered_update reads the text against current version 1.0.2 for linux-x86_64. 1.0.2+rebuild
// equals 1.0.2 under precedence, so it offers nothing, while 1.0.3-rc.1 is newer. The offer that
// lacks linux-x86_64 is refused only because its version is newer. A pub_date that is not a date
// is reported with the field's name.
TEST(OfferedUpdate, OnlyANewerVersionWithAPackageForThisPlatformCounts) {
  const std::array cases{
      OfferCase{manifest("1.0.2"), "none"},
      OfferCase{manifest("1.0.1"), "none"},
      OfferCase{manifest("1.0.3-rc.1"), "update"},
      OfferCase{manifest("1.0.2+rebuild"), "none"},
      OfferCase{manifest("1.0.3"), "update"},
      // An older offer needs no package; a newer one without ours is an error.
      OfferCase{R"({"version":"1.0.1","platforms":{}})", "none"},
      OfferCase{
          R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://x/","signature":"s"}}})",
          "The update manifest offers no package for linux-x86_64"},
      OfferCase{manifest("1.1.0", "", "http://example.invalid/p.run"),
                "Update package address must use HTTPS"},
      OfferCase{manifest("v1.1.0"), "Invalid update manifest: invalid version"},
      OfferCase{manifest("1.1.0", R"(,"pub_date":"yesterday")"),
                "Invalid update manifest: \"pub_date\""},
      OfferCase{manifest("1.1.0", R"(,"notes":7)"),
                "Invalid update manifest: \"notes\" is not a string"},
      OfferCase{R"({"version":"1.1.0"})", "Invalid update manifest: \"platforms\" is missing"},
      OfferCase{R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":"https://x/"}}})",
                "Invalid update manifest: \"platforms.linux-x86_64.signature\" is missing"},
      OfferCase{R"({"notes":"x"})", "Invalid update manifest: \"version\" is missing"},
      OfferCase{"[1]", "Invalid update manifest: not a JSON object"},
      OfferCase{"{", "Invalid update manifest: "},
  };
  // Errors are matched by prefix only, so the malformed "{" case checks just the "Invalid update
  // manifest: " start.
  for (const auto& c : cases) {
    const auto offer = offered_update(c.text, "1.0.2", "linux-x86_64");
    if (c.expect == "none") {
      ASSERT_TRUE(offer) << c.text << ": " << offer.error();
      EXPECT_FALSE(*offer) << c.text;
    } else if (c.expect == "update") {
      ASSERT_TRUE(offer && *offer) << c.text;
    } else {
      ASSERT_FALSE(offer) << c.text;
      EXPECT_TRUE(offer.error().starts_with(c.expect)) << c.text << ": " << offer.error();
    }
  }
}

// Notes, date and package are taken from the offer. The date's fraction .25 and its +02:00 offset
// come back through release_time_text. In the second manifest, null notes and a null pub_date
// count as absent, not as errors.
TEST(OfferedUpdate, CarriesNotesDateAndPackage) {
  const auto offer = offered_update(
      manifest("1.1.0", R"(,"notes":"Neu","pub_date":"2026-03-01T10:05:00.25+02:00")"), "1.0.2",
      "linux-x86_64");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "1.1.0");
  EXPECT_EQ((*offer)->notes, "Neu");
  ASSERT_TRUE((*offer)->date);
  EXPECT_EQ(release_time_text(*(*offer)->date), "2026-03-01 10:05:00.25 +02:00:00");
  EXPECT_EQ((*offer)->download_url, "https://example.invalid/p.run");
  EXPECT_EQ((*offer)->signature, "c2ln");

  const auto bare = offered_update(manifest("1.1.0", R"(,"notes":null,"pub_date":null)"), "1.0.2",
                                   "linux-x86_64");
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->notes);
  EXPECT_FALSE((*bare)->date);
}

// A leading '+' is accepted, and 18446744073709551615 is the largest value that fits. One more
// overflows and gives nullopt, as do an empty value, a lone sign, a minus, spaces, hex and commas.
TEST(AnnouncedLength, IsAPlainUnsignedDecimalNumber) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> total;
  };
  const std::array cases{
      Case{"0", 0},
      Case{"1234", 1234},
      Case{"+1234", 1234},
      Case{"18446744073709551615", 18446744073709551615ull},
      Case{"18446744073709551616", std::nullopt},
      Case{"", std::nullopt},
      Case{"+", std::nullopt},
      Case{"-1", std::nullopt},
      Case{"12 34", std::nullopt},
      Case{"0x10", std::nullopt},
      Case{"12,12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_length(c.value), c.total) << c.value;
}

TEST(UpdaterCreate, RefusesInsecureEndpointsAndUnusableKeys) {
  // A minisign public-key file, Base64 (as `minisign -G` writes it).
  const std::string good_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUVFQTg2NzYyNzdERjY0OQpSV1JKOW4wbmRvYnFy"
      "c3pzQVl5U0FhdFN2QndxV1k5NHJ1TGNwLy9zLzFGSmRNWC9EZjJEck1lcwo=";
  struct Case {
    std::vector<std::string> endpoints;
    std::string key;
    std::string_view error;  // empty: accepted
  };
  const std::array cases{
      Case{{"https://example.invalid/downloads/quorvane/update.json"}, good_key, ""},
      Case{{"HTTPS://example.invalid/update.json"}, good_key, ""},
      Case{{"http://example.invalid/update.json"},
           good_key,
           "Update endpoint must use HTTPS, refused: http://example.invalid/update.json"},
      Case{{"https://example.invalid/a.json", "http://example.invalid/b.json"},
           good_key,
           "Update endpoint must use HTTPS, refused: http://example.invalid/b.json"},
      Case{{"ftp://example.invalid/update.json"}, good_key, "Update endpoint must use HTTPS"},
      Case{{}, good_key, "No update endpoint configured"},
      Case{{"https://example.invalid/update.json"}, "", "Invalid updater public key"},
      Case{{"https://example.invalid/update.json"}, "bm90IGEga2V5", "Invalid updater public key"},
  };
  for (const auto& c : cases) {
    const auto updater = Updater::create(UpdaterSettings{c.endpoints, c.key});
    if (c.error.empty()) {
      EXPECT_TRUE(updater) << updater.error();
    } else {
      ASSERT_FALSE(updater);
      EXPECT_TRUE(updater.error().starts_with(c.error)) << updater.error();
    }
  }
}

}  // namespace
}  // namespace quorvane::update
