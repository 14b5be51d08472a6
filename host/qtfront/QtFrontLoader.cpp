#include "qtfront/QtFront.h"

#ifdef _WIN32
#include <windows.h>

#include "base/QORWidePath.h"
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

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
// The running program's own file.
fs::path ProgramFile() {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  if (length == 0 || length >= name.size()) return {};
  name.resize(length);
  return fs::path(name);
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#endif
}

// A module opened by its absolute path, its entry point, and the loader's reason when either
// fails: dlopen's, or on Windows LoadLibraryExW's, which looks for the module's own DLLs
// (Qt's) in its folder first.
struct Opened {
  void* entry = nullptr;
  std::string error;
};
Opened Open(const fs::path& path) {
  Opened opened;
#ifdef _WIN32
  const HMODULE module = LoadLibraryExW(path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    opened.error = QORWidePath::LastError();
    return opened;
  }
  opened.entry = reinterpret_cast<void*>(GetProcAddress(module, QtFront::EntryPoint));
#else
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    opened.error = why ? why : "unknown error";
    return opened;
  }
  opened.entry = dlsym(handle, QtFront::EntryPoint);
#endif
  return opened;
}

std::vector<fs::path> Candidates() {
  const fs::path exe = ProgramFile();
  if (exe.empty()) return {};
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
    const Opened opened = Open(path);
    if (!opened.error.empty()) {
      loaded.error = "the Qt front end " + QORSafeText(path.string()) + " cannot be loaded: " + QORSafeText(opened.error);
      return loaded;
    }
    using Entry = QtFront* (*)();
    auto entry = reinterpret_cast<Entry>(opened.entry);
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
