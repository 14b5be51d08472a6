// What the program reads and writes as whole files, as the real binary meets them: input files
// are regular and bounded, refused in one line before any work; output paths are checked when
// the run starts, files are replaced whole or not at all, and lost output is an error.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ChildProcess.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own, so the files one test leaves cannot change another's
// outcome, and returns full paths, which the tests put straight into the program's arguments and
// compare with its messages.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs at the same time apart, and the test's name keeps tests within one
    // process apart.
    dir_ = fs::temp_directory_path() / ("vrmonitor-files-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Symbolic links are removed as links, not followed, so a link to /dev/zero, or one leading back
  // to this folder, does no harm here.
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The stream is a temporary that ends with its statement, so the text is flushed and closed
  // before the path is handed on.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }
  // Nothing ever opens the other end, so a program that opened the pipe in the ordinary blocking
  // way would hang rather than fail.
  std::string Fifo(const std::string& name) const {
    EXPECT_EQ(mkfifo(Path(name).c_str(), 0600), 0);
    return Path(name);
  }
  // The target need not exist: a link to nothing is one of the cases. Callers pass full paths, as
  // a relative target would be resolved from the link's own folder.
  std::string Link(const std::string& name, const std::string& target) const {
    fs::create_symlink(target, Path(name));
    return Path(name);
  }
  // A file that cannot be opened reads as empty, so comparing with a non-empty text also catches a
  // file that has gone.
  static std::string Read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  // The files in the folder: a replacement leaves no temporary file behind, even when it fails.
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

// Runs the binary through the shell, for what a test cannot give it directly (a full standard
// output, a file-size limit).
ChildResult Shell(const std::string& command) {
  return ChildProcess::Run("/bin/sh", {"-c", command}, {}, std::chrono::seconds(30));
}

// Single quotes keep blanks and dollar signs literal for the shell; the word must hold no single
// quote itself.
std::string Quoted(const std::string& word) { return "'" + word + "'"; }

TEST_F(Files, InputThatIsNotABoundedRegularFileIsRefusedInOneLineBeforeAnyWork) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // Resizing needs an existing file, hence the empty one first. It then grows without data being
  // written, to 16 * 1048576 + 1 = 16777217 bytes, one more than the 16 MiB the message names; the
  // script below does the same at 64 MiB.
  const std::string sparseMap = Path("huge.json");
  std::ofstream(sparseMap).close();
  fs::resize_file(sparseMap, (std::uintmax_t{16} << 20) + 1);
  const std::string sparseScript = Path("huge.vrs");
  std::ofstream(sparseScript).close();
  fs::resize_file(sparseScript, (std::uintmax_t{64} << 20) + 1);
  const std::string fifo = Fifo("pipe");
  const Case maps[] = {
      {dir_.string(), "cannot read: is a directory"},
      {"/dev/zero", "cannot read: not a regular file"},
      {fifo, "cannot read: not a regular file"},  // and does not wait for a writer
      {Link("zero-link", "/dev/zero"), "cannot read: not a regular file"},
      {sparseMap, "cannot read: larger than 16 MiB"},
      {"/proc/self/mem", "cannot read: Input/output error"},  // a regular file that fails to read
      {Write("deep.json", std::string(100000, '[')), "deep.json:1: nested deeper than 64 levels"},
      {Write("long.json", R"({"broker": {"host": "", "port": 1}, "drivers": [{"id": 1, "name": ")" +
                              std::string(1000000, 'n') + "\", \"events\": []}]}"),
       "long.json: drivers[0].name: longer than 256 characters"},
  };
  for (const Case& c : maps) {
    SCOPED_TRACE(c.path);
    // /dev/zero never ends and the pipe never gets a writer, so the time taken is part of the
    // result: reading on or waiting would break the bound.
    const auto start = std::chrono::steady_clock::now();
    const ChildResult run = RunVRMonitor({"--osc", "127.0.0.1:0", "--headless", "--for", "100ms", "--devices", c.path});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "");
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Only part of the line is compared, as the reasons for bad content begin with the file's name
    // and those for unreadable files do not.
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  const Case scripts[] = {
      {dir_.string(), "cannot read the script: is a directory"},
      {"/dev/zero", "cannot read the script: not a regular file"},
      {fifo, "cannot read the script: not a regular file"},
      {sparseScript, "cannot read the script: larger than 64 MiB"},
      {"/proc/self/mem", "cannot read the script: Input/output error"},
  };
  for (const Case& c : scripts) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    const ChildResult run = RunVRMonitor({"--script", c.path});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 2) << run.err;
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // Here the whole line is fixed: the script's path comes first, without the program's name that
    // output options put before theirs.
    EXPECT_EQ(lines[0], c.path + ": " + c.reason);
  }
}

TEST_F(Files, OutputPathsThatAreNotARegularFileOrNothingAreRefusedBeforeTheRun) {
  struct Case {
    std::string option, path, reason;
  };
  const std::string fifo = Fifo("pipe");
  const std::string fifoPng = Fifo("pipe.png");
  fs::create_directory(Path("folder.png"));
  // The last path goes through a regular file as if it were a folder, which gives the system's own
  // error text instead of the message for a missing folder.
  const Case cases[] = {
      {"--dump", dir_.string(), "is a directory"},
      {"--dump", fifo, "not a regular file"},
      {"--dump", Link("to-pipe", fifo), "not a regular file"},
      {"--dump", Link("to-nothing", Path("gone")), "a symbolic link to nothing"},
      {"--dump", Path("no/folder/d.json"), "the folder " + Path("no/folder") + " does not exist"},
      {"--snapshot", fifoPng, "not a regular file"},
      {"--snapshot", Link("link.png", fifoPng), "not a regular file"},
      {"--snapshot", Path("folder.png"), "is a directory"},
      {"--snapshot", Write("file", "") + "/x.png", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.path);
    const ChildResult run = RunVRMonitor({"--headless", "--for", "100ms", c.option, c.path});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "") << "refused before the run";
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0], "vrmonitor: " + c.option + ": " + c.path + ": " + c.reason);
  }
  // Nothing was replaced: the special files are still what they were.
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_fifo(fifoPng));
  // This looks at the link itself, so a new file put in the link's place would show, even with the
  // pipe behind it intact.
  EXPECT_TRUE(fs::is_symlink(Path("link.png")));
  EXPECT_TRUE(fs::is_symlink(Path("to-pipe")));
}

