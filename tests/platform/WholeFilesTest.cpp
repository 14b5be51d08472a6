// The files the program reads and writes whole, on the system's own calls (Windows' under
// Wine too): a replacement is all or nothing, a name that is no regular file is refused before
// it is opened, two spellings of one file are one file, and names are UTF-8.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/QORInputFile.h"
#include "base/QOROutputFile.h"

namespace {
namespace fs = std::filesystem;

// Each test works in its own scratch folder, named from the run's seed and the test's name, so
// tests with different names never see each other's files. The folder exists from SetUp to
// TearDown.
class WholeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("whole-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that stopped before its TearDown may have left under the same name; a
    // folder that is not there is no error.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A path in the scratch folder as the program gets it: UTF-8.
  std::string At(const std::u8string& name) const {
    // The bytes are copied from the UTF-8 form because path::string() would give the system's
    // narrow encoding on Windows. The path is not normalised, so a ".." in the name reaches the
    // code under test.
    const std::u8string path = (dir / name).u8string();
    return std::string(path.begin(), path.end());
  }
  // A failed read is recorded without stopping the test, since a fatal assertion cannot be used in
  // a function that returns a value.
  std::string Read(const std::string& path, std::size_t limit = 1 << 20) {
    std::string text, reason;
    EXPECT_TRUE(QORInputFile::Read(path, limit, &text, &reason)) << path << ": " << reason;
    return text;
  }

  fs::path dir;
};

TEST_F(WholeFilesTest, AWriteReplacesTheWholeFileAndLeavesNothingBeside) {
  const std::string path = At(u8"r\u00e9sum\u00e9-\u00fc.json");  // accents: the name is UTF-8
  std::string reason;
  // The long text goes first: writing 5 bytes over 100000 without truncating would leave 99995 old
  // ones behind, and the comparison below would fail.
  ASSERT_TRUE(QOROutputFile::Write(path, std::string(100000, 'a'), &reason)) << reason;
  ASSERT_TRUE(QOROutputFile::Write(path, "short", &reason)) << reason;
  EXPECT_EQ(Read(path), "short");
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1) << "no temporary file is left";
}

TEST_F(WholeFilesTest, WhatCannotBeWrittenIsRefusedAndTheOldFileStays) {
  const std::string kept = At(u8"kept.json");
  std::string reason;
  ASSERT_TRUE(QOROutputFile::Write(kept, "old", &reason)) << reason;
  fs::create_directory(dir / "folder");
  struct Case {
    std::string path;
    std::string reason;  // the start of the reason given
  } const cases[] = {
      {At(u8"folder"), "is a directory"},
      {At(u8"missing/x.json"), "the folder "},
      {"", "no file name"},
#ifdef _WIN32
      {"NUL", "not a regular file"},
      {At(u8"con.json"), "not a regular file"},
#else
      {"/dev/null", "not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_FALSE(QOROutputFile::Check(c.path, &why));
    // rfind from position 0 can match only at the start, so this is a prefix test: 0 on a match,
    // npos otherwise. What follows the prefix is left free.
    EXPECT_EQ(why.rfind(c.reason, 0), 0u) << why;
    EXPECT_FALSE(QOROutputFile::Write(c.path, "new", &why));
  }
  EXPECT_EQ(Read(kept), "old");
}

TEST_F(WholeFilesTest, OneFileSpelledTwoWaysIsTheSameFileMadeOrNot) {
  const std::string a = At(u8"same.json");
  const std::string b = At(u8"folder/../same.json");
  // The folder has to exist before the comparison, since POSIX systems resolve "folder/.." through
  // the real directory.
  fs::create_directory(dir / "folder");
  EXPECT_TRUE(QOROutputFile::SameFile(a, b)) << "before it exists";
  std::string reason;
  ASSERT_TRUE(QOROutputFile::Write(a, "x", &reason)) << reason;
  EXPECT_TRUE(QOROutputFile::SameFile(a, b)) << "once it exists";
  EXPECT_FALSE(QOROutputFile::SameFile(a, At(u8"other.json")));
}

TEST_F(WholeFilesTest, AnInputIsARegularFileWithinItsBoundOrARefusal) {
  const std::string small = At(u8"\u00e9t\u00e9.vrs");
  std::string reason;
  ASSERT_TRUE(QOROutputFile::Write(small, "wait 10\n", &reason)) << reason;
  EXPECT_EQ(Read(small), "wait 10\n");
  fs::create_directory(dir / "folder");
  // The first case holds 8 bytes against a limit of 4. Here the whole reason must match, not just
  // its start.
  struct Case {
    std::string path;
    std::size_t limit;
    std::string reason;
  } const cases[] = {
      {small, 4, "larger than 4 bytes"},
      {At(u8"folder"), 100, "is a directory"},
#ifdef _WIN32
      {"NUL", 100, "not a regular file"},
      {"\\\\.\\pipe\\vrmonitor-none", 100, "not a regular file"},
#else
      {"/dev/zero", 100, "not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts non-empty so that the check below proves a refused read clears the caller's text.
    std::string text = "stale", why;
    EXPECT_FALSE(QORInputFile::Read(c.path, c.limit, &text, &why));
    EXPECT_EQ(why, c.reason);
    EXPECT_TRUE(text.empty());
  }
  std::string text, why;
  EXPECT_FALSE(QORInputFile::Read(At(u8"absent.vrs"), 100, &text, &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
