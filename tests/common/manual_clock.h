// A clock for tests of code that waits on a PausingClock: its time starts at zero and
// moves only when that code pauses, by the pause it asks for, so a wait of seconds
// takes none. Any thread may read it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace tvx::test {

class ManualClock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // The clock to hand to the code under test; it shares this one's time.
  PausingClock clock() const {
    return {[s = state_] {
              std::lock_guard lock(s->mutex);
              return Instant{} + s->now;
            },
            [s = state_](Duration d) {
              {
                std::lock_guard lock(s->mutex);
                s->now += d;
                s->pauses.push_back(d);
              }
              std::this_thread::yield();  // lets a thread that watches the time see it move
            }};
  }

  Duration elapsed() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }
  std::vector<Duration> pauses() const {
    std::lock_guard lock(state_->mutex);
    return state_->pauses;
  }

 private:
  struct State {
    std::mutex mutex;
    Duration now{};
    std::vector<Duration> pauses;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tvx::test
