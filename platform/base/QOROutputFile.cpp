#include "base/QOROutputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool Fail(std::string* reason, const std::string& why) {
  if (reason) *reason = why;
  return false;
}

}  // namespace

bool QOROutputFile::Flush(std::ostream& out, std::string* reason) {
  // The streams keep no reason of their own; errno still holds the system's when the failing
  // write was the last call that set it, which is why this comes right after the writes.
  if (out) errno = 0;
  out.flush();
  if (out) return true;
  const int error = errno;
  return Fail(reason, error != 0 ? std::strerror(error) : "a write failed");
}

#ifdef _WIN32
// Windows has no FIFOs or devices among a folder's files, nor a file-size signal: the checks by
// kind, a temporary file beside the target and the standard library's replacing rename are the
// whole of it there.
namespace {
namespace fs = std::filesystem;

bool Resolve(const std::string& path, fs::path* target, std::string* reason) {
  if (path.empty()) return Fail(reason, "no file name");
  std::error_code error;
  *target = fs::path(path);
  if (fs::is_symlink(fs::symlink_status(*target, error))) {
    *target = fs::canonical(*target, error);
    if (error) return Fail(reason, error.message());
  }
  const fs::file_status status = fs::status(*target, error);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return Fail(reason, "is a directory");
    if (!fs::is_regular_file(status)) return Fail(reason, "not a regular file");
  }
  const fs::path folder = target->has_parent_path() ? target->parent_path() : fs::path(".");
  if (!fs::is_directory(folder, error)) return Fail(reason, "the folder " + folder.string() + " does not exist");
  return true;
}
}  // namespace

bool QOROutputFile::Check(const std::string& path, std::string* reason) {
  fs::path target;
  return Resolve(path, &target, reason);
}

bool QOROutputFile::SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  const fs::path first = fs::weakly_canonical(a, error);
  if (error) return false;
  const fs::path second = fs::weakly_canonical(b, error);
  return !error && first == second;
}

bool QOROutputFile::Write(const std::string& path, std::string_view bytes, std::string* reason) {
  static std::atomic<unsigned> counter{0};
  fs::path target;
  if (!Resolve(path, &target, reason)) return false;
  fs::path temporary = target;
  temporary += "." + std::to_string(counter++) + "-" + std::to_string(std::random_device()() % 1000000) + ".tmp";
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  if (file) file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  std::error_code error;
  if (!file) {
    fs::remove(temporary, error);
    return Fail(reason, "a write failed");
  }
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Fail(reason, error.message());
  }
  return true;
}
#else
namespace {

std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool CheckFolder(const std::string& folder, std::string* reason) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0)
    return Fail(reason, errno == ENOENT ? "the folder " + folder + " does not exist"
                                        : "the folder " + folder + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) return Fail(reason, folder + " is not a folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0) return Fail(reason, "the folder " + folder + ": " + std::strerror(errno));
  return true;
}

// Where the bytes go: path itself, or the regular file a symbolic link at path leads to.
// Fills mode with the old file's permissions when there is one.
bool Resolve(const std::string& path, std::string* target, mode_t* mode, std::string* reason) {
  if (path.empty()) return Fail(reason, "no file name");
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return Fail(reason, std::strerror(errno));
    *target = path;
    *mode = 0;
    return CheckFolder(Folder(path), reason);
  }
  *target = path;
  if (S_ISLNK(info.st_mode)) {
    if (stat(path.c_str(), &info) != 0)
      return Fail(reason, errno == ENOENT ? "a symbolic link to nothing" : std::strerror(errno));
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return Fail(reason, std::strerror(errno));
    *target = resolved;
  }
  if (S_ISDIR(info.st_mode)) return Fail(reason, "is a directory");
  if (!S_ISREG(info.st_mode)) return Fail(reason, "not a regular file");
  *mode = info.st_mode & 07777;
  return CheckFolder(Folder(*target), reason);
}

// A fresh name beside the target, created exclusively so that no other file is ever opened
// through it. The permissions are the old file's, or what the umask leaves of 0666, as a plain
// create would give.
int CreateTemporary(const std::string& target, mode_t mode, std::string* temporary, std::string* reason) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  // The leaf is shortened so that the temporary name fits where the target's own name fits.
  const std::string stem = Folder(target) + "/." + Leaf(target).substr(0, 200) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *temporary = stem + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
                 std::to_string(random() % 1000000) + ".tmp";
    const int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      if (mode != 0) fchmod(fd, mode);
      return fd;
    }
    if (errno != EEXIST && errno != EINTR) {
      Fail(reason, std::strerror(errno));
      return -1;
    }
  }
  Fail(reason, "no free temporary name beside it");
  return -1;
}

// A file-size limit answers a write past it with SIGXFSZ, which ends the process by default
// and would leave the temporary file behind. Held back for the thread while it writes, the
// signal turns into the write's failure (EFBIG) with its reason; one raised here is taken off
// again, one that was pending already is left alone.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGXFSZ) == 1;
  }
  ~FileSizeSignalHeld() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGXFSZ) == 1) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGXFSZ);
        const timespec now{0, 0};
        sigtimedwait(&only, nullptr, &now);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  sigset_t previous_{};
  bool wasPending_ = false;
};

bool WriteAll(int fd, std::string_view bytes, std::string* reason) {
  const FileSizeSignalHeld held;
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(reason, std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

bool QOROutputFile::Check(const std::string& path, std::string* reason) {
  std::string target;
  mode_t mode = 0;
  return Resolve(path, &target, &mode, reason);
}

namespace {
// A file by what it is: the device and inode of the file, or, for a file not made yet, those of
// its folder and its name there.
std::string Identity(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0)
    return "file " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  if (stat(Folder(path).c_str(), &info) == 0)
    return "in " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + "/" + Leaf(path);
  return "path " + path;
}
}  // namespace

bool QOROutputFile::SameFile(const std::string& a, const std::string& b) { return Identity(a) == Identity(b); }

bool QOROutputFile::Write(const std::string& path, std::string_view bytes, std::string* reason) {
  std::string target;
  mode_t mode = 0;
  if (!Resolve(path, &target, &mode, reason)) return false;
  std::string temporary;
  const int fd = CreateTemporary(target, mode, &temporary, reason);
  if (fd < 0) return false;
  // Written and on the disk before it takes the old file's place: a rename of a file whose
  // data are not yet written could leave an empty file after a crash.
  bool ok = WriteAll(fd, bytes, reason);
  if (ok && fsync(fd) != 0) ok = Fail(reason, std::strerror(errno));
  if (close(fd) != 0 && ok) ok = Fail(reason, std::strerror(errno));
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) ok = Fail(reason, std::strerror(errno));
  if (!ok) unlink(temporary.c_str());
  return ok;
}
#endif
