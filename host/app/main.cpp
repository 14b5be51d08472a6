#include <iostream>
#include <string>
#include <vector>

#include "app/MonitorRun.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return RunMonitorCommand(args, std::cout, std::cerr);
}
