// Build-time tool: writes the C++ source that embeds files into the program.
//
//   quorvane-embed assets <out.cpp> <ui folder>
//     The web UI (index.html, app.js, style.css), each Brotli-compressed. The script and the
//     style sheet are stored as /assets/index-<tag>.js and .css, the tag taken from a hash of
//     their content, and the page's references to app.js and style.css are rewritten to those
//     names. Also the script-source hash of the script for a content security policy.
//   quorvane-embed bytes <out.cpp> <symbol> <file>
//     One file's bytes as they are, as std::span<const std::uint8_t> <symbol>().

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (read_file(path) == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(const Bytes& data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Eight characters of URL-safe Base64 over the first six bytes of the content's SHA-256.
std::string content_tag(const Bytes& data) {
  const auto digest = sha256(data);
  std::string tag = base64(digest.data(), 6);
  for (char& c : tag) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return tag;
}

Bytes brotli(const Bytes& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  Bytes out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Replaces every reference of the page to name ("app.js", "./app.js" or "/app.js" as the value
// of src or href) by target; fails when the page has none.
std::string point_page_at(std::string page, const std::string& name, const std::string& target) {
  std::size_t replaced = 0;
  for (const char* attribute : {"src=", "href="}) {
    for (const char* quote : {"\"", "'"}) {
      for (const std::string prefix : {"", "./", "/"}) {
        const std::string from = std::string(attribute) + quote + prefix + name + quote;
        const std::string to = std::string(attribute) + quote + target + quote;
        for (std::size_t at = page.find(from); at != std::string::npos;
             at = page.find(from, at + to.size())) {
          page.replace(at, from.size(), to);
          ++replaced;
        }
      }
    }
  }
  if (replaced == 0) throw std::runtime_error("index.html does not refer to " + name);
  return page;
}

void append_array(std::ostringstream& out, const std::string& name, const Bytes& data) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ',';
  }
  if (data.empty()) out << " 0";
  out << "\n};\n";
}

std::string cpp_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int embed_assets(const fs::path& out_path, const fs::path& ui) {
  const Bytes script = read_file(ui / "app.js");
  const Bytes style = read_file(ui / "style.css");
  const std::string script_key = "/assets/index-" + content_tag(script) + ".js";
  const std::string style_key = "/assets/index-" + content_tag(style) + ".css";
  std::string page = read_file(ui / "index.html");
  page = point_page_at(page, "app.js", script_key);
  page = point_page_at(page, "style.css", style_key);

  const auto digest = sha256(script);
  const std::string script_hash = "'sha256-" + base64(digest.data(), digest.size()) + "'";

  struct Entry {
    std::string key;
    Bytes plain;
  };
  const std::vector<Entry> entries = {
      {"/index.html", page}, {script_key, script}, {style_key, style}};

  std::ostringstream out;
  out << "// Generated by quorvane-embed from the ui folder; do not edit.\n"
         "#include <cstdint>\n\n#include \"manifest/manifest.hpp\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << ": " << entries[i].plain.size() << " bytes\n";
    append_array(out, "kAsset" + std::to_string(i), brotli(entries[i].plain));
  }
  out << "\n}  // namespace\n\nnamespace quorvane::manifest {\n\n"
         "shell::AssetTable embedded_assets() {\n  return shell::AssetTable(\n      {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "          {" << cpp_string(entries[i].key) << ", kAsset" << i << "},\n";
  }
  out << "      },\n      {" << cpp_string(script_hash) << "},\n      {});\n}\n\n"
      << "std::string_view script_asset_key() { return " << cpp_string(script_key) << "; }\n"
      << "std::string_view style_asset_key() { return " << cpp_string(style_key) << "; }\n\n"
      << "}  // namespace quorvane::manifest\n";
  write_if_changed(out_path, out.str());
  return 0;
}

int embed_bytes(const fs::path& out_path, const std::string& symbol, const fs::path& file) {
  const Bytes data = read_file(file);
  std::ostringstream out;
  out << "// Generated by quorvane-embed from " << file.filename().string() << "; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\nnamespace {\n\n";
  append_array(out, "kBytes", data);
  out << "\n}  // namespace\n\nnamespace quorvane::manifest {\n\n"
      << "std::span<const std::uint8_t> " << symbol << "() { return {kBytes, " << data.size()
      << "}; }\n\n"
      << "}  // namespace quorvane::manifest\n";
  write_if_changed(out_path, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "assets") return embed_assets(args[1], args[2]);
    if (args.size() == 4 && args[0] == "bytes") return embed_bytes(args[1], args[2], args[3]);
    std::cerr << "usage: quorvane-embed assets <out.cpp> <ui folder>\n"
                 "       quorvane-embed bytes <out.cpp> <symbol> <file>\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "quorvane-embed: " << e.what() << '\n';
    return 1;
  }
}
