#pragma once
// A recording fake of platform::DeviceContext and its factory. Every call, including the
// context's creation ("create_dc") and destruction ("delete_dc"), lands in order in one shared
// list that outlives the contexts. create, start_doc, the n-th start_page, create_font and
// stretch_dib can be told to fail; the caps are settable.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/device_context.hpp"

namespace quorvane::testing {

struct DcCall {
  std::string op{};                  // "start_doc", "text_out", "stretch_dib", ...
  std::vector<std::int64_t> args{};  // numeric arguments in call order
  std::string text{};                // printer name, document name, drawn text or font face
  std::vector<std::uint8_t> bits{};  // stretch_dib only
  std::vector<std::uint8_t> info{};  // stretch_dib only

  bool operator==(const DcCall&) const = default;
};

struct DcBehaviour {
  platform::DeviceCaps caps{300, 300, 2480, 3508};
  bool fail_create = false;
  bool fail_start_doc = false;
  int fail_start_page_at = 0;  // 1-based call number of start_page that fails; 0: none
  bool fail_create_font = false;
  bool fail_stretch = false;
  bool fail_end_doc = false;
  // What a failed create gives, and what error_text answers.
  std::string create_error{platform::kNoDriver};
  std::string error_text{};
  // stretch_dib keeps copies of its spans (off by default: benchmark-sized images).
  bool keep_stretch_data = false;
  // text_width: every character advances this many ems of the selected font, as in a
  // monospaced face; 0: the device cannot measure.
  double advance = 0.6;
};

class DcRecording {
 public:
  void add(DcCall call);
  std::vector<DcCall> calls() const;
  std::vector<std::string> ops() const;
  // The calls with that op, in order.
  std::vector<DcCall> calls_of(std::string_view op) const;
  std::size_t count(std::string_view op) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<DcCall> calls_;
};

class RecordingDeviceContext final : public platform::DeviceContext {
 public:
  RecordingDeviceContext(std::shared_ptr<DcRecording> recording, DcBehaviour behaviour);
  ~RecordingDeviceContext() override;

  platform::DeviceCaps caps() override;
  int start_doc(std::string_view doc_name) override;
  int start_page() override;
  int end_page() override;
  int end_doc() override;
  // A query: not recorded as a call.
  std::string error_text() const override;
  void set_bk_mode_transparent() override;
  void set_text_color(std::uint32_t colorref) override;
  platform::FontHandle create_font(const platform::FontSpec& spec) override;
  void select_font(platform::FontHandle font) override;
  void delete_font(platform::FontHandle font) override;
  bool text_out(std::int32_t x, std::int32_t y, std::string_view text) override;
  // A query: not recorded as a call.
  std::int32_t text_width(std::string_view text) override;
  int stretch_dib(std::int32_t dest_x, std::int32_t dest_y, std::int32_t dest_w,
                  std::int32_t dest_h, std::int32_t src_x, std::int32_t src_y, std::int32_t src_w,
                  std::int32_t src_h, std::span<const std::uint8_t> bits,
                  std::span<const std::uint8_t> bitmap_info) override;
  // Not a call of its own: a stretch_dib drawn while it is on has the text "lossy".
  void allow_lossy_images(bool allowed) override { lossy_images_ = allowed; }

 private:
  std::shared_ptr<DcRecording> recording_;
  bool lossy_images_ = false;
  DcBehaviour behaviour_;
  int start_pages_ = 0;
  platform::FontHandle next_font_ = 1;
  std::map<platform::FontHandle, std::int32_t> font_heights_;
  platform::FontHandle selected_font_ = 0;
};

class RecordingDeviceContextFactory final : public platform::DeviceContextFactory {
 public:
  explicit RecordingDeviceContextFactory(DcBehaviour behaviour = {});

  std::expected<std::unique_ptr<platform::DeviceContext>, std::string> create(
      std::string_view printer_name) override;

  DcBehaviour& behaviour() { return behaviour_; }
  DcRecording& recording() const { return *recording_; }

 private:
  DcBehaviour behaviour_;
  std::shared_ptr<DcRecording> recording_;
};

}  // namespace quorvane::testing
