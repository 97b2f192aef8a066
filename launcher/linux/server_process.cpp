/*
 * Runs one server child and delivers its output and its exit as callbacks from the GLib main loop.
 * launch() spawns it and adds two independent sources, so the end of output and the exit may be
 * reported in either order. A source id of 0 or a descriptor of -1 means nothing is held, and a
 * callback clears its id before its source ends, so that later cleanup does not remove it again.
 * waitUntilExit() takes both sources off the loop and waits directly, so neither handler hears of
 * that exit.
 */
#include "server_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "child_spawn.h"

namespace quillmere::linux_backend {

GlibServerProcess::~GlibServerProcess() {
  stopReading();
  if (exitSource_ != 0) g_source_remove(exitSource_);
}

std::optional<std::string> GlibServerProcess::launch(const ServerSpec& spec,
                                                     ServerHandlers handlers) {
  handlers_ = std::move(handlers);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::string("Failed to create a pipe");
  // The result is ignored: if the kernel refuses the size, the pipe keeps the one it has.
  if (spec.pipeSize > 0) fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(spec.pipeSize));
  // At least one byte, since a read of length zero returns 0 and onReadable would take it for the
  // end of output.
  readSize_ = std::max<std::size_t>(spec.readSize, 1);
  buffer_.reset(new char[readSize_]);  // untouched until output arrives
  // Standard error goes to the file the launcher opened and checked, else to its own.
  const int logFd = spec.standardError ? spec.standardError->handle() : -1;
  SpawnOptions options;
  options.workingDirectory = spec.workingDirectory;
  options.environment = &environment_;
  options.standardOutput = out[1];
  options.standardError = logFd >= 0 ? logFd : STDERR_FILENO;
  options.parentDeathSignal = SIGTERM;
  SpawnResult spawned = spawnChild(spec.executable, spec.arguments, options);
  // With the launcher's copy of the writing end open, the end of output would never be seen.
  close(out[1]);
  if (spawned.pid < 0) {
    close(out[0]);
    return spawned.error;
  }
  child_ = std::make_unique<Child>(spawned.pid);
  running_ = true;
  stdout_ = out[0];
  readSource_ = g_unix_fd_add(stdout_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                              &GlibServerProcess::onReadable, this);
  if (child_->pidfd() >= 0) {
    exitSource_ = g_unix_fd_add(child_->pidfd(), G_IO_IN, &GlibServerProcess::onPidfd, this);
  } else {
    exitSource_ = g_child_watch_add(spawned.pid, &GlibServerProcess::onChildWatch, this);
  }
  return std::nullopt;
}

void GlibServerProcess::terminate() {
  // Only asks: running_ stays true until the exit is noticed or waited for.
  if (running_) child_->signal(SIGTERM);
}

void GlibServerProcess::waitUntilExit(std::chrono::milliseconds bound) {
  if (!running_) return;
  if (exitSource_ != 0) g_source_remove(exitSource_);
  exitSource_ = 0;
  // The main loop does not run while waiting: the output is drained here, so a server that
  // writes while it stops is not blocked on a full pipe, and discarded.
  if (readSource_ != 0) g_source_remove(readSource_);
  readSource_ = 0;
  child_->waitBounded(bound, stdout_);
  running_ = false;
  stopReading();
}

gboolean GlibServerProcess::onReadable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<GlibServerProcess*>(data);
  char* buffer = self->buffer_.get();
  const ssize_t n = read(fd, buffer, self->readSize_);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // Cleared first, so that stopReading() does not remove the source that G_SOURCE_REMOVE is
    // about to end.
    self->readSource_ = 0;
    self->stopReading();
    // An empty view marks the end of output; a real read carries at least one byte.
    if (self->handlers_.output) self->handlers_.output({});
    return G_SOURCE_REMOVE;
  }
  if (self->handlers_.output) {
    self->handlers_.output(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return G_SOURCE_CONTINUE;
}

gboolean GlibServerProcess::onPidfd(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<GlibServerProcess*>(data);
  // A readable pidfd only tells that the process ended, so it is reaped here; GLib's child watch
  // does its own reaping.
  self->child_->tryReap();
  self->exitSource_ = 0;
  self->exited();
  return G_SOURCE_REMOVE;
}

void GlibServerProcess::onChildWatch(GPid, gint, gpointer data) {
  auto* self = static_cast<GlibServerProcess*>(data);
  self->exitSource_ = 0;
  self->exited();
}

void GlibServerProcess::exited() {
  running_ = false;
  if (handlers_.exited) handlers_.exited();
}

void GlibServerProcess::stopReading() {
  if (readSource_ != 0) g_source_remove(readSource_);
  readSource_ = 0;
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

std::unique_ptr<ServerProcess> GlibProcessFactory::makeServer() {
  return std::make_unique<GlibServerProcess>(environment_);
}

}  // namespace quillmere::linux_backend
