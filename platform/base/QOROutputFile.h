#pragma once
#include <ostream>
#include <string>
#include <string_view>

#include "base/QORExport.h"

// Files the program writes whole (a scene dump, a picture, a report) and the streams it writes
// to. A file is written to a temporary file in the same folder and renamed into place, so that
// whatever goes wrong on the way (a full disk, a file-size limit, a crash) the old file stays
// as it was, and a reader never sees half a file. Only a regular file or nothing may stand at
// the path: a FIFO, a device, a directory or a symbolic link to one of them is refused, never
// replaced. A symbolic link to a regular file is followed, so the link stays and its target is
// replaced.
//
// Reasons are a few words without the path, for the caller to put after "PATH: ".
class QOR_FRAMEWORK_API QOROutputFile {
 public:
  // Whether path can be written whole later: its folder exists and is a folder we may write
  // in, and path names a regular file or nothing. For the start of a run, before any work.
  static bool Check(const std::string& path, std::string* reason);

  // Whether two paths lead to the same file, however spelled (another folder name, a link,
  // a hard link), whether or not it exists yet. Two outputs must not: one would replace the
  // other.
  static bool SameFile(const std::string& a, const std::string& b);

  // Writes bytes as the whole new content of path (checked as Check does, again, since the
  // path may have changed since the run started).
  static bool Write(const std::string& path, std::string_view bytes, std::string* reason);

  // Flushes out and says whether everything written to it so far arrived: false, with the
  // system's reason where it gave one, once any write to it has failed. Call it right after
  // the writes it vouches for (and clear errno before them), so that the reason is theirs.
  static bool Flush(std::ostream& out, std::string* reason);
};
