// ENC_ATTACH links and the ATTACH_EXISTS flags of chart notes and referral letters, on real
// practice databases.

#include <string>
#include <vector>

#include "msgservice/checklist/checklist_task.h"
#include "tests/checklist/checklist_fixture.h"

namespace vxtest::checklist {
namespace {

using vx::TChecklistTask;

// Links are seeded raw with Link(), which skips the ATTACH_EXISTS refresh that the task's own
// methods perform.
class WorkflowAttachmentsTest : public ChecklistTest {
 protected:
  void Link(const std::string& encTable, int encID, const std::string& attachTable, int attachID) {
    db().Exec(
        "INSERT INTO ENC_ATTACH (ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID) VALUES (:ET, "
        ":EI, :AT, :AI)",
        P({{"ET", Text(encTable)},
           {"EI", Int(encID)},
           {"AT", Text(attachTable)},
           {"AI", Int(attachID)}}));
  }
  std::vector<std::string> Links() {
    return db().Rows(
        "SELECT ENC_TABLE, ENC_ID, ATTACH_TABLE, ATTACH_ID FROM ENC_ATTACH ORDER BY ID");
  }
  // Reads chart note 7's flag, then letter 8's, as "note,letter".
  std::string Flags() {
    return db().Rows("SELECT ATTACH_EXISTS FROM CHARTNOTES WHERE NOTE_ID=7").at(0) + "," +
           db().Rows("SELECT ATTACH_EXISTS FROM REFERALLETTER WHERE LETTERNO=8").at(0);
  }
};

TEST_P(WorkflowAttachmentsTest, AddInsertsEachLinkOnceAndRefreshesFlags) {
  db().Exec("INSERT INTO CHARTNOTES (NOTE_ID, ATTACH_EXISTS) VALUES (7, 0)");
  db().Exec("INSERT INTO REFERALLETTER (LETTERNO, ATTACH_EXISTS) VALUES (8, 0)");
  // The host's 09:30:15 plus 15 minutes gives the 09:45:15 expected in ATTACH_DATE.
  db().Connection().SetTag(15);
  vx::SetCurrentUserID(12);

  EXPECT_TRUE(TChecklistTask::AddWorkflowAttachment("SCHEDULE", 5678, "Template", 0, clock()));
  // A link identical to an existing one is refused and returns false, so only two rows are written
  // in all.
  EXPECT_FALSE(TChecklistTask::AddWorkflowAttachment("SCHEDULE", 5678, "Template", 0, clock()));
  EXPECT_TRUE(TChecklistTask::AddWorkflowAttachment("SCHEDULE", 5678, "Template", 40, clock()));
  // A zero record ID or an empty table name is refused without writing.
  EXPECT_FALSE(TChecklistTask::AddWorkflowAttachment("SCHEDULE", 0, "Template", 1, clock()));
  EXPECT_FALSE(TChecklistTask::AddWorkflowAttachment("", 5, "Template", 1, clock()));
  EXPECT_FALSE(TChecklistTask::AddWorkflowAttachment("SCHEDULE", 5, "", 1, clock()));
  EXPECT_EQ(db().Rows("SELECT ADDR_ID, ATTACH_DATE FROM ENC_ATTACH ORDER BY ID"),
            (std::vector<std::string>{"12|03/02/2026 09:45:15", "12|03/02/2026 09:45:15"}));
  // IDs come back comma-joined in insertion order; no match gives an empty string.
  EXPECT_EQ(TChecklistTask::GetWorkflowAttachments("SCHEDULE", 5678, "Template"), "0,40");
  EXPECT_EQ(TChecklistTask::GetWorkflowAttachments("SCHEDULE", 5678, "Checklist"), "");
  EXPECT_EQ(TChecklistTask::GetWorkflowAttachments("SCHEDULE", 0, "Template"), "");

  // The table name is compared in upper case for the flag refresh; the flag update itself takes
  // only the exact upper-case names.
  Link("CHARTNOTES", 7, "Checklist", 77);  // stored without a refresh
  EXPECT_EQ(Flags(), "0,0");
  // The lower-case name still triggers the refresh, and note 7 now counts both its links.
  EXPECT_TRUE(TChecklistTask::AddWorkflowAttachment("chartnotes", 7, "Checklist", 78, clock()));
  EXPECT_TRUE(TChecklistTask::AddWorkflowAttachment("REFERALLETTER", 8, "Checklist", 77, clock()));
  EXPECT_EQ(Flags(), "1,1");
  db().Exec("DELETE FROM ENC_ATTACH WHERE UPPER(ENC_TABLE)='CHARTNOTES'");
  // The lower-case name reaches the flag update unchanged, so no row is matched and the stale 1
  // stays.
  TChecklistTask::Attachment_Upd_RecordFlag("chartnotes", 7);
  EXPECT_EQ(Flags(), "1,1");
  // The exact upper-case name finds no links left and clears the flag.
  TChecklistTask::Attachment_Upd_RecordFlag("CHARTNOTES", 7);
  EXPECT_EQ(Flags(), "0,1");
}

TEST_P(WorkflowAttachmentsTest, ListMoveAndRemoveLinks) {
  db().Exec("INSERT INTO CHARTNOTES (NOTE_ID, ATTACH_EXISTS) VALUES (7, 1)");
  db().Exec("INSERT INTO REFERALLETTER (LETTERNO, ATTACH_EXISTS) VALUES (8, 1)");
  Link("SCHEDULE", 5678, "Checklist", 77);
  Link("CHARTNOTES", 7, "Checklist", 77);
  Link("REFERALLETTER", 8, "Checklist", 77);
  Link("REFERALLETTER", 8, "Template", 3);
  Link("SCHEDULE", 5678, "Template", 12);

  // With no table filter, each link is given as "TABLE=ID" in insertion order. With a filter, only
  // the IDs are returned.
  EXPECT_EQ(TChecklistTask::GetAttachedWorkflowRecords("Checklist", 77, ""),
            "SCHEDULE=5678,CHARTNOTES=7,REFERALLETTER=8");
  EXPECT_EQ(TChecklistTask::GetAttachedWorkflowRecords("Checklist", 77, "SCHEDULE"), "5678");
  EXPECT_EQ(TChecklistTask::GetAttachedWorkflowRecords("Checklist", 0, ""), "");

  // Removing the case's links refreshes the flags: the letter keeps its template link.
  TChecklistTask::RemoveAttachedWorkflowRecords("Checklist", 77);
  EXPECT_EQ(Flags(), "0,1");
  EXPECT_EQ(Links(),
            (std::vector<std::string>{"REFERALLETTER|8|Template|3", "SCHEDULE|5678|Template|12"}));

  // Removing a single link or a kind leaves the flags alone.
  TChecklistTask::RemoveWorkflowAttachment("REFERALLETTER", 8, "Template", 4);
  EXPECT_EQ(Links().size(), 2u);
  // This removes the letter's last link, yet its flag stays 1, because single removals do not
  // refresh flags.
  TChecklistTask::RemoveWorkflowAttachment("REFERALLETTER", 8, "Template", 3);
  EXPECT_EQ(Flags(), "0,1");

  Link("SCHEDULE", 5678, "Checklist", 80);
  // Every link of appointment 5678 moves to 9000, both kinds, in their original order.
  TChecklistTask::MoveAllWorkflowAttachments("SCHEDULE", 5678, "SCHEDULE", 9000);
  TChecklistTask::MoveAllWorkflowAttachments("SCHEDULE", 0, "SCHEDULE", 1);  // nothing
  EXPECT_EQ(Links(),
            (std::vector<std::string>{"SCHEDULE|9000|Template|12", "SCHEDULE|9000|Checklist|80"}));
  TChecklistTask::RemoveAllAttachments("SCHEDULE", 9000, "Template");
  EXPECT_EQ(Links(), std::vector<std::string>{"SCHEDULE|9000|Checklist|80"});
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkflowAttachmentsTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::checklist
