#include <iostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/QORWidePath.h"
#endif

#include "app/MonitorRun.h"
#ifndef _WIN32
#include "app/InterruptibleOutput.h"
#include "app/LiveSession.h"
#endif

#ifdef _WIN32
// Windows hands a program its arguments in the console's code page; its own wide command line
// holds them whole, and the program reads UTF-8 throughout, so they are taken from there. The
// console is told the output is UTF-8 as well, so that names read as they were sent.
int main() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; ++i) args.push_back(QORWidePath::Narrow(wide[i]));
  if (wide) LocalFree(wide);
  SetConsoleOutputCP(CP_UTF8);
  return RunMonitorCommand(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const InterruptibleStandardStreams streams([] { return LiveSession::EndingSignals(); },
                                             [] { return LiveSession::SignalledSinceTheEnd(); });
  return RunMonitorCommand(args, std::cout, std::cerr);
}
#endif
