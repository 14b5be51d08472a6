#include "qtfront/QtFront.h"

// The loader of a build made without Qt: there is no module to load, and every window or
// picture a run asks for is refused before the run starts, saying why.
QtFront* QtFront::Load(std::string* error) {
  if (error) *error = "this build has no pictures and no window (it was built without Qt): it runs headless only";
  return nullptr;
}
