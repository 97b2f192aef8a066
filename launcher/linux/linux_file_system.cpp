#include "linux_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmere::linux_backend {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;

std::string reason(int error) {
  return std::strerror(error);
}

FileFacts factsOf(const struct stat& st) {
  FileFacts facts;
  if (S_ISREG(st.st_mode)) {
    facts.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    facts.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    facts.kind = FileKind::SymbolicLink;
  } else {
    facts.kind = FileKind::Other;
  }
  facts.usersOwn = st.st_uid == geteuid();
  facts.links = static_cast<unsigned long>(st.st_nlink);
  return facts;
}

// Makes `path` and each missing directory above it with `mode`, as `mkdir -p`; 0, or -1 with
// errno (ENOTDIR when something other than a directory is in the way).
int makeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), mode) != 0) {
      const int error = errno;
      if (stat(part.c_str(), &st) != 0) {
        errno = error;
        return -1;
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    }
    if (end == std::string::npos) return 0;
  }
}

bool setPrivateMode(int fd, mode_t mode) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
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

class LinuxDataFile : public DataFile {
 public:
  explicit LinuxDataFile(int fd) : fd_(fd) {}
  LinuxDataFile(const LinuxDataFile&) = delete;
  LinuxDataFile& operator=(const LinuxDataFile&) = delete;
  ~LinuxDataFile() override { close(fd_); }

  bool replace(const std::string& contents) override {
    return setPrivateMode(fd_, kPrivateFile) && ftruncate(fd_, 0) == 0 && writeAll(fd_, contents);
  }

  // flock on the open descriptor (close-on-exec, so no child holds the lock).
  LockResult lock() override {
    if (!setPrivateMode(fd_, kPrivateFile)) return LockResult::Failed;
    int r;
    do {
      r = flock(fd_, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return LockResult::Taken;
    return errno == EWOULDBLOCK ? LockResult::InUse : LockResult::Failed;
  }

  int handle() const override { return fd_; }

 private:
  int fd_;
};

class LinuxDataDirectory : public DataDirectory {
 public:
  explicit LinuxDataDirectory(int fd) : fd_(fd) {}
  LinuxDataDirectory(const LinuxDataDirectory&) = delete;
  LinuxDataDirectory& operator=(const LinuxDataDirectory&) = delete;
  ~LinuxDataDirectory() override { close(fd_); }

  void makePrivate() override { setPrivateMode(fd_, kPrivateDirectory); }

  OpenedFile openFile(const std::string& name) override {
    OpenedFile opened;
    // Read and write, so that a pipe there opens without a reader and is then found to be
    // one; no controlling terminal from a device there.
    const int fd =
        openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               kPrivateFile);
    struct stat st;
    if (fd < 0) {
      opened.error = reason(errno);
      // What kept it from being opened: a link (ELOOP), a directory (EISDIR), a file of
      // another user's (EACCES) ...
      if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) opened.facts = factsOf(st);
      return opened;
    }
    if (fstat(fd, &st) != 0) {
      opened.error = reason(errno);
      close(fd);
      return opened;
    }
    opened.facts = factsOf(st);
    opened.file = std::make_unique<LinuxDataFile>(fd);
    return opened;
  }

  void removeFile(const std::string& name) override { unlinkat(fd_, name.c_str(), 0); }

 private:
  int fd_;
};

}  // namespace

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

OpenedDirectory LinuxFileSystem::openDirectory(const std::string& path) {
  OpenedDirectory opened;
  // A file in the way gives ENOTDIR, a read-only home EROFS or EACCES.
  if (makeDirectories(path, kPrivateDirectory) != 0) {
    opened.error = reason(errno);
    return opened;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    opened.error = reason(errno);
    if (fd >= 0) close(fd);
    return opened;
  }
  opened.facts = factsOf(st);
  // An existing directory on a read-only file system, or one the user may not write in.
  if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) opened.unwritable = reason(errno);
  opened.directory = std::make_unique<LinuxDataDirectory>(fd);
  return opened;
}

}  // namespace quillmere::linux_backend