TEST_F(Files, AnOldFileSurvivesAWriteThatFailsAndALinkToAFileIsFollowed) {
  // A file-size limit cuts every write short: the write fails as a full disk's would, and says
  // why, rather than the limit's signal ending the program.
  const std::string dump = Write("scene.json", "old dump\n");
  const std::string picture = Write("panel.png", "old picture\n");
  for (const auto& [option, path, old] :
       {std::tuple{"--dump", dump, "old dump\n"}, std::tuple{"--snapshot", picture, "old picture\n"}}) {
    SCOPED_TRACE(option);
    // The limit is inherited through exec and applies to files the program writes. It is one
    // block, 512 bytes in a POSIX shell, so output longer than that cannot be completed.
    const ChildResult run = Shell("ulimit -f 1; exec " + Quoted(VRMONITOR_BINARY) +
                                  " --headless --for 100ms " + option + " " + Quoted(path));
    // Status 1 marks a run that started and then failed; the refusals before a run end with 2.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err.rfind(std::string("vrmonitor: ") + option + ": cannot write ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("File too large"), std::string::npos) << run.err;
    EXPECT_EQ(Read(path), old);
    // The two are the old dump and the old picture, both written before the loop.
    EXPECT_EQ(Entries(), 2u) << "no temporary file is left";
  }

  // Through a link to a regular file: the link stays a link, its target gets the new content.
  const std::string target = Write("target.json", "old\n");
  const std::string link = Link("link.json", target);
  const ChildResult run = RunVRMonitor({"--headless", "--for", "100ms", "--dump", link});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(link));
  // The old content began with "old", so an opening brace shows that the dump reached the target.
  EXPECT_EQ(Read(target).rfind("{", 0), 0u) << Read(target);
}

TEST_F(Files, OutputLostOnAFullStandardOutputIsAnErrorWithItsReason) {
  // The dump command is the fourth line, which is where the 4 in the expected error comes from.
  const std::string script = Write("dumps.vrs", "driver 1 D\nevent 1 E\nopen\ndump\nclose\n");
  struct Case {
    std::string args;
    std::string error;
  };
  // The first case asks for no output file, so what is lost there is what a plain run prints.
  const Case cases[] = {
      {"--headless --for 300ms", "vrmonitor: standard output: No space left on device"},
      {"--headless --for 100ms --dump -", "vrmonitor: --dump: standard output: No space left on device"},
      {"--headless --for 100ms --report -", "vrmonitor: --report: standard output: No space left on device"},
      {"--script " + Quoted(script), script + ":4: dump: standard output: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Each write to /dev/full fails with "No space left on device". With exec the program takes
    // the shell's place, so its own end is seen, not a status the shell makes of it.
    const ChildResult run = Shell("exec " + Quoted(VRMONITOR_BINARY) + " " + c.args + " > /dev/full");
    EXPECT_NE(run.status, 0) << run.err;
    EXPECT_GT(run.status, 0) << "ends by itself, with a status";
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

TEST_F(Files, TwoOutputsThatNameTheSameFileAreRefusedHoweverSpelled) {
  fs::create_directory(Path("sub"));
  // This link leads back to the test's folder, so again/p.png and p.png are one file.
  fs::create_directory_symlink(dir_, Path("again"));
  const std::string existing = Write("figures.json", "old\n");
  // A hard link is a second name for the same file, which no resolving of paths can reveal; the
  // file's identity has to be compared.
  fs::create_hard_link(existing, Path("hard.json"));
  struct Case {
    std::vector<std::string> args;
    std::string first, second, shown;
  };
  // The order in the message is not that of the command line: the first case gives --record first,
  // yet --report is named first. The path shown is the first-named option's, as it was typed, such
  // as sub/../d.json. In the first three cases the file does not exist yet, so the match must work
  // without one.
  const Case cases[] = {
      {{"--osc", "127.0.0.1:0", "--record", Path("x.json"), "--report", Path("x.json")}, "--report", "--record", Path("x.json")},
      {{"--dump", Path("sub/../d.json"), "--report", Path("d.json")}, "--dump", "--report", Path("sub/../d.json")},
      {{"--snapshot", Path("p.png"), "--histogram", Path("again/p.png")}, "--snapshot", "--histogram", Path("p.png")},
      {{"--dump", existing, "--report", Path("hard.json")}, "--dump", "--report", existing},
      {{"--dump", Link("link.json", existing), "--report", Path("again/figures.json")}, "--dump", "--report", Path("link.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    std::vector<std::string> args = {"--headless", "--for", "100ms"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ChildResult run = RunVRMonitor(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.out, "") << "refused before the run";
    EXPECT_EQ(run.err, "vrmonitor: " + c.first + " and " + c.second + " name the same file (" + c.shown +
                           "): one would replace the other\n");
  }
  EXPECT_EQ(Read(existing), "old\n");
  EXPECT_FALSE(fs::exists(Path("x.json"))) << "nothing was written";
}

}  // namespace
