#pragma once
#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/EventSource.h"

// The live source the command line asks for (--simulate or --osc); null, with a one-line
// reason, when it cannot be made. Making a source touches nothing yet: Start does.
std::unique_ptr<EventSource> MakeLiveSource(const CommandLine& line, std::string* error);
