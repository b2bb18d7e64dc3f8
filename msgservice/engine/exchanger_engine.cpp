#include "msgservice/engine/exchanger_engine.h"

#include <string>
#include <utility>

#include "msgservice/cycle/msg_service.h"
#include "msgservice/cycle/pending_events.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/clock.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {
namespace {

TWaitTotals Totals(const TWaitStatistics& statistics) {
  return {statistics.TotalWait, statistics.Count};
}

// The site configuration's settings; a stop may abandon the requests that can be asked again
// (reports), never an order post.
TVendorTransportSettings TransportSettings(const TStopRequested& stop,
                                           std::optional<long> defaultTimeoutMs) {
  TVendorTransportSettings settings = ConfiguredVendorTransportSettings();
  settings.ShouldAbort = stop;
  if (defaultTimeoutMs) settings.DefaultTimeoutMs = *defaultTimeoutMs;
  return settings;
}

class TClientExchanger final : public IClientExchanger {
 public:
  TClientExchanger(TStopRequested stop, std::optional<long> defaultTimeoutMs)
      : FExchanger(TransportSettings(stop, defaultTimeoutMs), zel::SystemClock()) {
    FExchanger.SetStopRequested(std::move(stop));
  }

  void FetchStatusReports() override { FExchanger.FetchStatusReports(); }
  void DispatchUnsentMessages(const std::string& Purpose) override {
    FExchanger.DispatchUnsentMessages(Purpose);
  }
  void CheckForNewMessageCredits() override { FExchanger.CheckForNewMessageCredits(); }
  void AttachPatientStandingOrders() override { FExchanger.AttachPatientStandingOrders(); }
  void PauseService() override { FExchanger.PauseService(); }
  void RestartService() override { FExchanger.RestartService(); }

 private:
  TDataExchangerBLI FExchanger;
};

class TExchangerEngine final : public IMessagingEngine {
 public:
  explicit TExchangerEngine(std::optional<long> defaultTimeoutMs)
      : FDefaultTimeoutMs(defaultTimeoutMs) {}

  // Reads the transport settings once, logging at start what an operator must know of them and
  // of the log's personal-data switch.
  void ServiceStarting() override {
    ConfiguredVendorTransportSettings();
    if (zel::LogPersonalData()) {
      zel::ZelLogFile().WriteWarning(
          "LogPersonalData is set: patients' phone numbers, addresses and names, message "
          "subjects, recipient lists and the vendor's answers are written to the log whole.");
    }
  }
  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop) override {
    return std::make_unique<TClientExchanger>(std::move(stop), FDefaultTimeoutMs);
  }
  // The event handlers work through an exchanger of their own: the cycle handles the events
  // before it makes the client's exchanger.
  bool ProcessPendingEvents(TVXMsgService& service) override {
    TDataExchangerBLI exchanger(ConfiguredVendorTransportSettings(), zel::SystemClock());
    TPendingEvents events(service, exchanger);
    return events.ProcessPendingEvents();
  }
  TWaitTotals PostWaitStatistics() override {
    return Totals(TDataExchangerBLI::PostWaitStatistics());
  }
  TWaitTotals ReportWaitStatistics() override {
    return Totals(TDataExchangerBLI::ReportWaitStatistics());
  }

 private:
  std::optional<long> FDefaultTimeoutMs;
};

}  // namespace

std::unique_ptr<IMessagingEngine> ExchangerMessagingEngine(std::optional<long> defaultTimeoutMs) {
  return std::make_unique<TExchangerEngine>(defaultTimeoutMs);
}

}  // namespace vx
