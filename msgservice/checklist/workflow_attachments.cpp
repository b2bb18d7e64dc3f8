/*
 * Keeps the ENC_ATTACH links between a record (ENC_TABLE, ENC_ID) and the items attached to it
 * (ATTACH_TABLE, ATTACH_ID). It also keeps the ATTACH_EXISTS flag of CHARTNOTES and REFERALLETTER
 * rows in step with those links. GetAttachedWorkflowRecords returns comma text.
 * RemoveAttachedWorkflowRecords splits that text back into items with CommaTextItems so it can
 * refresh the flag of each record that lost a link.
 */
#include <string>
#include <vector>

#include "msgservice/checklist/appointment_transaction.h"
#include "msgservice/checklist/checklist_task.h"
#include "msgservice/common/current_user.h"
#include "zelkit/core/text.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"

namespace vx {

namespace {

// " WHERE ENC_TABLE=... AND ENC_ID=... AND ATTACH_TABLE=...": one record's links of one kind.
std::string RecordLinks(const std::string& EncTable, int EncID, const std::string& AttachTable) {
  // For example, ("SCHEDULE", 12, "Template") gives " WHERE ENC_TABLE='SCHEDULE' AND ENC_ID=12 AND
  // ATTACH_TABLE='Template'", with the texts quoted by SQLQuote.
  return " WHERE ENC_TABLE=" + zel::SQLQuote(EncTable) + " AND ENC_ID=" + std::to_string(EncID) +
         " AND ATTACH_TABLE=" + zel::SQLQuote(AttachTable);
}

// Comma-text items: separated by commas, and by blanks outside double quotes.
std::vector<std::string> CommaTextItems(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  // `any` marks that the current item has started. Because a quote sets it, a lone "" still counts
  // as one empty item, while runs of separators add nothing. For example, `a,,"b c" d` gives a, b
  // c, d.
  bool quoted = false, any = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ',' || c == ' ')) {
      if (any) items.push_back(item);
      item.clear();
      any = false;
    } else {
      item += c;
      any = true;
    }
  }
  if (any) items.push_back(item);
  return items;
}

}  // namespace

bool TChecklistTask::AddWorkflowAttachment(const std::string& EncTable, int EncID,
                                           const std::string& AttachTable, int AttachID,
                                           const zel::IClock& Clock) {
  // Invalid input returns false without running any query.
  if (EncTable.empty() || AttachTable.empty() || EncID == 0) return false;
  auto query = ChecklistQuery(true);
  query->SetSQL("SELECT * FROM ENC_ATTACH" + RecordLinks(EncTable, EncID, AttachTable));
  query->Open();
  bool exists = false;
  // The scan stops at the first link that already has this AttachID.
  for (query->First(); !query->Eof() && !exists; query->Next()) {
    exists = query->FieldByName("ATTACH_ID").AsInteger() == AttachID;
  }
  if (!exists) {
    query->Append();
    // ID is made optional so that Post accepts the row without one.
    query->FieldByName("ID").SetRequired(false);
    query->FieldByName("ADDR_ID").SetAsInteger(CurrentUserID());
    query->FieldByName("ATTACH_DATE").SetAsDateTime(GetAdjustedCurrentTime(Clock));
    query->FieldByName("ENC_TABLE").SetAsString(EncTable);
    query->FieldByName("ENC_ID").SetAsInteger(EncID);
    query->FieldByName("ATTACH_TABLE").SetAsString(AttachTable);
    query->FieldByName("ATTACH_ID").SetAsInteger(AttachID);
    query->Post();
  }
  const std::string upper = zel::UpperCase(EncTable);
  // The flag is refreshed even when the link already existed.
  if (upper == "CHARTNOTES" || upper == "REFERALLETTER") Attachment_Upd_RecordFlag(upper, EncID);
  // True only when a new link row was inserted.
  return !exists;
}

void TChecklistTask::RemoveWorkflowAttachment(const std::string& EncTable, int EncID,
                                              const std::string& AttachTable, int AttachID) {
  ExecuteChecklistStatement("DELETE FROM ENC_ATTACH" + RecordLinks(EncTable, EncID, AttachTable) +
                            " AND ATTACH_ID=" + std::to_string(AttachID));
}

