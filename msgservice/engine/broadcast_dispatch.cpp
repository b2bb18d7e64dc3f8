#include <exception>
#include <string>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

// The e-mail broadcast queue (MSGCTR_BROADCAST): one order of type "EB" per record, sent to the
// record's recipient list. No cap per run; a vendor time-out counts as delivered; the vendor's
// error texts are appended to the record's own.
namespace vx {

namespace {

const char* kBroadcast = "MSGCTR_BROADCAST";
constexpr size_t kErrorMessageLength = 254;
const char* kVendorTimeout = "BLI timeout";
constexpr const char* kInvalidAddresses =
    "This message cannot be sent due to invalid email address format(s): ";

struct TBroadcastCounters {
  int Sent = 0, Failed = 0, Expired = 0, TimedOut = 0;
};

// The record's current error text with one more line, cut to what the column takes.
std::string AppendedError(zel::TDataSet& query, const std::string& errorText) {
  return zel::Utf8Left(query.FieldByName("ERROR_MESSAGE").AsString() + "\r\n" + errorText,
                       kErrorMessageLength);
}

}  // namespace

void TDataExchangerBLI::DispatchBroadcastMessages() {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: DispatchBroadcastMessages");
  TBroadcastCounters counters;
  auto query = zel::CreateQuery(true);
  query->SetKeepPrepared(true);  // polled on every dispatch, like the archive's unsent messages
  try {
    if (zel::TableExists(kBroadcast)) {
      query->SetSQL(
          "SELECT * FROM MSGCTR_BROADCAST WHERE (STAGE=0) AND ((START_DATE IS NULL) OR "
          "(START_DATE < :CURRENT_DATE))");
      query->ParamByName("CURRENT_DATE").SetAsDateTime(GetAdjustedCurrentTime());
      log.WriteDebug("Msg_BroadcastCheck: " + query->SQLText());
      log.WriteDebug(":CURRENT_DATE =  " + query->ParamByName("CURRENT_DATE").AsString());
      query->Prepare();
      query->Open();

      const bool hasID = zel::ColumnExists(kBroadcast, "ID");
      const bool hasStage = zel::ColumnExists(kBroadcast, "STAGE");
      const bool hasErrorMessage = zel::ColumnExists(kBroadcast, "ERROR_MESSAGE");
      const std::string database = CurrentDatabaseIdentity();
      // Records are known to the journal by their ID.
      TAcceptanceJournal* journal = hasID ? FJournal.get() : nullptr;

      // After a stop request no new broadcast is posted. Broadcasts whose post got no answer
      // last time come after the others; a post without an answer ends the run, raised once the
      // walk is over.
      std::exception_ptr unanswered;
      const auto visit = [&]() -> TVisited {
        const std::string id = hasID ? query->FieldByName("ID").AsString() : std::string();
        const TRecordKey key = {database, kBroadcast,
                                hasID ? query->FieldByName("ID").AsLargeInt() : 0};

        // Accepted, but the database refuses the record's values: never sent again.
        if (hasID && KeptAcceptances().GivenUp(key)) return TVisited::Done;
        // Accepted (or timed out) in an earlier run, but never written: written now, not sent
        // again.
        if (const auto kept = hasID ? KeptAcceptances().Find(key) : std::nullopt) {
          log.WriteInfo("Writing the kept vendor message id " + kept->MessageID +
                        " for MSGCTR_BROADCAST record id: " + id);
          WriteAcceptedOutcome(*query, key, *kept, journal);
          ++(kept->Stage == 2 ? counters.TimedOut : counters.Sent);
          return TVisited::Done;
        }

        if (QueuedTooLong(*query)) {
          if (hasID) {
            log.WriteError(
                "Message did not leave queue after 48 hours for MSGCTR_BROADCAST record id: " + id);
          }
          ++counters.Expired;
          query->Edit();
          query->FieldByName("ERROR_MESSAGE")
              .SetAsString("Message did not leave queue after 48 hours.");
          query->FieldByName("MESSAGE_ID").SetAsString("0");
          query->FieldByName("STAGE").SetAsInteger(5);
          query->Post();
          return TVisited::Done;
        }

        // A vendor host that did not answer is left alone: this broadcast and the ones after it
        // wait as they are until it answers again.
        if (VendorHostDown("DispatchBroadcastMessages")) return TVisited::Held;
        if (FJournal) FJournal->MakeReady();
        const int hostFailures = FHostFailures;

        std::string errorText, messageID;
        bool rejected = false;
        // The ERROR line of a rejection: the error text with the recipient list masked.
        std::string rejectedLine;
        const std::string list = CleanEmailList(*query);
        if (list.empty()) {
          rejected = true;
          const std::string recipients = query->FieldByName("RECIPIENT_LIST").AsString();
          errorText = std::string(kInvalidAddresses) + recipients;
          rejectedLine = kInvalidAddresses + zel::MaskLength(recipients);
        } else if (query->FieldByName("MESSAGE_DATA").AsString().empty()) {
          rejected = true;
          errorText = "This message cannot be sent because there was no message content to send.";
          rejectedLine = errorText;
        } else {
          try {
            DispatchEmailBroadcast(*query, errorText, messageID);
          } catch (const EVendorHttpStatus& e) {
            // The vendor's web server failed this one post: like an answer without an
            // identifier, the broadcast waits for the next run and the run goes on.
            errorText = e.what();
            messageID.clear();
          } catch (const std::exception&) {
            if (FHostFailures == hostFailures) throw;
            unanswered = std::current_exception();
            return TVisited::Unanswered;
          }
          messageID = TrimBlanksAndControls(messageID);
        }

        if (!messageID.empty() && messageID != kVendorTimeout) {
          ++counters.Sent;
          TAcceptedOutcome outcome;
          outcome.MessageID = messageID;
          outcome.SentDate = GetAdjustedCurrentTime();
          outcome.Stage = 1;
          if (hasErrorMessage) outcome.ErrorMessage = AppendedError(*query, errorText);
          WriteAcceptedOutcome(*query, key, outcome, journal);
        } else if (rejected) {
          log.WriteError(rejectedLine);
          ++counters.Failed;
          if (hasErrorMessage || hasStage) {
            query->Edit();
            if (hasErrorMessage) {
              query->FieldByName("ERROR_MESSAGE")
                  .SetAsString(zel::Utf8Left(errorText, kErrorMessageLength));
            }
            if (hasStage) query->FieldByName("STAGE").SetAsInteger(5);
            query->Post();
          }
        } else if (messageID == kVendorTimeout) {
          if (hasID) {
            log.WriteError(
                "No message received response due to BLI timeout error for MSGCTR_BROADCAST "
                "record id: " +
                id);
          }
          ++counters.TimedOut;
          // The vendor may have created the broadcast: it is never posted again.
          TAcceptedOutcome outcome;
          outcome.MessageID = "0";
          outcome.Stage = 2;
          outcome.ErrorMessage =
              "Delivered w/o confirmation that message was sent due to vendor timeout error.";
          WriteAcceptedOutcome(*query, key, outcome, journal);
        } else {
          if (hasID) {
            log.WriteError(
                "No Message Id was received from Alert Solutions (BLI) for MSGCTR_BROADCAST "
                "record id: " +
                id);
          }
          ++counters.Failed;
          // Stage 0: tried again by the next run until it expires, one more line each time.
          if (hasErrorMessage) {
            query->Edit();
            query->FieldByName("ERROR_MESSAGE").SetAsString(AppendedError(*query, errorText));
            query->Post();
          }
        }
        return TVisited::Done;
      };
      WalkDeferringUnanswered(
          *query, {"dispatch", database, kBroadcast}, hasID ? "ID" : "",
          [this] { return StopRequested(); }, visit);
      if (unanswered) std::rethrow_exception(unanswered);

      log.WriteDebug("Submission Summary: ");
      log.WriteDebug("Successfully Sent Broadcast Messages: " + std::to_string(counters.Sent));
      log.WriteDebug("Failed Broadcast Messages: " + std::to_string(counters.Failed));
      log.WriteDebug("Broadcast Messages that did not leave queue after 48 hours: " +
                     std::to_string(counters.Expired));
      log.WriteDebug("Broadcast Messages that received BLI timeout error: " +
                     std::to_string(counters.TimedOut));
      query->Unprepare();
      query->Close();
    }
  } catch (const std::exception& e) {
    zel::RaiseChained("DispatchBroadcastMessages: ", e);
  }
  log.WriteTrace("Exit: DispatchBroadcastMessages");
}

}  // namespace vx
