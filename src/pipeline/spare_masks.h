// Mask buffers the writer is done with, on their way back to the engine's thread. A
// decoder's candidates are tens of megabytes a frame; refilling a buffer whose pages
// are mapped costs a copy, where a fresh one also costs a page fault per 4 KiB.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace tvx {

class SpareMasks {
 public:
  // Keeps at most kKept buffers; beyond that a buffer is freed. The engine takes one a
  // frame and the writer gives one back a frame, so two cover their running out of step;
  // a third would only hold tens of megabytes idle.
  static constexpr std::size_t kKept = 2;

  void put(std::vector<float>&& masks) {
    std::vector<float> dropped;
    const std::lock_guard lock(mutex_);
    if (masks.capacity() == 0) return;
    if (kept_.size() < kKept) kept_.push_back(std::move(masks));
    else dropped = std::move(masks);  // freed after the lock is let go
  }

  std::optional<std::vector<float>> take() {
    const std::lock_guard lock(mutex_);
    if (kept_.empty()) return std::nullopt;
    std::vector<float> masks = std::move(kept_.back());
    kept_.pop_back();
    return masks;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<float>> kept_;
};

}  // namespace tvx
