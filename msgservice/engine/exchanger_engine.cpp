#include "msgservice/engine/exchanger_engine.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "msgservice/engine/acceptance_journal.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/deferred_walk.h"
#include "msgservice/engine/kept_acceptances.h"
#include "msgservice/engine/pending_events.h"
#include "msgservice/engine/queue_figures.h"
#include "msgservice/engine/vendor_hosts.h"
#include "zelkit/core/clock.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {
namespace {

// The engine's transport settings with its host state; a stop may abandon the requests that can be
// asked again (reports), never an order post.
TVendorTransportSettings TransportSettings(const TVendorTransportSettings& site,
                                           const TStopRequested& stop,
                                           std::optional<long> defaultTimeoutMs,
                                           std::shared_ptr<TVendorHosts> hosts) {
  TVendorTransportSettings settings = site;
  settings.ShouldAbort = stop;
  if (defaultTimeoutMs) settings.DefaultTimeoutMs = *defaultTimeoutMs;
  settings.Hosts = std::move(hosts);
  return settings;
}

class TClientExchanger final : public IClientExchanger {
 public:
  TClientExchanger(TVendorTransportSettings transport, TStopRequested stop,
                   std::shared_ptr<IMessagingMetrics> metrics,
                   std::shared_ptr<TAcceptanceJournal> journal,
                   std::shared_ptr<TKeptAcceptances> kept,
                   std::shared_ptr<TDeferredRecords> deferred,
                   std::shared_ptr<TVendorClientShared> vendorShared, int32_t vxId)
      : FExchanger(std::move(transport), zel::SystemClock()) {
    FExchanger.SetStopRequested(std::move(stop));
    FExchanger.SetMetrics(std::move(metrics), vxId);
    FExchanger.SetAcceptanceJournal(journal);
    FJournal = std::move(journal);
    FExchanger.SetRunMemory(std::move(kept), std::move(deferred));
    FExchanger.SetVendorShared(std::move(vendorShared));
    // What a run that ended early left in the journal goes into the records at the practice's
    // first visit, whatever steps the visit runs; the dispatch tries again before any post.
    try {
      FExchanger.WriteJournalledAcceptances();
    } catch (const std::exception& e) {
      zel::ZelLogFile().WriteError(
          std::string("Writing the journal's acceptances into their records failed: ") + e.what());
    }
  }

  void FetchStatusReports() override { FExchanger.FetchStatusReports(); }
  void DispatchUnsentMessages(const std::string& Purpose) override {
    FExchanger.DispatchUnsentMessages(Purpose);
    ReportQueues();
  }
  void CheckForNewMessageCredits() override { FExchanger.CheckForNewMessageCredits(); }
  void AttachPatientStandingOrders() override { FExchanger.AttachPatientStandingOrders(); }
  void PauseService() override { FExchanger.PauseService(); }
  void RestartService() override { FExchanger.RestartService(); }

 private:
  // What waits after the dispatch: the practice's queues, the process's kept acceptances and the
  // journal's pending ones.
  // Measured only for metrics that keep figures; a failure is logged and leaves the dispatch
  // alone.
  void ReportQueues() {
    IMessagingMetrics& metrics = FExchanger.Metrics();
    if (!metrics.Enabled()) return;
    metrics.KeptAcceptancesWaiting(static_cast<int64_t>(FExchanger.KeptAcceptances().Count()));
    if (FJournal) metrics.JournalPendingAcceptances(static_cast<int64_t>(FJournal->PendingCount()));
    try {
      for (const TQueueFigures& queue : MeasureQueues(FExchanger.GetAdjustedCurrentTime())) {
        metrics.QueueMeasured(FExchanger.VxId(), queue.Kind, queue.Waiting, queue.OldestAgeSeconds);
      }
    } catch (const std::exception& e) {
      zel::ZelLogFile().WriteWarning(std::string("Measuring the queues for the metrics failed: ") +
                                     e.what());
    }
  }

  TDataExchangerBLI FExchanger;
  std::shared_ptr<TAcceptanceJournal> FJournal;  // null without a state folder
};

class TExchangerEngine final : public IMessagingEngine {
 public:
  TExchangerEngine(std::optional<long> defaultTimeoutMs, std::shared_ptr<IMessagingMetrics> metrics)
      : FDefaultTimeoutMs(defaultTimeoutMs),
        FMetrics(metrics ? std::move(metrics) : NullMessagingMetrics()) {}

