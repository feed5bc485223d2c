// PDF pages per second: our poppler renderer (load, page size, render to BMP in memory) against
// the pdftoppm tool (load, render, write PPM files) on the same file and resolution, side by
// side in one run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pdf_poppler.hpp"
#include "printing/pdf_math.hpp"
#include "ratio_reporter.hpp"

extern char** environ;

namespace {

const std::string kFile =
    (std::filesystem::path(QUORVANE_FIXTURES_DIR) / "three_pages.pdf").string();
constexpr int kPages = 3;

void BM_PopplerRenderer(benchmark::State& state, std::int32_t dpi) {
  const auto renderer = quorvane::platform::make_poppler_pdf_renderer();
  for (auto _ : state) {
    auto doc = renderer->load_from_file(kFile);
    if (!doc) {
      state.SkipWithError(doc.error().c_str());
      return;
    }
    for (std::uint32_t i = 0; i < *(*doc)->page_count(); ++i) {
      auto page = (*doc)->page(i);
      const auto size = (*page)->size();
      const auto px = quorvane::printing::pdf_render_size(dpi, dpi, size->width, size->height);
      auto bmp = (*page)->render_bmp(px.px_w, px.px_h);
      benchmark::DoNotOptimize(bmp->data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}

std::filesystem::path output_folder() {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = (base / "quorvane-pdfbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return folder;
}

void BM_Pdftoppm(benchmark::State& state, std::int32_t resolution) {
  const std::string dpi = std::to_string(resolution);
  const std::string prefix = (output_folder() / "page").string();
  std::vector<std::string> args = {"pdftoppm", "-q", "-r", dpi, kFile, prefix};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "pdftoppm", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("pdftoppm not found (poppler-utils)");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pdftoppm failed");
      return;
    }
    state.PauseTiming();
    for (const auto& e : std::filesystem::directory_iterator(output_folder()))
      std::filesystem::remove(e.path());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPages);
}

// Alternating per resolution so both run under the same machine conditions.
void register_all() {
  for (const int dpi : {203, 300, 600}) {
    const int iterations = dpi == 600 ? 5 : dpi == 300 ? 10 : 20;
    benchmark::RegisterBenchmark(("BM_PopplerRenderer/" + std::to_string(dpi)).c_str(),
                                 BM_PopplerRenderer, dpi)
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_Pdftoppm/" + std::to_string(dpi)).c_str(), BM_Pdftoppm, dpi)
        ->Iterations(iterations)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  quorvane::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nPages per second, %d-page document (%s):\n", kPages, kFile.c_str());
  std::printf("%6s %12s %12s %10s\n", "dpi", "renderer", "pdftoppm", "ratio");
  for (const int dpi : {203, 300, 600}) {
    const auto ours = reporter.times.find("BM_PopplerRenderer/" + std::to_string(dpi));
    const auto tool = reporter.times.find("BM_Pdftoppm/" + std::to_string(dpi));
    if (ours == reporter.times.end() || tool == reporter.times.end()) continue;
    // Times are milliseconds per document.
    const double ours_pps = kPages * 1000.0 / ours->second;
    const double tool_pps = kPages * 1000.0 / tool->second;
    std::printf("%6d %12.1f %12.1f %9.2fx\n", dpi, ours_pps, tool_pps, ours_pps / tool_pps);
  }
  std::error_code ignored;
  std::filesystem::remove_all(output_folder(), ignored);
  benchmark::Shutdown();
  return 0;
}
