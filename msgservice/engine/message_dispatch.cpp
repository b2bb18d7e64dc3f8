#include <string>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/queue_walk.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

// The single-recipient queue (MSGCTR_ARCHIVE): each record queued at stage Queued is expired,
// rejected or posted to the vendor (WalkQueue), and its outcome written into the record and its
// appointments.
namespace vx {

namespace {

// What sets this queue apart: at most 20 orders accepted per run, the vendor's error text
// replaces the record's own.
constexpr TQueueTraits kArchiveTraits = {"MSGCTR_ARCHIVE", "DispatchArchiveMessages",
                                         "DispatchUnsentMessages", false, 20};
constexpr const char* kInvalidPhone =
    "This message cannot be sent due to an invalid phone number format: ";
constexpr const char* kInvalidAddress =
    "This message cannot be sent due to an invalid email address format: ";

// The kinds of single-recipient message, chosen by the record's contact mode.
enum class TArchiveKind { Telephone, Email, Text, Unknown };

struct TKindCounters {
  int Sent = 0, Failed = 0;
};

// The archive queue's rules: the dispatch by contact mode, the counters per kind and the
// appointments that follow each outcome.
class TArchiveRules final : public IQueueRules {
 public:
  TArchiveRules(TDataExchangerBLI& exchanger, const std::string& purpose)
      : FExchanger(exchanger), FPurpose(purpose), FLog(zel::ZelLogFile()) {}

  const TQueueTraits& Traits() const override { return kArchiveTraits; }

  bool Select(zel::TZelQuery& query) override {
    query.SetSQL(
        "SELECT MSGCTR_ARCHIVE.* FROM MSGCTR_ARCHIVE WHERE (STAGE=0) AND ((START_DATE IS NULL) OR "
        "(START_DATE < :CURRENT_DATE))");
    query.ParamByName("CURRENT_DATE").SetAsDateTime(FExchanger.GetAdjustedCurrentTime());
    if (!FPurpose.empty()) {
      query.AddSQL(" AND (MESSAGE_PURPOSE = :PURPOSE)");
      query.ParamByName("PURPOSE").SetAsString(FPurpose);
    }
    std::string check = "Msg_ArchiveCheck: " + query.SQLText() +
                        ":CURRENT_DATE = " + query.ParamByName("CURRENT_DATE").AsString();
    if (!FPurpose.empty()) check += ":PURPOSE = " + FPurpose;
    FLog.WriteDebug(check);
    return true;
  }

  void Opened(zel::TDataSet& query) override {
    FLog.WriteDebug("Processing " + std::to_string(query.RecordCount()) +
                    " unsent messages.  (note depending on current time, not all messages may be "
                    "processed at this time)");
  }

  void RecordStarted(zel::TDataSet& query) override {
    const std::string mode = query.FieldByName("CONTACT_MODE").AsString();
    FLog.WriteDebug("Contact_mode = " + mode);
    FKind = TDataExchangerBLI::IsPhoneContactMode(mode)   ? TArchiveKind::Telephone
            : TDataExchangerBLI::IsEmailContactMode(mode) ? TArchiveKind::Email
            : TDataExchangerBLI::IsTextContactMode(mode)  ? TArchiveKind::Text
                                                          : TArchiveKind::Unknown;
    FTaskGuid = query.FieldByName("TASK_GUID_ID").AsString();
  }

  void Examining() override {
    FLog.WriteTrace("Adjusted Current Time: " +
                    zel::FormatDateTime("hh:nn:ss", FExchanger.GetClientTimeOfDay()));
  }

  void MarkExpired(zel::TDataSet& query) override { query.FieldByName("JOB_ID").SetAsInteger(0); }

