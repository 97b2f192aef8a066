// The connection to the server: connecting within a bound, waiting for operations, module
// and stream requests, the stream subscription, and serving the connection during the hold.
// A terminating signal (the interrupt descriptor readable) ends every wait: at once while
// connecting, and within a short bound afterwards, so that what exists can still be removed.
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pulse_audio.h"
#include "pulse_names.h"

namespace earshot::pulse {

// The epoll set mirrors the descriptors the main loop polls, so that one descriptor can stand for
// all of them. If it cannot be created, pollWatched still polls and just skips the mirroring.
void PulseBackend::watchPolls() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  pa_mainloop_set_poll_func(loop_, &PulseBackend::pollWatched, this);
}

int PulseBackend::pollWatched(pollfd* fds, unsigned long count, int timeout, void* data) {
  auto* self = static_cast<PulseBackend*>(data);
  if (self->epoll_ >= 0) {
    std::vector<int> now;
    for (unsigned long i = 0; i < count; ++i) {
      epoll_event event{};
      event.data.fd = fds[i].fd;
      // The loop may list a descriptor more than once, but epoll keeps one registration for it, so
      // the events are merged: 9 listed for POLLIN and again for POLLOUT is registered for both.
      for (unsigned long j = 0; j < count; ++j) {
        if (fds[j].fd != fds[i].fd) continue;
        if (fds[j].events & POLLIN) event.events |= EPOLLIN;
        if (fds[j].events & POLLOUT) event.events |= EPOLLOUT;
        if (fds[j].events & POLLPRI) event.events |= EPOLLPRI;
      }
      if (std::find(now.begin(), now.end(), fds[i].fd) != now.end()) continue;
      now.push_back(fds[i].fd);
      // A descriptor closed and opened again under the same number has left the set: it is
      // added again whenever a change finds it missing.
      if (epoll_ctl(self->epoll_, EPOLL_CTL_MOD, fds[i].fd, &event) != 0 && errno == ENOENT) {
        epoll_ctl(self->epoll_, EPOLL_CTL_ADD, fds[i].fd, &event);
      }
    }
    // Descriptors mirrored last time that the loop no longer polls are taken out. One that is
    // already closed has left the set by itself, and the failed removal is ignored.
    for (int fd : self->watched_) {
      if (std::find(now.begin(), now.end(), fd) == now.end()) {
        epoll_ctl(self->epoll_, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    self->watched_ = std::move(now);
  }
  return poll(fds, count, timeout);
}

bool PulseBackend::connect(int interruptFd) {
  pa_mainloop_api* api = pa_mainloop_get_api(loop_);
  if (interruptFd >= 0) {
    interruptWatch_ = api->io_new(
        api, interruptFd, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* a, pa_io_event* e, int, pa_io_event_flags_t, void* data) {
          auto* self = static_cast<PulseBackend*>(data);
          self->interrupted_ = true;
          a->io_enable(e, PA_IO_EVENT_NULL);  // the hold reads the descriptor itself
          timeval when;
          pa_timeval_add(
              pa_gettimeofday(&when),
              static_cast<pa_usec_t>(
                  std::chrono::duration_cast<std::chrono::microseconds>(self->policy_.cleanUpBound)
                      .count()));
          self->interruptTimer_ = a->time_new(
              a, &when,
              [](pa_mainloop_api*, pa_time_event*, const timeval*, void* d) {
                static_cast<PulseBackend*>(d)->expired_ = true;
              },
              self);
        },
        this);
  }
  const auto deadline = std::chrono::steady_clock::now() + policy_.answerBound;
  for (;;) {
    errno = 0;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) break;
    // A server whose queue of connections not yet accepted is full (PulseAudio's holds five)
    // refuses more for the moment: connect(2) on its Unix socket fails with EAGAIN, which
    // libpulse reports as a refusal, leaving the errno of that call. Runs that start together
    // meet it; such a refusal is tried again, in a fresh context, within the bound. Any other
    // refusal (no server there) ends the attempt at once.
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd interrupt{interruptFd, POLLIN, 0};
    const auto pause = static_cast<int>(policy_.refusedRetry.count());
    if (poll(&interrupt, 1, pause) != 0) return false;  // a terminating signal came
    pa_context_unref(context_);
    context_ = pa_context_new(api, "earshot");
    if (!context_) return false;
  }
  serveUntil(
      [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state) || interrupted_;
      },
      deadline);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

PulseBackend::Wait PulseBackend::serveUntil(const std::function<bool()>& done,
                                            std::chrono::steady_clock::time_point deadline) {
  while (!done()) {
    if (silent_ || expired_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      return Wait::kEnded;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return Wait::kTimedOut;
    if (pa_mainloop_prepare(loop_, static_cast<int>(left)) < 0 || pa_mainloop_poll(loop_) < 0 ||
        pa_mainloop_dispatch(loop_) < 0) {
      return Wait::kEnded;
    }
  }
  return Wait::kDone;
}

bool PulseBackend::wait(pa_operation* operation) {
  return waitAll({operation});
}

bool PulseBackend::awaitAnswer(const std::function<bool()>& answered) {
  if (serveUntil(answered, std::chrono::steady_clock::now() + policy_.answerBound) ==
      Wait::kTimedOut) {
    fallSilent();
  }
  return answered();
}

// One round: every request of it has the answer bound from the moment the round is awaited.
bool PulseBackend::waitAll(const std::vector<pa_operation*>& operations) {
  awaitAnswer([&] {
    return std::none_of(operations.begin(), operations.end(), [](pa_operation* operation) {
      return operation && pa_operation_get_state(operation) == PA_OPERATION_RUNNING;
    });
  });
  bool all = true;
  for (pa_operation* operation : operations) {
    if (!operation) {
      all = false;
      continue;
    }
    if (pa_operation_get_state(operation) != PA_OPERATION_DONE) {
      pa_operation_cancel(operation);
      all = false;
    }
    pa_operation_unref(operation);
  }
  return all;
}

// The server has let a round pass unanswered: it counts as gone, as one whose connection has
// ended, and what it would still answer is not waited for.
void PulseBackend::fallSilent() {
  silent_ = true;
  connected_ = false;
  appeared_.clear();
}

OSStatus PulseBackend::readStatus() const {
  if (silent_) return lastError();
  return connected_ ? 0 : kNoServer;
}

OSStatus PulseBackend::lastError() const {
  if (silent_) return -static_cast<OSStatus>(PA_ERR_TIMEOUT);
  const int error = context_ ? pa_context_errno(context_) : 0;
  return error > 0 ? -error : -static_cast<OSStatus>(PA_ERR_UNKNOWN);
}

std::uint32_t PulseBackend::loadModule(const std::string& name, const std::string& arguments) {
  // Stays invalid when the wait is broken off before the answer comes.
  std::uint32_t index = PA_INVALID_INDEX;
  wait(pa_context_load_module(
      context_, name.c_str(), arguments.c_str(),
      [](pa_context*, std::uint32_t idx, void* data) { *static_cast<std::uint32_t*>(data) = idx; },
      &index));
  return index;
}

OSStatus PulseBackend::moveStream(std::uint32_t stream, std::uint32_t sink) {
  int success = 0;
  wait(pa_context_move_sink_input_by_index(
      context_, stream, sink,
      [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; }, &success));
  return success != 0 ? 0 : lastError();
}

bool PulseBackend::unloadModule(std::uint32_t module) {
  int success = 0;
  wait(pa_context_unload_module(
      context_, module, [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; },
      &success));
  return success != 0;
}

void PulseBackend::sayReleasing(const std::string& tap) {
  // An empty value says that it no longer is: PipeWire's pulse server refuses to remove a
  // property of a client.
  pa_proplist* said = pa_proplist_new();
  pa_proplist_sets(said, kReleasingKey, tap.c_str());
  int success = 0;
  wait(pa_context_proplist_update(
      context_, PA_UPDATE_REPLACE, said,
      [](pa_context*, int ok, void* data) { *static_cast<int*>(data) = ok; }, &success));
  pa_proplist_free(said);
  if (success == 0) return;
  // Other runs see what the server shows of this run's connection, and a server may show an
  // update it has taken a little later (PipeWire's pulse server: a round of requests later).
  const auto deadline = std::chrono::steady_clock::now() + policy_.answerBound;
  const std::uint32_t self = pa_context_get_index(context_);
  for (;;) {
    std::string shown;
    const bool read = wait(pa_context_get_client_info(
        context_, self,
        [](pa_context*, const pa_client_info* info, int eol, void* data) {
          const char* value =
              eol == 0 && info ? pa_proplist_gets(info->proplist, kReleasingKey) : nullptr;
          if (value) *static_cast<std::string*>(data) = value;
        },
        &shown));
    if (shown == tap || !read || std::chrono::steady_clock::now() >= deadline) return;
  }
}

// Streams that appear are queued from the moment of subscribing, so none that
// opens while the state is read is missed.
void PulseBackend::subscribeToStreams() {
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
        auto* self = static_cast<PulseBackend*>(data);
        const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_NEW) {
          self->appeared_.push_back(index);
        }
        // A sink that goes (a tap another run let go) moves no stream when it held none; a
        // client changes when a run says it is letting a tap go, or no longer is.
        if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT ||
            facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
          ++self->streamChanges_;
        }
      },
      this);
  watchingStreams_ = wait(pa_context_subscribe(
      context_,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_CLIENT),
      nullptr, nullptr));
}

bool PulseBackend::awaitStreamChange(std::uint64_t seen,
                                     std::chrono::steady_clock::time_point deadline) {
  return watchingStreams_ &&
         serveUntil([&] { return streamChanges_ != seen; }, deadline) == Wait::kDone;
}

bool PulseBackend::serve() {
  if (!connected_) return false;
  for (;;) {
    const int dispatched = pa_mainloop_iterate(loop_, 0, nullptr);
    if (dispatched < 0 || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      appeared_.clear();
      connected_ = false;
      return false;
    }
    // Streams that appeared, also during the requests that handling them made; the loop ends
    // when a round finds nothing to do, its requests sent.
    if (!appeared_.empty()) {
      followAppeared();
      if (!connected_) return false;
    } else if (dispatched == 0) {
      return true;
    }
  }
}

}  // namespace earshot::pulse
