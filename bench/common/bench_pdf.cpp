/*
 * Writes an A4 PDF with cairo, one page per entry of `pages`. Text pages are laid out with Pango
 * from random words. Photo pages paint a generated, noisy colour image scaled to fill the page,
 * with a JPEG of that image attached as mime data. write_bench_pdf owns the PDF surface and one
 * context. It seeds one generator with 3 and hands it to each text page in turn, so the words
 * depend on page order, while each photo is seeded by its page number alone. The result is whether
 * cairo finished the surface without an error.
 */
#include "common/bench_pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

namespace quorvane::bench {
namespace {

// A4 in PDF points of 1/72 inch: 210 mm and 297 mm times 72 / 25.4.
constexpr double kA4Width = 595.276;
constexpr double kA4Height = 841.89;
// Smooth colour fields with sensor noise on top: like a photo, it barely compresses.
cairo_surface_t* scanned_photo(unsigned seed, int width, int height) {
  // An 8-bit RGB pixbuf without alpha, so each pixel takes 3 bytes; rows may be padded, which is
  // why each pixel is addressed through the row stride.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  // The phase shifts all three waves by the seed, so pages differ; the same seed always gives the
  // same pixels because mt19937 is seeded with it too.
  const double phase = seed * 0.7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = x / static_cast<double>(width);
      const double fy = y / static_cast<double>(height);
      // Each channel is a base plus a wave (red spans 28..228 before noise); the ±12 noise is
      // clamped so no channel leaves 0..255.
      const int r = 128 + static_cast<int>(100 * std::sin(fx * 7 + fy * 3 + phase));
      const int g = 128 + static_cast<int>(90 * std::cos(fx * 4 - fy * 6 + phase));
      const int b = 110 + static_cast<int>(80 * std::sin((fx + fy) * 9 + phase));
      guchar* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guchar>(std::clamp(r + noise(random), 0, 255));
      p[1] = static_cast<guchar>(std::clamp(g + noise(random), 0, 255));
      p[2] = static_cast<guchar>(std::clamp(b + noise(random), 0, 255));
    }
  }
  gchar* jpeg = nullptr;
  gsize jpeg_size = 0;
  // Quality 85; no GError is passed, so on failure jpeg stays null and only the pixel surface is
  // used.
  gdk_pixbuf_save_to_buffer(pixbuf, &jpeg, &jpeg_size, "jpeg", nullptr, "quality", "85", nullptr);

  // cairo embeds the JPEG as it is; the pixels are what it would fall back to.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  // RGB24 keeps each pixel as one native-endian 32-bit word with red in bits 16–23 and the top
  // byte unused, hence whole words instead of bytes; cairo's stride may exceed width * 4.
  unsigned char* out = cairo_image_surface_get_data(image);
  const int out_stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(out + y * out_stride);
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * 3;
      row[x] = 0xFF000000u | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  // Required after writing to the data directly, so cairo does not work from stale contents.
  cairo_surface_mark_dirty(image);
  g_object_unref(pixbuf);
  if (jpeg) {
    // The surface takes over the JPEG buffer and releases it with g_free when the surface is
    // destroyed.
    cairo_surface_set_mime_data(image, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<unsigned char*>(jpeg),
                                jpeg_size, g_free, jpeg);
  }
  return image;
}

// Nine paragraphs of 90 words, each word drawn with random() % 27, under the heading "Seite n".
void text_page(cairo_t* cr, int number, std::mt19937& random) {
  static constexpr std::array<const char*, 27> kWords = {
      "Rechnung",     "Lieferung", "Betrag", "Position", "Menge",       "Einzelpreis", "gemäß",
      "Vereinbarung", "wir",       "bitten", "um",       "Überweisung", "innerhalb",   "von",
      "Tagen",        "auf",       "das",    "unten",    "genannte",    "Konto",       "und",
      "danken",       "für",       "Ihren",  "Auftrag",  "Straße",      "Größe"};
  std::string text = fmt::format("Seite {}\n\n", number);
  for (int paragraph = 0; paragraph < 9; ++paragraph) {
    for (int word = 0; word < 90; ++word) {
      text += kWords[random() % kWords.size()];
      text += ' ';
    }
    text += "\n\n";
  }
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Liberation Serif 10");
  pango_layout_set_font_description(layout, font);
  // Width is the page less a 72-point margin on each side, in Pango units; the layout starts at
  // (72, 72).
  pango_layout_set_width(layout, static_cast<int>((kA4Width - 144) * PANGO_SCALE));
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 72, 72);
  pango_cairo_show_layout(cr, layout);
  // A 1-point rule across the text width, 100 points above the bottom edge.
  cairo_rectangle(cr, 72, kA4Height - 100, kA4Width - 144, 1);
  cairo_fill(cr);
  g_object_unref(layout);
  pango_font_description_free(font);
}

}  // namespace

// At the default 200 dpi the scan is lround(595.276 / 72 * 200) = 1654 by lround(841.89 / 72 *
// 200) = 2339 pixels.
bool write_bench_pdf(const std::filesystem::path& file, std::span<const PageKind> pages,
                     int scan_dpi) {
  // The page's size in whole pixels, as a scanner delivers it.
  const int scan_w = static_cast<int>(std::lround(kA4Width / 72 * scan_dpi));
  const int scan_h = static_cast<int>(std::lround(kA4Height / 72 * scan_dpi));
  cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), kA4Width, kA4Height);
  cairo_t* cr = cairo_create(surface);
  std::mt19937 random(3);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] == PageKind::Photo) {
      cairo_surface_t* photo = scanned_photo(static_cast<unsigned>(i + 1), scan_w, scan_h);
      cairo_save(cr);
      // Maps scan pixels onto the page (595.276 / 1654 ≈ 0.36 points each); save and restore keep
      // the scale off later pages.
      cairo_scale(cr, kA4Width / scan_w, kA4Height / scan_h);
      cairo_set_source_surface(cr, photo, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(photo);
    } else {
      text_page(cr, static_cast<int>(i + 1), random);
    }
    // Ends the current page, so every entry of `pages` yields exactly one page.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the file; a write error only shows in the status afterwards, so
  // it is read before the surface is destroyed.
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace quorvane::bench
