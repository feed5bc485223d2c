#pragma once
// The committed receipts of fixtures/receipts: each as the bytes a kind of point-of-sale
// software sends and the text lines it holds (fixtures/receipts/make-receipts writes both).

#include <string>
#include <vector>

namespace quorvane::testing {

struct ReceiptFixture {
  std::string kind;                // the file's name without .escpos
  std::string bytes;               // NAME.escpos
  std::vector<std::string> lines;  // NAME.txt, one entry per line
};

// Every receipt of the folder, in name order.
std::vector<ReceiptFixture> receipt_fixtures();

}  // namespace quorvane::testing
