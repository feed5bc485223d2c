// ESC/POS text extraction against a plain copy of the same bytes, side by side in one run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "printing/escpos.hpp"
#include "ratio_reporter.hpp"

namespace {

// The committed receipt repeated to about 1 MiB: text, umlauts and every kind of command.
const std::vector<std::uint8_t>& receipt_stream() {
  // Built once, on the first call, by this lambda. Both benchmarks call it before their timed
  // loop, so reading and repeating the file is never timed and both runs use the same bytes.
  static const std::vector<std::uint8_t> kData = [] {
    std::ifstream in(std::filesystem::path(QUORVANE_FIXTURES_DIR) / "receipt.escpos",
                     std::ios::binary);
    // Reads the whole file into one copy. If the file cannot be opened, `one` stays empty and the
    // loop below adds nothing.
    const std::vector<std::uint8_t> one{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::uint8_t> all;
    while (!one.empty() && all.size() < (1u << 20)) all.insert(all.end(), one.begin(), one.end());
    return all;
  }();
  return kData;
}

void BM_ParseEscposLines(benchmark::State& state) {
  const auto& data = receipt_stream();
  for (auto _ : state) {
    auto lines = quorvane::printing::parse_escpos_lines(data);
    benchmark::DoNotOptimize(lines.size());
  }
  // Bytes per iteration lets both benchmarks report bytes per second over the same input.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ParseEscposLines);

void BM_ByteCopy(benchmark::State& state) {
  const auto& data = receipt_stream();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(data.size());
    std::memcpy(copy.data(), data.data(), data.size());
    benchmark::DoNotOptimize(copy.data());
    // Makes the copy's writes count as observed, so the memcpy is not dropped as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ByteCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  quorvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto parse = reporter.times.find("BM_ParseEscposLines");
  const auto copy = reporter.times.find("BM_ByteCopy");
  // The summary needs both timings and a positive copy time, which also rules out dividing by
  // zero. If a filter runs only one benchmark, nothing is printed.
  if (parse != reporter.times.end() && copy != reporter.times.end() && copy->second > 0) {
    std::printf("\nESC/POS extraction of %zu bytes: %.1fx the time of a plain byte copy\n",
                receipt_stream().size(), parse->second / copy->second);
  }
  benchmark::Shutdown();
  return 0;
}
