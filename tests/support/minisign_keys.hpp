#pragma once
// Minisign key pairs and signatures made with the minisign program, for tests of the updater.

#include <filesystem>
#include <string>

namespace quorvane::testing {

struct MinisignKeyPair {
  std::filesystem::path public_key;
  std::filesystem::path secret_key;  // without a password

  // The public-key file as one Base64 text, the form the application manifest carries.
  std::string public_key_setting() const;
};

// Generates "<name>.pub" and "<name>.key" in folder; throws std::runtime_error on failure.
MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& folder,
                                       const std::string& name);

enum class SignatureForm { Prehashed, Legacy };

// The signature file's text for `file`, signed with `keys` and this trusted comment.
std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          const std::string& trusted_comment, SignatureForm form);

std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace quorvane::testing
