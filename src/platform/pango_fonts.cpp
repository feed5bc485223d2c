#include "platform/pango_fonts.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "platform/page_geometry.hpp"

namespace quorvane::platform {
namespace {

// The em size whose ascent plus descent is the given cell height.
double em_for_cell_height(PangoFontDescription* desc, std::int32_t cell) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  pango_font_description_set_absolute_size(desc, cell * PANGO_SCALE);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, desc, nullptr);
  const int line = pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
  pango_font_metrics_unref(metrics);
  g_object_unref(context);
  if (line <= 0) return cell;
  return static_cast<double>(cell) * cell * PANGO_SCALE / line;
}

// Windows faces that documents ask for by name. fontconfig's own aliases cover the common
// ones (Arial -> Liberation Sans); a monospaced face must stay monospaced even where no alias
// knows it, or receipt columns fall apart.
std::string pango_family(std::string_view face) {
  static constexpr std::string_view kMonospaced[] = {"Consolas", "Courier New", "Lucida Console",
                                                     "Courier"};
  if (face.empty()) return "sans-serif";
  for (std::string_view mono : kMonospaced) {
    if (core::equals_ignoring_ascii_case(face, mono)) return std::string(face) + ",monospace";
  }
  return std::string(face);
}

}  // namespace

PangoFonts::~PangoFonts() {
  for (auto& [handle, desc] : fonts_) pango_font_description_free(desc);
}

FontHandle PangoFonts::create(const FontSpec& spec) {
  PangoFontDescription* desc = pango_font_description_new();
  const std::string family = pango_family(spec.face);
  pango_font_description_set_family(desc, family.c_str());
  const int weight = spec.weight <= 0 ? 400 : std::clamp(spec.weight, 100, 1000);
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
  double size = 0;
  if (spec.height < 0) {
    size = -static_cast<double>(spec.height);  // character height: the em size
  } else if (spec.height > 0) {
    size = em_for_cell_height(desc, spec.height);  // cell height includes the leading
  } else {
    size = 12.0 * dpi_y_ / kPointsPerInch;
  }
  pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
  const FontHandle handle = next_font_++;
  fonts_.emplace(handle, desc);
  return handle;
}

void PangoFonts::select(FontHandle font) {
  if (fonts_.contains(font)) selected_ = font;
}

void PangoFonts::remove(FontHandle font) {
  auto it = fonts_.find(font);
  if (it == fonts_.end()) return;
  pango_font_description_free(it->second);
  fonts_.erase(it);
  if (selected_ == font) selected_ = 0;
}

PangoLayout* PangoFonts::layout(cairo_t* cr) const {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoContext* context = pango_layout_get_context(layout);
  // Unhinted metrics: the PDF is scaled to the printer, and hinted advances would drift.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(context, options);
  cairo_font_options_destroy(options);
  pango_layout_context_changed(layout);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  auto it = fonts_.find(selected_);
  if (it != fonts_.end()) {
    pango_layout_set_font_description(layout, it->second);
  } else {
    PangoFontDescription* desc = pango_font_description_from_string("sans-serif");
    pango_font_description_set_absolute_size(desc, 12.0 * dpi_y_ / kPointsPerInch * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
  }
  return layout;
}

std::int32_t PangoFonts::text_width(const char* text) const {
  // The same unhinted layout that draws the text, on a surface of its own.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* measured = layout(cr);
  pango_layout_set_text(measured, text, -1);
  PangoRectangle logical{};
  pango_layout_get_extents(measured, nullptr, &logical);
  g_object_unref(measured);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return static_cast<std::int32_t>((static_cast<std::int64_t>(logical.width) + PANGO_SCALE - 1) /
                                   PANGO_SCALE);
}

}  // namespace quorvane::platform