  // Telephone and text records need a usable number, e-mail records a usable address and some
  // content; a record of any other mode is not posted and gets no identifier.
  TQueuePost Post(zel::TDataSet& query) override {
    TQueuePost post;
    const std::string contact = query.FieldByName("CONTACT_VALUE").AsString();
    const auto reject = [&post](const std::string& reason, const std::string& line) {
      post.ErrorText = reason;
      post.RejectedLine = line;
    };
    switch (FKind) {
      case TArchiveKind::Telephone:
      case TArchiveKind::Text:
        if (TDataExchangerBLI::CleanPhoneNumber(contact).empty()) {
          reject(kInvalidPhone + contact, kInvalidPhone + zel::MaskNumber(contact));
        } else if (FKind == TArchiveKind::Telephone) {
          FExchanger.DispatchTelephoneMessage(query, post.ErrorText, post.MessageID);
        } else {
          FExchanger.DispatchTextMessage(query, post.ErrorText, post.MessageID);
        }
        break;
      case TArchiveKind::Email:
        if (TDataExchangerBLI::CleanEmailAddress(contact).empty()) {
          reject(kInvalidAddress + contact, kInvalidAddress + zel::MaskAddress(contact));
        } else if (query.FieldByName("MESSAGE_DATA").AsString().empty()) {
          reject(kNoContentReason, kNoContentReason);
        } else {
          FExchanger.DispatchEmailMessage(query, post.ErrorText, post.MessageID);
        }
        break;
      case TArchiveKind::Unknown:
        break;
    }
    return post;
  }

  void Ended(TQueueOutcome outcome) override {
    switch (outcome) {
      case TQueueOutcome::Expired:
        ++FExpired;
        FExchanger.SetAppointmentDeliveryStatus(FTaskGuid, "Attempt, failed");
        break;
      case TQueueOutcome::Accepted:
      case TQueueOutcome::TimedOut:
        if (TKindCounters* counters = Counters()) ++counters->Sent;
        FExchanger.SetAppointmentDeliveryStatus(FTaskGuid, "Attempting delivery");
        break;
      case TQueueOutcome::Rejected:
        if (TKindCounters* counters = Counters()) ++counters->Failed;
        FExchanger.SetAppointmentDeliveryStatus(FTaskGuid, "Attempt, failed");
        break;
      case TQueueOutcome::NotAccepted:
        // Stays queued: tried again by the next run until it expires.
        if (TKindCounters* counters = Counters()) ++counters->Failed;
        break;
    }
  }

  void LogSummary() const override {
    FLog.WriteDebug("Submission Summary: ");
    FLog.WriteDebug("Successfully sent Telephone Messages: " + std::to_string(FTelephone.Sent));
    FLog.WriteDebug("Failed Telephone Messages: " + std::to_string(FTelephone.Failed));
    FLog.WriteDebug("Successfully sent Email Messages: " + std::to_string(FEmail.Sent));
    FLog.WriteDebug("Failed Email Messages: " + std::to_string(FEmail.Failed));
    FLog.WriteDebug("Successfully sent Text Messages: " + std::to_string(FText.Sent));
    FLog.WriteDebug("Failed Text Messages: " + std::to_string(FText.Failed));
    FLog.WriteDebug("Messages that did not leave queue after 48 hours: " +
                    std::to_string(FExpired));
  }

 private:
  // The counters of the record's kind; null for a mode of no kind, which counts nowhere.
  TKindCounters* Counters() {
    switch (FKind) {
      case TArchiveKind::Telephone:
        return &FTelephone;
      case TArchiveKind::Email:
        return &FEmail;
      case TArchiveKind::Text:
        return &FText;
      case TArchiveKind::Unknown:
        break;
    }
    return nullptr;
  }

  TDataExchangerBLI& FExchanger;
  const std::string FPurpose;
  zel::IZelLogFile& FLog;
  TKindCounters FTelephone, FEmail, FText;
  int FExpired = 0;
  // The record in hand.
  TArchiveKind FKind = TArchiveKind::Unknown;
  std::string FTaskGuid;
};

}  // namespace

void TDataExchangerBLI::DispatchUnsentMessages(const std::string& Purpose) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  // No order is posted without a journal that can take its acceptance, nor before what the
  // journal holds for this database is in its records.
  if (TAcceptanceJournal* journal = AcceptanceJournal()) {
    try {
      journal->MakeReady();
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
  TArchiveRules rules(*this, Purpose);
  WalkQueue(*this, rules);
}

}  // namespace vx
