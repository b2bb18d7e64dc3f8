#include <string>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

// The single-recipient queue (MSGCTR_ARCHIVE): each record queued at stage 0 is expired, rejected
// or posted to the vendor, and its outcome written into the record and its appointments.
namespace vx {

namespace {

const char* kArchive = "MSGCTR_ARCHIVE";
// The most orders one run has the vendor accept for one client.
constexpr int kMaxAcceptedPerRun = 20;
constexpr int kExpiryHours = 48;
constexpr size_t kErrorMessageLength = 254;
constexpr const char* kInvalidPhone =
    "This message cannot be sent due to an invalid phone number format: ";
constexpr const char* kInvalidAddress =
    "This message cannot be sent due to an invalid email address format: ";

struct TArchiveCounters {
  int TelephoneSent = 0, TelephoneFailed = 0;
  int EmailSent = 0, EmailFailed = 0;
  int TextSent = 0, TextFailed = 0;
  int Expired = 0;
  int Sent() const { return TelephoneSent + EmailSent + TextSent; }
};

// The columns a practice's table may lack, probed once per run.
struct TArchiveColumns {
  bool ID, Stage, ErrorMessage;
};

}  // namespace

bool TDataExchangerBLI::QueuedTooLong(zel::TDataSet& Query) const {
  const zel::TDateTime now = GetAdjustedCurrentTime();
  const zel::TField& start = Query.FieldByName("START_DATE");
  const bool startLongAgo =
      start.IsNull() || zel::HoursBetween(now, start.AsDateTime()) >= kExpiryHours;
  return startLongAgo &&
         zel::HoursBetween(now, Query.FieldByName("CREATED_DATE").AsDateTime()) >= kExpiryHours;
}

void TDataExchangerBLI::DispatchUnsentMessages(const std::string& Purpose) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  // No order is posted without a journal that can take its acceptance, nor before what the
  // journal holds for this database is in its records.
  if (FJournal) {
    try {
      FJournal->MakeReady();
      WriteJournalledAcceptances();
    } catch (const std::exception& e) {
      log.WriteError(std::string("No order is posted for this practice: ") + e.what());
      return;
    }
  }
  try {
    DispatchBroadcastMessages();
  } catch (const std::exception& e) {
    log.WriteError(std::string("Failed To send broadcast messages: ") + e.what());
  }
  try {
    DispatchArchiveMessages(Purpose);
  } catch (const std::exception& e) {
    log.WriteError(std::string("Failed to send archive messages: ") + e.what());
  }
}

