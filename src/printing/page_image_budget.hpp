#pragma once
// Bounds the bytes of page images that the PDF jobs of the process hold at the same time, so
// that pollers printing at once cannot add up their largest pages. A job asks for the size of
// its page buffer before it renders into it and gives it back when the buffer goes.
//
// Thread: all members may be called from several threads at once.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvane::printing {

class PageImageBudget {
 public:
  // Two of the largest A4 pages at 1200 dpi side by side, or about five at 600 dpi.
  static constexpr std::size_t kDefaultLimit = std::size_t{768} << 20;

  explicit PageImageBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  PageImageBudget(const PageImageBudget&) = delete;
  PageImageBudget& operator=(const PageImageBudget&) = delete;

  // A share of the budget, given back when it goes.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class PageImageBudget;
    Grant(PageImageBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    PageImageBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits until bytes more fit into the limit, or until nothing else is held: a page larger
  // than the whole budget still prints, alone. Waiters are served in no particular order.
  Grant acquire(std::size_t bytes);

  std::size_t held() const;
  // Jobs waiting in acquire() right now.
  std::size_t waiting() const;

 private:
  void release(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace quorvane::printing
