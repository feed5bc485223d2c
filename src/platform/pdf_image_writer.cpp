#include "platform/pdf_image_writer.hpp"

#include <fmt/format.h>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/utf8.hpp"

namespace quorvane::platform {
namespace {

// Converted pixels per compression task: large enough to keep the threads busy, small enough
// that the strips in flight stay a few megabytes.
constexpr std::size_t kStripBytes = 128 * 1024;
// Speed over the last few percent of size: the document crosses a local socket, and a scanned
// page hardly compresses at any level.
constexpr int kDeflateLevel = 1;
// JPEG quality of photos: far above where a scan shows artefacts on paper.
constexpr int kPhotoQuality = 92;
// The JPEG encoder's output is handed on in pieces of this size.
constexpr std::size_t kPhotoChunk = 64 * 1024;

// Threads that compress image strips for every writer of the process. Created on first use and
// kept for the life of the process.
class CompressionPool {
 public:
  static CompressionPool& instance() {
    static CompressionPool* pool = new CompressionPool();
    return *pool;
  }

  std::size_t size() const { return threads_; }

  template <class F>
  std::future<std::invoke_result_t<F>> submit(F f) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto future = task->get_future();
    {
      const std::lock_guard lock(mutex_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return future;
  }

 private:
  CompressionPool() : threads_(std::max(1u, std::thread::hardware_concurrency())) {
    for (std::size_t i = 0; i < threads_; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  const std::size_t threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
};

// A raw deflate stream, reset for every strip.
class Deflater {
 public:
  Deflater() {
    ok_ = deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses in; a strip that is not the last ends on a byte boundary with an empty stored
  // block, so the strips' outputs joined in order are one deflate stream.
  bool compress(std::span<const std::uint8_t> in, bool last, std::vector<std::uint8_t>& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    out.resize(deflateBound(&z_, in.size()) + 16);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const int status = deflate(&z_, flush);
      if (status == Z_STREAM_ERROR) return false;
      if (last ? status == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) break;
      const std::size_t used = out.size() - z_.avail_out;
      out.resize(out.size() * 2);
      z_.next_out = out.data() + used;
      z_.avail_out = static_cast<uInt>(out.size() - used);
    }
    out.resize(out.size() - z_.avail_out);
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// What a row's pixels need: colour, grey, or only black and white.
enum class Tone { TwoLevel, Gray, Color };

Tone row_tone(const std::uint8_t* in, std::int32_t width, std::int32_t bpp) {
  bool gray = true;
  bool two_level = true;
  for (std::int32_t x = 0; x < width; ++x, in += bpp) {
    gray &= in[0] == in[1] && in[1] == in[2];
    two_level &= in[0] == 0 || in[0] == 255;
  }
  if (!gray) return Tone::Color;
  return two_level ? Tone::TwoLevel : Tone::Gray;
}

// Grey is the pixel's luma (weights summing to 256, so a grey pixel keeps its value).
void convert_row(const std::uint8_t* in, std::int32_t width, std::int32_t bpp, bool gray,
                 std::uint8_t* out) {
  if (gray) {
    for (std::int32_t x = 0; x < width; ++x, in += bpp) {
      *out++ = static_cast<std::uint8_t>((29u * in[0] + 150u * in[1] + 77u * in[2] + 128u) >> 8);
    }
    return;
  }
  for (std::int32_t x = 0; x < width; ++x, in += bpp) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
    out += 3;
  }
}

std::int32_t rows_per_strip(std::size_t row_bytes) {
  return static_cast<std::int32_t>(
      std::max<std::size_t>(1, kStripBytes / std::max<std::size_t>(row_bytes, 1)));
}

// The tone that every pixel fits, looked at in strips on the pool; the first coloured strip
// ends the search.
Tone tone_of(const BgrPixels& px) {
  const std::int32_t per_strip =
      rows_per_strip(static_cast<std::size_t>(px.width) * px.bytes_per_pixel);
  std::atomic<int> tone{static_cast<int>(Tone::TwoLevel)};
  std::vector<std::future<void>> pending;
  for (std::int32_t first = 0; first < px.height; first += per_strip) {
    const std::int32_t count = std::min(per_strip, px.height - first);
    pending.push_back(CompressionPool::instance().submit([&px, &tone, first, count] {
      for (std::int32_t r = 0;
           r < count && tone.load(std::memory_order_relaxed) != static_cast<int>(Tone::Color);
           ++r) {
        const Tone row = row_tone(px.top_row + static_cast<std::ptrdiff_t>(first + r) * px.row_step,
                                  px.width, px.bytes_per_pixel);
        int seen = tone.load(std::memory_order_relaxed);
        while (
            static_cast<int>(row) > seen &&
            !tone.compare_exchange_weak(seen, static_cast<int>(row), std::memory_order_relaxed)) {
        }
      }
    }));
  }
  for (auto& p : pending) p.get();
  return static_cast<Tone>(tone.load());
}

// Rows of black and white pixels packed one bit each (1: white), rows padded to whole bytes, as
// a 1-bit DeviceGray image holds them.
std::vector<std::uint8_t> pack_two_level(const BgrPixels& px) {
  const std::size_t row_bytes = (static_cast<std::size_t>(px.width) + 7) / 8;
  std::vector<std::uint8_t> bits(row_bytes * static_cast<std::size_t>(px.height), 0);
  for (std::int32_t y = 0; y < px.height; ++y) {
    const std::uint8_t* in = px.top_row + static_cast<std::ptrdiff_t>(y) * px.row_step;
    std::uint8_t* out = bits.data() + row_bytes * static_cast<std::size_t>(y);
    for (std::int32_t x = 0; x < px.width; ++x, in += px.bytes_per_pixel) {
      if (in[0] != 0) out[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return bits;
}

struct JpegError {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

void on_jpeg_message(j_common_ptr /*info*/) {}

// The encoder's output, handed on in chunks.
struct JpegOutput {
  jpeg_destination_mgr manager{};
  std::vector<std::uint8_t> buffer;
  const std::function<bool(std::span<const std::uint8_t>)>* out = nullptr;
  bool ok = true;

  static JpegOutput& of(j_compress_ptr info) { return *reinterpret_cast<JpegOutput*>(info->dest); }
  static void init(j_compress_ptr info) {
    auto& self = of(info);
    self.manager.next_output_byte = self.buffer.data();
    self.manager.free_in_buffer = self.buffer.size();
  }
  static boolean empty(j_compress_ptr info) {
    auto& self = of(info);
    self.ok = self.ok && (*self.out)(self.buffer);
    init(info);
    return TRUE;
  }
  static void term(j_compress_ptr info) {
    auto& self = of(info);
    const std::size_t used = self.buffer.size() - self.manager.free_in_buffer;
    self.ok = self.ok && (*self.out)(std::span(self.buffer.data(), used));
  }
};

// The pixels as a baseline JPEG, read straight from the caller's rows; false when the encoder
// failed or out refused its bytes.
bool encode_jpeg(const BgrPixels& px, bool gray,
                 const std::function<bool(std::span<const std::uint8_t>)>& out) {
  jpeg_compress_struct info{};
  JpegError error;
  JpegOutput output;
  output.buffer.resize(kPhotoChunk);
  output.out = &out;
  output.manager.init_destination = &JpegOutput::init;
  output.manager.empty_output_buffer = &JpegOutput::empty;
  output.manager.term_destination = &JpegOutput::term;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = &on_jpeg_error;
  error.manager.output_message = &on_jpeg_message;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  info.dest = &output.manager;
  info.image_width = static_cast<JDIMENSION>(px.width);
  info.image_height = static_cast<JDIMENSION>(px.height);
  info.input_components = px.bytes_per_pixel;
  info.in_color_space = px.bytes_per_pixel == 4 ? JCS_EXT_BGRX : JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  if (gray) jpeg_set_colorspace(&info, JCS_GRAYSCALE);
  jpeg_set_quality(&info, kPhotoQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  JSAMPROW rows[16];
  while (info.next_scanline < info.image_height && output.ok) {
    JDIMENSION n = 0;
    for (; n < 16 && info.next_scanline + n < info.image_height; ++n) {
      rows[n] = const_cast<JSAMPROW>(
          px.top_row + static_cast<std::ptrdiff_t>(info.next_scanline + n) * px.row_step);
    }
    jpeg_write_scanlines(&info, rows, n);
  }
  if (output.ok) jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return output.ok;
}

// Numbers as PDF writes them: no exponent, at most four decimals.
std::string num(double v) {
  if (!std::isfinite(v)) return "0";
  std::string text = fmt::format("{:.4f}", v);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

std::string rgb_of(std::uint32_t colorref) {
  return fmt::format("{} {} {}", num((colorref & 0xFF) / 255.0),
                     num(((colorref >> 8) & 0xFF) / 255.0), num(((colorref >> 16) & 0xFF) / 255.0));
}

// A text string as UTF-16BE in hex with its byte order mark; any Unicode text survives it.
std::string text_string(std::string_view utf8) {
  std::string out = "<FEFF";
  const std::string valid = core::utf8_lossy(utf8);
  std::string_view rest = valid;
  while (!rest.empty()) {
    const auto c = core::decode_utf8(rest);
    if (!c) break;
    rest.remove_prefix(c->length);
    char32_t cp = c->code_point;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += fmt::format("{:04X}{:04X}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      out += fmt::format("{:04X}", static_cast<std::uint32_t>(cp));
    }
  }
  return out + ">";
}

}  // namespace

// The working memory of the strips in flight: converted rows, their deflated form and a deflate
// stream each. Owned by the writer and lent to one pool task at a time, so the pool's threads
// allocate nothing and keep nothing once a document is done.
struct PdfImageWriter::Strips {
  struct Slot {
    // Sized here, on the writer's thread: the task only fills what is there.
    Slot() {
      converted.reserve(kStripBytes);
      deflated.reserve(kStripBytes + kStripBytes / 8 + 1024);
    }

    Deflater deflater;
    std::vector<std::uint8_t> converted;
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    bool ok = false;

    // Rows [first, first + count) of the image, converted and deflated.
    void compress(const BgrPixels& px, bool gray, std::int32_t first, std::int32_t count,
                  bool last) {
      const std::size_t row_bytes = static_cast<std::size_t>(px.width) * (gray ? 1 : 3);
      converted.resize(row_bytes * static_cast<std::size_t>(count));
      for (std::int32_t r = 0; r < count; ++r) {
        convert_row(px.top_row + static_cast<std::ptrdiff_t>(first + r) * px.row_step, px.width,
                    px.bytes_per_pixel, gray, converted.data() + row_bytes * r);
      }
      adler = adler32(1, converted.data(), static_cast<uInt>(converted.size()));
      ok = deflater.compress(converted, last, deflated);
    }
  };
  std::vector<std::unique_ptr<Slot>> slots;
};

PdfImageWriter::~PdfImageWriter() = default;

PdfImageWriter::PdfImageWriter(Output output, std::string_view title, const PdfSheet& sheet)
    : output_(std::move(output)), sheet_(sheet), title_(title) {
  offsets_.resize(4, 0);  // 1 catalog, 2 page tree, 3 document information
  // The binary comment tells transfer programs that the file is not text.
  put("%PDF-1.5\n%\xE2\xE3\xCF\xD3\n");
}

int PdfImageWriter::new_object() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size() - 1);
}

bool PdfImageWriter::begin_object(int object) {
  offsets_[static_cast<std::size_t>(object)] = position_;
  return put(fmt::format("{} 0 obj\n", object));
}

bool PdfImageWriter::put(std::string_view text) {
  return put(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool PdfImageWriter::put(std::span<const std::uint8_t> bytes) {
  if (!ok_) return false;
  position_ += bytes.size();
  if (!output_(bytes)) ok_ = false;
  return ok_;
}

std::string PdfImageWriter::placement(const DeviceRect& d) const {
  const double sx = sheet_.pt_per_px_x;
  const double sy = sheet_.pt_per_px_y;
  return fmt::format("{} 0 0 {} {} {} cm", num(sx * d.w), num(sy * d.h),
                     num(sheet_.left_pt + sx * d.x),
                     num(sheet_.height_pt - sheet_.top_pt - sy * (d.y + d.h)));
}

bool PdfImageWriter::start_page() {
  if (!ok_ || in_page_) return false;
  in_page_ = true;
  content_.clear();
  xobjects_.clear();
  const double w = sheet_.area_w_px * sheet_.pt_per_px_x;
  const double h = sheet_.area_h_px * sheet_.pt_per_px_y;
  content_ += fmt::format("q {} {} {} {} re W n\n", num(sheet_.left_pt),
                          num(sheet_.height_pt - sheet_.top_pt - h), num(w), num(h));
  return true;
}

bool PdfImageWriter::write_image_stream(const BgrPixels& px, bool gray, int length_object) {
  const std::size_t row_bytes = static_cast<std::size_t>(px.width) * (gray ? 1 : 3);
  const std::int32_t per_strip = rows_per_strip(row_bytes);
  auto& pool = CompressionPool::instance();
  // Enough strips to keep every thread busy while the oldest is written out.
  const std::size_t window = pool.size() + 1;

  if (!strips_) strips_ = std::make_unique<Strips>();
  auto& slots = strips_->slots;
  while (slots.size() < window) slots.push_back(std::make_unique<Strips::Slot>());

  // zlib header: deflate with a 32 KiB window, fastest level; the check bits make it divisible
  // by 31.
  const std::uint8_t header[] = {0x78, 0x01};
  bool ok = put(header);
  std::uint64_t length = sizeof header;
  uLong adler = 1;
  std::deque<std::pair<std::future<void>, Strips::Slot*>> in_flight;
  std::int32_t next = 0;
  std::size_t strip = 0;
  // Strip k uses slot k % window: it is free again once strip k - window has been written.
  auto submit = [&] {
    const std::int32_t count = std::min(per_strip, px.height - next);
    const bool last = next + count >= px.height;
    Strips::Slot* slot = slots[strip++ % window].get();
    in_flight.emplace_back(pool.submit([&px, gray, first = next, count, last, slot] {
      slot->compress(px, gray, first, count, last);
    }),
                           slot);
    next += count;
  };
  while (next < px.height && in_flight.size() < window) submit();
  // Written in order as they complete; every strip is waited for, even after a failure, since
  // the tasks read the caller's pixels.
  while (!in_flight.empty()) {
    in_flight.front().first.get();
    const Strips::Slot& done = *in_flight.front().second;
    in_flight.pop_front();
    ok = ok && done.ok && put(done.deflated);
    length += done.deflated.size();
    adler = adler32_combine(adler, done.adler, static_cast<z_off_t>(done.converted.size()));
    if (ok && next < px.height) submit();
  }
  const std::uint8_t trailer[] = {
      static_cast<std::uint8_t>(adler >> 24), static_cast<std::uint8_t>(adler >> 16),
      static_cast<std::uint8_t>(adler >> 8), static_cast<std::uint8_t>(adler)};
  ok = ok && put(trailer) && put("\nendstream\nendobj\n");
  length += sizeof trailer;
  return ok && begin_object(length_object) && put(fmt::format("{}\nendobj\n", length));
}

bool PdfImageWriter::write_photo_stream(const BgrPixels& px, bool gray, int length_object) {
  std::uint64_t length = 0;
  const std::function<bool(std::span<const std::uint8_t>)> out =
      [this, &length](std::span<const std::uint8_t> bytes) {
        length += bytes.size();
        return put(bytes);
      };
  return encode_jpeg(px, gray, out) && put("\nendstream\nendobj\n") &&
         begin_object(length_object) && put(fmt::format("{}\nendobj\n", length));
}

bool PdfImageWriter::draw(const BgrPixels& px, const DeviceRect& dest) {
  return put_image(px, dest, false);
}

bool PdfImageWriter::draw_photo(const BgrPixels& px, const DeviceRect& dest) {
  return put_image(px, dest, true);
}

bool PdfImageWriter::put_image(const BgrPixels& px, const DeviceRect& dest, bool photo) {
  if (!ok_ || !in_page_) return false;
  if (px.width <= 0 || px.height <= 0) return true;
  const Tone tone = tone_of(px);
  const bool gray = !sheet_.color || tone != Tone::Color;
  const int image = new_object();
  const int length = new_object();
  bool written = false;
  if (tone == Tone::TwoLevel) {
    // Black and white only: one bit a pixel, lossless whatever the page is, so that no grey
    // appears beside a barcode's bars.
    const std::vector<std::uint8_t> bits = pack_two_level(px);
    uLongf size = compressBound(static_cast<uLong>(bits.size()));
    std::vector<std::uint8_t> deflated(size);
    written = compress2(deflated.data(), &size, bits.data(), static_cast<uLong>(bits.size()),
                        kDeflateLevel) == Z_OK;
    deflated.resize(size);
    written = written && begin_object(image) &&
              put(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace "
                              "/DeviceGray /BitsPerComponent 1 /Interpolate false /Filter "
                              "/FlateDecode /Length {} 0 R >>\nstream\n",
                              px.width, px.height, length)) &&
              put(deflated) && put("\nendstream\nendobj\n") && begin_object(length) &&
              put(fmt::format("{}\nendobj\n", deflated.size()));
  } else {
    // A photo is drawn at its own resolution and scaled by the printer: smoothly, as a renderer
    // would have.
    written =
        begin_object(image) &&
        put(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} "
                        "/BitsPerComponent 8 /Interpolate {} /Filter {} "
                        "/Length {} 0 R >>\nstream\n",
                        px.width, px.height, gray ? "/DeviceGray" : "/DeviceRGB",
                        photo ? "true" : "false", photo ? "/DCTDecode" : "/FlateDecode", length)) &&
        (photo ? write_photo_stream(px, gray, length) : write_image_stream(px, gray, length));
  }
  if (!written) {
    ok_ = false;
    return false;
  }
  const std::string name = fmt::format("Im{}", image);
  xobjects_.emplace_back(name, image);
  content_ += fmt::format("q {} /{} Do Q\n", placement(dest), name);
  return true;
}

bool PdfImageWriter::draw_mask(std::span<const std::uint8_t> mask, std::int32_t stride,
                               std::int32_t width, std::int32_t height, const DeviceRect& dest,
                               std::uint32_t colorref) {
  if (!ok_ || !in_page_) return false;
  if (width <= 0 || height <= 0) return true;
  // One bit per pixel, rows padded to whole bytes; 1 marks where the colour goes.
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  std::vector<std::uint8_t> bits(row_bytes * static_cast<std::size_t>(height), 0);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = mask.data() + static_cast<std::ptrdiff_t>(y) * stride;
    std::uint8_t* out = bits.data() + row_bytes * static_cast<std::size_t>(y);
    for (std::int32_t x = 0; x < width; ++x) {
      if (in[x] >= 128) out[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(bits.size()));
  std::vector<std::uint8_t> deflated(size);
  if (compress2(deflated.data(), &size, bits.data(), static_cast<uLong>(bits.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK) {
    ok_ = false;
    return false;
  }
  deflated.resize(size);
  const int object = new_object();
  if (!begin_object(object) ||
      !put(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ImageMask true "
                       "/BitsPerComponent 1 /Decode [1 0] /Interpolate false /Filter "
                       "/FlateDecode /Length {} >>\nstream\n",
                       width, height, deflated.size())) ||
      !put(deflated) || !put("\nendstream\nendobj\n")) {
    return false;
  }
  const std::string name = fmt::format("Mk{}", object);
  xobjects_.emplace_back(name, object);
  content_ += fmt::format("q {} rg {} /{} Do Q\n", rgb_of(colorref), placement(dest), name);
  return true;
}

bool PdfImageWriter::fill(const DeviceRect& r, std::uint32_t colorref) {
  if (!ok_ || !in_page_) return false;
  content_ += fmt::format("q {} rg {} 0 0 1 1 re f Q\n", rgb_of(colorref), placement(r));
  return true;
}

bool PdfImageWriter::end_page() {
  if (!ok_ || !in_page_) return false;
  in_page_ = false;
  content_ += "Q\n";
  const int contents = new_object();
  const int page = new_object();
  std::string resources;
  for (const auto& [name, object] : xobjects_)
    resources += fmt::format(" /{} {} 0 R", name, object);
  const bool written =
      begin_object(contents) && put(fmt::format("<< /Length {} >>\nstream\n", content_.size())) &&
      put(content_) && put("endstream\nendobj\n") && begin_object(page) &&
      put(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << "
                      "/XObject <<{} >> >> /Contents {} 0 R >>\nendobj\n",
                      num(sheet_.width_pt), num(sheet_.height_pt), resources, contents));
  page_objects_.push_back(page);
  content_.clear();
  xobjects_.clear();
  return written;
}

bool PdfImageWriter::finish() {
  if (in_page_) end_page();
  if (!ok_) return false;
  std::string kids;
  for (int page : page_objects_) kids += fmt::format(" {} 0 R", page);
  bool written = begin_object(1) && put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n") &&
                 begin_object(2) &&
                 put(fmt::format("<< /Type /Pages /Kids [{} ] /Count {} >>\nendobj\n", kids,
                                 page_objects_.size())) &&
                 begin_object(3) &&
                 put(fmt::format("<< /Title {} /Creator (Quorvane) /Producer (Quorvane) >>\n"
                                 "endobj\n",
                                 text_string(title_)));
  if (!written) return false;
  const std::uint64_t xref = position_;
  std::string table = fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets_.size());
  for (std::size_t i = 1; i < offsets_.size(); ++i) {
    table += fmt::format("{:010} 00000 n \n", offsets_[i]);
  }
  table += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 3 0 R >>\nstartxref\n{}\n%%EOF\n",
                       offsets_.size(), xref);
  return put(table);
}

}  // namespace quorvane::platform
