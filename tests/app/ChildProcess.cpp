/*
 * Runs a program as a child process with its two output streams on pipes, and reads those against
 * a deadline with poll. The constructor spawns the child and leaves pid_ and both descriptors at
 * -1 when that fails. WaitForErrLine may be called while the child runs and keeps what it reads in
 * outSoFar_ and errSoFar_; Wait moves those texts into its result, drains the pipes and reaps the
 * child, so it comes last. The free functions run the vrmonitor binary, split text into lines and
 * read the kernel's UDP tables.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals) variables[std::string(*entry, static_cast<size_t>(equals - *entry))] = equals + 1;
  }
  for (const auto& [name, value] : env) {
    if (value.empty())
      variables.erase(name);
    else
      variables[name] = value;
  }
  // The strings are complete before pointers into them are taken, since a later push_back could
  // move them and leave envp dangling. The arguments below follow the same order.
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : variables) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC closes the original descriptors in the child at exec; the dup2 copies on 1 and 2 do
  // not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would not reach end of file when the child
  // ends and Wait would run to its deadline.
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    close(out[0]);
    close(err[0]);
    return;
  }
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::Signal(int signal) {
  // Once the child is reaped its pid may belong to another process, so it gets no signal.
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

std::string ChildProcess::WaitForErrLine(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t searched = 0;  // errSoFar_ up to here holds only whole lines without text
  for (;;) {
    // Lines kept from earlier calls are searched again. With ab, a newline and cd read, searched
    // stops at 3, and cd is looked at once its own newline has come.
    for (size_t end; (end = errSoFar_.find('\n', searched)) != std::string::npos; searched = end + 1) {
      const std::string line = errSoFar_.substr(searched, end - searched);
      if (line.find(text) != std::string::npos) return line;
    }
    if (errFd_ < 0) return "";
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    // Standard output too, so that a program that writes much there cannot block on its pipe.
    pollfd fds[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
    if (poll(fds, outFd_ >= 0 ? 2 : 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    if (outFd_ >= 0 && (fds[1].revents & POLLIN)) {
      const ssize_t n = read(outFd_, buffer, sizeof buffer);
      if (n > 0) outSoFar_.append(buffer, static_cast<size_t>(n));
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(errFd_, buffer, sizeof buffer);
      if (n > 0) {
        errSoFar_.append(buffer, static_cast<size_t>(n));
      } else {
        close(errFd_);
        errFd_ = -1;
      }
    }
  }
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds timeout) {
  ChildResult result;
  if (pid_ <= 0 || reaped_) return result;
  result.out = std::move(outSoFar_);
  result.err = std::move(errSoFar_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and one more round picks up at most one buffer from each
    // pipe. The next pass leaves the loop even if a pipe is still open, for instance because a
    // grandchild holds it.
    if (left.count() <= 0) {
      if (killed) break;
      kill(pid_, SIGKILL);
      killed = true;
    }
    // After the kill left is 0 or below; the floor of 100 ms gives the pipes time to close, and
    // keeps out a negative timeout, which would wait without end.
    if (poll(fds, count, static_cast<int>(std::max<long>(left.count(), 100))) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
      std::string& text = fds[i].fd == outFd_ ? result.out : result.err;
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else {
        close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  // An exit with 2 gives status 2 and signal 0; a timeout normally gives status -1 and signal 9. A
  // child that exits by itself just as it is being killed still keeps -1.
  if (WIFEXITED(status) && !killed) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ChildResult ChildProcess::Run(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, env);
  if (!child.Started()) return {};
  return child.Wait(timeout);
}

ChildResult RunVRMonitor(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return ChildProcess::Run(VRMONITOR_BINARY, args, env);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

long UdpBytesWaiting(int port) {
  long waiting = -1;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column names
    while (std::getline(file, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...; addresses and queues in hex
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stol(local.substr(colon + 1), nullptr, 16) != port) continue;
      // A local address of 0100007F:2328 matches port 9000, and queues of 00000000:00000300 add
      // 768. max turns the initial -1 into 0 at the first match, so several sockets on the port
      // add up.
      waiting = std::max(waiting, 0L) + std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return waiting;
}
