// The log folder's file system full while the program runs: a small tmpfs mounted on the log
// folder, filled up to a few kilobytes before the run, so that the log runs out of space in the
// middle of the first tick. The messages are still sent and recorded once each, the program ends
// normally, and the log goes on in the fallback folder with a note in the fallback file.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/faults/record_ledger.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TRecordLedger;

// A tmpfs of `kilobytes` mounted on `folder` for the life of the object.
class TSmallFileSystem {
 public:
  TSmallFileSystem(const fs::path& folder, int kilobytes) : folder_(folder) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0755";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~TSmallFileSystem() {
    if (error_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

  // Why the mount failed ("" when it worked).
  const std::string& Error() const { return error_; }

  // Fills the file system with a file until no more than `leaveBytes` remain free.
  void FillLeaving(size_t leaveBytes) {
    std::FILE* filler = std::fopen((folder_ / "filler").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    const std::vector<char> block(1024, 'x');
    while (fs::space(folder_).available > leaveBytes + block.size()) {
      if (std::fwrite(block.data(), 1, block.size(), filler) != block.size()) break;
      std::fflush(filler);
    }
    std::fclose(filler);
  }

 private:
  fs::path folder_;
  std::string error_;
};

TEST(LogDiskFullTest, MessagesAreSentAndRecordedOnceWhileTheLogFolderIsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs on the log folder needs root";
  TMessageRoad road(Engine::Firebird);
  TSmallFileSystem logs(road.Binary().Dir().path() / "logs", 64);
  if (!logs.Error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << logs.Error();
  logs.FillLeaving(4096);

  TRecordLedger ledger;
  for (Engine engine : {Engine::Firebird, Engine::MariaDB}) {
    if (!vxtest::Unavailable(engine).empty()) continue;
    const TPractice& p = road.AddPractice(engine);
    for (int id = 1; id <= 3; ++id) {
      const std::string phone = "555" + std::to_string(p.number) + "44010" + std::to_string(id);
      TMessageRoad::Queue(p, id, id == 2 ? "CELL_TEXT" : "HOME_PHONE", phone);
      ledger.Add(p, "MSGCTR_ARCHIVE", id, phone);
    }
  }

  const fs::path fallback = road.Binary().Dir().path() / "fallback";
  fs::create_directories(fallback);
  road.SetLastTick(2);
  const pid_t pid = road.Binary().Spawn(
      {"--ticks", "4"}, {"VX_FATAL_LOG=" + (fallback / "VXLOGGER_FATAL_ERROR.LOG").string()});
  EXPECT_EQ(road.Binary().Wait(pid), 0) << road.Binary().StandardError();

  const auto report = ledger.Check(road.Sim());
  vxtest::faults::ExpectSound(report);
  EXPECT_EQ(report.Accepted, static_cast<int>(ledger.Queued().size()));
  EXPECT_TRUE(report.LostAcceptances.empty());

  // The log ran out of space and went on in the fallback folder.
  const std::string note = vxtest::app::ReadFile(fallback / "VXLOGGER_FATAL_ERROR.LOG");
  EXPECT_NE(note.find("No space left on device"), std::string::npos) << note;
  const std::string continued = vxtest::app::ReadFile(fallback / "VX_Msg_Service.log");
  EXPECT_NE(continued.find("Exit: ProcessForClients"), std::string::npos);
}

}  // namespace
}  // namespace vx
