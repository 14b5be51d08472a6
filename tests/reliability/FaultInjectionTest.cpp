// Every output the program writes, against every fault it may meet while writing: a full file
// system, a file-size limit, a device that takes nothing, a FIFO nobody reads, a slow reader, a
// reader that leaves, a read-only folder, and the signals that end a run at several points.
// One table of cases (fault x output); each case checks what a person or a script relies on:
// the old file intact or the new one whole and readable (tcpdump reads every recording), the
// exit status and the line that says what happened, and counts that add up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "OscTestSupport.h"
#include "RunOutput.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum class Output { Dump, Snapshot, Report, Histogram, Plot, Record, Stdout };

bool IsWholeFile(Output output) { return output != Output::Record && output != Output::Stdout; }

const char* OutputName(Output output) {
  switch (output) {
    case Output::Dump: return "dump";
    case Output::Snapshot: return "snapshot";
    case Output::Report: return "report";
    case Output::Histogram: return "histogram";
    case Output::Plot: return "plot";
    case Output::Record: return "record";
    case Output::Stdout: return "stdout";
  }
  return "";
}

const char* Option(Output output) {
  switch (output) {
    case Output::Dump: return "--dump";
    case Output::Snapshot: return "--snapshot";
    case Output::Report: return "--report";
    case Output::Histogram: return "--histogram";
    case Output::Plot: return "--plot";
    default: return "--record";
  }
}

const char* FileName(Output output) {
  switch (output) {
    case Output::Dump: return "scene.json";
    case Output::Snapshot: return "panel.png";
    case Output::Report: return "figures.json";
    case Output::Histogram: return "intervals.png";
    case Output::Plot: return "values.png";
    default: return "show.pcap";
  }
}

enum class Fault {
  FullDisk,         // a small tmpfs, filled (a file-size limit where no tmpfs can be mounted)
  SizeLimit,        // ulimit -f
  DevFull,          // /dev/full, or a link to it
  FifoNoReader,     // a FIFO nobody opens
  SlowReader,       // a FIFO read a little at a time
  ReaderLeaves,     // a FIFO whose reader takes 1000 bytes and goes
  ReadOnlyFolder,   // the folder cannot be written
  SignalWaiting,    // an ending signal before the first message came
  SignalMidRun,     // an ending signal while datagrams come
  SignalDraining,   // a second ending signal while the recording is being written out
  KillMidRun,       // SIGKILL while datagrams come
  KillAtTheEnd,     // SIGKILL around the time the outputs are written, at several moments
};

struct Case {
  Fault fault;
  int signal;  // for the signal faults
  Output output;
  std::string name;
};

bool Applies(Fault fault, Output output) {
  switch (fault) {
    case Fault::SlowReader:
    case Fault::ReaderLeaves:
    case Fault::SignalDraining:
      return !IsWholeFile(output);  // only a stream has a reader; a whole file refuses a FIFO
    case Fault::FifoNoReader:
    case Fault::ReadOnlyFolder:
      return output != Output::Stdout;  // standard output is opened by the shell, not by us
    default:
      return true;
  }
}

std::vector<Case> Table() {
  struct Row {
    Fault fault;
    int signal;
    std::string name;
  };
  const Row rows[] = {
      {Fault::FullDisk, 0, "FullDisk"},
      {Fault::SizeLimit, 0, "SizeLimit"},
      {Fault::DevFull, 0, "DevFull"},
      {Fault::FifoNoReader, 0, "FifoNoReader"},
      {Fault::SlowReader, 0, "SlowReader"},
      {Fault::ReaderLeaves, 0, "ReaderLeaves"},
      {Fault::ReadOnlyFolder, 0, "ReadOnlyFolder"},
      {Fault::SignalWaiting, SIGTERM, "SigtermWaiting"},
      {Fault::SignalWaiting, SIGINT, "SigintWaiting"},
      {Fault::SignalWaiting, SIGHUP, "SighupWaiting"},
      {Fault::SignalMidRun, SIGTERM, "SigtermMidRun"},
      {Fault::SignalMidRun, SIGINT, "SigintMidRun"},
      {Fault::SignalMidRun, SIGHUP, "SighupMidRun"},
      {Fault::SignalDraining, SIGTERM, "SigtermDraining"},
      {Fault::SignalDraining, SIGINT, "SigintDraining"},
      {Fault::SignalDraining, SIGHUP, "SighupDraining"},
      {Fault::KillMidRun, SIGKILL, "SigkillMidRun"},
      {Fault::KillAtTheEnd, SIGKILL, "SigkillAtTheEnd"},
  };
  std::vector<Case> cases;
  for (const Row& row : rows)
    for (Output output : {Output::Dump, Output::Snapshot, Output::Report, Output::Histogram, Output::Plot,
                          Output::Record, Output::Stdout})
      if (Applies(row.fault, output)) cases.push_back({row.fault, row.signal, output, row.name + "_" + OutputName(output)});
  return cases;
}

