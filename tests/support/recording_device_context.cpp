/*
 * A fake device context for print tests: each call is appended as a DcCall to a DcRecording, a
 * mutex-guarded list that the factory and every context it creates share, while DcBehaviour sets
 * the returned values and which steps fail. Tests read the list back through copies from calls(),
 * ops(), calls_of() and count().
 */
#include "support/recording_device_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quorvane::testing {

void DcRecording::add(DcCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<DcCall> DcRecording::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> DcRecording::ops() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ops;
  ops.reserve(calls_.size());
  for (const auto& c : calls_) ops.push_back(c.op);
  return ops;
}

std::vector<DcCall> DcRecording::calls_of(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<DcCall> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::size_t DcRecording::count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const DcCall& c) { return c.op == op; }));
}

void DcRecording::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

RecordingDeviceContext::RecordingDeviceContext(std::shared_ptr<DcRecording> recording,
                                               DcBehaviour behaviour)
    : recording_(std::move(recording)), behaviour_(behaviour) {}

// Destruction is recorded as well, so tests can check that each created context was released.
RecordingDeviceContext::~RecordingDeviceContext() { recording_->add({.op = "delete_dc"}); }

platform::DeviceCaps RecordingDeviceContext::caps() {
  recording_->add({.op = "caps"});
  return behaviour_.caps;
}

int RecordingDeviceContext::start_doc(std::string_view doc_name) {
  recording_->add({.op = "start_doc", .text = std::string(doc_name)});
  // With fail_start_doc, the call is still recorded and then returns 0.
  return behaviour_.fail_start_doc ? 0 : 1;
}

int RecordingDeviceContext::start_page() {
  ++start_pages_;
  recording_->add({.op = "start_page", .args = {start_pages_}});
  // Pages count from 1 per context; with fail_start_page_at 2, the first start_page returns 1 and
  // the second returns 0.
  return start_pages_ == behaviour_.fail_start_page_at ? 0 : 1;
}

int RecordingDeviceContext::end_page() {
  recording_->add({.op = "end_page"});
  return 1;
}

int RecordingDeviceContext::end_doc() {
  recording_->add({.op = "end_doc"});
  return behaviour_.fail_end_doc ? 0 : 1;
}

void RecordingDeviceContext::set_bk_mode_transparent() {
  recording_->add({.op = "set_bk_mode_transparent"});
}

void RecordingDeviceContext::set_text_color(std::uint32_t colorref) {
  recording_->add({.op = "set_text_color", .args = {colorref}});
}

platform::FontHandle RecordingDeviceContext::create_font(const platform::FontSpec& spec) {
  // Handles come from next_font_ in creation order; a failed creation returns 0, which is never
  // entered in font_heights_.
  const platform::FontHandle handle = behaviour_.fail_create_font ? 0 : next_font_++;
  if (handle != 0) font_heights_[handle] = spec.height;
  recording_->add(
      {.op = "create_font", .args = {spec.height, spec.weight, handle}, .text = spec.face});
  return handle;
}

void RecordingDeviceContext::select_font(platform::FontHandle font) {
  recording_->add({.op = "select_font", .args = {font}});
  // Selecting an unknown or deleted handle is recorded but keeps the previous selection.
  if (font_heights_.contains(font)) selected_font_ = font;
}

void RecordingDeviceContext::delete_font(platform::FontHandle font) {
  recording_->add({.op = "delete_font", .args = {font}});
  font_heights_.erase(font);
  // Deleting the selected font leaves no font selected, so text_width then returns 0.
  if (selected_font_ == font) selected_font_ = 0;
}

std::int32_t RecordingDeviceContext::text_width(std::string_view text) {
  const auto font = font_heights_.find(selected_font_);
  if (font == font_heights_.end()) return 0;
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "Grüße" is 7 bytes and 5
  // characters, so with height -20 and advance 0.5 the width is ceil(5 * 20 * 0.5) = 50.
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  const double em = std::abs(font->second);
  return static_cast<std::int32_t>(
      std::ceil(static_cast<double>(characters) * em * behaviour_.advance));
}

bool RecordingDeviceContext::text_out(std::int32_t x, std::int32_t y, std::string_view text) {
  recording_->add({.op = "text_out", .args = {x, y}, .text = std::string(text)});
  return true;
}

int RecordingDeviceContext::stretch_dib(std::int32_t dest_x, std::int32_t dest_y,
                                        std::int32_t dest_w, std::int32_t dest_h,
                                        std::int32_t src_x, std::int32_t src_y, std::int32_t src_w,
                                        std::int32_t src_h, std::span<const std::uint8_t> bits,
                                        std::span<const std::uint8_t> bitmap_info) {
  DcCall call{.op = "stretch_dib",
              .args = {dest_x, dest_y, dest_w, dest_h, src_x, src_y, src_w, src_h,
                       static_cast<std::int64_t>(bits.size()),
                       static_cast<std::int64_t>(bitmap_info.size())},
              .text = lossy_images_ ? "lossy" : ""};
  // The pixel and header bytes are copied only on request; otherwise args holds just their sizes.
  if (behaviour_.keep_stretch_data) {
    call.bits.assign(bits.begin(), bits.end());
    call.info.assign(bitmap_info.begin(), bitmap_info.end());
  }
  recording_->add(std::move(call));
  // Success returns the source height as the line count, at least 1; failure returns 0.
  return behaviour_.fail_stretch ? 0 : std::max(src_h, 1);
}

std::string RecordingDeviceContext::error_text() const { return behaviour_.error_text; }

RecordingDeviceContextFactory::RecordingDeviceContextFactory(DcBehaviour behaviour)
    : behaviour_(behaviour), recording_(std::make_shared<DcRecording>()) {}

std::expected<std::unique_ptr<platform::DeviceContext>, std::string>
RecordingDeviceContextFactory::create(std::string_view printer_name) {
  // The attempt is recorded before the failure check, so a failed create still shows up as
  // create_dc.
  recording_->add({.op = "create_dc", .text = std::string(printer_name)});
  if (behaviour_.fail_create) return std::unexpected(behaviour_.create_error);
  // Each context gets its own copy of the behaviour but shares the factory's recording.
  return std::make_unique<RecordingDeviceContext>(recording_, behaviour_);
}

}  // namespace quorvane::testing
