#pragma once
// The one-page test document that shows whether a printer is reachable and set up.

#include <ctime>
#include <string>
#include <string_view>

#include "printing/backends.hpp"
#include "printing/print_error.hpp"

namespace quorvane::platform {
class DeviceContextFactory;
}

namespace quorvane::printing {

inline constexpr std::string_view kTestPageDocName = "Quorvane Testseite";

// "Datum: dd.mm.yyyy HH:MM:SS" of a broken-down local time.
std::string test_page_date_line(const std::tm& local_time);

// The test page on the named printer, dated now.
PrintResult print_test_page(const Backends& backends, std::string_view printer_name);

// The test page printed at the given local time: what print_test_page does with the clock's.
// Releases the document and the device context on every path, the fonts once they exist.
[[nodiscard]] PrintResult print_test_page_at(platform::DeviceContextFactory& device_contexts,
                                             std::string_view printer_name,
                                             const std::tm& local_time);

}  // namespace quorvane::printing