void TChecklistTask::Attachment_Upd_RecordFlag(const std::string& sTableNm, int iNote) {
  std::string keyColumn;
  // Only these two tables carry the flag, and each is keyed by its own column.
  if (sTableNm == "CHARTNOTES") {
    keyColumn = "note_id";
  } else if (sTableNm == "REFERALLETTER") {
    keyColumn = "LETTERNO";
  } else {
    return;
  }
  const std::string note = std::to_string(iNote);
  // Sets ATTACH_EXISTS to 1 when any ENC_ATTACH row of any attach table points at the record, and
  // to 0 otherwise.
  ExecuteChecklistStatement(
      "update " + sTableNm +
      " set ATTACH_EXISTS = (SELECT CASE WHEN COUNT(ID) > 0 THEN 1 ELSE 0 END  FROM "
      "ENC_ATTACH WHERE ENC_TABLE = '" +
      sTableNm + "' AND ENC_ID = " + note + ")" + " where " + keyColumn + " = " + note);
}

std::string TChecklistTask::GetWorkflowAttachments(const std::string& EncTable, int EncID,
                                                   const std::string& AttachTable) {
  // Empty on invalid input. Otherwise the keys are joined by commas, for example "5,9".
  if (EncTable.empty() || AttachTable.empty() || EncID == 0) return {};
  auto query = ChecklistQuery(false);
  query->SetSQL("SELECT ATTACH_ID FROM ENC_ATTACH" + RecordLinks(EncTable, EncID, AttachTable));
  query->Open();
  std::string keys;
  for (query->First(); !query->Eof(); query->Next()) {
    if (!keys.empty()) keys += ",";
    keys += std::to_string(query->Fields(0).AsInteger());
  }
  return keys;
}

std::string TChecklistTask::GetAttachedWorkflowRecords(const std::string& AttachTable, int AttachID,
                                                       const std::string& EncTable) {
  if (AttachTable.empty() || AttachID == 0) return {};
  std::string sql =
      "SELECT ENC_TABLE, ENC_ID FROM ENC_ATTACH WHERE ATTACH_TABLE=" + zel::SQLQuote(AttachTable) +
      " AND ATTACH_ID=" + std::to_string(AttachID);
  if (!EncTable.empty()) sql += " AND ENC_TABLE=" + zel::SQLQuote(EncTable);
  auto query = ChecklistQuery(false);
  query->SetSQL(sql);
  query->Open();
  std::string records;
  for (query->First(); !query->Eof(); query->Next()) {
    if (!records.empty()) records += ",";
    const std::string id = std::to_string(query->FieldByName("ENC_ID").AsInteger());
    // With EncTable empty, each item is "TABLE=ID", for example "CHARTNOTES=3,SCHEDULE=12". With
    // EncTable given, each item is the ID alone.
    records += EncTable.empty() ? query->FieldByName("ENC_TABLE").AsString() + "=" + id : id;
  }
  return records;
}

void TChecklistTask::MoveAllWorkflowAttachments(const std::string& OldEncTable, int OldEncID,
                                                const std::string& NewEncTable, int NewEncID) {
  if (OldEncTable.empty() || NewEncTable.empty() || OldEncID == 0 || NewEncID == 0) return;
  // Moves links of every attach table at once. No ATTACH_EXISTS flags are refreshed here.
  ExecuteChecklistStatement("UPDATE ENC_ATTACH SET ENC_TABLE=" + zel::SQLQuote(NewEncTable) +
                            " , ENC_ID=" + std::to_string(NewEncID) + " WHERE ENC_TABLE=" +
                            zel::SQLQuote(OldEncTable) + " AND ENC_ID=" + std::to_string(OldEncID));
}

void TChecklistTask::RemoveAllAttachments(const std::string& EncTable, int EncID,
                                          const std::string& AttachTable) {
  ExecuteChecklistStatement("DELETE FROM ENC_ATTACH" + RecordLinks(EncTable, EncID, AttachTable));
}

void TChecklistTask::RemoveAttachedWorkflowRecords(const std::string& AttachTable, int AttachID) {
  // The records are read before the delete, because afterwards no links to them remain.
  const auto records = CommaTextItems(GetAttachedWorkflowRecords(AttachTable, AttachID, ""));
  ExecuteChecklistStatement(
      "DELETE FROM ENC_ATTACH WHERE ATTACH_TABLE=" + zel::SQLQuote(AttachTable) +
      " AND ATTACH_ID=" + std::to_string(AttachID));
  for (const std::string& record : records) {
    const size_t eq = record.find('=');
    // An item without "=" is taken whole as the table name, with an empty value.
    const std::string name = eq == std::string::npos ? record : record.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : record.substr(eq + 1);
    // Tables other than CHARTNOTES and REFERALLETTER are ignored by Attachment_Upd_RecordFlag.
    Attachment_Upd_RecordFlag(name, zel::DigitsToInt(value));
  }
}

}  // namespace vx
