// The example commands of --help and of the README, run as a person would paste them, so that
// neither drifts from the program: each must parse, and each that can run here runs to a clean
// end (the listening address made loopback on a free port, durations shortened, files written
// to a scratch folder), with every usual kind of sender playing to the OSC ones.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ChildProcess.h"
#include "app/CommandLine.h"
#include "OscSenders.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Words as a POSIX shell splits them, for what the examples use: blanks and double quotes.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && c == ' ') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// "vrmonitor ..." lines, a trailing "  # comment" left out.
std::string Command(std::string line) {
  line.erase(0, line.find_first_not_of(' '));
  if (line.rfind("vrmonitor ", 0) != 0) return "";
  const size_t comment = line.find("  #");
  if (comment != std::string::npos) line.erase(comment);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::vector<std::string> HelpExamples() {
  std::istringstream help(RunVRMonitor({"--help"}).out);
  std::vector<std::string> commands;
  bool inExamples = false;
  for (std::string line; std::getline(help, line);) {
    if (line == "EXAMPLES") inExamples = true;
    else if (line.empty()) inExamples = false;
    else if (inExamples && !Command(line).empty()) commands.push_back(Command(line));
  }
  return commands;
}

std::vector<std::string> ReadmeExamples() {
  std::ifstream readme(VRMONITOR_SOURCE_DIR "/README.md");
  std::vector<std::string> commands;
  bool inShell = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("```", 0) == 0) inShell = line == "```sh";
    else if (inShell && !Command(line).empty()) commands.push_back(Command(line));
  }
  return commands;
}

class DocsExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("vrmonitor-docs-" + std::to_string(getpid()));
    fs::create_directories(scratch_);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  // The example made to run here; osc says whether it listens.
  std::vector<std::string> Adapted(const std::vector<std::string>& args, bool& osc) const {
    std::vector<std::string> out;
    bool headless = false, bounded = false, listens = false, script = false;
    osc = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      const bool hasValue = i + 1 < args.size();
      if (a == "--osc" && hasValue) {
        out.insert(out.end(), {a, "127.0.0.1:0"});
        listens = osc = true;
        ++i;
      } else if (a == "--devices" && hasValue) {
        out.insert(out.end(), {a, std::string(VRMONITOR_SOURCE_DIR) + "/" + args[++i]});
        osc = true;
      } else if (a == "--script" && hasValue) {
        out.insert(out.end(), {a, std::string(VRMONITOR_SOURCE_DIR) + "/" + args[++i]});
        script = true;
      } else if ((a == "--dump" || a == "--snapshot") && hasValue) {
        out.insert(out.end(), {a, (scratch_ / args[++i]).string()});
      } else if (a == "--for" && hasValue) {
        out.insert(out.end(), {a, "1500ms"});
        bounded = true;
        ++i;
      } else if (a == "--oscquery") {
        // Advertised here, it would reach this machine's network (and needs more than loopback):
        // the oscquery suite runs it inside a namespace of its own.
      } else if (a == "--discover" && hasValue) {
        out.insert(out.end(), {a, "400ms"});
        ++i;
      } else {
        headless = headless || a == "--headless";
        out.push_back(a);
      }
    }
    // A map alone would listen on its broker's port, which may be taken here.
    if (osc && !listens) out.insert(out.end(), {"--osc", "127.0.0.1:0"});
    if (!headless && !script) out.push_back("--headless");
    if (!bounded && !script) out.insert(out.end(), {"--for", "1500ms"});
    return out;
  }

  void RunExample(const std::string& command) {
    SCOPED_TRACE(command);
    // What the example pipes its output into is another program's business.
    std::vector<std::string> args = Words(command.substr(0, command.find(" | ")));
    args.erase(args.begin());
    const ParsedCommandLine parsed = CommandLine::Parse(args, false);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // A window cannot run here, nor a replay of a capture the reader has and we do not: those
    // are held to the command line alone.
    for (const char* unrunnable : {"--window", "--replay"})
      if (std::count(args.begin(), args.end(), unrunnable)) return;
    bool osc = false;
    const std::vector<std::string> adapted = Adapted(args, osc);
    if (!osc) {
      const ChildResult run = RunVRMonitor(adapted);
      // A capture needs a right that a person's account may lack; CI has it.
      if (run.err.find("no permission to capture") != std::string::npos) return;
      EXPECT_EQ(run.status, 0) << run.err;
      return;
    }
    ChildProcess child(VRMONITOR_BINARY, adapted);
    ASSERT_TRUE(child.Started());
    const std::string listening = child.WaitForErrLine("listening for OSC on ", 20s);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(listening, m, std::regex(R"(on 127\.0\.0\.1:(\d+) )"))) << listening;
    oscsenders::Player everyone(
        std::stoi(m[1]),
        [](oscsenders::Peer& peer, int n) {
          oscsenders::VmcFrame(peer, n);
          oscsenders::TrackerFrame(peer, n);
          oscsenders::SurfaceFrame(peer, n);
        },
        33ms);
    const ChildResult run = child.Wait(30s);
    everyone.Stop();
    EXPECT_EQ(run.status, 0) << run.err;
  }

  fs::path scratch_;
};

TEST_F(DocsExamples, helpExamplesRun) {
  const auto commands = HelpExamples();
  ASSERT_GE(commands.size(), 4u);
  for (const auto& command : commands) RunExample(command);
}

TEST_F(DocsExamples, readmeExamplesRun) {
  const auto commands = ReadmeExamples();
  ASSERT_GE(commands.size(), 6u);
  for (const auto& command : commands) RunExample(command);
}

}  // namespace
