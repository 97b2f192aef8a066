#include "child_spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quillmere::linux_backend {

namespace {

constexpr std::size_t kChildStack = 64 * 1024;

enum class Step { None, Directory, Execute };

// What the child needs, prepared by the parent; the child writes back only `failed` and
// `error`.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;  // null: unchanged
  int targets[3];                // descriptor for 0, 1, 2; -1: unchanged
  int deathSignal;
  pid_t parent;
  sigset_t mask;  // the launcher's signal mask, which the program starts with
  Step failed;
  int error;
};

// The child runs in the launcher's memory on a stack of its own, while the calling thread is
// suspended and other threads run on: it makes plain system calls only (no allocation, no
// locks, no interposed library functions) and leaves by exec or exit.
#if defined(__clang__)
#define QM_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define QM_CHILD_CODE \
  __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))
#endif

[[noreturn]] QM_CHILD_CODE void leave(ChildPlan* plan, Step step) {
  plan->failed = step;
  plan->error = errno;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

QM_CHILD_CODE int childMain(void* data) {
  auto* plan = static_cast<ChildPlan*>(data);
  // The launcher's signal handlers are its own: back to the default before anything can be
  // delivered (ignored signals stay ignored, as across any exec).
  for (long signo = 1; signo < 65; ++signo) {
    unsigned long action[4] = {};
    if (syscall(SYS_rt_sigaction, signo, nullptr, action, 8) != 0) continue;
    if (action[0] == reinterpret_cast<unsigned long>(SIG_DFL) ||
        action[0] == reinterpret_cast<unsigned long>(SIG_IGN)) {
      continue;
    }
    const unsigned long byDefault[4] = {};
    syscall(SYS_rt_sigaction, signo, byDefault, nullptr, 8);
  }
  if (plan->deathSignal != 0) {
    syscall(SYS_prctl, PR_SET_PDEATHSIG, plan->deathSignal, 0, 0, 0);
    // The launcher died before the death signal was set up.
    if (syscall(SYS_getppid) != plan->parent) syscall(SYS_exit_group, 127);
  }
  // Targets below 3 are moved out of the way first, so no target is overwritten before use.
  for (int fd = 0; fd < 3; ++fd) {
    int& target = plan->targets[fd];
    if (target >= 0 && target < 3 && target != fd) {
      target = static_cast<int>(syscall(SYS_fcntl, target, F_DUPFD_CLOEXEC, 3));
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    const int target = plan->targets[fd];
    if (target < 0) continue;
    if (target == fd) {
      syscall(SYS_fcntl, fd, F_SETFD, 0);
    } else {
      syscall(SYS_dup3, target, fd, 0);
    }
  }
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &plan->mask, nullptr, 8);
  if (plan->workingDirectory && syscall(SYS_chdir, plan->workingDirectory) != 0) {
    leave(plan, Step::Directory);
  }
  syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  leave(plan, Step::Execute);
}

#if defined(__SANITIZE_THREAD__)
#define QM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_THREAD_SANITIZER 1
#endif
#endif

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

CloneFunction cloneFunction() {
#ifdef QM_THREAD_SANITIZER
  // ThreadSanitizer takes every clone for a fork and cannot follow a child that shares the
  // memory. The child runs no instrumented code, so it is started past the interceptor.
  static const auto next = reinterpret_cast<CloneFunction>(dlsym(RTLD_NEXT, "clone"));
  return next;
#else
  return &clone;
#endif
}

std::string describe(const char* what, const std::string& subject, int error) {
  return std::string(what) + " \u201C" + subject + "\u201D (" + std::strerror(error) + ")";
}

}  // namespace

SpawnResult spawnChild(const std::string& program, const std::vector<std::string>& arguments,
                       const SpawnOptions& options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const std::string& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  ChildPlan plan{};
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = options.environment ? envp.data() : environ;
  plan.workingDirectory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  plan.targets[0] = -1;
  plan.targets[1] = options.standardOutput;
  plan.targets[2] = options.standardError;
  plan.deathSignal = options.parentDeathSignal;
  plan.parent = getpid();
  plan.failed = Step::None;

  SpawnResult result;
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    result.error = std::string("Failed to fork (") + std::strerror(errno) + ")";
    return result;
  }
  // No signal reaches the child before it has reset the handlers.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  const pid_t pid = cloneFunction()(&childMain, static_cast<char*>(stack) + kChildStack,
                                    CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneError = errno;
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  munmap(stack, kChildStack);

  if (pid < 0) {
    result.error = std::string("Failed to fork (") + std::strerror(cloneError) + ")";
    return result;
  }
  // The child has executed the program or exited by now.
  if (plan.failed == Step::None) {
    result.pid = pid;
    return result;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.error =
      plan.failed == Step::Directory
          ? describe("Failed to change to directory", options.workingDirectory, plan.error)
          : describe("Failed to execute child process", program, plan.error);
  return result;
}

}  // namespace quillmere::linux_backend
