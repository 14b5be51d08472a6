#pragma once
#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// A program started by a test, with its standard output and error captured.
struct ChildResult {
  int status = -1;  // exit status; -1 when it did not exit by itself (killed, timed out)
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // env entries replace or add variables; an empty value removes one.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int signal);
  // Waits up to timeout for the program to end (killing it then), reading what it wrote.
  ChildResult Wait(std::chrono::milliseconds timeout);
  // Reads standard error while the program runs until a whole line containing text has come,
  // and returns that line; empty when the program ended or timeout passed first. What was read
  // is kept for Wait's result.
  std::string WaitForErrLine(const std::string& text, std::chrono::milliseconds timeout);

  // Starts, waits, returns.
  static ChildResult Run(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  std::string outSoFar_, errSoFar_;  // read before Wait
};

// The vrmonitor binary under test.
ChildResult RunVRMonitor(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// The lines of text, without their newlines; no empty last line.
std::vector<std::string> Lines(const std::string& text);
