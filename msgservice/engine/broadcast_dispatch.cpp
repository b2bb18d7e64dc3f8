#include <string>

#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/queue_walk.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

// The e-mail broadcast queue (MSGCTR_BROADCAST): one order of type "EB" per record, sent to the
// record's recipient list (WalkQueue).
namespace vx {

namespace {

// What sets this queue apart: no cap per run, the vendor's error texts are appended to the
// record's own; a vendor time-out counts as delivered (TQueuePost::TimedOut).
constexpr TQueueTraits kBroadcastTraits = {"MSGCTR_BROADCAST", "DispatchBroadcastMessages",
                                           "DispatchBroadcastMessages", true, 0};
const char* kVendorTimeout = "BLI timeout";
constexpr const char* kInvalidAddresses =
    "This message cannot be sent due to invalid email address format(s): ";

// The broadcast queue's rules: a table a practice may not have, the recipient list checked and
// cleaned before the post, and four counters.
class TBroadcastRules final : public IQueueRules {
 public:
  explicit TBroadcastRules(TDataExchangerBLI& exchanger)
      : FExchanger(exchanger), FLog(zel::ZelLogFile()) {}

  const TQueueTraits& Traits() const override { return kBroadcastTraits; }

  bool Select(zel::TZelQuery& query) override {
    if (!zel::TableExists(kBroadcastTraits.Table)) return false;
    query.SetSQL(
        "SELECT * FROM MSGCTR_BROADCAST WHERE (STAGE=0) AND ((START_DATE IS NULL) OR "
        "(START_DATE < :CURRENT_DATE))");
    query.ParamByName("CURRENT_DATE").SetAsDateTime(FExchanger.GetAdjustedCurrentTime());
    FLog.WriteDebug("Msg_BroadcastCheck: " + query.SQLText());
    FLog.WriteDebug(":CURRENT_DATE =  " + query.ParamByName("CURRENT_DATE").AsString());
    return true;
  }

  void MarkExpired(zel::TDataSet& query) override {
    query.FieldByName("MESSAGE_ID").SetAsString("0");
  }

  // CleanEmailList writes RECIPIENT_COUNT (and ERROR_MESSAGE when it leaves lines out) before the
  // broadcast is judged.
  TQueuePost Post(zel::TDataSet& query) override {
    TQueuePost post;
    if (TDataExchangerBLI::CleanEmailList(query).empty()) {
      const std::string recipients = query.FieldByName("RECIPIENT_LIST").AsString();
      post.ErrorText = kInvalidAddresses + recipients;
      post.RejectedLine = kInvalidAddresses + zel::MaskLength(recipients);
    } else if (query.FieldByName("MESSAGE_DATA").AsString().empty()) {
      post.ErrorText = kNoContentReason;
      post.RejectedLine = kNoContentReason;
    } else {
      FExchanger.DispatchEmailBroadcast(query, post.ErrorText, post.MessageID);
      post.MessageID = TrimBlanksAndControls(post.MessageID);
      post.TimedOut = post.MessageID == kVendorTimeout;
    }
    return post;
  }

  void Ended(TQueueOutcome outcome) override {
    switch (outcome) {
      case TQueueOutcome::Expired:
        ++FExpired;
        break;
      case TQueueOutcome::Accepted:
        ++FSent;
        break;
      case TQueueOutcome::TimedOut:
        ++FTimedOut;
        break;
      case TQueueOutcome::Rejected:
      case TQueueOutcome::NotAccepted:
        ++FFailed;
        break;
    }
  }

  void LogSummary() const override {
    FLog.WriteDebug("Submission Summary: ");
    FLog.WriteDebug("Successfully Sent Broadcast Messages: " + std::to_string(FSent));
    FLog.WriteDebug("Failed Broadcast Messages: " + std::to_string(FFailed));
    FLog.WriteDebug("Broadcast Messages that did not leave queue after 48 hours: " +
                    std::to_string(FExpired));
    FLog.WriteDebug("Broadcast Messages that received BLI timeout error: " +
                    std::to_string(FTimedOut));
  }

 private:
  TDataExchangerBLI& FExchanger;
  zel::IZelLogFile& FLog;
  int FSent = 0, FFailed = 0, FExpired = 0, FTimedOut = 0;
};

}  // namespace

void TDataExchangerBLI::DispatchBroadcastMessages() {
  TBroadcastRules rules(*this);
  WalkQueue(*this, rules);
}

}  // namespace vx
