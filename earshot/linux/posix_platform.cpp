/*
 * Supplies process and host facts, buffered output, signal handling and the wait that keeps a
 * capture alive. Terminating signals are blocked and turned into a readable descriptor, so one
 * poll loop can watch them together with standard input and the backend's connection. The loop
 * leaves a signal pending for later waits, and dieOf finally ends the process with it.
 */
#include "posix_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/linux/random_uuid.h"
#include "common/utf8.h"

namespace earshot::linux_backend {

namespace {

// The text of a small file (at most 256 bytes of it) without its final newline; empty when it
// cannot be read.
std::string shortText(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[256];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  if (n <= 0) return "";
  std::size_t length = static_cast<std::size_t>(n);
  if (text[length - 1] == '\n') --length;
  return std::string(text, length);
}

}  // namespace

void commName(std::uint32_t pid, char* buffer, std::uint32_t size) {
  const std::string name = shortText("/proc/" + std::to_string(pid) + "/comm");
  if (name.empty() || size == 0) return;
  const std::size_t length = std::min<std::size_t>(name.size(), size - 1);
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
}

std::string executableName(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  // A result that fills the buffer may have been cut, so it counts as unreadable.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return "";
  std::string name(target, static_cast<std::size_t>(n));
  constexpr char kDeleted[] = " (deleted)";
  // Linux appends this mark when the running file has been removed. The 22 bytes of "/usr/bin/app
  // (deleted)" shrink to 12, and the base name is "app".
  if (name.size() > sizeof kDeleted - 1 &&
      name.compare(name.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0) {
    name.resize(name.size() - (sizeof kDeleted - 1));
  }
  return name.substr(name.rfind('/') + 1);
}

std::string SystemHostFacts::hostName() {
  if (!hostName_) {
    char name[256] = {};
    // A failure is stored as empty text, so it is not asked again. The byte held back from
    // gethostname keeps the text terminated.
    hostName_ = gethostname(name, sizeof name - 1) == 0 ? name : "";
  }
  return *hostName_;
}

std::string SystemHostFacts::machineId() {
  if (!machineId_) machineId_ = shortText("/etc/machine-id");
  return *machineId_;
}

std::string SystemHostFacts::executableName(std::uint32_t pid) {
  auto found = executables_.find(pid);
  if (found == executables_.end()) {
    found = executables_.emplace(pid, linux_backend::executableName(pid)).first;
  }
  return found->second;
}

std::string SystemHostFacts::shortName(std::uint32_t pid) {
  char comm[256] = {};
  commName(pid, comm, sizeof comm);
  return comm;
}

namespace {

constexpr std::size_t kCommLength = 15;
constexpr std::size_t kLongNameLength = 32;

}  // namespace

void ProcNames::procName(std::uint32_t pid, char* buffer, std::uint32_t size) {
  char comm[256] = {};
  commName(pid, comm, sizeof comm);
  std::string name(comm);
  if (name.empty() || size == 0) return;
  // Exactly 15 bytes means the name may have been cut. For "audio-mixer-ser" and an executable
  // "audio-mixer-service", the prefix matches and all 19 bytes are used, being under the limit of
  // 32.
  if (name.size() == kCommLength) {
    // The kernel keeps 15 bytes. The executable's name, when it begins with those, is the
    // whole name; otherwise the process renamed itself and the short name is what it chose,
    // without a character the cut split.
    const std::string executable = executableName(pid);
    if (executable.size() > kCommLength && executable.compare(0, kCommLength, name) == 0) {
      name = utf8::cut(executable, kLongNameLength);
    } else {
      name.resize(name.size() - utf8::incompleteTail(name));
    }
  }
  const std::string_view shown = utf8::cut(name, size - 1);
  std::memcpy(buffer, shown.data(), shown.size());
  buffer[shown.size()] = '\0';
}

void StdioOutput::write(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void StdioOutput::flush() {
  std::fflush(stdout);
}

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

// Build this before anything that starts threads: they inherit the blocked mask, and a thread
// without it could take the signal with its default action.
TerminationSignals::TerminationSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = terminationSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so take() returns 0 instead of waiting when no signal is there.
  fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

TerminationSignals::~TerminationSignals() {
  if (fd_ >= 0) close(fd_);
}

bool TerminationSignals::pending() const {
  if (fd_ < 0) return false;
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Asks for the pending set instead of reading the descriptor, since a read would consume the
// signal. With several pending, the order is SIGINT, SIGTERM, SIGHUP.
int TerminationSignals::peek() const {
  sigset_t pending;
  if (fd_ < 0 || sigpending(&pending) != 0) return 0;
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigismember(&pending, signo) == 1) return signo;
  }
  return 0;
}

int TerminationSignals::take() {
  signalfd_siginfo info;
  if (fd_ < 0 || read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

void TerminationSignals::dieOf(int signo) {
  // Death by signal skips the usual flush at exit, so buffered output would be lost without this.
  std::fflush(stdout);
  ::signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  // Reached only if the raised signal did not end the process; SIGTERM (15) then gives status 143.
  std::_Exit(128 + signo);
}

bool discardInput() {
  char discard[4096];
  const ssize_t n = read(STDIN_FILENO, discard, sizeof discard);
  // Interrupted or nothing to read yet: the input is still open, so the hold goes on.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  return n <= 0;
}

int holdStandardInput(TerminationSignals& signals, AudioBackend* backend) {
  bool serving = backend && backend->serve();
  for (;;) {
    // poll ignores negative descriptors: no signal descriptor, no connection to serve.
    pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0},
                     {signals.fd(), POLLIN, 0},
                     {serving ? backend->pollDescriptor() : -1, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    // Once serve() returns false the connection is left out of every later poll. Without a backend
    // the descriptor is -1 and this never runs.
    if (fds[2].revents) serving = backend->serve();
    // Checked before standard input, so a signal arriving together with end of file is the one
    // reported.
    if (fds[1].revents & POLLIN) {
      if (const int signo = signals.peek()) return signo;
      signals.take();  // readable without a pending signal: nothing to keep
    }
    // Any event counts, not just POLLIN: a closed pipe may report only a hang-up, and the read
    // then finds end of file.
    if (fds[0].revents && discardInput()) return 0;
  }
}

int BackendHold::holdUntilEndOfInput() {
  return holdStandardInput(signals_, &backend_);
}

std::string RandomUuids::freshUUID() {
  return common::randomUuid();
}

}  // namespace earshot::linux_backend
