#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// The hand-off of the message log's lines to the window's log pane: the log's writer thread
// puts each batch of lines, the GUI thread takes what came since, once a frame. Bounded: it
// keeps the newest Capacity lines, and counts those it let go before the pane took them, so
// that neither side ever waits for the other longer than a copy. One per process, as the
// window is.
class LogPaneFeed {
 public:
  static constexpr size_t Capacity = 4096;

  static LogPaneFeed& Get();
  // Writer thread: lines, each ended by a newline.
  void Put(const std::string& lines);
  // Any thread: lines the pane was never given, counted as those it could not take.
  void LetGo(std::int64_t lines);
  // GUI thread: appends what came since the last take, oldest first, and adds to missed the
  // lines let go meanwhile.
  void Take(std::vector<std::string>& out, std::int64_t& missed);
  void Reset();

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::int64_t missed_ = 0;
};
