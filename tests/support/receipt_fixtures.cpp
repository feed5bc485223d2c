/*
 * Loads every .escpos file of the fixtures' receipts folder with its same-named .txt file split
 * into lines, then sorts by name, since directory order is unspecified.
 */
#include "support/receipt_fixtures.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string, so a missing .txt gives a receipt with no
  // lines.
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

std::vector<ReceiptFixture> receipt_fixtures() {
  const fs::path folder = fs::path(QUORVANE_FIXTURES_DIR) / "receipts";
  std::vector<ReceiptFixture> receipts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".escpos") continue;
    ReceiptFixture receipt;
    receipt.kind = entry.path().stem().string();
    receipt.bytes = read_file(entry.path());
    std::istringstream text(read_file(fs::path(entry.path()).replace_extension(".txt")));
    // getline drops each newline, and a final newline adds no empty entry.
    for (std::string line; std::getline(text, line);) receipt.lines.push_back(line);
    receipts.push_back(std::move(receipt));
  }
  std::sort(receipts.begin(), receipts.end(),
            [](const auto& a, const auto& b) { return a.kind < b.kind; });
  return receipts;
}

}  // namespace quorvane::testing
