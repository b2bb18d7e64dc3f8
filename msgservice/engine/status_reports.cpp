#include "msgservice/engine/status_reports.h"

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "msgservice/engine/appointment_confirmation.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/exchanger_context.h"
#include "msgservice/engine/kept_acceptances.h"
#include "msgservice/engine/message_kinds.h"
#include "msgservice/engine/order_documents.h"
#include "msgservice/engine/queue_record.h"
#include "msgservice/engine/vendor_client.h"
#include "msgservice/engine/vendor_transport.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/data_set.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

const char* kNoReportText = "No delivery report after 24 hours.";

// ERROR_MESSAGE holds 255 characters at most; a longer vendor text must never
// make the write fail and leave the record behind.

zel::IZelLogFile& Log() { return zel::ZelLogFile(); }

// Whole hours from SENT_DATE to `now`; a NULL SENT_DATE counts as very long
// ago.
int64_t HoursSinceSent(zel::TDataSet& Query, zel::TDateTime now) {
  const zel::TField& sent = Query.FieldByName("SENT_DATE");
  if (sent.IsNull()) return std::numeric_limits<int64_t>::max();
  return zel::HoursBetween(now, sent.AsDateTime());
}

// The job id of a report: a 32-bit whole number, else 0 (logged when the vendor
// wrote something else there).
int ReadJobID(const std::string& fetcher, const std::string& text) {
  int32_t value = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (!text.empty() && (error != std::errc() || stop != end)) {
    Log().WriteWarning(fetcher + ": the job id '" + text +
                       "' is not a 32-bit whole number; 0 is stored instead.");
    return 0;
  }
  return value;
}

}  // namespace

struct TSingleReportTexts {
  const char* Name;
  const char* MsgType;
  const char* StatusTag;
  const char* ErrorTag;
  const char* JobIDTag;
  const char* ResponseLine;
  const char* ExitLine;
};

namespace {

const TSingleReportTexts kEmailTexts = {"FetchEmailStatusReport",
                                        "ET",
                                        "<jobstatus>",
                                        "<error>",
                                        "<orderid>",
                                        "FetchEmailStatusReport: AResponse = ",
                                        "Exit: FetchEmailStatusReport with Result:"};
const TSingleReportTexts kTextTexts = {"FetchTextStatusReport",
                                       "MT",
                                       "<Jobstatus>",
                                       "<Error>",
                                       "<OrderID>",
                                       "FetchTextStatusReport: AResponse = ",
                                       "Exit: FetchTextStatusReport with result: "};

// The final outcome a report status of a single-recipient record stands for.
TReportOutcome OutcomeOfReportStatus(const std::string& status) {
  if (status == "Self-confirmed") return TReportOutcome::kSelfConfirmed;
  if (status == "Left message") return TReportOutcome::kLeftMessage;
  if (status == "Attempt, failed") return TReportOutcome::kFailed;
  return TReportOutcome::kSent;
}

// Writes the outcome of one report into the record `Query` is positioned on.
void SetErrorMessage(zel::TDataSet& Query, const std::string& text) {
  Query.FieldByName("ERROR_MESSAGE").SetAsString(ErrorMessageText(text));
}

// One run of FetchStatusReports over the queries of one database: visits each record once, those
// whose last request went unanswered after all the others (WalkDeferringUnanswered), and keeps
// the first unanswered request to raise at the end. The run ends at the first record whose
// request would go to a vendor host that is not answering (TVendorHosts): a silent vendor costs
// one wait, and the records whose requests keep failing are asked for last, so they never hold
// back the others.
class TReportRun {
 public:
  TReportRun(const TExchangerContext& context, TVendorClient& vendor, std::string database)
      : FContext(context), FVendor(vendor), FDatabase(std::move(database)) {}

  // Calls `visit` on each record of the open `Query` (a report query of `table`) until the end,
  // a stop request or the end of the run.
  void Walk(zel::TDataSet& Query, const std::string& table,
            const std::function<TVisited()>& visit) {
    WalkDeferringUnanswered(
        FContext.Deferred(), Query, {"reports", FDatabase, table}, "MESSAGE_ID",
        [this] { return FEnded || FContext.StopRequested(); }, visit);
  }

