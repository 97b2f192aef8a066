// The main queue on the GLib main loop, and the one gate every call into the launcher from
// the main loop passes.
#pragma once

#include <atomic>

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Posts to the default main context; timers are main-loop timeouts.
class GlibMainQueue : public MainQueue {
 public:
  void post(std::function<void()> work) override;
  std::unique_ptr<Timer> startTimer(std::chrono::milliseconds delay,
                                    std::function<void()> handler) override;

  // Runs `work` now, unless the application has agreed to end: from then on nothing more
  // reaches the launcher. Posted work, timers and the application's signals and actions all
  // come through here.
  void dispatch(const std::function<void()>& work) const {
    if (!ended_.load()) work();
  }
  // The application has agreed to end.
  void end() { ended_.store(true); }

 private:
  std::atomic<bool> ended_{false};
};

}  // namespace quillmere::linux_backend
