// Minisign signatures as the minisign program makes them, checked by our verifier.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "support/minisign_keys.hpp"
#include "support/scratch_folder.hpp"
#include "update/signature.hpp"
#include "update/updater.hpp"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using testing::MinisignKeyPair;
using testing::SignatureForm;

// Splits at '\n' without keeping the separators; a final newline adds no empty line, because the
// loop ends once start reaches the size, so "a\nb\n" gives {"a", "b"}, and a last line without a
// newline is still kept.
std::vector<std::string> lines_of(const std::string& file) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < file.size()) {
    const std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // lines.at throws std::out_of_range for an index past the last line, so a case that names a
  // missing line fails loudly.
  std::vector<std::string> lines = lines_of(file);
  lines.at(index) = line;
  std::string out;
  // Every line gets a '\n' back, so the result ends in a newline even when the input did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Changes bits of the byte at `offset` of what a Base64 line of a signature file holds.
std::string flip_in_line(const std::string& file, std::size_t index, std::size_t offset,
                         unsigned char mask = 0x01) {
  // The Base64 line is decoded, one byte is XORed with the mask and the line is encoded again, so
  // the file stays well formed Base64 while its content differs in exactly the bits of mask.
  auto bytes = core::base64_decode(lines_of(file).at(index));
  bytes->at(offset) ^= static_cast<char>(mask);
  return with_line(file, index, core::base64_encode(*bytes));
}

// The key pairs, the scratch folder and the package are made once for the whole suite, because
// minisign key generation and signing run an outside program; the pointers are static since
// SetUpTestSuite and TearDownTestSuite are static.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testing::ScratchFolder("quorvane-signature-test");
    trusted_ = new MinisignKeyPair(testing::make_minisign_key_pair(folder_->path(), "trusted"));
    other_ = new MinisignKeyPair(testing::make_minisign_key_pair(folder_->path(), "other"));
    package_ = new fs::path(*folder_ / "package.run");
    // The package is 100,000 'q' bytes followed by a tiny shell script, 100,017 bytes in all, so
    // any offset below 100,000 changes a 'q'.
    testing::write_text_file(*package_, std::string(100'000, 'q') + "#!/bin/sh\nexit 0\n");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static MinisignPublicKey key(const MinisignKeyPair& pair) {
    // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
    // functions returning void.
    auto parsed = MinisignPublicKey::from_base64_key_file(pair.public_key_setting());
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }
  static std::string package() { return testing::read_text_file(*package_); }
  static std::string sign(
      const MinisignKeyPair& pair, SignatureForm form,
      const std::string& comment = "timestamp:1\tfile:package.run\tversion:1.1.0") {
    return testing::minisign_sign(pair, *package_, comment, form);
  }
  // Results are flattened to one string: "ok", the verifier's error, or the parse error prefixed
  // with "parse: ", so each refusal case can be compared by prefix. The signature is always
  // checked against the trusted key, whichever key made it.
  static std::string check(const std::string& signature_file, const std::string& message) {
    auto signature = MinisignSignature::from_signature_file(signature_file);
    if (!signature) return "parse: " + signature.error();
    auto valid = verify_signature(key(*trusted_), *signature, message);
    return valid ? "ok" : valid.error();
  }

  static inline testing::ScratchFolder* folder_ = nullptr;
  static inline MinisignKeyPair* trusted_ = nullptr;
  static inline MinisignKeyPair* other_ = nullptr;
  static inline fs::path* package_ = nullptr;
};

// The public key file's first line ends in the key id after its last space; it must equal the id
// that the parser takes from the Base64 key.
TEST_F(MinisignTest, ReadsTheKeyIdMinisignWritesInTheComment) {
  const std::string file = testing::read_text_file(trusted_->public_key);
  const std::string first_line = file.substr(0, file.find('\n'));
  // minisign writes the id as a hex number, without leading zeros.
  auto number = [](std::string text) {
    // Leading zeros are erased but at least one character stays: for "00AB" find_first_not_of
    // gives 2 and "AB" remains, while for "0000" it gives npos, the min turns that into size - 1 =
    // 3, and "0" remains.
    text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
    // Upper-casing makes the comparison ignore hex letter case, which may differ between the two
    // sides.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  EXPECT_EQ(number(first_line.substr(first_line.rfind(' ') + 1)),
            number(key_id_text(key(*trusted_).key_id)))
      << first_line;
}

TEST_F(MinisignTest, AcceptsBothFormsOfAGoodSignature) {
  // The prehashed flag read from the signature line must match the form minisign was asked for,
  // and both forms must verify.
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    const std::string file = sign(*trusted_, form);
    auto signature = MinisignSignature::from_signature_file(file);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, form == SignatureForm::Prehashed);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1\tfile:package.run\tversion:1.1.0");
    EXPECT_EQ(check(file, package()), "ok");
  }
}

