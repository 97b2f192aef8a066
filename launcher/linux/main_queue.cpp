#include "main_queue.h"

#include <glib.h>

namespace quillmere::linux_backend {

namespace {

struct Work {
  const GlibMainQueue* queue;
  std::function<void()> run;
};

gboolean runWork(gpointer data) {
  auto* work = static_cast<Work*>(data);
  work->queue->dispatch(work->run);
  return G_SOURCE_REMOVE;
}

void freeWork(gpointer data) {
  delete static_cast<Work*>(data);
}

class GlibTimer : public Timer {
 public:
  GlibTimer(const GlibMainQueue& queue, std::chrono::milliseconds delay,
            std::function<void()> handler)
      : queue_(queue), handler_(std::move(handler)) {
    source_ = g_timeout_add(static_cast<guint>(delay.count()), &GlibTimer::fire, this);
  }
  ~GlibTimer() override {
    if (source_ != 0) g_source_remove(source_);
  }

 private:
  static gboolean fire(gpointer data) {
    auto* self = static_cast<GlibTimer*>(data);
    self->source_ = 0;
    self->queue_.dispatch(self->handler_);
    return G_SOURCE_REMOVE;
  }
  const GlibMainQueue& queue_;
  std::function<void()> handler_;
  guint source_ = 0;
};

}  // namespace

void GlibMainQueue::post(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &runWork, new Work{this, std::move(work)},
                             &freeWork);
}

std::unique_ptr<Timer> GlibMainQueue::startTimer(std::chrono::milliseconds delay,
                                                 std::function<void()> handler) {
  return std::make_unique<GlibTimer>(*this, delay, std::move(handler));
}

}  // namespace quillmere::linux_backend
