/*
 * Loads the Qt front end from a module beside the program on the first call that asks for it, and
 * keeps the outcome, a front or an error text, for every later call.
 */
#include "qtfront/QtFront.h"

#include <string>

#include "qtfront/ModuleLoader.h"
#include "text/QORSafeText.h"

namespace {
struct Loaded {
  QtFront* front = nullptr;
  std::string error;
};

Loaded LoadOnce() {
  Loaded loaded;
  // Kept for the process's life: Qt's objects and its exit handlers outlive any one run.
  const LoadedModule module = LoadModuleBesideProgram(QtFront::ModuleFile, QtFront::EntryPoint);
  if (module.found) {
    if (!module.error.empty()) {
      loaded.error = "the Qt front end " + QORSafeText(module.path) + " cannot be loaded: " + QORSafeText(module.error);
      return loaded;
    }
    using Entry = QtFront* (*)();
    auto entry = reinterpret_cast<Entry>(module.entry);
    // A missing entry and an entry that returns null are reported alike; the assignment inside the
    // test is what stores the front.
    if (!entry || !(loaded.front = entry())) loaded.error = "the Qt front end " + QORSafeText(module.path) + " is not this program's";
    return loaded;
  }
  loaded.error = std::string("this program's Qt front end (") + QtFront::ModuleFile +
                 ") is not installed beside it: it can run headless, without pictures, only";
  return loaded;
}
}  // namespace

QtFront* QtFront::Load(std::string* error) {
  // A function-local static is initialized once even when threads race here.
  static const Loaded loaded = LoadOnce();
  if (!loaded.front && error) *error = loaded.error;
  return loaded.front;
}
