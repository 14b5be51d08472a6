#pragma once
#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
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

// Looks at done every few milliseconds until it holds or timeout has passed; returns done().
// For a state only seen from outside (a file, a socket's queue); a line of the program's
// standard error has WaitForErrLine.
template <class Done>
bool WaitUntil(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The bytes waiting in the receive queues of this machine's UDP sockets (IPv4 and IPv6) bound
// to port; -1 when none is. 0 once the program listening there has read all that was sent.
long UdpBytesWaiting(int port);
