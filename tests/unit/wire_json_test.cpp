/*
 * Tests the wire JSON helpers. Output must be compact with object keys sorted by their bytes at
 * every depth. Invalid UTF-8 is replaced per maximal invalid subpart, and a reply must be exactly
 * one JSON value nested at most 128 deep. The machine id is checked against the sha256sum tool run
 * over the host name followed by "x86_64", cut to the first 16 hex digits.
 */
#include "network/wire_json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>
#include <string_view>

#include "network/api_client.hpp"

namespace quorvane::network {
namespace {

TEST(WireJson, SortsKeysByBytesAtEveryDepthAndWritesCompactly) {
  const auto value = boost::json::parse(R"({
      "b": {"z": 1, "a": [ {"y": true, "Y": null} ]},
      "a": "x",
      "\u00e9": 1, "B": -2, "_": "q\"\n\u0001"
  })");
  // Upper case before '_' before lower case before non-ASCII, as their bytes order them.
  EXPECT_EQ(write_sorted_json(value),
            R"({"B":-2,"_":"q\"\n\u0001","a":"x","b":{"a":[{"Y":null,"y":true}],"z":1},"é":1})");
}

struct Utf8Case {
  std::string_view in;
  std::string_view out;
};

constexpr Utf8Case kUtf8Cases[] = {
    {"plain", "plain"},
    {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
    {"a\xFF"
     "b",
     "a\xEF\xBF\xBD"
     "b"},
    {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
    {"\xE2\x82"
     "x",
     "\xEF\xBF\xBD"
     "x"},                                                     // one U+FFFD for the broken prefix
    {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
};

// EF BF BD is U+FFFD in UTF-8; the failure message gives only the input's size, because the input
// itself may be invalid UTF-8.
TEST(WireJson, LossyUtf8ReplacesEachMaximalInvalidSubpart) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << "input of " << c.in.size() << " bytes";
  }
}

TEST(WireJson, ParsesExactlyOneValueWithSurroundingSpace) {
  EXPECT_TRUE(parse_json_reply(" \n{\"a\":1}\t "));
  EXPECT_FALSE(parse_json_reply(""));
  EXPECT_FALSE(parse_json_reply("{} {}"));
  EXPECT_FALSE(parse_json_reply("{\"a\":1,}"));
  // 128 nested arrays must parse and 129 must not, which pins the nesting limit at exactly 128.
  EXPECT_TRUE(parse_json_reply(std::string(128, '[') + std::string(128, ']')));
  EXPECT_FALSE(parse_json_reply(std::string(129, '[') + std::string(129, ']')));
}

TEST(MachineId, IsSha256OfHostNameAndArchitecture) {
  char host[256] = {};
  // Passing one byte less than the buffer keeps the zero-filled last byte, so host stays
  // terminated even if the name is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  // Computed by an independent tool over the same bytes.
  const std::string command =
      std::string("printf '%s' '") + host + "x86_64' | sha256sum | cut -c1-16";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[64] = {};
  ASSERT_NE(fgets(digest, sizeof digest, pipe), nullptr);
  pclose(pipe);
  // fgets keeps the newline that cut prints, hence the "\n" appended to the expected id.
  EXPECT_EQ(machine_id() + "\n", digest);
}

}  // namespace
}  // namespace quorvane::network
