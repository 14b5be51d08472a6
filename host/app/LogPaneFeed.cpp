/*
 * Queues log lines under one mutex, counting those dropped or never given until the next take
 * collects lines and count together.
 */
#include "app/LogPaneFeed.h"

LogPaneFeed& LogPaneFeed::Get() {
  static LogPaneFeed feed;
  return feed;
}

void LogPaneFeed::Put(const std::string& lines) {
  // Split outside the lock: the GUI thread's take waits only for the moves.
  std::vector<std::string> split;
  // "a\n\nb" gives "a", "" and "b"; a final newline adds no empty line.
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    split.emplace_back(lines, at, end - at);
    at = end + 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& line : split) lines_.push_back(std::move(line));
  // Trimmed after appending: 4100 lines put into an empty queue leave the newest 4096 and add 4 to
  // missed_.
  while (lines_.size() > Capacity) {
    lines_.pop_front();
    ++missed_;
  }
}

void LogPaneFeed::LetGo(std::int64_t lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  missed_ += lines;
}

void LogPaneFeed::Take(std::vector<std::string>& out, std::int64_t& missed) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& line : lines_) out.push_back(std::move(line));
  lines_.clear();
  missed += missed_;
  missed_ = 0;
}

// Lines discarded here are not counted as missed.
void LogPaneFeed::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  missed_ = 0;
}
