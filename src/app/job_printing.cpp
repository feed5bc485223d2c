#include "app/job_printing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "core/base64.hpp"
#include "core/log.hpp"

namespace quorvane::app {
namespace {

constexpr auto kTarget = log::target::kPoller;

async::Task<printing::PrintResult> print_job(const printing::Backends& backends, net::PollJob& job,
                                             const net::ApiClient& client, net::SpoolerWait& wait) {
  std::string printer;
  if (job.printerName && !job.printerName->empty()) {
    printer = *job.printerName;
  } else {
    const auto listed = co_await async::run_blocking(
        [&backends] { return printing::list_reachable_printers(backends); });
    // No print system is not the same as no printer.
    if (!listed) co_return std::unexpected(printing::PrintError::spooler(listed.error()));
    const auto& printers = *listed;
    const auto chosen = std::find_if(printers.begin(), printers.end(),
                                     [](const printing::Printer& p) { return p.is_default; });
    if (chosen != printers.end()) {
      printer = chosen->name;
    } else if (!printers.empty()) {
      printer = printers.front().name;
    } else {
      co_return std::unexpected(printing::PrintError::spooler("Kein Drucker gefunden"));
    }
  }
  log::info(kTarget, "Drucke auf: {} ({})", printer, job.contentType);

  std::string fetched;
  if (!job.contentBase64) {
    auto content = co_await client.fetch_content(job.id);
    if (!content) {
      co_return std::unexpected(printing::PrintError::spooler(
          fmt::format("Content fetch failed: {}", content.error().to_string())));
    }
    fetched = std::move(*content);
  }
  const std::string_view text = job.contentBase64 ? std::string_view(*job.contentBase64) : fetched;

  // Large documents decode off the async workers, like the printing itself.
  auto decoded = co_await async::run_blocking([text] { return core::base64_decode(text); });
  if (!decoded) co_return std::unexpected(printing::PrintError::decode(decoded.error()));
  // The text form is a third larger than the document and no longer needed.
  job.contentBase64.reset();
  std::string().swap(fetched);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(decoded->data()),
                                            decoded->size());

  const std::function<printing::PrintResult()> print_copy = [&] {
    return printing::print_document(backends, printer, job.title, bytes, job.contentType);
  };
  for (std::uint32_t copy = 0; copy < job.copies; ++copy) {
    auto result = co_await print_when_spooler_takes_it(print_copy, wait);
    if (!result) co_return result;
  }
  co_return printing::PrintResult{};
}

}  // namespace

async::Task<printing::PrintResult> print_when_spooler_takes_it(
    const std::function<printing::PrintResult()>& print, net::SpoolerWait& wait) {
  for (;;) {
    printing::PrintResult result = co_await async::run_blocking([&print] { return print(); });
    if (result) {
      wait.accepted();
      co_return result;
    }
    if (!result.error().busy || !co_await wait.pause()) co_return result;
  }
}

net::JobPrinter make_job_printer(printing::Backends backends) {
  return [backends = std::move(backends)](
             net::PollJob& job, const net::ApiClient& client,
             net::SpoolerWait& wait) -> async::Task<std::expected<void, std::string>> {
    printing::PrintResult printed;
    try {
      printed = co_await print_job(backends, job, client, wait);
    } catch (const std::exception& e) {
      printed = std::unexpected(printing::PrintError::spooler(e.what()));
    }
    if (!printed) co_return std::unexpected(printed.error().display());
    co_return std::expected<void, std::string>{};
  };
}

}  // namespace quorvane::app
