// The file writer under the message log and the recordings, on the system the suite runs on:
// what it writes arrives, a file cut back ends with its last whole record, and the names it
// must not open are refused with the system's reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/QORRecordingFile.h"

namespace {

namespace fs = std::filesystem;

// A UTF-8 name, so that a system whose calls take another encoding converts it on the way.
fs::path ScratchFile(const std::string& utf8Leaf) {
  const fs::path folder = fs::temp_directory_path() / ("recording-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(folder);
  const std::u8string leaf(utf8Leaf.begin(), utf8Leaf.end());
  return folder / fs::path(leaf);
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

QORRecordingFile::Written WriteAll(QORRecordingFile& file, const std::string& bytes, std::string* reason) {
  return file.Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    QORRecordingFile::Clock::now() + std::chrono::seconds(5), nullptr, reason);
}

TEST(RecordingFile, aRegularFileIsEmptiedWrittenAndCutBackToItsLastWholeRecord) {
  const fs::path path = ScratchFile("j\xc3\xb6urnal.log");
  {
    std::ofstream old(path, std::ios::binary);
    old << "an older run's lines, longer than this one's";
  }
  QORRecordingFile file;
  std::string reason;
  ASSERT_TRUE(file.Open(Utf8(path), &reason)) << reason;
  ASSERT_EQ(file.Ready(&reason), 1) << reason;
  EXPECT_TRUE(file.CanCutBack());
  EXPECT_FALSE(file.IsFifo());
  const QORRecordingFile::Written put = WriteAll(file, "one\ntwo\nthr", &reason);
  EXPECT_FALSE(put.failed) << reason;
  EXPECT_EQ(put.bytes, 11u);
  ASSERT_TRUE(file.CutBack(8, &reason)) << reason;
  EXPECT_EQ(file.UnreadByAGoneReader(), 0);
  ASSERT_TRUE(file.Close(&reason)) << reason;
  EXPECT_EQ(Contents(path), "one\ntwo\n");
  fs::remove_all(path.parent_path());
}

TEST(RecordingFile, aNameThatCannotBeWrittenIsRefusedWithItsReason) {
  const fs::path folder = ScratchFile("a folder");
  fs::create_directories(folder);
  std::vector<std::string> refused = {Utf8(folder), Utf8(folder / "no such folder" / "x.log")};
#ifdef _WIN32
  // A pipe's or a device's own name: nothing there can be waited on with a deadline.
  refused.insert(refused.end(), {"\\\\.\\pipe\\vrmonitor-log", "COM1", "CON", "\\\\.\\PhysicalDrive0"});
#endif
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    QORRecordingFile file;
    std::string reason;
    EXPECT_FALSE(file.Open(name, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
  }
  fs::remove_all(folder.parent_path());
}

TEST(RecordingFile, theNullDeviceTakesEverythingAndIsNoFileToCutBack) {
#ifdef _WIN32
  const std::string null = "NUL";
#else
  const std::string null = "/dev/null";
#endif
  QORRecordingFile file;
  std::string reason;
  ASSERT_TRUE(file.Open(null, &reason)) << reason;
  ASSERT_EQ(file.Ready(&reason), 1) << reason;
  EXPECT_FALSE(file.CanCutBack());
  const QORRecordingFile::Written put = WriteAll(file, std::string(100000, 'x'), &reason);
  EXPECT_FALSE(put.failed) << reason;
  EXPECT_EQ(put.bytes, 100000u);
  EXPECT_TRUE(file.Close(&reason)) << reason;
}

}  // namespace
