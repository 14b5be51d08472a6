#include "app/StreamReport.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/QOROutputFile.h"
#include "vr/QORIntervalHistogram.h"
#include "app/RunSummary.h"

using json = nlohmann::ordered_json;

namespace {
json Millis(std::int64_t nanos) { return static_cast<double>(nanos) / 1e6; }

json StreamJson(const QORStreamStats::Snapshot& s, bool watched, const std::map<std::string, std::string>& listeners) {
  const bool timed = s.intervals > 0;
  auto ms = [&](std::int64_t nanos) { return timed ? Millis(nanos) : json(nullptr); };
  json intervals = {{"count", s.intervals},
                    {"mean", timed ? json(s.mean / 1e6) : json(nullptr)},
                    {"stddev", timed ? json(s.stddev / 1e6) : json(nullptr)},
                    {"min", ms(s.min)},
                    {"p50", ms(s.p50)},
                    {"p95", ms(s.p95)},
                    {"p99", ms(s.p99)},
                    {"max", ms(s.max)}};
  const auto listener = listeners.find(s.name);
  return {{"name", s.name},
          {"listener", listener != listeners.end() ? json(listener->second) : json(nullptr)},
          {"watched", watched},
          {"count", s.count},
          {"hz", {{"lastSecond", s.count > 0 ? json(s.hzLastSecond) : json(nullptr)},
                  {"run", timed ? json(s.hzRun) : json(nullptr)}}},
          {"sinceLast", s.sinceLast ? Millis(*s.sinceLast) : json(nullptr)},
          {"receiveStamps", s.stamped},
          {"intervals", std::move(intervals)},
          {"stalls", s.stalls},
          {"outOfOrder", s.outOfOrder},
          {"drops", {{"queueFull", s.drops.queueFull}, {"source", s.drops.source}}},
          {"last", {{"doubles", s.doubles}, {"integers", s.integers}, {"booleans", s.booleans}}}};
}
// "not watched" as a key: "notWatched".
std::string Key(std::string_view name) {
  std::string key;
  bool upper = false;
  for (char c : name) {
    if (c == ' ') {
      upper = true;
      continue;
    }
    key += upper ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return key;
}

// The traffic as the summary prints it: what was received and each fate (the drops apart,
// with their total), the datagrams and what the kernel lost, and what a reader needs to see
// the streams add up: the messages some type took, and shared.
json TrafficJson(const QORTrafficRecord& traffic) {
  json out = {{"received", traffic.messages}};
  json drops = json::object();
  for (int i = 0; i < QORTrafficRecord::FateCount; ++i) {
    const auto fate = QORTrafficRecord::FateAt(i);
    (QORTrafficRecord::IsDrop(fate) ? drops : out)[Key(QORTrafficRecord::FateName(fate))] = traffic[fate];
  }
  out["dropped"] = traffic.Dropped();
  out["drops"] = std::move(drops);
  out["datagrams"] = traffic.datagrams;
  out["lostInTheKernel"] = traffic.kernelDropped ? json(*traffic.kernelDropped) : json(nullptr);
  // Where the events' times came from: the system's receive stamps, or (a system that gives
  // none) the system time as each datagram was read; null for a source that reads no socket.
  switch (traffic.stamps) {
    case QORTrafficRecord::Stamps::Kernel: out["stamps"] = "receive"; break;
    case QORTrafficRecord::Stamps::AtRead: out["stamps"] = "read"; break;
    case QORTrafficRecord::Stamps::None: out["stamps"] = nullptr; break;
  }
  out["taken"] = traffic.Taken();
  out["shared"] = traffic.shared;
  if (traffic.logLeftOut) out["logLeftOut"] = *traffic.logLeftOut;
  return out;
}
}  // namespace

json StreamReport::ToJson(const RunSummary& summary) {
  const std::string watched = summary.watchedStream ? summary.watchedStream->name : std::string();
  json streams = json::array();
  summary.ForEachStream([&](const QORStreamStats::Snapshot& s) {
    streams.push_back(StreamJson(s, !watched.empty() && s.name == watched, summary.listeners));
  });
  json histogram = nullptr;
  if (summary.watchedStream) {
    json buckets = json::array();
    for (const auto& b : summary.watchedStream->buckets)
      buckets.push_back({{"from", Millis(b.from)},
                         {"to", b.to > QORIntervalHistogram::Highest ? json(nullptr) : Millis(b.to)},
                         {"count", b.count}});
    histogram = {{"name", watched},
                 {"relativeError", QORIntervalHistogram::RelativeError},
                 {"from", Millis(QORIntervalHistogram::Lowest)},
                 {"to", Millis(QORIntervalHistogram::Highest)},
                 {"buckets", std::move(buckets)}};
  }
  return {{"units", {{"time", "ms"}, {"rate", "Hz"}}},
          {"watched", watched.empty() ? json(nullptr) : json(watched)},
          {"filter", summary.filter.empty() ? json(nullptr) : json(summary.filter)},
          {"streams", std::move(streams)},
          {"traffic", summary.traffic ? TrafficJson(*summary.traffic) : json(nullptr)},
          // Beside the traffic, not in it: every number there is a message's fate or a total of
          // them, and a forwarded datagram also has its fate there.
          {"forward", summary.traffic && summary.traffic->forwarded
                          ? json{{"forwarded", *summary.traffic->forwarded},
                                 {"lost", summary.traffic->forwardLost.value_or(0)}}
                          : json(nullptr)},
          {"histogram", std::move(histogram)}};
}

bool StreamReport::Write(const RunSummary& summary, const std::string& path, std::ostream& out, std::string* error) {
  // Device names are bytes from the outside: what is not UTF-8 is replaced, never thrown on.
  const std::string text = ToJson(summary).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::string reason;
  if (path == "-") {
    out << text;
    if (QOROutputFile::Flush(out, &reason)) return true;
    if (error) *error = "standard output: " + reason;
    return false;
  }
  // Written aside and renamed into place, as every whole file is: an earlier report stays
  // until the new one is whole.
  if (!QOROutputFile::Write(path, text, &reason)) {
    if (error) *error = "cannot write " + path + ": " + reason;
    return false;
  }
  return true;
}
