/*
 * Shares out one byte limit under one mutex: acquire waits until the request fits or nothing is
 * held, and each Grant hands its bytes back through release when destroyed or overwritten, which
 * wakes every waiter to check again.
 */
#include "printing/page_image_budget.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::printing {

PageImageBudget::Grant::Grant(Grant&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PageImageBudget::Grant& PageImageBudget::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PageImageBudget::Grant::~Grant() {
  if (budget_) budget_->release(bytes_);
}

PageImageBudget::Grant PageImageBudget::acquire(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // min(held_, limit_) keeps the room from wrapping below zero while a lone oversized grant holds
  // more than limit_; the room is then 0, so others wait until held_ drops to 0.
  freed_.wait(lock, [&] { return held_ == 0 || bytes <= limit_ - std::min(held_, limit_); });
  --waiting_;
  held_ += bytes;
  return Grant(this, bytes);
}

std::size_t PageImageBudget::held() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t PageImageBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

void PageImageBudget::release(std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace quorvane::printing
