#include "base/QORInputFile.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <filesystem>
#include <fstream>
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
// Windows has no FIFOs to block on nor devices among a folder's files: the checks by kind and
// size, and one bounded pass, are the whole of it there.
bool QORInputFile::Read(const std::string& path, std::size_t limit, std::string* text, std::string* reason) {
  namespace fs = std::filesystem;
  text->clear();
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) return *reason = error.message(), false;
  if (fs::is_directory(status)) return *reason = "is a directory", false;
  if (!fs::is_regular_file(status)) return *reason = "not a regular file", false;
  const std::string tooLarge = "larger than " + DescribeSize(limit);
  const auto size = fs::file_size(path, error);
  if (error) return *reason = error.message(), false;
  if (size > limit) return *reason = tooLarge, false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return *reason = std::strerror(errno), false;
  char buffer[64 * 1024];
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    if (text->size() + static_cast<std::size_t>(file.gcount()) > limit) return text->clear(), *reason = tooLarge, false;
    text->append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return text->clear(), *reason = "a read failed", false;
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
