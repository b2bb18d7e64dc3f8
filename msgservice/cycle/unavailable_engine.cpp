/*
 * Provides a messaging engine that does no messaging. Each request on its exchangers, and
 * ProcessPendingEvents, only writes a warning naming the operation; ProcessPendingEvents then
 * returns false. Both wait statistics are empty totals. A caller can therefore run its usual cycle
 * against this engine without reaching any vendor.
 */
#include <string>

#include "msgservice/cycle/messaging_engine.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {
namespace {

void NotAvailable(const std::string& operation) {
  zel::ZelLogFile().WriteWarning(operation + ": not available in this build; nothing was done");
}

class TUnavailableExchanger final : public IClientExchanger {
 public:
  void FetchStatusReports() override { NotAvailable("FetchStatusReports"); }
  void DispatchUnsentMessages(const std::string&) override {
    NotAvailable("DispatchUnsentMessages");
  }
  void CheckForNewMessageCredits() override { NotAvailable("CheckForNewMessageCredits"); }
  void AttachPatientStandingOrders() override { NotAvailable("AttachPatientStandingOrders"); }
  // Pause and restart are silent: unlike the four requests above, they write no warning.
  void PauseService() override {}
  void RestartService() override {}
};

class TUnavailableEngine final : public IMessagingEngine {
 public:
  // This engine reaches no vendor: there are no transport settings to read.
  void ServiceStarting() override {}
  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested) override {
    return std::make_unique<TUnavailableExchanger>();
  }
  bool ProcessPendingEvents(TVXMsgService&) override {
    NotAvailable("ProcessPendingEvents");
    return false;
  }
  TWaitTotals PostWaitStatistics() override { return {}; }
  TWaitTotals ReportWaitStatistics() override { return {}; }
};

}  // namespace

std::unique_ptr<IMessagingEngine> UnavailableMessagingEngine() {
  return std::make_unique<TUnavailableEngine>();
}

}  // namespace vx
