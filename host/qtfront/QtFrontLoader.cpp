#include "qtfront/QtFront.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "text/QORSafeText.h"

#ifndef VRMONITOR_INSTALL_LIBDIR
#define VRMONITOR_INSTALL_LIBDIR "lib"
#endif

namespace {
namespace fs = std::filesystem;

// Where the module may be: beside the program, then the lib dir of the installation the
// program is in (the build tree's lib/ is laid out the same way). Absolute paths only, so that
// dlopen searches nothing itself.
std::vector<fs::path> Candidates() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  std::vector<fs::path> paths{dir / QtFront::ModuleFile, dir.parent_path() / VRMONITOR_INSTALL_LIBDIR / QtFront::ModuleFile};
  if (fs::path(VRMONITOR_INSTALL_LIBDIR) != "lib") paths.push_back(dir.parent_path() / "lib" / QtFront::ModuleFile);
  return paths;
}

struct Loaded {
  QtFront* front = nullptr;
  std::string error;
};

Loaded LoadOnce() {
  Loaded loaded;
  for (const fs::path& path : Candidates()) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    // Kept for the process's life: Qt's objects and its exit handlers outlive any one run.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      loaded.error = "the Qt front end " + QORSafeText(path.string()) + " cannot be loaded: " + QORSafeText(why ? why : "unknown error");
      return loaded;
    }
    using Entry = QtFront* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, QtFront::EntryPoint));
    if (!entry || !(loaded.front = entry())) {
      loaded.error = "the Qt front end " + QORSafeText(path.string()) + " is not this program's";
      return loaded;
    }
    return loaded;
  }
  loaded.error = std::string("this program's Qt front end (") + QtFront::ModuleFile +
                 ") is not installed beside it: it can run headless, without pictures, only";
  return loaded;
}
}  // namespace

QtFront* QtFront::Load(std::string* error) {
  static const Loaded loaded = LoadOnce();
  if (!loaded.front && error) *error = loaded.error;
  return loaded.front;
}
