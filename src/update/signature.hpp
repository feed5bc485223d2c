#pragma once
// Minisign public keys and signatures, checked with Ed25519 (OpenSSL).
//
// A signature covers the file itself ("Ed", the legacy form) or its BLAKE2b-512 hash ("ED", the
// prehashed form); a second, global signature covers the first one followed by the trusted
// comment, so that the comment cannot be changed without the secret key either.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::update {

using KeyId = std::array<unsigned char, 8>;  // as stored: least significant byte first

// Upper-case hexadecimal, most significant byte first, as key files and minisign show it.
std::string key_id_text(const KeyId& id);

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<unsigned char, 32> key{};

  // The text of a public-key file: an untrusted comment line, then the Base64 line.
  [[nodiscard]] static std::expected<MinisignPublicKey, std::string> from_key_file(
      std::string_view text);
  // The same file as one Base64 text (the form the application manifest carries it in).
  [[nodiscard]] static std::expected<MinisignPublicKey, std::string> from_base64_key_file(
      std::string_view text);
};

struct MinisignSignature {
  bool prehashed = false;
  KeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};

  // The text of a signature file: untrusted comment, signature, trusted comment, global
  // signature, one per line.
  [[nodiscard]] static std::expected<MinisignSignature, std::string> from_signature_file(
      std::string_view text);
  [[nodiscard]] static std::expected<MinisignSignature, std::string> from_base64_signature_file(
      std::string_view text);
};

// Succeeds when `signature` was made with `key` over `message` and its trusted comment is the
// signed one.
[[nodiscard]] std::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                                const MinisignSignature& signature,
                                                                std::string_view message);

}  // namespace quorvane::update
