#pragma once
#include <cstddef>
#include <string>

#include "base/QORExport.h"

// Reads a file a person named (a device map, a script, a capture) whole and bounded: it must be
// a regular file (a symbolic link to one is fine) of at most a stated size. Anything else is
// refused before a byte is read, so that /dev/zero cannot fill the memory, a FIFO cannot hold
// the run before it starts, and a directory says that it is one. The file is opened without
// blocking and without becoming the process's terminal, and read in one pass; a read failure is
// a reason, never an exception.
class QOR_FRAMEWORK_API QORInputFile {
 public:
  // Fills text with the whole file. On failure returns false, leaves text empty and sets reason
  // to a few words without the path ("is a directory", "not a regular file", "larger than
  // 16 MiB", or the system's own words), for the caller to put after "PATH: ".
  static bool Read(const std::string& path, std::size_t limit, std::string* text, std::string* reason);

  // A size as people read it: "16 MiB", "64 KiB", "100 bytes".
  static std::string DescribeSize(std::size_t bytes);
};
