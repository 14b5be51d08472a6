#pragma once
#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/EventSource.h"

// When the port a run would listen on is held by another app (usually the very app whose
// traffic the person wants to see), the way out is not to stop that app but to watch beside
// it or sit in line. PortInUseHint turns the listening error into that advice, with the exact
// commands made from the person's own words: empty when the error is not "address in use".
std::string PortInUseHint(const CommandLine& line, const std::string& error);

// A live source whose Start failure, when the port is taken, carries that advice.
std::unique_ptr<EventSource> WithPortInUseHint(const CommandLine& line, std::unique_ptr<EventSource> source);
