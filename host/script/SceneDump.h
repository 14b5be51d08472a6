#pragma once
#include <ostream>
#include <string>

// Writes what the framework holds at this moment as one JSON document on one line: the live
// dialog and its viewer, the viewer's tree of representations, the VR device service's
// dispatchers and subscriptions, and the count of framework objects alive. It reads only what
// the framework exposes, so a dump shows what a front end would draw, not what the panel
// believes it drew. The first live dialog and the first live viewer are the ones shown.
class SceneDump {
 public:
  static void Write(std::ostream& out);
  static std::string ToString();
  // Writes the dump to file whole (written aside, then renamed into place, so that the old
  // file survives a failure), or to out for "-". False, with the system's reason in error,
  // when it could not be written: a dump nobody received is a failure.
  static bool Save(const std::string& file, std::ostream& out, std::string* error);
};
