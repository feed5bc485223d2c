/*
 * File helpers and wrappers around the minisign program: make_minisign_key_pair creates a
 * password-less key pair in a folder, minisign_sign signs a file with it and returns the signature
 * text, and public_key_setting turns the public-key file into one Base64 text.
 */
#include "support/minisign_keys.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/base64.hpp"
#include "support/test_pki.hpp"

namespace quorvane::testing {

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The stream state is checked after writing, so both a failed open and a failed write throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string MinisignKeyPair::public_key_setting() const {
  return core::base64_encode(read_text_file(public_key));
}

MinisignKeyPair make_minisign_key_pair(const std::filesystem::path& folder,
                                       const std::string& name) {
  std::filesystem::create_directories(folder);
  MinisignKeyPair keys{folder / (name + ".pub"), folder / (name + ".key")};
  // -W leaves the secret key without a password and -f allows overwriting a pair of the same name;
  // a nonzero exit status throws.
  if (exit_status_of({"minisign", "-G", "-f", "-W", "-p", keys.public_key.string(), "-s",
                      keys.secret_key.string()}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  return keys;
}

std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          const std::string& trusted_comment, SignatureForm form) {
  const std::filesystem::path signature = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S",           "-s", keys.secret_key.string(),
                                "-m",       file.string(),  "-x", signature.string(),
                                "-t",       trusted_comment};
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  if (exit_status_of(argv) != 0) throw std::runtime_error("minisign -S failed");
  return read_text_file(signature);
}

}  // namespace quorvane::testing
