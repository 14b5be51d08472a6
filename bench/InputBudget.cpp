// The memory a device map and a script cost when read at their limits (QORBudget): each is
// read in a child process of its own, so that its peak resident size is its own, and the peak
// above the child's start is set against the budget. Prints one line per case and exits 1 when
// a case is over its budget.
//   input_budget
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/QORBudget.h"
#include "osc/QORDeviceMap.h"
#include "script/ScenarioScript.h"

namespace {

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The map that costs the most per type within the file's size: every type of the limit, their
// names as long as the file leaves room for.
std::string BiggestMap() {
  const size_t types = QORBudget::MaxEventTypes;
  const size_t room = (QORDeviceMap::MaxFileSize - 4096) / types - 48;
  const std::string pad((room - 16) / 2, 'n');
  std::string text = R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": "d", "events": [)";
  for (size_t i = 0; i < types; ++i)
    text += std::string(i ? "," : "") + R"({"name": ")" + pad + std::to_string(i) + R"(", "address": "/)" + pad + R"("})";
  return text + "]}]}";
}

std::string ScriptOfTypes() {
  const std::string pad(240, 'n');
  std::string text = "driver 1 D\n";
  for (size_t i = 0; i < QORBudget::MaxEventTypes; ++i) text += "event 1 " + pad + std::to_string(i) + " doubles=64\n";
  return text;
}

// As many sends of 64 values as the limits let in.
std::string ScriptOfCommands() {
  std::string values = "1";
  for (int i = 1; i < 64; ++i) values += ",1";
  const std::string line = "send A d=" + values + "\n";
  const size_t lines = std::min(QORBudget::MaxScriptCommands - 2, (ScenarioScript::MaxFileSize - 64) / line.size());
  std::string text = "driver 1 D\nevent 1 A doubles=64\n";
  text.reserve(text.size() + lines * line.size());
  for (size_t i = 0; i < lines; ++i) text += line;
  return text;
}

struct Case {
  const char* name;
  std::function<std::string()> make;
  std::function<size_t(const std::string&)> read;  // how many units it built
  size_t budgetPerUnit;
  const char* unit;
};

}  // namespace

int main() {
  const Case cases[] = {
      {"device map at the type limit", BiggestMap,
       [](const std::string& text) {
         QORDeviceMap map;
         std::string error;
         if (!QORDeviceMap::Parse(text, "map.json", map, error)) return size_t{0};
         size_t types = 0;
         for (const auto& driver : map.drivers) types += driver.events.size();
         return types;
       },
       QORBudget::BytesPerEventType, "type"},
      {"script at the type limit", ScriptOfTypes,
       [](const std::string& text) {
         const ScenarioScript script = ScenarioScript::Parse(text, "types.vrs");
         return script.GetError() ? size_t{0} : script.GetCommands().size() - 1;
       },
       QORBudget::BytesPerEventType, "type"},
      {"script at the size limit, sends of 64 values", ScriptOfCommands,
       [](const std::string& text) {
         const ScenarioScript script = ScenarioScript::Parse(text, "sends.vrs");
         return script.GetError() ? size_t{0} : script.GetCommands().size();
       },
       QORBudget::BytesPerCommand, "command"},
  };
  int over = 0;
  for (const Case& c : cases) {
    int pipe_[2];
    if (pipe(pipe_) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_[0]);
      const std::string text = c.make();
      const long before = PeakKiB();
      const size_t units = c.read(text);
      const long after = PeakKiB();
      char line[256];
      const int n = std::snprintf(line, sizeof line, "%zu %ld %zu", units, after - before, text.size());
      if (write(pipe_[1], line, static_cast<size_t>(n)) != n) _exit(2);
      _exit(0);
    }
    close(pipe_[1]);
    char line[256] = {};
    const ssize_t got = read(pipe_[0], line, sizeof line - 1);
    close(pipe_[0]);
    int status = 0;
    waitpid(child, &status, 0);
    size_t units = 0, bytes = 0;
    long kib = 0;
    if (got <= 0 || std::sscanf(line, "%zu %ld %zu", &units, &kib, &bytes) != 3 || units == 0) {
      std::printf("%-46s FAILED to read\n", c.name);
      ++over;
      continue;
    }
    const double perUnit = static_cast<double>(kib) * 1024 / static_cast<double>(units);
    const bool ok = perUnit <= static_cast<double>(c.budgetPerUnit);
    over += !ok;
    std::printf("%-46s %7zu %ss from %5.1f MiB: %6.1f MiB peak above the start, %6.0f bytes a %s (budget %zu) %s\n",
                c.name, units, c.unit, static_cast<double>(bytes) / (1 << 20), static_cast<double>(kib) / 1024, perUnit,
                c.unit, c.budgetPerUnit, ok ? "ok" : "OVER");
  }
  return over ? 1 : 0;
}
