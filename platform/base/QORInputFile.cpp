#include "base/QORInputFile.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "base/QORWidePath.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

std::string QORInputFile::DescribeSize(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

#ifdef _WIN32
// A name is looked at before it is opened, as on POSIX systems: opening a device or a pipe
// ("NUL", "\\.\pipe\x") has effects of its own, so only a name of the file system's own files
// is opened, and then only a disk file is read.
bool QORInputFile::Read(const std::string& path, std::size_t limit, std::string* text, std::string* reason) {
  text->clear();
  auto fail = [&](const std::string& why) {
    text->clear();
    text->shrink_to_fit();
    *reason = why;
    return false;
  };
  const std::wstring wide = QORWidePath::Wide(path);
  if (wide.empty()) return fail(path.empty() ? "no file name" : "not a UTF-8 name");
  if (QORWidePath::IsDeviceName(wide)) return fail("not a regular file");
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(QORWidePath::LastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail("is a directory");
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fail(QORWidePath::LastError());
  struct Closer {
    HANDLE handle;
    ~Closer() { CloseHandle(handle); }
  } closer{file};
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) return fail("not a regular file");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("is a directory");
  const std::string tooLarge = "larger than " + DescribeSize(limit);
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return fail(tooLarge);
  text->reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return fail(QORWidePath::LastError());
    if (got == 0) break;
    if (text->size() + got > limit) return fail(tooLarge);
    text->append(buffer, got);
  }
  return true;
}
#else
namespace {

// What a file of this kind is, for a refusal; empty for a regular file.
const char* Refusal(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return "";
  if (S_ISDIR(info.st_mode)) return "is a directory";
  return "not a regular file";
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

}  // namespace

bool QORInputFile::Read(const std::string& path, std::size_t limit, std::string* text, std::string* reason) {
  text->clear();
  auto fail = [&](const std::string& why) {
    text->clear();
    text->shrink_to_fit();
    *reason = why;
    return false;
  };
  // Looked at before it is opened: opening a device node can have effects of its own.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return fail(std::strerror(errno));
  if (*Refusal(info)) return fail(Refusal(info));

  // Non-blocking, in case the path was swapped for a FIFO since the look: the open itself then
  // cannot wait for a writer, and the second look below refuses it.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(std::strerror(errno));
  const Descriptor file(fd);
  if (fstat(fd, &info) != 0) return fail(std::strerror(errno));
  if (*Refusal(info)) return fail(Refusal(info));
  const std::string tooLarge = "larger than " + DescribeSize(limit);
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) return fail(tooLarge);

  // The size is a hint only: the file may grow while it is read, and the bound holds anyway.
  text->reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    if (text->size() + static_cast<std::size_t>(got) > limit) return fail(tooLarge);
    text->append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}
#endif
