/*
 * Signals and reaps one child of this process. waitBounded loops over tryReap, sleeping in poll
 * between attempts, until the child exits or the time runs out. Both set reaped_, after which
 * signal does nothing and no further waitpid is made.
 */
#include "child_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quillmere::linux_backend {

Child::Child(pid_t pid) : pid_(pid) {
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
}

void Child::signal(int signo) {
  if (reaped_) return;
  if (pidfd_ >= 0) {
    syscall(SYS_pidfd_send_signal, pidfd_, signo, nullptr, 0);
  } else {
    kill(pid_, signo);
  }
}

bool Child::tryReap() {
  if (reaped_) return true;
  pid_t r;
  do {
    r = waitpid(pid_, &status_, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // ECHILD means no such child is left to wait for, so it counts as reaped as well, with status_
  // left as it was.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void Child::waitBounded(std::chrono::milliseconds bound, int drain, std::string* kept,
                        std::size_t keep) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  while (!tryReap()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      signal(SIGKILL);
      killed_ = true;
      pid_t r;
      do {
        r = waitpid(pid_, &status_, 0);
      } while (r < 0 && errno == EINTR);
      reaped_ = true;
      return;
    }
    // Without a pidfd the exit is looked for every 10 ms.
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {drain, POLLIN, 0}};
    const int timeout = static_cast<int>(pidfd_ >= 0 ? left : std::min<long>(left, 10));
    if (poll(fds, 2, timeout) > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char discarded[64 * 1024];
      const ssize_t n = read(drain, discarded, sizeof discarded);
      // poll skips a negative descriptor; a pipe at end of file would otherwise stay ready and
      // make the loop spin.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) drain = -1;  // end of file
      if (n > 0 && kept && kept->size() < keep) {
        // With `keep` at 100 and 90 bytes already held, a read of 50 adds 10.
        kept->append(discarded, std::min(static_cast<std::size_t>(n), keep - kept->size()));
      }
    }
  }
}

}  // namespace quillmere::linux_backend
