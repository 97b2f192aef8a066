// The main queue on the GLib main loop, and the one gate every call into the launcher from
// the main loop passes.
#pragma once

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "launcher/platform.h"

namespace quillmere::linux_backend {

// Posted work waits in one queue of its own, which a source on the default main context
// serves an item per dispatch, oldest first; timers are main-loop timeouts.
class GlibMainQueue : public MainQueue {
 public:
  GlibMainQueue();
  ~GlibMainQueue() override;
  GlibMainQueue(const GlibMainQueue&) = delete;
  GlibMainQueue& operator=(const GlibMainQueue&) = delete;

  // Never runs `work` inside the call, whichever thread posts.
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
  struct Source;
  bool hasWork();
  void runOne();

  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::deque<std::function<void()>> work_;
  GSource* source_;
};

}  // namespace quillmere::linux_backend
