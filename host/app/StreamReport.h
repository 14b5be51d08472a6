#pragma once
#include <ostream>
#include <string>

#include <nlohmann/json_fwd.hpp>

struct RunSummary;

// The --report file: every stream's figures as the summary's table has them, the traffic's
// totals as the summary prints them, and the watched type's histogram buckets, as JSON for
// scripts. Times in milliseconds, rates in Hz; a figure
// that does not exist yet (no interval, no event) is null. Names are the devices' own, with
// bytes that are not UTF-8 replaced.
class StreamReport {
 public:
  static nlohmann::ordered_json ToJson(const RunSummary& summary);
  // Replaces path whole, or leaves it as it was and says why in error; "-" writes to out.
  static bool Write(const RunSummary& summary, const std::string& path, std::ostream& out, std::string* error);
};