  // Runs `fetch` (a fetcher on the record `Query` is positioned on), unless the vendor host is
  // not answering: then the run ends and nothing is asked.
  TVisited Ask(zel::TDataSet& Query, const std::function<void()>& fetch) {
    if (FVendor.VendorHostDown("FetchStatusReports")) {
      FEnded = true;
      return TVisited::Held;
    }
    try {
      fetch();
      return TVisited::Done;
    } catch (const EVendorNoAnswer& e) {
      Log().WriteError("FetchStatusReports: no answer to the report request of message " +
                       Query.FieldByName("MESSAGE_ID").AsString() + ": " + e.what());
      if (!FFirstFailure) FFirstFailure = e.what();
      return TVisited::Unanswered;
    }
  }

  bool Ended() const { return FEnded; }

  void RaiseFirstFailure() const {
    if (FFirstFailure) throw zel::Exception(*FFirstFailure);
  }

 private:
  const TExchangerContext& FContext;
  TVendorClient& FVendor;
  std::string FDatabase;
  std::optional<std::string> FFirstFailure;
  bool FEnded = false;
};

}  // namespace

// The report answer for the record's MESSAGE_ID. A report request the vendor
// answers with an HTTP error status is an answer about this record only: it
// counts as a report without any status, and the run goes on with the next
// record.
std::string TStatusReports::RequestReport(const std::string& fetcher, const std::string& MsgType,
                                          zel::TDataSet& Query) {
  const std::string messageID = Query.FieldByName("MESSAGE_ID").AsString();
  std::string answer;
  try {
    FVendor.PostReportRequest(MsgType, messageID, answer);
  } catch (const EVendorHttpStatus& e) {
    Log().WriteError(fetcher + ": no report for message " + messageID + ": " + e.what());
    answer.clear();
  }
  return answer;
}

void TStatusReports::FetchSingleReport(const TSingleReportTexts& texts, zel::TDataSet& Query,
                                       int& JobID, std::string& ErrorText,
                                       std::string& ReportStatus) {
  Log().WriteTrace(std::string("Enter: ") + texts.Name);
  ReportStatus.clear();
  ErrorText.clear();
  JobID = 0;
  try {
    const std::string answer = RequestReport(texts.Name, texts.MsgType, Query);
    if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
      Log().WriteDebug(texts.ResponseLine + VendorAnswerForLog(answer));
    }
    if (TDataExchangerBLI::GetTagValue(answer, texts.StatusTag) == "Sent") ReportStatus = "Sent";
    const std::string error = zel::Trim(TDataExchangerBLI::GetTagValue(answer, texts.ErrorTag));
    if (!error.empty()) {
      ErrorText = error;
      JobID = ReadJobID(texts.Name, TDataExchangerBLI::GetTagValue(answer, texts.JobIDTag));
    }
    const std::string taskGuid = Query.FieldByName("TASK_GUID_ID").AsString();
    if (!ReportStatus.empty()) {
      FConfirmation.SetAppointmentDeliveryStatus(taskGuid, "Awaiting confirmation");
    } else if (!ErrorText.empty()) {
      // The record itself waits for its deadline; only the appointments learn
      // of the failure.
      FConfirmation.SetAppointmentDeliveryStatus(taskGuid, "Attempt, failed");
    }
  } catch (const std::exception& e) {
    RaiseVendorChained(std::string(texts.Name) + ":", e);
  }
  Log().WriteTrace(texts.ExitLine + ReportStatus);
}

