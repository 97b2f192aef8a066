// Waiting for a child process with a bound, by pidfd so a reaped PID is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace quillmere::linux_backend {

// A child of this process, held through a pidfd when the kernel has them.
class Child {
 public:
  explicit Child(pid_t pid);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }  // -1 when unavailable
  bool reaped() const { return reaped_; }
  int status() const { return status_; }   // wait status, once reaped
  bool killed() const { return killed_; }  // killed by waitBounded for overrunning its bound

  void signal(int signo);
  // Reaps the child if it has exited; true once it has been reaped.
  bool tryReap();
  // Waits up to `bound` for the exit, then kills the child; always reaps it. Meanwhile
  // `drain`, when given, is read, so a child writing into it is never blocked on a full pipe:
  // its first `keep` bytes are appended to `kept` when given, the rest discarded.
  void waitBounded(std::chrono::milliseconds bound, int drain = -1, std::string* kept = nullptr,
                   std::size_t keep = 0);

 private:
  pid_t pid_;
  int pidfd_ = -1;
  bool reaped_ = false;
  bool killed_ = false;
  int status_ = 0;
};

}  // namespace quillmere::linux_backend
