#include "shell/png.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace quorvane::shell {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

std::unexpected<std::string> invalid(std::string_view reason) {
  return std::unexpected("invalid PNG image: " + std::string(reason));
}

std::uint32_t read_be32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}

// GdkPixbuf's PNG loader is progressive: a file cut short decodes without an error, its missing
// rows left blank. A complete file holds whole chunks up to its IEND chunk.
bool ends_with_iend(std::span<const std::uint8_t> png) {
  static constexpr std::array<std::uint8_t, 8> kSignature{0x89, 'P',  'N',  'G',
                                                          '\r', '\n', 0x1A, '\n'};
  if (png.size() < kSignature.size() ||
      !std::equal(kSignature.begin(), kSignature.end(), png.begin())) {
    return true;  // not a PNG at all: the loader says so in its own words
  }
  std::size_t at = kSignature.size();
  // Each chunk: length, type, data, CRC.
  while (png.size() - at >= 12) {
    const std::uint32_t length = read_be32(png.data() + at);
    if (length > png.size() - at - 12) return false;
    const bool is_iend = std::memcmp(png.data() + at + 4, "IEND", 4) == 0;
    at += 12 + std::size_t{length};
    if (is_iend) return true;
  }
  return false;
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  if (png.empty()) return invalid("no data");
  GError* raw_error = nullptr;
  // Only the PNG loader: the other formats GdkPixbuf knows are refused.
  std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(
      gdk_pixbuf_loader_new_with_type("png", &raw_error));
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!loader) return invalid(error->message);

  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error)) {
    error.reset(raw_error);
    // A loader dropped without close warns.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return invalid(error->message);
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &raw_error)) {
    error.reset(raw_error);
    return invalid(error ? error->message : "incomplete data");
  }
  if (!ends_with_iend(png)) return invalid("the data ends before the image does");

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pixbuf) return invalid("no picture");
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return invalid("unsupported pixel format");
  }

  RgbaImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  const auto width = static_cast<std::size_t>(image.width);
  image.rgba.resize(width * static_cast<std::size_t>(image.height) * 4);
  std::uint8_t* out = image.rgba.data();
  // Rows carry padding up to the stride, and the last row may end right after its pixels.
  for (int y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    if (channels == 4) {
      std::memcpy(out, row, width * 4);
      out += width * 4;
      continue;
    }
    for (std::size_t x = 0; x < width; ++x) {
      *out++ = row[x * 3];
      *out++ = row[x * 3 + 1];
      *out++ = row[x * 3 + 2];
      *out++ = 255;
    }
  }
  return image;
}

}  // namespace quorvane::shell
