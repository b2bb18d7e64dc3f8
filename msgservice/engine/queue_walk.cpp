#include "msgservice/engine/queue_walk.h"

#include <exception>
#include <string>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "msgservice/engine/queue_record.h"
#include "msgservice/engine/vendor_transport.h"
#include "zelkit/core/exception.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

constexpr int kExpiryHours = 48;

// The columns a practice's table may lack, probed once per run.
struct TQueueColumns {
  bool ID, Stage, ErrorMessage;
};

// Whether the record `query` is positioned on has been queued for kExpiryHours or more at `now`.
bool QueuedTooLong(zel::TDataSet& query, zel::TDateTime now) {
  const zel::TField& start = query.FieldByName("START_DATE");
  const bool startLongAgo =
      start.IsNull() || zel::HoursBetween(now, start.AsDateTime()) >= kExpiryHours;
  return startLongAgo &&
         zel::HoursBetween(now, query.FieldByName("CREATED_DATE").AsDateTime()) >= kExpiryHours;
}

// One run over one queue: the visit of each record and what the run counts across records.
class TQueueRun {
 public:
  TQueueRun(TDataExchangerBLI& exchanger, IQueueRules& rules, zel::TDataSet& query)
      : FExchanger(exchanger),
        FRules(rules),
        FTraits(rules.Traits()),
        FQuery(query),
        FLog(zel::ZelLogFile()),
        FColumns{zel::ColumnExists(FTraits.Table, "ID"), zel::ColumnExists(FTraits.Table, "STAGE"),
                 zel::ColumnExists(FTraits.Table, "ERROR_MESSAGE")},
        FDatabase(CurrentDatabaseIdentity()),
        // Records are known to the journal by their ID.
        FJournal(FColumns.ID ? exchanger.AcceptanceJournal() : nullptr) {}

  void Walk() {
    WalkDeferringUnanswered(
        FExchanger.DeferredRecords(), FQuery, {"dispatch", FDatabase, FTraits.Table},
        FColumns.ID ? "ID" : "", [this] { return FExchanger.StopRequested(); },
        [this] { return Visit(); });
    if (FUnanswered) std::rethrow_exception(FUnanswered);
  }

 private:
  TVisited Visit() {
    FRules.RecordStarted(FQuery);
    const std::string id = FColumns.ID ? FQuery.FieldByName("ID").AsString() : std::string();
    const TRecordKey key = {database(), FTraits.Table,
                            FColumns.ID ? FQuery.FieldByName("ID").AsLargeInt() : 0};

    // Accepted, but the database refuses the record's values: never posted again.
    if (FColumns.ID && FExchanger.KeptAcceptances().GivenUp(key)) return TVisited::Done;
    // Accepted in an earlier run whose record could not be written then: written now instead of
    // posting the record a second time.
    if (const auto kept = FColumns.ID ? FExchanger.KeptAcceptances().Find(key) : std::nullopt) {
      FLog.WriteInfo("Writing the kept vendor message id " + kept->MessageID + " for " +
                     FTraits.Table + " record id: " + id);
      WriteAcceptedOutcome(FQuery, key, *kept, FExchanger.KeptAcceptances(), FJournal);
      return Ended(kept->Stage == TMessageStage::Delivered ? TQueueOutcome::TimedOut
                                                           : TQueueOutcome::Accepted);
    }

    FRules.Examining();
    if (QueuedTooLong(FQuery, FExchanger.GetAdjustedCurrentTime())) {
      if (FColumns.ID) {
        FLog.WriteError(std::string("Message did not leave queue after 48 hours for ") +
                        FTraits.Table + " record id: " + id);
      }
      FQuery.Edit();
      FQuery.FieldByName("ERROR_MESSAGE")
          .SetAsString("Message did not leave queue after 48 hours.");
      FRules.MarkExpired(FQuery);
      FQuery.FieldByName("STAGE").SetAsInteger(StageValue(TMessageStage::Undelivered));
      FQuery.Post();
      FRules.Ended(TQueueOutcome::Expired);
      return TVisited::Done;
    }

    // A vendor host that did not answer is left alone: this record and the ones after it wait as
    // they are until it answers again.
    if (FExchanger.VendorHostDown(FTraits.RunName)) return TVisited::Held;
    if (TAcceptanceJournal* journal = FExchanger.AcceptanceJournal()) journal->MakeReady();
    const int hostFailures = FExchanger.HostFailures();

    TQueuePost post;
    try {
      post = FRules.Post(FQuery);
    } catch (const EVendorHttpStatus& e) {
      // The vendor's web server failed this one post: like an answer without an identifier, the
      // record waits for the next run and the run goes on.
      post = TQueuePost{e.what(), std::string(), false, std::nullopt};
    } catch (const std::exception&) {
      if (FExchanger.HostFailures() == hostFailures) throw;
      // No answer from the host: the run ends once the walk is over, and this record comes after
      // the others next time.
      FUnanswered = std::current_exception();
      return TVisited::Unanswered;
    }

    if (post.TimedOut) {
      if (FColumns.ID) {
        FLog.WriteError(std::string("No message received response due to BLI timeout error for ") +
                        FTraits.Table + " record id: " + id);
      }
      // The vendor may have created the order: it is never posted again.
      TAcceptedOutcome outcome;
      outcome.MessageID = "0";
      outcome.Stage = TMessageStage::Delivered;
      outcome.ErrorMessage =
          "Delivered w/o confirmation that message was sent due to vendor timeout error.";
      WriteAcceptedOutcome(FQuery, key, outcome, FExchanger.KeptAcceptances(), FJournal);
      return Ended(TQueueOutcome::TimedOut);
    }
    if (!post.MessageID.empty()) {
      TAcceptedOutcome outcome;
      outcome.MessageID = post.MessageID;
      outcome.SentDate = FExchanger.GetAdjustedCurrentTime();
      outcome.Stage = TMessageStage::Accepted;
      // The vendor may return an id and an error text together: both are kept.
      if (FColumns.ErrorMessage) outcome.ErrorMessage = VendorErrorMessage(post.ErrorText);
      WriteAcceptedOutcome(FQuery, key, outcome, FExchanger.KeptAcceptances(), FJournal);
      return Ended(TQueueOutcome::Accepted);
    }

    const bool rejected = post.RejectedLine.has_value();
    if (rejected) {
      FLog.WriteError(*post.RejectedLine);
    } else if (FColumns.ID) {
      FLog.WriteError("No Message Id was received from Alert Solutions (BLI) for " +
                      std::string(FTraits.Table) + " record id: " + id);
    }
    if ((rejected && FColumns.Stage) || FColumns.ErrorMessage) {
      FQuery.Edit();
      if (rejected && FColumns.Stage) {
        FQuery.FieldByName("STAGE").SetAsInteger(StageValue(TMessageStage::Undelivered));
      }
      if (FColumns.ErrorMessage) {
        FQuery.FieldByName("ERROR_MESSAGE")
            .SetAsString(rejected ? ErrorMessageText(post.ErrorText)
                                  : VendorErrorMessage(post.ErrorText));
      }
      FQuery.Post();
    }
    const TVisited visited = Ended(rejected ? TQueueOutcome::Rejected : TQueueOutcome::NotAccepted);
    // Not accepted, tried again by the next run: a post that got no answer from the host comes
    // after the others then.
    if (FExchanger.HostFailures() != hostFailures) return TVisited::Unanswered;
    return visited;
  }

