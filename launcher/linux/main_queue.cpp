/*
 * Carries work from any thread to the main loop. post() fills a deque under a mutex and wakes the
 * default context, whose custom source sees the deque is not empty and takes one item per
 * dispatch. Timers are one-shot timeouts beside it. Both paths finish in dispatch(), so neither
 * reaches a handler after end().
 */
#include "main_queue.h"

namespace quillmere::linux_backend {

// The source is ready while work waits. It may recurse: work posted before a modal alert's
// own loop runs inside that loop, as other main-loop events do.
struct GlibMainQueue::Source {
  // Must stay the first member: GLib allocates the whole Source but hands out a GSource pointer,
  // which the callbacks cast back.
  GSource base;
  GlibMainQueue* queue;

  // A timeout of -1 sets no deadline for the poll; post() wakes it instead.
  static gboolean prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<Source*>(source)->queue->hasWork();
  }
  static gboolean check(GSource* source) {
    return reinterpret_cast<Source*>(source)->queue->hasWork();
  }
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Source*>(source)->queue->runOne();
    return G_SOURCE_CONTINUE;
  }
  static GSourceFuncs funcs;
};

GSourceFuncs GlibMainQueue::Source::funcs = {&prepare, &check,  &dispatch,
                                             nullptr,  nullptr, nullptr};

namespace {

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
    // Zero tells the destructor there is no source left to remove, as G_SOURCE_REMOVE below
    // already takes it away.
    self->source_ = 0;
    self->queue_.dispatch(self->handler_);
    return G_SOURCE_REMOVE;
  }
  const GlibMainQueue& queue_;
  std::function<void()> handler_;
  guint source_ = 0;
};

}  // namespace

GlibMainQueue::GlibMainQueue() : source_(g_source_new(&Source::funcs, sizeof(Source))) {
  reinterpret_cast<Source*>(source_)->queue = this;
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  // Without this GLib holds a source back while its own dispatch is still running.
  g_source_set_can_recurse(source_, TRUE);
  g_source_attach(source_, nullptr);
}

GlibMainQueue::~GlibMainQueue() {
  // Destroying detaches the source from the context; the unref then gives up the reference from
  // g_source_new.
  g_source_destroy(source_);
  g_source_unref(source_);
}

void GlibMainQueue::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
  }
  // A main loop asleep in its poll looks at the queue again.
  g_main_context_wakeup(nullptr);
}

bool GlibMainQueue::hasWork() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !work_.empty();
}

void GlibMainQueue::runOne() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (work_.empty()) return;
    next = std::move(work_.front());
    work_.pop_front();
  }
  // Run with the mutex released, so the work may post more without deadlock. The item has already
  // left the deque, so a loop nested inside it goes on with the next one.
  dispatch(next);
}

std::unique_ptr<Timer> GlibMainQueue::startTimer(std::chrono::milliseconds delay,
                                                 std::function<void()> handler) {
  return std::make_unique<GlibTimer>(*this, delay, std::move(handler));
}

}  // namespace quillmere::linux_backend