std::string Read(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Whether bytes are a whole file of the output's kind: JSON that parses, a PNG to its end.
bool Whole(Output output, const std::string& bytes) {
  if (output == Output::Dump || output == Output::Report) {
    const nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
    return !parsed.is_discarded() && parsed.contains(output == Output::Dump ? "scene" : "streams");
  }
  static const std::string signature("\x89PNG\r\n\x1a\n", 8), end("IEND\xae\x42\x60\x82", 8);
  return bytes.size() > 16 && bytes.compare(0, 8, signature) == 0 && bytes.compare(bytes.size() - 8, 8, end) == 0;
}

// A nanosecond pcap file read record by record: how many are whole, and how many bytes of a
// last one that is not.
struct Pcap {
  bool header = false;
  long whole = 0;
  size_t partial = 0;
};

Pcap ParsePcap(const std::string& bytes) {
  Pcap pcap;
  if (bytes.size() < 24) {
    pcap.partial = bytes.size();
    return pcap;
  }
  auto u32 = [&](size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  pcap.header = u32(0) == 0xa1b23c4d;
  size_t at = 24;
  while (at + 16 <= bytes.size() && at + 16 + u32(at + 8) <= bytes.size()) {
    at += 16 + u32(at + 8);
    ++pcap.whole;
  }
  pcap.partial = bytes.size() - at;
  return pcap;
}

// The recorder's last line: "--record: N datagrams recorded to NAME (B bytes), M left out".
struct Recorded {
  bool found = false;
  long recorded = 0, bytes = 0, left = 0;
};

Recorded RecordedLine(const std::string& err) {
  Recorded r;
  std::smatch m;
  static const std::regex line(R"(--record: (\d+) datagrams? recorded to .* \((\d+) bytes?\)(?:, (\d+) left out)?)");
  if (!std::regex_search(err, m, line)) return r;
  r.found = true;
  r.recorded = std::stol(m[1]);
  r.bytes = std::stol(m[2]);
  r.left = m[3].matched ? std::stol(m[3]) : 0;
  return r;
}

// What the socket read, from the summary: "datagrams: read N, lost in the kernel K".
long DatagramsRead(const std::string& summary) {
  std::smatch m;
  const std::string field = SummaryFields(summary)["datagrams"];
  return std::regex_search(field, m, std::regex(R"(read (\d+))")) ? std::stol(m[1]) : -1;
}

std::string Pose(int i) {
  lo_message message = lo_message_new();
  lo_message_add_string(message, "root");
  for (float v : {static_cast<float>(i), 2.f, 3.f, 0.f, 0.f, 0.f, 1.f}) lo_message_add_float(message, v);
  return osctest::Serialise("/VMC/Ext/Root/Pos", message);
}

// A pose's whole record: record header, IPv4 and UDP headers, the datagram.
size_t RecordBytes() { return 16 + 20 + 8 + Pose(0).size(); }

// Sends count root poses, paced so that the receive buffer holds them.
void Flood(int port, int count) {
  osctest::Sender sender;
  for (int i = 0; i < count; ++i) {
    sender.Send(port, Pose(i));
    if (i % 200 == 199) std::this_thread::sleep_for(1ms);
  }
}

// The other end of a FIFO, on a thread of its own: it reads as told and keeps what it read.
class FifoReader {
 public:
  enum class Pace { Fast, Slow, LeaveAfter1000, Hold };

  FifoReader(std::string path, Pace pace) : path_(std::move(path)), pace_(pace) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FifoReader() { Finish(); }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // Reads the rest as fast as it comes, to the writer's end, and returns everything read.
  std::string Finish() {
    hurry_ = true;
    if (thread_.joinable()) {
      // A writer that never came would leave the open waiting: come and go as one, which
      // ends it with nothing to read.
      if (!opened_) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
      thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

 private:
  void Run() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
    opened_ = true;
    if (fd < 0) return;
    size_t taken = 0;
    char buffer[65536];
    for (;;) {
      if (pace_ == Pace::Hold && !hurry_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      size_t want = sizeof buffer;
      if (pace_ == Pace::Slow && !hurry_) want = 4096;
      if (pace_ == Pace::LeaveAfter1000) want = 1000 - taken;
      const ssize_t got = ::read(fd, buffer, want);
      if (got <= 0) break;
      taken += static_cast<size_t>(got);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_.append(buffer, static_cast<size_t>(got));
      }
      if (pace_ == Pace::LeaveAfter1000 && taken >= 1000) break;
      if (pace_ == Pace::Slow && !hurry_) std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
  }

  std::string path_;
  Pace pace_;
  std::atomic<bool> hurry_{false};
  std::atomic<bool> opened_{false};
  std::mutex mutex_;
  std::string bytes_;
  std::thread thread_;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FaultInjection : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrmonitor-faults-" + std::to_string(getpid()) + "-" + GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A small file system of its own at the test's folder, seen by this process and the programs
  // it starts only (a mount namespace of its own): possible as root. False where it is not.
  bool MountSmallDisk(const char* size) {
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

  // Fills the disk up to keep bytes free.
  void Fill(size_t keep) {
    // The free room is found by writing: tmpfs counts in pages.
    const int fd = ::open(Path("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
    }
    ::close(fd);
    if (keep) fs::resize_file(Path("filler"), fs::file_size(Path("filler")) - keep);
  }

  // The old file, written before the run: distinct from anything the program writes.
  std::string PlantOld(Output output) {
    old_ = std::string("old ") + OutputName(output) + "\n";
    std::ofstream(Path(FileName(output)), std::ios::binary) << old_;
    return Path(FileName(output));
  }

  // Starts the program; ulimit (bash's 1 KiB blocks) and a file for standard output go
  // through a shell that then becomes the program.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::string& ulimit = "",
                                      const std::string& stdoutTo = "") {
    if (ulimit.empty() && stdoutTo.empty()) return std::make_unique<ChildProcess>(VRMONITOR_BINARY, args);
    std::string script = ulimit.empty() ? "" : "ulimit -f " + ulimit + " && ";
    script += "exec \"$0\" \"$@\"";
    if (!stdoutTo.empty()) script += " > \"$VRMONITOR_STDOUT\"";
    std::vector<std::string> shell = {"-c", script, VRMONITOR_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>("/bin/bash", shell,
                                          std::map<std::string, std::string>{{"VRMONITOR_STDOUT", stdoutTo}});
  }

  // The port an OSC run listens on, once it says so.
  static int PortOf(ChildProcess& child) {
    const std::string line = child.WaitForErrLine("listening for OSC on ", 20s);
    std::smatch m;
    return std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+))")) ? std::stoi(m[1]) : 0;
  }

  // A headless run of the simulated devices leaving output at path.
  static std::vector<std::string> SimulatedArgs(Output output, const std::string& path) {
    return {"--headless", "--for", "300ms", "--watch", "HeadPose", Option(output), path};
  }
  // An OSC run on the VMC map watching Root, recording or leaving output at path.
  static std::vector<std::string> OscArgs(Output output, const std::string& path, const std::string& duration) {
    return {"--osc", "127.0.0.1:0", "--headless", "--for", duration, "--map", "vmc", "--watch", "Root",
            Option(output), output == Output::Stdout ? "-" : path};
  }

  // A whole-file output that failed: the status, the one line, the old file as it was, and
  // no temporary file left beside it.
  void ExpectOldKept(const ChildResult& run, int status, const std::string& path, const std::string& line) {
    EXPECT_EQ(run.status, status) << run.err;
    const auto lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0], line);
    EXPECT_EQ(Read(path), old_);
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }

  // A recording's figures against its file and its run: every recorded datagram is a whole
  // record in the file, those left out make up the rest of what was read, and tcpdump reads
  // them all. A stream (what a reader got) may end inside one record.
  void ExpectCountsTrue(const ChildResult& run, const std::string& bytes, bool stream) {
    const std::string& summary = GetParam().output == Output::Stdout ? run.err : run.out;
    const Recorded r = RecordedLine(run.err);
    ASSERT_TRUE(r.found) << run.err;
    const Pcap pcap = ParsePcap(bytes);
    EXPECT_EQ(pcap.whole, r.recorded) << run.err;
    if (r.recorded > 0) {
      EXPECT_TRUE(pcap.header);
    }
    if (!stream) {
      EXPECT_EQ(pcap.partial, 0u) << "a file is cut back to its last whole record";
      EXPECT_EQ(static_cast<long>(bytes.size()), r.bytes);
    }
    const long read = DatagramsRead(summary);
    EXPECT_EQ(r.recorded + r.left, read) << run.err;
    // The run's status says whether anything read was lost from the recording.
    EXPECT_EQ(run.status == 0, r.left == 0) << run.err;
    if (bytes.size() >= 24) ExpectTcpdumpReads(bytes, r.recorded);
  }

  // The recorder's word on a failed write: as it happens ("stopped recording to NAME: writing
  // failed (REASON); the run goes on"), or as the run ends ("writing to NAME failed (REASON)").
  void ExpectRecordingFailed(const std::string& err, const std::string& reason) {
    static const std::regex either(R"(--record: (stopped recording to .*: writing failed|writing to .* failed) \()");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, either)) << err;
    EXPECT_NE(err.find(m.str(0) + reason + ")"), std::string::npos) << err;
  }

  void ExpectTcpdumpReads(const std::string& bytes, long packets) {
    if (!*QOR_TCPDUMP) return;
    // Beside the test's folder, which may be a full disk.
    const std::string file = dir_.string() + "-read-back.pcap";
    {
      std::ofstream out(file, std::ios::binary);
      out << bytes;
    }
    const ChildResult dump = ChildProcess::Run(QOR_TCPDUMP, {"-r", file, "-nn"});
    EXPECT_EQ(static_cast<long>(Lines(dump.out).size()), packets) << dump.err;
    if (ParsePcap(bytes).partial == 0) {
      EXPECT_EQ(dump.status, 0) << dump.err;
    }
    fs::remove(file);
  }

  fs::path dir_;
  bool mounted_ = false;
  std::string old_;
};