  // Tells the rules how the record ended; the walk ends once the run's cap of accepted orders is
  // reached.
  TVisited Ended(TQueueOutcome outcome) {
    FRules.Ended(outcome);
    if (outcome == TQueueOutcome::Accepted) ++FAccepted;
    const bool capReached = FTraits.MaxAcceptedPerRun > 0 && FAccepted >= FTraits.MaxAcceptedPerRun;
    return capReached ? TVisited::Last : TVisited::Done;
  }

  // The vendor's error text as ERROR_MESSAGE takes it: in place of the record's text, or after it.
  std::string VendorErrorMessage(const std::string& errorText) const {
    if (!FTraits.AppendsVendorText) return ErrorMessageText(errorText);
    return ErrorMessageText(FQuery.FieldByName("ERROR_MESSAGE").AsString() + "\r\n" + errorText);
  }

  const std::string& database() const { return FDatabase; }

  TDataExchangerBLI& FExchanger;
  IQueueRules& FRules;
  const TQueueTraits& FTraits;
  zel::TDataSet& FQuery;
  zel::IZelLogFile& FLog;
  const TQueueColumns FColumns;
  const std::string FDatabase;
  TAcceptanceJournal* const FJournal;  // null: acceptances are not journalled
  int FAccepted = 0;                   // orders accepted by this run, kept ones written included
  std::exception_ptr FUnanswered;      // the failure of a post that got no answer
};

}  // namespace

void WalkQueue(TDataExchangerBLI& exchanger, IQueueRules& rules) {
  const TQueueTraits& traits = rules.Traits();
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace(std::string("Enter: ") + traits.Operation);
  auto query = zel::CreateQuery(true);
  // Polled on every dispatch: prepared once per session and, on Firebird, read in the session's
  // shared read-only transaction instead of starting one each time.
  query->SetKeepPrepared(true);
  try {
    if (rules.Select(*query)) {
      query->Prepare();
      query->Open();
      rules.Opened(*query);
      TQueueRun(exchanger, rules, *query).Walk();
      rules.LogSummary();
      query->Unprepare();
      query->Close();
    }
  } catch (const std::exception& e) {
    zel::RaiseChained(std::string(traits.RunName) + ": ", e);
  }
  log.WriteTrace(std::string("Exit: ") + traits.Operation);
}

}  // namespace vx
