#include <string>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/kept_acceptances.h"
#include "msgservice/engine/queue_record.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

// The journal's acceptances written into the records of the current client's database: what a
// run that ended between the vendor's answer and the commit left undone.
namespace vx {

namespace {

const char* kArchive = "MSGCTR_ARCHIVE";

}  // namespace

void TDataExchangerBLI::WriteJournalledAcceptances() {
  TAcceptanceJournal* const journal = AcceptanceJournal();
  if (journal == nullptr) return;
  const std::string database = CurrentDatabaseIdentity();
  zel::IZelLogFile& log = zel::ZelLogFile();
  for (const TJournalEntry& entry : journal->Pending(database)) {
    const TRecordKey& key = entry.Key;
    // The database refused it in this process already: written neither again nor posted. Kept
    // by this process: the queue run writes it when it comes to the record, as it would without
    // a journal.
    if (KeptAcceptances().GivenUp(key) || KeptAcceptances().Find(key)) continue;
    const std::string record = key.Table + " record id " + std::to_string(key.ID);
    auto query = zel::CreateQuery(true);
    query->SetSQL("SELECT * FROM " + key.Table + " WHERE ID = :ID");
    query->ParamByName("ID").SetAsInteger(key.ID);
    query->Open();
    if (query->IsEmpty()) {
      log.WriteWarning("The journal of acceptances holds vendor message id " +
                       entry.Outcome.MessageID + " for " + record + " of " + database +
                       ", but the record is gone: the entry is dropped.");
      journal->MarkWritten(key);
      continue;
    }
    const std::string held = query->FieldByName("MESSAGE_ID").AsString();
    if (query->FieldByName("STAGE").AsInteger() != StageValue(TMessageStage::Queued) ||
        !held.empty()) {
      // Written before the process ended (or by a later run): the MESSAGE_ID column may hold the
      // id cut to its width.
      if (held.empty() || entry.Outcome.MessageID.compare(0, held.size(), held) != 0) {
        log.WriteWarning("The journal of acceptances holds vendor message id " +
                         entry.Outcome.MessageID + " for " + record + " of " + database +
                         ", but the record holds message id " + held +
                         ": the record is left as it is.");
      }
      journal->MarkWritten(key);
      continue;
    }
    log.WriteInfo("Writing the journalled vendor message id " + entry.Outcome.MessageID +
                  " (accepted " + entry.AcceptedAt + ") for " + record);
    WriteAcceptedOutcome(*query, key, entry.Outcome, KeptAcceptances(), journal);
    if (key.Table == kArchive && !KeptAcceptances().GivenUp(key)) {
      SetAppointmentDeliveryStatus(query->FieldByName("TASK_GUID_ID").AsString(),
                                   "Attempting delivery");
    }
  }
}

}  // namespace vx
