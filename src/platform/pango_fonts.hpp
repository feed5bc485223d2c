#pragma once
// The fonts of one cairo device context, by handle, and the one selected. Face names that
// documents ask for resolve through fontconfig. Inside the platform layer only: Pango's types
// show here.

#include <pango/pangocairo.h>

#include <cstdint>
#include <map>

#include "platform/device_context.hpp"

namespace quorvane::platform {

class PangoFonts {
 public:
  // dpi_y: the device's vertical resolution, which the default size is given in.
  explicit PangoFonts(std::int32_t dpi_y) : dpi_y_(dpi_y) {}
  ~PangoFonts();
  PangoFonts(const PangoFonts&) = delete;
  PangoFonts& operator=(const PangoFonts&) = delete;

  FontHandle create(const FontSpec& spec);
  // An unknown handle leaves the selection as it is.
  void select(FontHandle font);
  // Deleting the selected font falls back to the default one.
  void remove(FontHandle font);

  // A single-line layout on cr in the selected font, or 12 pt sans-serif; the caller unrefs it.
  PangoLayout* layout(cairo_t* cr) const;
  // The width of valid UTF-8 text in the selected font, in device pixels, rounded up.
  std::int32_t text_width(const char* text) const;

 private:
  std::int32_t dpi_y_;
  std::map<FontHandle, PangoFontDescription*> fonts_;
  FontHandle selected_ = 0;
  FontHandle next_font_ = 1;
};

}  // namespace quorvane::platform
