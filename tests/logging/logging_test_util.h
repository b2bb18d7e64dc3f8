#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zelkit/core/date_time.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/logging/log_level.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel::testing {

// A fresh temporary folder per test, with the fallback file of the logger moved into its
// "fatal" subfolder (VX_FATAL_LOG) and the current level reset to 0.
class TLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vxlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/fatal");
    if (const char* old = std::getenv("VX_FATAL_LOG")) oldFatal_ = old;
    setenv("VX_FATAL_LOG", FatalFile().c_str(), 1);
    SetCurrentLogLevel(0);
  }
  void TearDown() override {
    if (oldFatal_.empty()) {
      unsetenv("VX_FATAL_LOG");
    } else {
      setenv("VX_FATAL_LOG", oldFatal_.c_str(), 1);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    SetCurrentLogLevel(0);
  }

  // A path below the test's folder.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  std::string FatalFile() const { return root_ + "/fatal/VXLOGGER_FATAL_ERROR.LOG"; }
  // The section the writers read their keys from ("logging_tests.exe").
  static std::string Section() { return "[" + ExeFileName() + "]\n"; }
  // The log file name the writers build ("logging_tests").
  static std::string Exe() { return StripExtension(ExeFileName()); }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Lines of a CR LF text file without their line ends; fails the test on a bare LF.
  static std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    const std::string text = ReadFile(path);
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(text.substr(start, end - start));
      EXPECT_EQ(lines.back().find('\n'), std::string::npos) << lines.back();
    }
    EXPECT_EQ(start, text.size()) << "unterminated text in " << path;
    return lines;
  }
  // Number of occurrences of `part` in the fallback file.
  size_t FatalCount(const std::string& part) const {
    const std::string text = ReadFile(FatalFile());
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string root_;

 private:
  std::string oldFatal_;
};

// The logger's choice and keys are process-wide: every test starts and ends from the state of
// program start, with the logger's keys in the test's own --config file (WriteIni).
class TLogConfigTest : public TLogTest {
 protected:
  void SetUp() override {
    TLogTest::SetUp();
    savedConfig_ = ConfigFilePath();
    savedFromCommandLine_ = ConfigFileFromCommandLine();
    SetConfigFilePath(Path("vxsetup.ini"));
    SetConfigFileFromCommandLine(true);
    setenv("VX_COMMON_APPDATA", Path("appdata").c_str(), 1);
    ResetLoggingForTests();
  }
  void TearDown() override {
    ResetLoggingForTests();
    SetConfigFilePath(savedConfig_);
    SetConfigFileFromCommandLine(savedFromCommandLine_);
    unsetenv("VX_COMMON_APPDATA");
    TLogTest::TearDown();
  }
  void WriteIni(const std::string& keys) {
    WriteFile(Path("vxsetup.ini"), Section() + "LogPathOverride=" + Path("logs/") + "\n" + keys);
  }

 private:
  std::string savedConfig_;
  bool savedFromCommandLine_ = false;
};

// A clock that always answers `t`.
inline TLogClock FixedClock(TDateTime t) {
  return [t] { return t; };
}

// 2024-03-05 07:08:09.045, the time of most tests.
inline TDateTime TestTime() { return TDateTime::FromParts(2024, 3, 5, 7, 8, 9, 45); }

}  // namespace zel::testing
