/*
 * Turns the module beside the program into an OscQuery: loads it by file name, calls its entry
 * point and gives the caller ownership of the result, with a different line in error for each way
 * this fails.
 */
#include "app/OscQuery.h"

#include "qtfront/ModuleLoader.h"
#include "text/QORSafeText.h"

std::unique_ptr<OscQuery> OscQuery::Load(std::string& error) {
  const LoadedModule module = LoadModuleBesideProgram(ModuleFile, EntryPoint);
  if (!module.found) {
    error = std::string("this program's OSCQuery module (") + ModuleFile + ") is not installed beside it";
    return nullptr;
  }
  if (!module.error.empty()) {
    error = "the OSCQuery module " + QORSafeText(module.path) + " cannot be loaded: " + QORSafeText(module.error);
    return nullptr;
  }
  using Entry = OscQuery* (*)();
  auto entry = reinterpret_cast<Entry>(module.entry);
  // A null entry point and one that returns null both leave made empty, so the one check below
  // covers them.
  std::unique_ptr<OscQuery> made(entry ? entry() : nullptr);
  if (!made) error = "the OSCQuery module " + QORSafeText(module.path) + " is not this program's";
  return made;
}
