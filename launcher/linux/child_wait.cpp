#include "child_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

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
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return reaped_;
}

void Child::waitBounded(std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  while (!tryReap()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      signal(SIGKILL);
      pid_t r;
      do {
        r = waitpid(pid_, &status_, 0);
      } while (r < 0 && errno == EINTR);
      reaped_ = true;
      return;
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 10)));
    }
  }
}

}  // namespace quillmere::linux_backend
