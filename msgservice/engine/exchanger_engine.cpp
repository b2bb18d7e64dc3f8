#include "msgservice/engine/exchanger_engine.h"

#include <chrono>
#include <string>
#include <utility>

#include "msgservice/cycle/msg_service.h"
#include "msgservice/cycle/pending_events.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/vendor_hosts.h"
#include "zelkit/core/clock.h"

namespace vx {
namespace {

TWaitTotals Totals(const TWaitStatistics& statistics) {
  return {statistics.TotalWait, statistics.Count};
}

// The site configuration's settings with the engine's host state; a stop may abandon the
// requests that can be asked again (reports), never an order post.
TVendorTransportSettings TransportSettings(const TStopRequested& stop,
                                           std::optional<long> defaultTimeoutMs,
                                           std::shared_ptr<TVendorHosts> hosts) {
  TVendorTransportSettings settings = ConfiguredVendorTransportSettings();
  settings.ShouldAbort = stop;
  if (defaultTimeoutMs) settings.DefaultTimeoutMs = *defaultTimeoutMs;
  settings.Hosts = std::move(hosts);
  return settings;
}

class TClientExchanger final : public IClientExchanger {
 public:
  TClientExchanger(TStopRequested stop, std::optional<long> defaultTimeoutMs,
                   std::shared_ptr<TVendorHosts> hosts)
      : FExchanger(TransportSettings(stop, defaultTimeoutMs, std::move(hosts)),
                   zel::SystemClock()) {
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

  // Reads the transport settings once, logging at start what an operator must know of them.
  void ServiceStarting() override { Hosts(); }
  void TickStarting() override { Hosts()->BeginTick(); }
  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop) override {
    return std::make_unique<TClientExchanger>(std::move(stop), FDefaultTimeoutMs, Hosts());
  }
  // The event handlers work through an exchanger of their own: the cycle handles the events
  // before it makes the client's exchanger. A stop abandons their portal request too.
  bool ProcessPendingEvents(TVXMsgService& service) override {
    const TStopRequested stop = [&service] { return service.StopRequested(); };
    TDataExchangerBLI exchanger(TransportSettings(stop, FDefaultTimeoutMs, Hosts()),
                                zel::SystemClock());
    exchanger.SetStopRequested(stop);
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
  // The hosts that stopped answering, made with the configured retry period on first use.
  // Loop thread (the cycle's); the object itself is thread-safe.
  const std::shared_ptr<TVendorHosts>& Hosts() {
    if (!FHosts) {
      FHosts = std::make_shared<TVendorHosts>(
          std::chrono::seconds(ConfiguredVendorTransportSettings().VendorRetrySeconds));
    }
    return FHosts;
  }

  std::optional<long> FDefaultTimeoutMs;
  std::shared_ptr<TVendorHosts> FHosts;
};

}  // namespace

std::unique_ptr<IMessagingEngine> ExchangerMessagingEngine(std::optional<long> defaultTimeoutMs) {
  return std::make_unique<TExchangerEngine>(defaultTimeoutMs);
}

}  // namespace vx
