/*
 * Answers questions about the process's places and files through direct system calls, and runs
 * bounded probes of a program. The file methods report a failure at most as a missing or false
 * result. A probe forks, learns through a pipe whether the exec worked, then waits for the child
 * and turns its status into one value.
 */
#include "linux_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "child_wait.h"
#include "common/random_uuid.h"

extern char** environ;

namespace quillmere::linux_backend {

namespace {
constexpr int kProbeLimitMs = 5000;
}

std::string LinuxEnvironment::resourceDirectory() {
  // readlink adds no terminator, so the string is cut to the returned length.
  // /app/Contents/MacOS/launcher gives /app/Contents/MacOS/../Resources; a failed read leaves no
  // slash to find and gives ./../Resources.
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/../Resources";
}

std::string LinuxEnvironment::homeDirectory() {
  return g_get_home_dir();
}

std::string LinuxEnvironment::temporaryDirectory() {
  return g_get_tmp_dir();
}

std::string LinuxEnvironment::uuidString() {
  return common::randomUuid();
}

std::optional<std::vector<std::string>> LinuxFileSystem::listDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

bool LinuxFileSystem::isExecutable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

void LinuxFileSystem::createDirectories(const std::string& path) {
  g_mkdir_with_parents(path.c_str(), 0700);
}

void LinuxFileSystem::createEmptyFile(const std::string& path) {
  // A file that already exists is emptied; a failure to open is not reported.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}

std::optional<int> PosixProbeRunner::run(const std::string& program,
                                         const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  // Taken before the fork, so the child can compare it with its own parent.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // A probe never outlives the launcher.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A launcher that died before prctl took effect sends no death signal; the changed parent id
    // reveals it.
    if (getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execve(program.c_str(), argv.data(), environ);
    const int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  // The parent's copy of the write end must be closed before reading, or a successful exec would
  // never show as end of file.
  close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  close(report[0]);

  Child child(pid);
  child.waitBounded(kProbeLimitMs);
  // A full int in the pipe is the child's exec error; end of file, n == 0, means the program
  // started.
  if (n == static_cast<ssize_t>(sizeof error)) return std::nullopt;  // could not be started
  const int status = child.status();
  // A program that itself exits with 127 yields 127, since a failed exec has already been told
  // apart above.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;  // ended by a signal, or killed for overrunning
}

}  // namespace quillmere::linux_backend