void TDataExchangerBLI::DispatchArchiveMessages(const std::string& Purpose) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: DispatchArchiveMessages");
  TArchiveCounters counters;
  auto query = zel::CreateQuery(true);
  // Polled on every dispatch: prepared once per session and, on Firebird, read in the session's
  // shared read-only transaction instead of starting one each time.
  query->SetKeepPrepared(true);
  try {
    query->SetSQL(
        "SELECT MSGCTR_ARCHIVE.* FROM MSGCTR_ARCHIVE WHERE (STAGE=0) AND ((START_DATE IS NULL) OR "
        "(START_DATE < :CURRENT_DATE))");
    query->ParamByName("CURRENT_DATE").SetAsDateTime(GetAdjustedCurrentTime());
    if (!Purpose.empty()) {
      query->AddSQL(" AND (MESSAGE_PURPOSE = :PURPOSE)");
      query->ParamByName("PURPOSE").SetAsString(Purpose);
    }
    std::string check = "Msg_ArchiveCheck: " + query->SQLText() +
                        ":CURRENT_DATE = " + query->ParamByName("CURRENT_DATE").AsString();
    if (!Purpose.empty()) check += ":PURPOSE = " + Purpose;
    log.WriteDebug(check);

    query->Prepare();
    query->Open();
    log.WriteDebug("Processing " + std::to_string(query->RecordCount()) +
                   " unsent messages.  (note depending on current time, not all messages may be "
                   "processed at this time)");

    const TArchiveColumns columns = {zel::ColumnExists(kArchive, "ID"),
                                     zel::ColumnExists(kArchive, "STAGE"),
                                     zel::ColumnExists(kArchive, "ERROR_MESSAGE")};
    const std::string database = CurrentDatabaseIdentity();
    // Records are known to the journal by their ID.
    TAcceptanceJournal* journal = columns.ID ? FJournal.get() : nullptr;

    // After a stop request the record in hand is finished and no new one is started. Records
    // whose post got no answer last time come after the others.
    const auto afterRecord = [&counters] {
      return counters.Sent() >= kMaxAcceptedPerRun ? TVisited::Last : TVisited::Done;
    };
    const auto visit = [&]() -> TVisited {
      const std::string mode = query->FieldByName("CONTACT_MODE").AsString();
      log.WriteDebug("Contact_mode = " + mode);
      const std::string id = columns.ID ? query->FieldByName("ID").AsString() : std::string();
      const std::string taskGuid = query->FieldByName("TASK_GUID_ID").AsString();
      const TRecordKey key = {database, kArchive,
                              columns.ID ? query->FieldByName("ID").AsLargeInt() : 0};
      int* sentCounter = IsPhoneContactMode(mode)   ? &counters.TelephoneSent
                         : IsEmailContactMode(mode) ? &counters.EmailSent
                         : IsTextContactMode(mode)  ? &counters.TextSent
                                                    : nullptr;

      // An order the vendor accepted whose record the database refuses: never posted again.
      if (columns.ID && KeptAcceptances().GivenUp(key)) return TVisited::Done;
      // An order the vendor accepted in an earlier run whose record could not be written then:
      // write it now instead of posting the record a second time.
      if (const auto kept = columns.ID ? KeptAcceptances().Find(key) : std::nullopt) {
        log.WriteInfo("Writing the kept vendor message id " + kept->MessageID +
                      " for MSGCTR_ARCHIVE record id: " + id);
        WriteAcceptedOutcome(*query, key, *kept, journal);
        SetAppointmentDeliveryStatus(taskGuid, "Attempting delivery");
        if (sentCounter) ++*sentCounter;
        return afterRecord();
      }

      std::string errorText, messageID;
      bool rejected = false;
      // The ERROR line of a rejection: the error text with the contact masked.
      std::string rejectedLine;
      log.WriteTrace("Adjusted Current Time: " +
                     zel::FormatDateTime("hh:nn:ss", GetClientTimeOfDay()));

      if (QueuedTooLong(*query)) {
        if (columns.ID) {
          log.WriteError(
              "Message did not leave queue after 48 hours for MSGCTR_ARCHIVE record id: " + id);
        }
        ++counters.Expired;
        query->Edit();
        query->FieldByName("ERROR_MESSAGE")
            .SetAsString("Message did not leave queue after 48 hours.");
        query->FieldByName("JOB_ID").SetAsInteger(0);
        query->FieldByName("STAGE").SetAsInteger(5);
        query->Post();
        SetAppointmentDeliveryStatus(taskGuid, "Attempt, failed");
        return TVisited::Done;
      }

      // A vendor host that did not answer is left alone: this record and the ones after it wait
      // as they are until it answers again.
      if (VendorHostDown("DispatchUnsentMessages")) return TVisited::Held;
      if (FJournal) FJournal->MakeReady();
      const int hostFailures = FHostFailures;

      const std::string contact = query->FieldByName("CONTACT_VALUE").AsString();
      if (IsPhoneContactMode(mode)) {
        if (!CleanPhoneNumber(contact).empty()) {
          DispatchTelephoneMessage(*query, errorText, messageID);
        } else {
          rejected = true;
          errorText = std::string(kInvalidPhone) + contact;
          rejectedLine = kInvalidPhone + zel::MaskNumber(contact);
        }
        ++(messageID.empty() ? counters.TelephoneFailed : counters.TelephoneSent);
      } else if (IsEmailContactMode(mode)) {
        if (CleanEmailAddress(contact).empty()) {
          rejected = true;
          errorText = std::string(kInvalidAddress) + contact;
          rejectedLine = kInvalidAddress + zel::MaskAddress(contact);
        } else if (query->FieldByName("MESSAGE_DATA").AsString().empty()) {
          rejected = true;
          errorText = "This message cannot be sent because there was no message content to send.";
          rejectedLine = errorText;
        } else {
          DispatchEmailMessage(*query, errorText, messageID);
        }
        ++(messageID.empty() ? counters.EmailFailed : counters.EmailSent);
      } else if (IsTextContactMode(mode)) {
        if (!CleanPhoneNumber(contact).empty()) {
          DispatchTextMessage(*query, errorText, messageID);
        } else {
          rejected = true;
          errorText = std::string(kInvalidPhone) + contact;
          rejectedLine = kInvalidPhone + zel::MaskNumber(contact);
        }
        ++(messageID.empty() ? counters.TextFailed : counters.TextSent);
      }

      if (!messageID.empty()) {
        TAcceptedOutcome outcome;
        outcome.MessageID = messageID;
        outcome.SentDate = GetAdjustedCurrentTime();
        outcome.Stage = 1;
        // The vendor may return an id and an error text together: both are kept.
        if (columns.ErrorMessage)
          outcome.ErrorMessage = zel::Utf8Left(errorText, kErrorMessageLength);
        WriteAcceptedOutcome(*query, key, outcome, journal);
        SetAppointmentDeliveryStatus(taskGuid, "Attempting delivery");
      } else {
        if (rejected) {
          log.WriteError(rejectedLine);
        } else if (columns.ID) {
          // Stage 0: tried again by the next run until it expires.
          log.WriteError(
              "No Message Id was received from Alert Solutions (BLI) for MSGCTR_ARCHIVE record "
              "id: " +
              id);
        }
        if ((rejected && columns.Stage) || columns.ErrorMessage) {
          query->Edit();
          if (rejected && columns.Stage) query->FieldByName("STAGE").SetAsInteger(5);
          if (columns.ErrorMessage) {
            query->FieldByName("ERROR_MESSAGE")
                .SetAsString(zel::Utf8Left(errorText, kErrorMessageLength));
          }
          query->Post();
        }
        if (rejected) SetAppointmentDeliveryStatus(taskGuid, "Attempt, failed");
      }

      // A post that got no answer from the host: tried again after the others.
      if (FHostFailures != hostFailures) return TVisited::Unanswered;
      return afterRecord();
    };
    WalkDeferringUnanswered(
        *query, {"dispatch", database, kArchive}, columns.ID ? "ID" : "",
        [this] { return StopRequested(); }, visit);

    log.WriteDebug("Submission Summary: ");
    log.WriteDebug("Successfully sent Telephone Messages: " +
                   std::to_string(counters.TelephoneSent));
    log.WriteDebug("Failed Telephone Messages: " + std::to_string(counters.TelephoneFailed));
    log.WriteDebug("Successfully sent Email Messages: " + std::to_string(counters.EmailSent));
    log.WriteDebug("Failed Email Messages: " + std::to_string(counters.EmailFailed));
    log.WriteDebug("Successfully sent Text Messages: " + std::to_string(counters.TextSent));
    log.WriteDebug("Failed Text Messages: " + std::to_string(counters.TextFailed));
    log.WriteDebug("Messages that did not leave queue after 48 hours: " +
                   std::to_string(counters.Expired));
    query->Unprepare();
    query->Close();
  } catch (const std::exception& e) {
    zel::RaiseChained("DispatchUnsentMessages: ", e);
  }
  log.WriteTrace("Exit: DispatchArchiveMessages");
}

}  // namespace vx
