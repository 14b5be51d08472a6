#include "base/QOROutputFile.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <cwctype>

#include "base/QORWidePath.h"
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
// Windows' form of the same: the temporary file is written through to the disk, then takes the
// old file's place with ReplaceFileW (which keeps the old file's permissions and attributes),
// or MoveFileExW where there is none yet; a device or pipe name is refused, never opened.
namespace {

std::wstring Folder(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) + L"." : L".";
  return slash == 0 || (slash == 2 && path[1] == L':') ? path.substr(0, slash + 1) : path.substr(0, slash);
}

std::wstring Leaf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/:");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool CheckFolder(const std::wstring& folder, std::string* reason) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  const std::string name = QORWidePath::Narrow(folder);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(reason, "the folder " + name + " does not exist");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(reason, name + " is not a folder");
  return true;
}

// Where the bytes go: path itself, or the file a symbolic link at path leads to.
bool Resolve(const std::string& path, std::wstring* target, bool* exists, std::string* reason) {
  if (path.empty()) return Fail(reason, "no file name");
  *target = QORWidePath::Wide(path);
  if (target->empty()) return Fail(reason, "not a UTF-8 name");
  if (QORWidePath::IsDeviceName(*target)) return Fail(reason, "not a regular file");
  DWORD attributes = GetFileAttributesW(target->c_str());
  *exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!*exists) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Fail(reason, QORWidePath::LastError());
    return CheckFolder(Folder(*target), reason);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    const HANDLE link = CreateFileW(target->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return Fail(reason, "a symbolic link to nothing");
    wchar_t resolved[32768];
    const DWORD length = GetFinalPathNameByHandleW(link, resolved, 32768, FILE_NAME_NORMALIZED);
    CloseHandle(link);
    if (length == 0 || length >= 32768) return Fail(reason, QORWidePath::LastError());
    *target = std::wstring(resolved, length);
    attributes = GetFileAttributesW(target->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(reason, QORWidePath::LastError());
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(reason, "is a directory");
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Fail(reason, "not a regular file");
  return CheckFolder(Folder(*target), reason);
}

// A file by what it is: its volume and index, or for one not made yet, those of its folder and
// its name there (names are the same whatever their case on Windows' file systems).
std::string Identity(const std::string& path) {
  auto identify = [](const std::wstring& name) -> std::string {
    const HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!known) return std::string();
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
  };
  const std::wstring wide = QORWidePath::Wide(path);
  if (const std::string file = identify(wide); !file.empty()) return "file " + file;
  std::wstring leaf = Leaf(wide);
  for (wchar_t& c : leaf) c = static_cast<wchar_t>(towlower(c));
  if (const std::string folder = identify(Folder(wide)); !folder.empty()) return "in " + folder + "/" + QORWidePath::Narrow(leaf);
  return "path " + path;
}

}  // namespace

bool QOROutputFile::Check(const std::string& path, std::string* reason) {
  std::wstring target;
  bool exists = false;
  return Resolve(path, &target, &exists, reason);
}

bool QOROutputFile::SameFile(const std::string& a, const std::string& b) { return Identity(a) == Identity(b); }

bool QOROutputFile::Write(const std::string& path, std::string_view bytes, std::string* reason) {
  static std::atomic<unsigned> counter{0};
  std::wstring target;
  bool exists = false;
  if (!Resolve(path, &target, &exists, reason)) return false;
  std::random_device random;
  const std::wstring stem = Folder(target) + L"\\." + Leaf(target).substr(0, 200) + L".";
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = stem + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) + L"-" +
                std::to_wstring(random() % 1000000) + L".tmp";
    // Written through: once the writes return, the bytes are on the disk, before the rename.
    file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return Fail(reason, QORWidePath::LastError());
  }
  if (file == INVALID_HANDLE_VALUE) return Fail(reason, "no free temporary name beside it");
  bool ok = true;
  while (ok && !bytes.empty()) {
    const DWORD chunk = bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!WriteFile(file, bytes.data(), chunk, &put, nullptr)) ok = Fail(reason, QORWidePath::LastError());
    else bytes.remove_prefix(put);
  }
  if (ok && !FlushFileBuffers(file)) ok = Fail(reason, QORWidePath::LastError());
  CloseHandle(file);
  if (ok) {
    // ReplaceFileW keeps what the old file was (its permissions, its attributes); where it
    // cannot (a file system without it), the replacing move does the same job but for that.
    const bool replaced = exists && ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                                                 REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!replaced && !MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      ok = Fail(reason, QORWidePath::LastError());
  }
  if (!ok) DeleteFileW(temporary.c_str());
  return ok;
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
