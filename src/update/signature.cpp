/*
 * Reads minisign public key and signature files and checks a package against them with Ed25519
 * through OpenSSL. The key file's second line decodes to 42 bytes: a two-byte algorithm tag, an
 * 8-byte key id and a 32-byte key. The signature file's second line decodes to 74 bytes with the
 * same tag and id and a 64-byte signature. Its fourth line holds a 64-byte global signature over
 * that signature and the trusted comment on the third line. verify_signature checks the key ids,
 * then the package, then that comment.
 */
#include "update/signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.hpp"

namespace quorvane::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A key or signature file wrapped in one Base64 text, read by from_file; `what` names it in
// the error.
template <class T>
std::expected<T, std::string> from_base64_file(
    std::string_view text, std::string_view what,
    std::expected<T, std::string> (*from_file)(std::string_view)) {
  // The whole text is decoded from Base64 first, and the decoded content must then be an ordinary
  // key or signature file for from_file.
  auto file = core::base64_decode(trim(text));
  if (!file) return std::unexpected(fmt::format("{}: {}", what, file.error()));
  return from_file(*file);
}

// Lines without their line feed and a carriage return before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final line feed adds no empty line, so "a\nb\n" gives two lines, while a blank line in the
  // middle stays as an empty entry.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Surrounding blanks are trimmed before decoding; a result of any size other than length fails
// with both sizes in the message.
std::expected<std::string, std::string> decode_line(std::string_view line, std::size_t length,
                                                    std::string_view what) {
  auto bytes = core::base64_decode(trim(line));
  if (!bytes) return std::unexpected(fmt::format("{}: {}", what, bytes.error()));
  if (bytes->size() != length) {
    return std::unexpected(fmt::format("{}: {} bytes instead of {}", what, bytes->size(), length));
  }
  return bytes;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool ed25519_verify(const std::array<unsigned char, 32>& key,
                    const std::array<unsigned char, 64>& signature, std::string_view message) {
  // Ed25519 takes no digest, hence the null digest in init and the one-shot EVP_DigestVerify; a
  // failure to create the key or context returns false just like a wrong signature.
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Any digest length other than 64 is treated as unavailable, since a prehashed signature covers
  // exactly the 64-byte digest.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 ||
      length != 64) {
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string text;
  // Bytes are written last to first in uppercase hex, so a stored id 01 02 … 08 prints as
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::expected<MinisignPublicKey, std::string> MinisignPublicKey::from_key_file(
    std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("public key: not a minisign public key file"));
  }
  auto bytes = decode_line(lines[1], 42, "public key");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Keys accept only the "Ed" tag, while signatures also accept "ED".
  if (bytes->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("public key: unsupported signature algorithm"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), bytes->data() + 10, key.key.size());
  return key;
}

std::expected<MinisignPublicKey, std::string> MinisignPublicKey::from_base64_key_file(
    std::string_view text) {
  return from_base64_file(text, "public key", from_key_file);
}

std::expected<MinisignSignature, std::string> MinisignSignature::from_signature_file(
    std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("signature: not a minisign signature file"));
  }
  auto first = decode_line(lines[1], 74, "signature");
  if (!first) return std::unexpected(std::move(first.error()));
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return std::unexpected(std::move(global.error()));

  MinisignSignature signature;
  // "ED" marks a signature over the BLAKE2b-512 digest of the package, and "Ed" one over the
  // package itself.
  const std::string_view algorithm = std::string_view(*first).substr(0, 2);
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected(std::string("signature: unsupported signature algorithm"));
  }
  std::memcpy(signature.key_id.data(), first->data() + 2, signature.key_id.size());
  std::memcpy(signature.signature.data(), first->data() + 10, signature.signature.size());
  // The comment keeps everything after "trusted comment: ", trailing blanks included, because it
  // is verified byte for byte.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(signature.global_signature.data(), global->data(), signature.global_signature.size());
  return signature;
}

std::expected<MinisignSignature, std::string> MinisignSignature::from_base64_signature_file(
    std::string_view text) {
  return from_base64_file(text, "signature", from_signature_file);
}

std::expected<void, std::string> verify_signature(const MinisignPublicKey& key,
                                                  const MinisignSignature& signature,
                                                  std::string_view message) {
  // A mismatched id fails before any cryptography, and the message names both ids so the wrong key
  // can be seen.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("signed with another key (key id {}, expected {})",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  bool valid = false;
  if (signature.prehashed) {
    auto digest = blake2b512(message);
    if (!digest) return std::unexpected(std::move(digest.error()));
    valid = ed25519_verify(key.key, signature.signature, *digest);
  } else {
    valid = ed25519_verify(key.key, signature.signature, message);
  }
  if (!valid) return std::unexpected(std::string("the signature does not match the package"));

  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // check fails if the comment is altered or moved onto another signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (!ed25519_verify(key.key, signature.global_signature, signed_comment)) {
    return std::unexpected(std::string("the trusted comment is not the signed one"));
  }
  return {};
}

}  // namespace quorvane::update
