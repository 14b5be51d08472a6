/*
 * Finds a shared module by the program's own location, loads it and looks up its entry point.
 * Candidates turns ProgramFile's answer into a list of paths, and the first regular file among
 * them decides: if it fails to load, its error is returned and no later path is tried.
 */
#include "qtfront/ModuleLoader.h"

#ifdef _WIN32
#include <windows.h>

#include "base/QORWidePath.h"
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <system_error>
#include <vector>

#ifndef VRMONITOR_INSTALL_LIBDIR
#define VRMONITOR_INSTALL_LIBDIR "lib"
#endif

namespace {
namespace fs = std::filesystem;

// The running program's own file.
fs::path ProgramFile() {
#ifdef _WIN32
  std::wstring name(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  // A name too long for the buffer fills it, so that counts as failure too; the empty path then
  // leaves Candidates with nothing to offer.
  if (length == 0 || length >= name.size()) return {};
  name.resize(length);
  return fs::path(name);
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#endif
}

// Absolute paths only, so that the system's loader searches nothing itself.
std::vector<fs::path> Candidates(const char* file) {
  const fs::path exe = ProgramFile();
  if (exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  // For bin/program under some prefix: bin/file first, then the prefix's lib dir.
  std::vector<fs::path> paths{dir / file, dir.parent_path() / VRMONITOR_INSTALL_LIBDIR / file};
  if (fs::path(VRMONITOR_INSTALL_LIBDIR) != "lib") paths.push_back(dir.parent_path() / "lib" / file);
  return paths;
}
}  // namespace

LoadedModule LoadModuleBesideProgram(const char* file, const char* entryPoint) {
  LoadedModule loaded;
  for (const fs::path& path : Candidates(file)) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    loaded.found = true;
    loaded.path = path.string();
#ifdef _WIN32
    // LoadLibraryExW with an altered search path looks for the module's own DLLs in its folder.
    const HMODULE module = LoadLibraryExW(path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
      loaded.error = QORWidePath::LastError();
      return loaded;
    }
    loaded.entry = reinterpret_cast<void*>(GetProcAddress(module, entryPoint));
#else
    // RTLD_NOW makes an unresolved symbol fail here, with a reason, rather than at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      loaded.error = why ? why : "unknown error";
      return loaded;
    }
    loaded.entry = dlsym(handle, entryPoint);
#endif
    return loaded;
  }
  return loaded;
}
