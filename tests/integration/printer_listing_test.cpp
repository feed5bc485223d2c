// The printer listing and the default printer over a cupsd with 200 queues, against what
// libcups's own full listing (cupsGetDests2) says of the same cupsd.

#include <cups/cups.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cups_client.hpp"
#include "platform/spooler_cups.hpp"
#include "printing/discovery.hpp"
#include "support/cups_sandbox.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using platform::cups::Destination;
using platform::cups::Destinations;

// What cupsGetDests2 lists, in its order, with the default it settles on.
Destinations full_listing() {
  // Builds the reference listing from cupsGetDests2 and keeps its order. The default is looked up
  // before cupsFreeDests releases the array that `def` points into; if no default is found,
  // `default_name` stays empty.
  Destinations out;
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  for (int i = 0; i < count; ++i) {
    const cups_dest_t& d = dests[i];
    // Instances, such as a queue with saved options under an extra name, are skipped, so each
    // queue appears once, the same as in the lean listing.
    if (d.instance) continue;
    Destination dest;
    dest.name = d.name;
    if (const char* v = cupsGetOption("printer-make-and-model", d.num_options, d.options))
      dest.make_and_model = v;
    if (const char* v = cupsGetOption("device-uri", d.num_options, d.options)) dest.device_uri = v;
    // printer-type is a decimal string. strtoul is called without an end check, so text that is
    // not a number gives 0.
    if (const char* v = cupsGetOption("printer-type", d.num_options, d.options))
      dest.printer_type = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
    out.list.push_back(std::move(dest));
  }
  // With a null name and instance, cupsGetDest returns the destination marked as default among the
  // `count` listed. It returns null when none is marked.
  if (const cups_dest_t* def = cupsGetDest(nullptr, nullptr, count, dests)) {
    out.default_name = def->name;
  }
  cupsFreeDests(count, dests);
  return out;
}

// One line per destination, with absent optional fields shown as "-", so a mismatch shows up
// readably in the gtest output.
std::string describe(const Destination& d) {
  return fmt::format("{} | {} | {} | {}", d.name, d.make_and_model.value_or("-"),
                     d.device_uri.value_or("-"), d.printer_type);
}

// The lines keep the list's order, so comparing two of these vectors catches differences in order
// as well as content.
std::vector<std::string> describe(const Destinations& dests) {
  std::vector<std::string> out;
  for (const auto& d : dests.list) out.push_back(describe(d));
  return out;
}

class PrinterListing : public ::testing::Test {
 protected:
  // Runs once per suite. It adds 5 fixed names plus bulk names up to 197, with the prefix chosen
  // by `i % 3`: i=2 gives "BULK_002" and i=151 gives "bulk_151", which are the names the cases
  // use. Together with the sandbox's own queues the test expects 200.
  static void SetUpTestSuite() {
    auto& cups = CupsSandbox::shared();
    // If cupsd is down, `ready_` stays false and SetUp fails every test with the sandbox's error
    // text.
    if (!cups.running()) return;
    // Names whose order depends on how letter case and punctuation sort.
    std::vector<std::string> names = {"office_annex", "_Spare", "a_first", "Zz_last", "Ümlaut_Q"};
    for (int i = 0; names.size() < 197; ++i) {
      static constexpr const char* kPrefixes[] = {"Bulk", "bulk", "BULK"};
      names.push_back(fmt::format("{}_{:03}", kPrefixes[i % 3], i));
    }
    ready_ = cups.restart_with_extra_queues(names);
  }

  void SetUp() override {
    ASSERT_TRUE(CupsSandbox::shared().running()) << CupsSandbox::shared().error();
    ASSERT_TRUE(ready_) << CupsSandbox::shared().error();
  }

  // Clears both environment variables and both lpoptions files. The test also calls it before each
  // case, so no case inherits an earlier case's default.
  void TearDown() override {
    ::unsetenv("LPDEST");
    ::unsetenv("PRINTER");
    std::error_code ec;
    fs::remove(lpoptions(), ec);
    fs::remove(system_lpoptions(), ec);
  }

  static fs::path lpoptions() { return CupsSandbox::shared().home() / ".cups" / "lpoptions"; }
  static fs::path system_lpoptions() {
    // The system lpoptions file sits in the directory named by CUPS_SERVERROOT.
    return fs::path(std::getenv("CUPS_SERVERROOT")) / "lpoptions";
  }
  static void write_default(const fs::path& file, const char* name) {
    fs::create_directories(file.parent_path());
    // Writes a single "Default <name>" line, the lpoptions form that sets the default destination.
    std::ofstream(file) << "Default " << name << "\n";
  }

  // Static because it is set in the static SetUpTestSuite and read by every test.
  static bool ready_;
};

bool PrinterListing::ready_ = false;

TEST_F(PrinterListing, LeanListingHasTheContentOrderAndDefaultOfTheFullOne) {
  struct Case {
    const char* how;
    const char* user_default;    // a Default line in the user's lpoptions
    const char* system_default;  // and in the system's
    const char* env;             // NAME=value
    const char* expected_default;
  };
  // In the LPDEST case, LPDEST wins over a user lpoptions default. PRINTER=lp falls back to
  // cupsd's default. A default naming a missing queue leaves no default at all.
  const Case kCases[] = {
      {"cupsd's default", nullptr, nullptr, nullptr, "Office_Laser"},
      {"the user's lpoptions", "bulk_151", nullptr, nullptr, "bulk_151"},
      {"the system's lpoptions", nullptr, "BULK_002", nullptr, "BULK_002"},
      {"LPDEST", "bulk_151", nullptr, "LPDEST=BULK_002", "BULK_002"},
      {"PRINTER naming lp, which is no choice", nullptr, nullptr, "PRINTER=lp", "Office_Laser"},
      {"an lpoptions default naming no queue", "Gone_Away", nullptr, nullptr, nullptr},
  };
  const auto spooler = platform::make_cups_spooler();
  printing::Backends backends;
  backends.spooler = spooler;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    TearDown();
    if (c.user_default) write_default(lpoptions(), c.user_default);
    if (c.system_default) write_default(system_lpoptions(), c.system_default);
    // The value is split at the first '=' into a variable name and value.
    if (c.env) {
      const std::string_view env(c.env);
      const auto equals = env.find('=');
      ::setenv(std::string(env.substr(0, equals)).c_str(),
               std::string(env.substr(equals + 1)).c_str(), 1);
    }

    const Destinations full = full_listing();
    const Destinations lean = platform::cups::list_destinations();
    ASSERT_EQ(lean.list.size(), 200u);
    // The lean listing must match the full one line for line, including order.
    EXPECT_EQ(describe(lean), describe(full));
    EXPECT_EQ(lean.default_name, full.default_name);
    const std::optional<std::string> expected =
        c.expected_default ? std::optional<std::string>(c.expected_default) : std::nullopt;
    EXPECT_EQ(full.default_name, expected);
    EXPECT_EQ(platform::cups::default_destination(), expected);

    // A job without a printer goes to the default, else to the first queue of the list.
    EXPECT_EQ(printing::printer_for_unnamed_job(backends),
              expected.value_or(lean.list.front().name));
  }
}

}  // namespace
}  // namespace quorvane::testing
