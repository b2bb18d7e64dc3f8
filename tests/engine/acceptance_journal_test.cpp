#include "msgservice/engine/acceptance_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/test_databases.h"
#include "zelkit/core/exception.h"

namespace vxtest::engine {
namespace {

using vx::TAcceptanceJournal;
using vx::TAcceptedOutcome;
using vx::TRecordKey;

std::string ReadText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

TAcceptedOutcome Outcome(const std::string& id) {
  TAcceptedOutcome outcome;
  outcome.MessageID = id;
  outcome.SentDate = zel::TDateTime::FromParts(2026, 3, 2, 9, 30, 15, 250);
  outcome.Stage = vx::TMessageStage::Accepted;
  outcome.ErrorMessage = "line one\r\nline \"two\"\twith a tab";
  return outcome;
}

class AcceptanceJournalTest : public testing::Test {
 protected:
  std::string Path() const { return dir_.File(vx::kAcceptanceJournalFile); }

  TempDir dir_;
  zel::capture::TLogCaptureScope capture_;
};

// What one object journalled and marked, another finds again: only the acceptances whose records
// were not written, with every value as it was given; the file is compacted to them when loaded.
TEST_F(AcceptanceJournalTest, APendingAcceptanceOutlivesTheObjectThatJournalledIt) {
  const TRecordKey first = {"MySQL:db1/3306:medical", "MSGCTR_ARCHIVE", 7};
  const TRecordKey second = {"InterBase:/data/med.fdb", "MSGCTR_BROADCAST", 7};
  const TRecordKey third = {"MySQL:db1/3306:medical", "MSGCTR_ARCHIVE", 8};
  {
    TAcceptanceJournal journal(Path());
    journal.MakeReady();
    journal.Append(first, Outcome("A-1"));
    journal.Append(second, Outcome("B-1"));
    journal.Append(third, Outcome("A-2"));
    journal.Append(third, Outcome("A-2"));  // written once more: journalled once
    journal.MarkWritten(first);
    EXPECT_EQ(journal.PendingCount(), 2u);
  }
  struct stat status {};
  ASSERT_EQ(::stat(Path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(CountLines(ReadText(Path())), 4u);

  TAcceptanceJournal again(Path());
  again.MakeReady();
  EXPECT_EQ(CountLines(ReadText(Path())), 2u) << "compacted to what is still to be written";
  const auto medical = again.Pending("MySQL:db1/3306:medical");
  ASSERT_EQ(medical.size(), 1u);
  EXPECT_EQ(medical[0].Key, third);
  EXPECT_EQ(medical[0].Outcome.MessageID, "A-2");
  EXPECT_EQ(medical[0].Outcome.SentDate->Value(), Outcome("A-2").SentDate->Value());
  EXPECT_EQ(medical[0].Outcome.Stage, vx::TMessageStage::Accepted);
  EXPECT_EQ(medical[0].Outcome.ErrorMessage, Outcome("A-2").ErrorMessage);
  EXPECT_FALSE(medical[0].AcceptedAt.empty());
  ASSERT_EQ(again.Pending("InterBase:/data/med.fdb").size(), 1u);
  EXPECT_EQ(again.Pending("InterBase:/data/med.fdb")[0].Key, second);
}

// Lines that are not whole entries (a torn last line, garbage in between) are dropped one by one,
// each with a WARNING; the entries around them are read, and the next entry starts on a line of
// its own.
TEST_F(AcceptanceJournalTest, DamagedLinesAreDroppedAndTheOthersRead) {
  const TRecordKey a = {"db", "MSGCTR_ARCHIVE", 1};
  const TRecordKey b = {"db", "MSGCTR_ARCHIVE", 2};
  const TRecordKey c = {"db", "MSGCTR_ARCHIVE", 3};
  std::string lastLine;
  {
    TAcceptanceJournal journal(Path());
    journal.Append(a, Outcome("X-1"));
    journal.Append(b, Outcome("X-2"));
    const std::string text = ReadText(Path());
    lastLine = text.substr(text.find('\n') + 1);
  }
  std::ofstream(Path(), std::ios::app) << std::string(12, '\0') << "\n"
                                       << lastLine.substr(0, lastLine.size() / 2);
  TAcceptanceJournal journal(Path());
  journal.MakeReady();
  EXPECT_EQ(capture_.Log().CountStartingWith(
                "WARNING", "The journal of acceptances " + Path() + " has a damaged line 3 (12 "),
            1);
  EXPECT_EQ(capture_.Log().CountStartingWith(
                "WARNING", "The journal of acceptances " + Path() + " has a damaged line 4 ("),
            1);
  EXPECT_EQ(journal.Pending("db").size(), 2u);
  journal.Append(c, Outcome("X-3"));
  TAcceptanceJournal reread(Path());
  reread.MakeReady();
  EXPECT_EQ(reread.Pending("db").size(), 3u);
  EXPECT_EQ(capture_.Log().CountStartingWith("WARNING", "The journal of acceptances "), 2);
}

// A journal whose folder is gone cannot take an acceptance: MakeReady says so, naming the file.
TEST_F(AcceptanceJournalTest, AJournalThatCannotBeOpenedIsReported) {
  TAcceptanceJournal journal(dir_.File("gone") + "/" + vx::kAcceptanceJournalFile);
  try {
    journal.MakeReady();
    FAIL() << "MakeReady raised nothing";
  } catch (const zel::Exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The journal of acceptances " + dir_.File("gone") + "/" +
                                              vx::kAcceptanceJournalFile + " cannot be written (",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_THROW(journal.Append({"db", "MSGCTR_ARCHIVE", 1}, Outcome("X")), zel::Exception);
  EXPECT_EQ(journal.PendingCount(), 0u);
}

}  // namespace
}  // namespace vxtest::engine