TEST_F(MinisignTest, RefusesWhatTheKeyDidNotSign) {
  const std::string prehashed = sign(*trusted_, SignatureForm::Prehashed);
  const std::string legacy = sign(*trusted_, SignatureForm::Legacy);
  std::string tampered = package();
  // XOR with 0x20 turns the 'q' at offset 50,000 into 'Q', so the package keeps its size and only
  // the content differs.
  tampered[50'000] ^= 0x20;
  // Made with the other key but checked against the trusted one, whose key id differs, so the
  // verifier can refuse before any signature math.
  const std::string by_other = sign(*other_, SignatureForm::Prehashed);

  struct Case {
    std::string_view name;
    std::string file;
    std::string message;
    // Compared with starts_with, so an empty prefix would accept any result; the "not Base64" case
    // gives only the part up to the decoder's own message.
    std::string_view error;  // start of the text
  };
  const std::array cases{
      Case{"tampered package, prehashed", prehashed, tampered, "the signature does not match"},
      Case{"tampered package, legacy", legacy, tampered, "the signature does not match"},
      Case{"truncated package", prehashed, package().substr(1), "the signature does not match"},
      Case{"another key", by_other, package(), "signed with another key"},
      // Same key id, other key bytes: only the signature check can tell.
      Case{"signature bytes changed", flip_in_line(prehashed, 1, 20), package(),
           "the signature does not match"},
      // "ED" becomes "Ed".
      Case{"legacy tag on a prehashed signature", flip_in_line(prehashed, 1, 1, 0x20), package(),
           "the signature does not match"},
      Case{"trusted comment changed", with_line(prehashed, 2, "trusted comment: version:9.9.9"),
           package(), "the trusted comment is not the signed one"},
      Case{"global signature changed", flip_in_line(prehashed, 3, 5), package(),
           "the trusted comment is not the signed one"},
      Case{"no global signature", prehashed.substr(0, prehashed.rfind("trusted comment")),
           package(), "parse: signature: not a minisign signature file"},
      Case{"unknown algorithm",
           with_line(prehashed, 1, core::base64_encode("Xx" + std::string(72, 'a'))), package(),
           "parse: signature: unsupported signature algorithm"},
      Case{"short signature line", with_line(prehashed, 1, core::base64_encode("ED1234")),
           package(), "parse: signature: 6 bytes instead of 74"},
      Case{"not Base64", with_line(prehashed, 3, "###"), package(), "parse: global signature: "},
  };
  // The case name and the full result are streamed into the failure message, so a failing case
  // shows which one and what came back instead.
  for (const auto& c : cases) {
    const std::string result = check(c.file, c.message);
    EXPECT_TRUE(result.starts_with(c.error)) << c.name << ": " << result;
  }
}

// The updater has to find "version:" followed by exactly the manifest version as a field of its
// own in the trusted comment, or it refuses the signature even though it is cryptographically
// good.
TEST_F(MinisignTest, UpdaterWantsTheManifestVersionInTheSignedComment) {
  // The settings hold a list of manifest addresses and the trusted public key; no address is
  // fetched here, since only verify is called.
  auto updater = Updater::create(
      UpdaterSettings{{"https://example.invalid/update.json"}, trusted_->public_key_setting()});
  ASSERT_TRUE(updater) << updater.error();
  struct Case {
    std::string comment;
    bool accepted;
  };
  // The expectations: a tab or a space separates fields; a version that merely starts with 1.1.0
  // ("1.1.0-rc.1", "1.1.00") does not match; a longer field name ("xversion") or a version inside
  // another field ("file:version:") does not count; a comment with no version is refused.
  const std::array cases{
      Case{"timestamp:1\tfile:package.run\tversion:1.1.0", true},
      Case{"version:1.1.0", true},
      Case{"version:1.1.0 file:package.run", true},
      Case{"timestamp:1\tfile:package.run\tversion:1.0.3", false},
      Case{"timestamp:1\tfile:package.run\tversion:1.1.0-rc.1", false},
      Case{"timestamp:1\tfile:package.run\tversion:1.1.00", false},
      Case{"timestamp:1\tfile:package.run\txversion:1.1.0", false},
      Case{"timestamp:1\tfile:version:1.1.0", false},
      Case{"timestamp:1\tfile:package.run", false},
  };
  for (const auto& c : cases) {
    Update update;
    update.version = "1.1.0";
    // The updater takes the whole minisign signature file, Base64-encoded, as one string in the
    // update record.
    update.signature = core::base64_encode(sign(*trusted_, SignatureForm::Prehashed, c.comment));
    const auto verified = (*updater)->verify(update, package());
    EXPECT_EQ(verified.has_value(), c.accepted) << c.comment;
    // Only a refusal that was expected has its text checked; an unexpected acceptance has already
    // failed the EXPECT_EQ above it.
    if (!c.accepted && !verified) {
      EXPECT_EQ(verified.error(),
                "Package signature check failed: the package is not signed for version 1.1.0");
    }
  }
}

}  // namespace
}  // namespace quorvane::update
