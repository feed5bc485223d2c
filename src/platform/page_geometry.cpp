/*
 * Converts the queue's media size and margins, given in hundredths of a millimetre, into the
 * device caps and into the sheet's geometry in PDF points. The caps' printable area in pixels is
 * computed first; pdf_sheet takes those caps so that both units describe the same area.
 */
#include "platform/page_geometry.hpp"

#include <cmath>

namespace quorvane::platform {
namespace {

constexpr double kHundredthMmPerInch = 2540.0;

double to_points(std::int32_t hundredths_mm) {
  // 21000 hundredths of a millimetre give 21000 * 72 / 2540, about 595.3 points.
  return hundredths_mm * kPointsPerInch / kHundredthMmPerInch;
}

}  // namespace

DeviceCaps page_caps(const cups::MediaCaps& media) {
  DeviceCaps caps;
  caps.dpi_x = media.dpi_x;
  caps.dpi_y = media.dpi_y;
  // The printable width is the media width less both margins: 21000 with no margins at 300 dpi
  // gives 21000 * 300 / 2540 = 2480.3, rounded to 2480 pixels.
  caps.page_w = static_cast<std::int32_t>(
      std::lround((media.width - media.left - media.right) * media.dpi_x / kHundredthMmPerInch));
  caps.page_h = static_cast<std::int32_t>(
      std::lround((media.length - media.top - media.bottom) * media.dpi_y / kHundredthMmPerInch));
  return caps;
}

PdfSheet pdf_sheet(const cups::MediaCaps& media, const DeviceCaps& caps) {
  // One device pixel spans 72 / dpi points, 0.24 at 300 dpi.
  return PdfSheet{to_points(media.width),
                  to_points(media.length),
                  to_points(media.left),
                  to_points(media.top),
                  kPointsPerInch / caps.dpi_x,
                  kPointsPerInch / caps.dpi_y,
                  static_cast<double>(caps.page_w),
                  static_cast<double>(caps.page_h),
                  media.color};
}

}  // namespace quorvane::platform
