#pragma once
#include <ostream>

#include "app/CommandLine.h"

struct MonitorHooks;

// A live run (--simulate, --osc, --replay): checks where it will leave its files, loads the Qt
// front end if the run asks for a window or a picture, makes the source and (with the front
// end) the Qt application, runs the session headless on this thread or beside a window, and
// prints the summary. Returns the exit status.
int RunLive(const CommandLine& line, std::ostream& out, std::ostream& err, const MonitorHooks* hooks);
