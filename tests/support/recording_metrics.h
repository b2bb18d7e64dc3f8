#pragma once

// A double of the service's metrics for tests: every call kept in order, as text a test compares
// with a table of expected calls.

#include <mutex>
#include <string>
#include <vector>

#include "msgservice/common/messaging_metrics.h"

namespace vxtest {

// Records each call as one line ("order 2001 voice accepted", "step dispatch failed"); durations
// are kept apart (Durations), since a test cannot know them.
class TRecordingMetrics final : public vx::IMessagingMetrics {
 public:
  bool Enabled() const override { return true; }
  void TickEnded(double seconds) override { Add("tick", seconds); }
  void StepEnded(vx::TCycleStep step, double seconds, bool failed) override {
    Add(std::string("step ") + Step(step) + (failed ? " failed" : " ok"), seconds);
  }
  void PracticeVisited(int32_t vxId, bool databaseReached) override {
    Add("visit " + std::to_string(vxId) + (databaseReached ? " reached" : " unreached"));
  }
  void PoolSessions(int64_t open, int64_t idle) override {
    Add("pool " + std::to_string(open) + " " + std::to_string(idle));
  }
  void OrderPosted(int32_t vxId, vx::TMessageKind kind, vx::TOrderOutcome outcome) override {
    static const char* const outcomes[] = {"accepted", "refused", "failed"};
    Add("order " + std::to_string(vxId) + " " + vx::MessageKindName(kind) + " " +
        outcomes[static_cast<int>(outcome)]);
  }
  void ReportReceived(vx::TMessageKind kind, vx::TReportOutcome outcome) override {
    static const char* const outcomes[] = {"sent", "left_message", "self_confirmed", "failed",
                                           "no_report"};
    Add(std::string("report ") + vx::MessageKindName(kind) + " " +
        outcomes[static_cast<int>(outcome)]);
  }
  void ConfirmationsWritten(const std::string& status, int64_t appointments) override {
    Add("confirmations " + status + " " + std::to_string(appointments));
  }
  void CreditsRecorded(int64_t purchases) override { Add("credits " + std::to_string(purchases)); }
  void QueueMeasured(int32_t vxId, vx::TMessageKind kind, int64_t waiting,
                     double oldestAgeSeconds) override {
    Add("queue " + std::to_string(vxId) + " " + vx::MessageKindName(kind) + " " +
            std::to_string(waiting),
        oldestAgeSeconds);
  }
  void WebRequestEnded(vx::TWebService service, const std::string& endpoint, double seconds,
                       bool answered) override {
    Add(std::string("request ") + (service == vx::TWebService::kVendor ? "vendor " : "portal ") +
            endpoint + (answered ? " answered" : " unanswered"),
        seconds);
  }
  void KeptAcceptancesWaiting(int64_t count) override { Add("kept " + std::to_string(count)); }
  void JournalPendingAcceptances(int64_t count) override {
    Add("journal " + std::to_string(count));
  }

  // The calls so far, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls so far that begin with `prefix`, in order.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& call : Calls()) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }
  // The seconds (or age) passed with each call that begins with `prefix`, in order.
  std::vector<double> Durations(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    std::vector<double> found;
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (calls_[i].rfind(prefix, 0) == 0) found.push_back(values_[i]);
    }
    return found;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    values_.clear();
  }

  static const char* Step(vx::TCycleStep step) {
    static const char* const steps[] = {"pending_events", "status_reports", "dispatch",
                                        "message_credits", "standing_orders"};
    return steps[static_cast<int>(step)];
  }

 private:
  void Add(std::string call, double value = 0) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    values_.push_back(value);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::vector<double> values_;      // guarded by mutex_
};

}  // namespace vxtest