void TStatusReports::FetchTelephoneStatusReport(zel::TDataSet& Query, int& JobID,
                                                std::string& ErrorText, std::string& ReportStatus) {
  Log().WriteTrace("Entered FetchTelephoneStatusReport");
  ReportStatus.clear();
  ErrorText.clear();
  JobID = 0;
  try {
    const std::string answer = RequestReport("FetchTelephoneStatusReport", "VT", Query);
    if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
      Log().WriteDebug("FetchTelephoneStatusReport: BLIResponse: " + VendorAnswerForLog(answer));
    }
    if (TDataExchangerBLI::GetTagValue(answer, "<Status>") == "Sent") {
      const std::string method = TDataExchangerBLI::GetTagValue(answer, "<DeliveryMethod>");
      if (method == "Voice Mail") {
        ReportStatus = "Left message";
      } else if (method == "Live") {
        const std::string keys = TDataExchangerBLI::GetTagValue(answer, "<KeyPress>");
        if (keys.find('1') != std::string::npos) {
          ReportStatus = "Self-confirmed";
        } else if (keys.find('2') != std::string::npos) {
          ReportStatus = "Sent";
        } else {
          ReportStatus = "Left message";
        }
      }
    }
    const std::string error = TDataExchangerBLI::GetTagValue(answer, "<Error>");
    if (!error.empty()) {
      ErrorText = error;
      JobID = ReadJobID("FetchTelephoneStatusReport",
                        TDataExchangerBLI::GetTagValue(answer, "<JobID>"));
    }

    const std::string taskGuid = Query.FieldByName("TASK_GUID_ID").AsString();
    if (ReportStatus.empty() && !ErrorText.empty()) {
      ReportStatus = "Attempt, failed";
      FConfirmation.SetAppointmentDeliveryStatus(taskGuid, "Attempt, failed");
      return;
    }
    if (ReportStatus == "Sent") {
      FConfirmation.SetAppointmentDeliveryStatus(taskGuid, "Awaiting confirmation");
    } else if (!ReportStatus.empty()) {
      FConfirmation.SetAppointmentConfirmationStatusForGuidID(taskGuid, ReportStatus);
    }
  } catch (const std::exception& e) {
    RaiseVendorChained("FetchTelephoneStatusReport:", e);
  }
  Log().WriteTrace("Exit FetchTelephoneStatusReport with Result: " + ReportStatus);
}

void TStatusReports::FetchEmailStatusReport(zel::TDataSet& Query, int& JobID,
                                            std::string& ErrorText, std::string& ReportStatus) {
  FetchSingleReport(kEmailTexts, Query, JobID, ErrorText, ReportStatus);
}

void TStatusReports::FetchTextStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                                           std::string& ReportStatus) {
  FetchSingleReport(kTextTexts, Query, JobID, ErrorText, ReportStatus);
}

void TStatusReports::FetchEmailBroadcastReport(zel::TDataSet& Query, std::string& ErrorText,
                                               std::string& ReportStatus) {
  Log().WriteTrace("Enter: FetchEmailBroadcastReport");
  ReportStatus.clear();
  ErrorText.clear();
  try {
    const std::string answer = RequestReport("FetchEmailBroadcastReport", "EB", Query);
    if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
      Log().WriteDebug("FetchEmailBroadcastReport: AResponse = " + VendorAnswerForLog(answer));
    }
    if (TDataExchangerBLI::GetTagValue(answer, "<JobStatus>") == "Sent") ReportStatus = "Sent";
    ErrorText = zel::Trim(TDataExchangerBLI::GetTagValue(answer, "<Error>"));
  } catch (const std::exception& e) {
    RaiseVendorChained("FetchEmailBroadcastReport:", e);
  }
  Log().WriteTrace("Exit: FetchEmailBroadcastReport with result: " + ReportStatus);
}

