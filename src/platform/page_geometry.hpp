#pragma once
// Where a queue's printable area lies, in the two units the device contexts draw in: device
// pixels from the top left of the printable area, and PDF points on the sheet. Pure numbers:
// no drawing library is needed to work them out.

#include <cstdint>

#include "platform/cups_client.hpp"
#include "platform/device_context.hpp"

namespace quorvane::platform {

// Where the printable area lies on the sheet, in PDF points (1/72 inch).
struct PdfSheet {
  double width_pt = 0;  // the media
  double height_pt = 0;
  double left_pt = 0;  // top left corner of the printable area
  double top_pt = 0;
  double pt_per_px_x = 0;  // one device pixel
  double pt_per_px_y = 0;
  double area_w_px = 0;  // the printable area; what lies outside is cut off
  double area_h_px = 0;
  bool color = true;  // false: the device prints grey only, so images go out in grey
};

// A rectangle in device pixels from the top left of the printable area; a negative width or
// height mirrors what is drawn into it.
struct DeviceRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

inline constexpr double kPointsPerInch = 72.0;

// The caps of a context on the media: its resolution and its printable area in device pixels.
DeviceCaps page_caps(const cups::MediaCaps& media);

// The sheet of the media with the printable area of caps on it.
PdfSheet pdf_sheet(const cups::MediaCaps& media, const DeviceCaps& caps);

}  // namespace quorvane::platform
