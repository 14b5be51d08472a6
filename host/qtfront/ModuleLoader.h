#pragma once
#include <string>

// A part of the program built as a module of its own, loaded only by the runs that use it, so
// that the others map none of its libraries (Qt for the window and pictures; the HTTP library,
// the TLS it is built with and Avahi's client for OSCQuery). A module is looked for by the
// program's own location only (beside it, then the installation's lib dir; the build tree's
// lib/ is laid out the same way), never through the environment's library path, so that
// nothing outside the installation decides which code runs.
struct LoadedModule {
  void* entry = nullptr;  // the entry point's address; null when not loaded
  std::string path;       // where it was found
  bool found = false;     // a file of that name was there (loaded or not)
  std::string error;      // the loader's reason when found but not loaded
};
// Loads the module file and looks up its entry point; kept for the process's life.
LoadedModule LoadModuleBesideProgram(const char* file, const char* entryPoint);
