#include "linux_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::linux_backend {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;

// Opens the regular file at `path` (`flags` plus creation), never through a symbolic link and
// without waiting on a pipe, and makes it private whatever the file creation mask and
// whatever mode it had. A descriptor, or what kept it from being one.
struct Opened {
  int fd = -1;
  FileResult result = FileResult::Failed;
};

Opened openPrivate(const std::string& path, int flags) {
  const int fd =
      open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFile);
  struct stat st;
  if (fd < 0) {
    // A link (ELOOP), a directory (EISDIR) or anything else that is there but no file.
    const bool there = lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    return {-1, there ? FileResult::NotRegular : FileResult::Failed};
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {-1, FileResult::NotRegular};
  }
  if ((st.st_mode & 07777) != kPrivateFile && fchmod(fd, kPrivateFile) != 0) {
    close(fd);
    return {-1, FileResult::Failed};
  }
  return {fd, FileResult::Done};
}

bool writeAll(int fd, const std::string& contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

LinuxFileSystem::~LinuxFileSystem() {
  for (int fd : locks_) close(fd);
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
  g_mkdir_with_parents(path.c_str(), kPrivateDirectory);
  // One that was there already, open to others, is made private too; only the user's own.
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != kPrivateDirectory)
    fchmod(fd, kPrivateDirectory);
  close(fd);
}

FileResult LinuxFileSystem::writePrivateFile(const std::string& path, const std::string& contents) {
  const Opened file = openPrivate(path, O_WRONLY);
  if (file.fd < 0) return file.result;
  const bool written = ftruncate(file.fd, 0) == 0 && writeAll(file.fd, contents);
  close(file.fd);
  return written ? FileResult::Done : FileResult::Failed;
}

void LinuxFileSystem::removeFile(const std::string& path) {
  unlink(path.c_str());
}

LockResult LinuxFileSystem::lockFile(const std::string& path) {
  const Opened file = openPrivate(path, O_RDWR);
  if (file.result == FileResult::NotRegular) return LockResult::NotRegular;
  if (file.fd < 0) return LockResult::Taken;
  int r;
  do {
    r = flock(file.fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(file.fd);
    return held ? LockResult::InUse : LockResult::Taken;
  }
  locks_.push_back(file.fd);
  return LockResult::Taken;
}

}  // namespace quillmere::linux_backend