TEST_P(FaultInjection, OutputStaysTrue) {
  const Case& c = GetParam();
  const Output output = c.output;
  const std::string path = Path(FileName(output));
  switch (c.fault) {
    case Fault::FullDisk:
    case Fault::SizeLimit: {
      const bool disk = c.fault == Fault::FullDisk && MountSmallDisk("256k");
      const std::string reason = disk ? "No space left on device" : "File too large";
      if (IsWholeFile(output)) {
        PlantOld(output);
        std::string ulimit;
        if (disk)
          Fill(0);
        else
          ulimit = "1";
        const ChildResult run = Start(SimulatedArgs(output, path), ulimit)->Wait(60s);
        ExpectOldKept(run, 1, path, std::string("vrmonitor: ") + Option(output) + ": cannot write " + path + ": " + reason);
        return;
      }
      // Room for some hundreds of records, not for the flood.
      std::string ulimit;
      if (disk)
        Fill(40 << 10);
      else
        ulimit = "40";
      auto child = Start(OscArgs(output, path, "2s"), ulimit, output == Output::Stdout ? path : "");
      const int port = PortOf(*child);
      ASSERT_GT(port, 0);
      Flood(port, 3000);
      const ChildResult run = child->Wait(60s);
      EXPECT_EQ(run.status, 1) << run.err;
      ExpectRecordingFailed(run.err, reason);
      ExpectCountsTrue(run, Read(path), false);
      EXPECT_GT(RecordedLine(run.err).recorded, 0) << "what fitted was kept";
      return;
    }
    case Fault::DevFull: {
      if (IsWholeFile(output)) {
        const std::string link = Path(std::string("full") + fs::path(FileName(output)).extension().string());
        fs::create_symlink("/dev/full", link);
        const ChildResult run = Start(SimulatedArgs(output, link))->Wait(60s);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, std::string("vrmonitor: ") + Option(output) + ": " + link + ": not a regular file\n");
        EXPECT_EQ(run.out, "") << "refused before the run";
        return;
      }
      auto child = Start(OscArgs(output, "/dev/full", "2s"), "", output == Output::Stdout ? "/dev/full" : "");
      const int port = PortOf(*child);
      ASSERT_GT(port, 0);
      Flood(port, 500);
      const ChildResult run = child->Wait(60s);
      EXPECT_EQ(run.status, 1) << run.err;
      ExpectRecordingFailed(run.err, "No space left on device");
      ExpectCountsTrue(run, "", true);
      return;
    }
    case Fault::FifoNoReader: {
      const std::string fifo = Path(std::string("pipe") + fs::path(FileName(output)).extension().string());
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      if (IsWholeFile(output)) {
        const ChildResult run = Start(SimulatedArgs(output, fifo))->Wait(60s);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.err, std::string("vrmonitor: ") + Option(output) + ": " + fifo + ": not a regular file\n");
        EXPECT_TRUE(fs::is_fifo(fifo));
        return;
      }
      // Long enough for the flood to be read on a loaded machine; the run still ends on time.
      auto child = Start(OscArgs(output, fifo, "3s"));
      const int port = PortOf(*child);
      ASSERT_GT(port, 0);
      Flood(port, 500);
      const ChildResult run = child->Wait(60s);  // ends by itself: nobody is waited for
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find("--record: no reader opened " + fifo + "\n"), std::string::npos) << run.err;
      const Recorded r = RecordedLine(run.err);
      EXPECT_EQ(r.recorded, 0);
      EXPECT_EQ(r.bytes, 0);
      EXPECT_EQ(r.left, DatagramsRead(run.out));
      EXPECT_GT(r.left, 0) << "the flood was read";
      EXPECT_TRUE(fs::is_fifo(fifo));
      return;
    }
    case Fault::SlowReader:
    case Fault::ReaderLeaves:
    case Fault::SignalDraining: {
      const std::string fifo = Path("pipe.pcap");
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      const FifoReader::Pace pace = c.fault == Fault::SlowReader     ? FifoReader::Pace::Slow
                                    : c.fault == Fault::ReaderLeaves ? FifoReader::Pace::LeaveAfter1000
                                                                     : FifoReader::Pace::Hold;
      FifoReader reader(fifo, pace);
      const bool draining = c.fault == Fault::SignalDraining;
      auto child = Start(OscArgs(output, fifo, draining ? "60s" : "1s"), "", output == Output::Stdout ? fifo : "");
      const int port = PortOf(*child);
      ASSERT_GT(port, 0);
      // More than the pipe and a slow reader take in the run and its drain.
      Flood(port, 20000);
      if (draining) {
        child->Signal(SIGTERM);  // the run ends; the recorder writes out what is queued...
        std::this_thread::sleep_for(300ms);
        child->Signal(c.signal);  // ...until another signal says to stop
      }
      const ChildResult run = child->Wait(60s);
      const std::string bytes = reader.Finish();
      ASSERT_NE(run.status, -1) << "ended by itself: " << run.err;
      if (c.fault == Fault::ReaderLeaves) {
        EXPECT_EQ(bytes.size(), 1000u);
        EXPECT_EQ(run.status, 1) << run.err;
        if (run.err.find("(its reader left without reading ") == std::string::npos) ExpectRecordingFailed(run.err, "Broken pipe");
      }
      if (draining) {
        EXPECT_EQ(run.status, 1) << run.err;
        const std::string name = output == Output::Stdout ? "standard output" : fifo;
        EXPECT_NE(run.err.find("--record: a signal ended the writing to " + name + " before its last "), std::string::npos)
            << run.err;
      }
      if (c.fault == Fault::SlowReader && run.status != 0) {
        const std::string name = output == Output::Stdout ? "standard output" : fifo;
        EXPECT_NE(run.err.find("--record: " + name + " did not take its last "), std::string::npos) << run.err;
      }
      ExpectCountsTrue(run, bytes, true);
      return;
    }
    case Fault::ReadOnlyFolder: {
      PlantOld(output);
      std::string reason = "Read-only file system";
      if (MountSmallDisk("64k")) {
        PlantOld(output);
        ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
      } else if (geteuid() != 0) {
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
        reason = "Permission denied";
      } else {
        GTEST_SKIP() << "root without a mount namespace: no folder is read-only to it";
      }
      if (IsWholeFile(output)) {
        const ChildResult run = Start(SimulatedArgs(output, path))->Wait(60s);
        ExpectOldKept(run, 2, path,
                      std::string("vrmonitor: ") + Option(output) + ": " + path + ": the folder " + dir_.string() + ": " + reason);
        return;
      }
      const ChildResult run = Start(OscArgs(output, path, "300ms"))->Wait(60s);
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_EQ(Lines(run.err).back(), "vrmonitor: --record: " + path + ": " + reason);
      EXPECT_EQ(Read(path), old_);
      return;
    }
    case Fault::SignalWaiting: {
      // Without a map the run waits for a first message; the signal ends it there.
      PlantOld(output);
      std::vector<std::string> args = {"--osc", "127.0.0.1:0", "--headless", "--for", "60s", Option(output),
                                       output == Output::Stdout ? "-" : path};
      auto child = Start(args);
      ASSERT_FALSE(child->WaitForErrLine("waiting for the first message", 20s).empty());
      child->Signal(c.signal);
      const ChildResult run = child->Wait(60s);
      EXPECT_EQ(run.status, 0) << run.err;
      if (IsWholeFile(output)) {
        EXPECT_TRUE(Whole(output, Read(path))) << "the run leaves its files as it ends";
      } else {
        const std::string bytes = output == Output::Stdout ? run.out : Read(path);
        ExpectCountsTrue(run, bytes, false);
        EXPECT_EQ(RecordedLine(run.err).recorded, 0);
      }
      return;
    }
    case Fault::SignalMidRun: {
      PlantOld(output);
      auto child = Start(OscArgs(output, path, "60s"));
      const int port = PortOf(*child);
      ASSERT_GT(port, 0);
      Flood(port, 2000);
      child->Signal(c.signal);
      const ChildResult run = child->Wait(60s);
      EXPECT_EQ(run.status, 0) << run.err;
      if (IsWholeFile(output)) {
        EXPECT_TRUE(Whole(output, Read(path)));
      } else {
        const std::string bytes = output == Output::Stdout ? run.out : Read(path);
        ExpectCountsTrue(run, bytes, false);
        EXPECT_EQ(RecordedLine(run.err).left, 0) << "a regular file takes everything before the run ends";
      }
      return;
    }
    case Fault::KillMidRun: {
      PlantOld(output);
      auto child = Start(OscArgs(output, path, "60s"));
      const int port = PortOf(*child);
      ASSERT_GT(port, 0);
      Flood(port, 2000);
      child->Signal(SIGKILL);
      const ChildResult run = child->Wait(60s);
      EXPECT_EQ(run.signal, SIGKILL);
      if (IsWholeFile(output)) {
        EXPECT_EQ(Read(path), old_) << "nothing is written before the run ends";
      } else {
        const Pcap pcap = ParsePcap(output == Output::Stdout ? run.out : Read(path));
        EXPECT_TRUE(pcap.header);
        EXPECT_GT(pcap.whole, 0);
        EXPECT_LT(pcap.partial, RecordBytes()) << "at most one partial record, at the end";
      }
      return;
    }
    case Fault::KillAtTheEnd: {
      // Killed at moments spread over the run's end: each time the old file is intact or the
      // new one whole (a temporary file may stay); a recording holds whole records and at most
      // one partial last one.
      for (const auto delay : {150ms, 250ms, 300ms, 350ms, 400ms, 500ms}) {
        SCOPED_TRACE(delay.count());
        PlantOld(output);
        std::unique_ptr<ChildProcess> child;
        int port = 0;
        if (IsWholeFile(output)) {
          child = Start(SimulatedArgs(output, path));
        } else {
          child = Start(OscArgs(output, path, "300ms"));
          port = PortOf(*child);
          ASSERT_GT(port, 0);
        }
        const auto started = std::chrono::steady_clock::now();
        if (port) {
          osctest::Sender sender;
          for (int i = 0; std::chrono::steady_clock::now() - started < delay; ++i) sender.Send(port, Pose(i));
        } else {
          std::this_thread::sleep_until(started + delay);
        }
        child->Signal(SIGKILL);
        const ChildResult run = child->Wait(60s);
        if (IsWholeFile(output)) {
          const std::string now = Read(path);
          EXPECT_TRUE(now == old_ || Whole(output, now)) << now.substr(0, 40);
        } else {
          const Pcap pcap = ParsePcap(output == Output::Stdout ? run.out : Read(path));
          EXPECT_LT(pcap.partial, RecordBytes());
          if (pcap.whole > 0) {
            EXPECT_TRUE(pcap.header);
          }
        }
      }
      return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultInjection, ::testing::ValuesIn(Table()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// What a run writes to standard output at its end (a dump, a report, or the summary itself),
// to a pipe whose reader never reads: the write waits, and an ending signal then ends the run
// at once with one line saying the write was cut short, instead of holding it for as long as
// the reader likes.
TEST(StandardOutputNobodyReads, anEndingSignalEndsTheWriteAndTheRun) {
  const fs::path dir = fs::temp_directory_path() / ("vrmonitor-stdout-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Enough event types that each output is far more than a pipe holds.
  const std::string map = (dir / "map.json").string();
  {
    std::ofstream out(map);
    out << R"({"broker": {"host": "127.0.0.1", "port": 9}, "drivers": [{"id": 1, "name": "Rig", "events": [)";
    for (int i = 0; i < 3000; ++i) out << (i ? "," : "") << R"({"name": "Sensor)" << i << R"(", "address": "/rig/)" << i << R"("})";
    out << "]}]}";
  }
  const struct {
    const char* name;
    std::vector<std::string> output;
    std::string line;
  } cases[] = {
      {"dump", {"--dump", "-"}, "vrmonitor: --dump: standard output: Interrupted system call"},
      {"report", {"--report", "-"}, "vrmonitor: --report: standard output: Interrupted system call"},
      {"summary", {}, "vrmonitor: standard output: Interrupted system call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = (dir / (std::string(c.name) + ".fifo")).string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held open and never read: the program's writes fill it, then wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> args = {"--osc", "127.0.0.1:0", "--devices", map, "--headless", "--for", "100ms"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" > \"$VRMONITOR_STDOUT\"", VRMONITOR_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    ChildProcess child("/bin/bash", shell, {{"VRMONITOR_STDOUT", fifo}});
    ASSERT_TRUE(child.Started());
    const bool full = WaitUntil(
        [&] {
          int waiting = 0;
          return ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= 65536;
        },
        30s);
    ASSERT_TRUE(full) << "the program never filled the pipe";
    child.Signal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    const ChildResult run = child.Wait(20s);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.line + "\n"), std::string::npos) << run.err.substr(0, 2000);
    ::close(reader);
  }
  fs::remove_all(dir);
}

}  // namespace