  // Reads the transport settings of the site configuration, logging at start what an operator must
  // know of them and of the log's personal-data switch, and loads the journal of acceptances of
  // `stateFolder`. A journal that cannot be used is logged; each practice's dispatch tries it
  // again and posts nothing while it fails.
  void ServiceStarting(const std::string& stateFolder) override {
    Hosts();
    if (zel::LogPersonalData()) {
      zel::ZelLogFile().WriteWarning(
          "LogPersonalData is set: patients' phone numbers, addresses and names, message "
          "subjects, recipient lists and the vendor's answers are written to the log whole.");
    }
    if (stateFolder.empty()) return;
    FJournal = std::make_shared<TAcceptanceJournal>(stateFolder + "/" + kAcceptanceJournalFile);
    try {
      FJournal->MakeReady();
      const size_t pending = FJournal->PendingCount();
      FMetrics->JournalPendingAcceptances(static_cast<int64_t>(pending));
      if (pending > 0) {
        zel::ZelLogFile().WriteInfo("The journal of acceptances " + FJournal->Path() + " holds " +
                                    std::to_string(pending) +
                                    " acceptances not yet in their records: each is written at its "
                                    "practice's next visit, none is posted again");
      }
    } catch (const std::exception& e) {
      zel::ZelLogFile().WriteError(std::string(e.what()) +
                                   ": no order is posted until it can be written");
    }
  }
  void TickStarting() override { Hosts()->BeginTick(); }
  std::unique_ptr<IClientExchanger> CreateExchanger(TStopRequested stop, int32_t vxId) override {
    TVendorTransportSettings transport =
        TransportSettings(Site(), stop, FDefaultTimeoutMs, Hosts());
    return std::make_unique<TClientExchanger>(std::move(transport), std::move(stop), FMetrics,
                                              FJournal, FKept, FDeferred, FVendorShared, vxId);
  }
  // The event handlers work through an exchanger of their own, apart from the client's: the
  // cycle has already made the client's exchanger when it handles the client's events. A stop
  // abandons their portal request too.
  bool ProcessPendingEvents(IEventHost& service) override {
    const TStopRequested stop = [&service] { return service.StopRequested(); };
    TDataExchangerBLI exchanger(TransportSettings(Site(), stop, FDefaultTimeoutMs, Hosts()),
                                zel::SystemClock());
    exchanger.SetStopRequested(stop);
    exchanger.SetRunMemory(FKept, FDeferred);
    exchanger.SetVendorShared(FVendorShared);
    // Confirmations and credits are counted for the whole service, not per practice.
    exchanger.SetMetrics(FMetrics, 0);
    TPendingEvents events(service, exchanger);
    return events.ProcessPendingEvents();
  }
  TWaitTotals PostWaitStatistics() override { return FVendorShared->Waits.Posts(); }
  TWaitTotals ReportWaitStatistics() override { return FVendorShared->Waits.Reports(); }

 private:
  // The transport settings of the site configuration, read on first use (the start) and kept for
  // the engine's life (ReadSiteTransportSettings logs the relaxed checks then). Any thread: the
  // cycle's workers make their exchangers at the same time.
  const TVendorTransportSettings& Site() {
    std::lock_guard lock(FSetupMutex);
    return SiteLocked();
  }
  const TVendorTransportSettings& SiteLocked() {
    if (!FSite) FSite = ReadSiteTransportSettings();
    return *FSite;
  }

  // The hosts that stopped answering, made with the configured retry period on first use. Any
  // thread; the object itself is thread-safe.
  std::shared_ptr<TVendorHosts> Hosts() {
    std::lock_guard lock(FSetupMutex);
    if (!FHosts) {
      FHosts =
          std::make_shared<TVendorHosts>(std::chrono::seconds(SiteLocked().VendorRetrySeconds));
    }
    return FHosts;
  }

  std::optional<long> FDefaultTimeoutMs;
  // Made once, on first use; never changed afterwards.
  std::mutex FSetupMutex;
  std::optional<TVendorTransportSettings> FSite;  // GUARDED_BY(FSetupMutex)
  std::shared_ptr<TVendorHosts> FHosts;           // GUARDED_BY(FSetupMutex)
  std::shared_ptr<IMessagingMetrics> FMetrics;
  // The journal of acceptances of the state folder; null before the start (and when the service
  // has no state folder): acceptances are then only kept in memory. Set at the start, on the
  // loop's thread before the first tick, and only read by the ticks' workers.
  std::shared_ptr<TAcceptanceJournal> FJournal;
  // What the queue and report runs remember from one practice's visit to the next, for as long
  // as the engine lives.
  const std::shared_ptr<TKeptAcceptances> FKept = std::make_shared<TKeptAcceptances>();
  const std::shared_ptr<TDeferredRecords> FDeferred = std::make_shared<TDeferredRecords>();
  // The waits of the vendor requests of every exchanger (the performance lines) and the FTP_APP
  // cut announced last: zero when the engine is made, for as long as it lives.
  const std::shared_ptr<TVendorClientShared> FVendorShared =
      std::make_shared<TVendorClientShared>();
};

}  // namespace

std::unique_ptr<IMessagingEngine> ExchangerMessagingEngine(
    std::optional<long> defaultTimeoutMs, std::shared_ptr<IMessagingMetrics> metrics) {
  return std::make_unique<TExchangerEngine>(defaultTimeoutMs, std::move(metrics));
}

}  // namespace vx