void TStatusReports::FetchStatusReports() {
  Log().WriteTrace("Enter: FetchStatusReports");
  auto query = zel::CreateQuery(true);
  query->SetKeepPrepared(true);  // polled on every report run, like the unsent messages
  try {
    TReportRun run(FContext, FVendor, CurrentDatabaseIdentity());
    if (zel::TableExists("MSGCTR_BROADCAST")) {
      query->SetSQL(
          "SELECT MSGCTR_BROADCAST.* FROM MSGCTR_BROADCAST WHERE "
          "(STAGE=1) AND (MESSAGE_ID <> '') "
          "AND (MESSAGE_ID IS NOT NULL)");
      query->Open();
      run.Walk(*query, "MSGCTR_BROADCAST", [&] {
        std::string reportStatus, errorText;
        const int64_t hours = HoursSinceSent(*query, FContext.ClientNow());
        const TVisited asked = hours < 2 ? TVisited::Done : run.Ask(*query, [&] {
          FetchEmailBroadcastReport(*query, errorText, reportStatus);
        });
        if (asked == TVisited::Held) return asked;
        if (!reportStatus.empty()) {
          query->Edit();
          query->FieldByName("STAGE").SetAsInteger(StageValue(TMessageStage::Delivered));
          query->Post();
          FContext.Metrics().ReportReceived(TMessageKind::kBroadcast, TReportOutcome::kSent);
        } else if (hours > 24) {
          query->Edit();
          SetErrorMessage(*query, kNoReportText);
          query->FieldByName("STAGE").SetAsInteger(StageValue(TMessageStage::Undelivered));
          query->Post();
          FContext.Metrics().ReportReceived(TMessageKind::kBroadcast, TReportOutcome::kNoReport);
        } else if (!errorText.empty()) {
          query->Edit();
          SetErrorMessage(*query, errorText);
          query->Post();
        }
        return asked;
      });
      query->Close();
    }

    if (!run.Ended()) {
      query->SetSQL(
          "SELECT MSGCTR_ARCHIVE.* FROM MSGCTR_ARCHIVE WHERE (STAGE = "
          "1) AND (MESSAGE_ID <> '') AND "
          "(MESSAGE_ID IS NOT NULL)");
      query->SetKeyRelation("MSGCTR_ARCHIVE");
      query->Open();
      run.Walk(*query, "MSGCTR_ARCHIVE", [&] {
        const std::string mode = query->FieldByName("CONTACT_MODE").AsString();
        std::string reportStatus, errorText;
        int jobID = 0;
        const int64_t hours = HoursSinceSent(*query, FContext.ClientNow());
        TVisited asked = TVisited::Done;
        if (TDataExchangerBLI::IsPhoneContactMode(mode)) {
          asked = run.Ask(
              *query, [&] { FetchTelephoneStatusReport(*query, jobID, errorText, reportStatus); });
        } else if (TDataExchangerBLI::IsEmailContactMode(mode)) {
          if (hours >= 10) {
            asked = run.Ask(
                *query, [&] { FetchEmailStatusReport(*query, jobID, errorText, reportStatus); });
          }
        } else if (TDataExchangerBLI::IsTextContactMode(mode)) {
          asked = run.Ask(*query,
                          [&] { FetchTextStatusReport(*query, jobID, errorText, reportStatus); });
        }
        if (asked == TVisited::Held) return asked;

        if (!reportStatus.empty()) {
          // The appointment updates above ran their own statements, and the
          // practice's programs may have touched the record meanwhile: write onto
          // what is stored now.
          query->RefreshRecord();
          query->Edit();
          if (reportStatus == "Self-confirmed") {
            query->FieldByName("STAGE").SetAsInteger(StageValue(TMessageStage::Confirmed));
          } else {
            SetErrorMessage(*query, errorText);
            query->FieldByName("JOB_ID").SetAsInteger(jobID);
            query->FieldByName("STAGE").SetAsInteger(StageValue(reportStatus == "Attempt, failed"
                                                                    ? TMessageStage::Undelivered
                                                                    : TMessageStage::Delivered));
          }
          query->Post();
          FContext.Metrics().ReportReceived(KindOfContactMode(mode),
                                            OutcomeOfReportStatus(reportStatus));
        } else if (hours > 24) {
          query->Edit();
          SetErrorMessage(*query, kNoReportText);
          query->FieldByName("JOB_ID").SetAsInteger(0);
          query->FieldByName("STAGE").SetAsInteger(StageValue(TMessageStage::Undelivered));
          query->Post();
          FContext.Metrics().ReportReceived(KindOfContactMode(mode), TReportOutcome::kNoReport);
        }
        return asked;
      });
      query->Close();
    }
    run.RaiseFirstFailure();
  } catch (const std::exception& e) {
    zel::RaiseChained("FetchStatusReports:", e);
  }
  Log().WriteTrace("Exit: FetchStatusReports");
}

}  // namespace vx
