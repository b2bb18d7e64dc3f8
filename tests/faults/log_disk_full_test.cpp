// The log folder's file system full while the program runs: a small tmpfs mounted on the log
// folder, filled up to a few kilobytes before the run, so that the log runs out of space in the
// middle of the first tick. The messages are still sent and recorded once each, the program ends
// normally, and the log goes on in the fallback folder with a note in the fallback file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/faults/record_ledger.h"
#include "tests/faults/small_file_system.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using vxtest::Engine;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;
using vxtest::faults::TRecordLedger;
using vxtest::faults::TSmallFileSystem;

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
