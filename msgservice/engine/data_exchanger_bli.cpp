/*
 * Builds the exchanger's units and forwards each public operation to the unit that owns it, adding
 * no logic of its own. The setters route the engine's shared state to FContext, which every unit
 * but FSubscription is constructed with. The wait totals go to FVendor alone. Construction follows
 * the members' declaration order in the header, which is also the order in which the units depend
 * on one another.
 */
#include "msgservice/engine/data_exchanger_bli.h"

#include <utility>

#include "zelkit/core/config_path.h"
#include "zelkit/http/http_client.h"
#include "zelkit/service/service_timer.h"

namespace vx {

// Delegates so that an exchanger of its own is built the same way as the engine's, only with the
// settings the configuration file holds now and the host's clock.
TDataExchangerBLI::TDataExchangerBLI()
    : TDataExchangerBLI(ReadVendorTransportSettings(zel::ConfigFilePath()), zel::SystemClock()) {}

// Members initialise in their declaration order, not in the order written here. Each unit takes
// members declared before it (FSubscription from FTransport, FCredits from FVendor), so reordering
// the fields in the header would hand a unit an unconstructed member.
TDataExchangerBLI::TDataExchangerBLI(TVendorTransportSettings transport,
                                     std::shared_ptr<zel::IClock> clock)
    : FTransport(std::move(transport)),
      FSubscription(TallyscribeConnectionOf(FTransport)),
      FContext(std::move(clock)),
      FVendor(FTransport, FContext),
      FConfirmation(FContext, FSubscription),
      FReports(FContext, FVendor, FConfirmation),
      FCredits(FTransport, FContext, FVendor),
      FSweep(FContext, FSubscription) {}

// Defined here, where service_timer.h makes zel::TServiceTimer complete, so aTimer's unique_ptr
// can delete it; the header only forward-declares the type.
TDataExchangerBLI::~TDataExchangerBLI() = default;

// Stored in FContext, so the queue runs, the report run and the sweep all see the same stop
// request.
void TDataExchangerBLI::SetStopRequested(std::function<bool()> stopRequested) {
  FContext.SetStopRequested(std::move(stopRequested));
}

void TDataExchangerBLI::SetAcceptanceJournal(std::shared_ptr<TAcceptanceJournal> journal) {
  FContext.SetJournal(std::move(journal));
}

void TDataExchangerBLI::SetRunMemory(std::shared_ptr<TKeptAcceptances> kept,
                                     std::shared_ptr<TDeferredRecords> deferred) {
  FContext.SetRunMemory(std::move(kept), std::move(deferred));
}

void TDataExchangerBLI::SetMetrics(std::shared_ptr<IMessagingMetrics> metrics, int32_t vxId) {
  FContext.SetMetrics(std::move(metrics), vxId);
}

// Only FVendor holds the wait totals and the announced FTP_APP cut, so the shared state goes to it
// alone, not to FContext.
void TDataExchangerBLI::SetVendorShared(std::shared_ptr<TVendorClientShared> shared) {
  FVendor.SetShared(std::move(shared));
}

// The client stays owned by FVendor until ReleaseWebRequest; the returned reference must not be
// kept past that call.
zel::THttpClient& TDataExchangerBLI::WebRequest() { return FVendor.WebRequest(); }

void TDataExchangerBLI::ReleaseWebRequest() { FVendor.ReleaseWebRequest(); }

void TDataExchangerBLI::PostMessage(const std::string& MsgType, const std::string& OrderXml,
                                    std::string& ErrorText, std::string& VendorMessageID) {
  FVendor.PostMessage(MsgType, OrderXml, ErrorText, VendorMessageID);
}

void TDataExchangerBLI::PostReportRequest(const std::string& MsgType, const std::string& TransID,
                                          std::string& Response) {
  FVendor.PostReportRequest(MsgType, TransID, Response);
}

bool TDataExchangerBLI::HostDown(const std::string& url, const std::string& what) {
  return FVendor.HostDown(url, what);
}

bool TDataExchangerBLI::VendorHostDown(const std::string& what) {
  return FVendor.VendorHostDown(what);
}

void TDataExchangerBLI::SetAppointmentDeliveryStatus(const std::string& TaskGuidID,
                                                     const std::string& ConfirmStatus) {
  FConfirmation.SetAppointmentDeliveryStatus(TaskGuidID, ConfirmStatus);
}

void TDataExchangerBLI::SetAppointmentConfirmationStatusForGuidID(
    const std::string& TaskGuidID, const std::string& ConfirmStatus) {
  FConfirmation.SetAppointmentConfirmationStatusForGuidID(TaskGuidID, ConfirmStatus);
}

void TDataExchangerBLI::SetAppointmentConfirmationStatus(int ScheduleID,
                                                         const std::string& ConfirmStatus) {
  FConfirmation.SetAppointmentConfirmationStatus(ScheduleID, ConfirmStatus);
}

void TDataExchangerBLI::AttachPatientStandingOrders() { FSweep.AttachPatientStandingOrders(); }

void TDataExchangerBLI::FetchStatusReports() { FReports.FetchStatusReports(); }

// The single fetchers can be called alone as well as through FetchStatusReports. All four go to
// FReports, which was built with FVendor and FConfirmation.
void TDataExchangerBLI::FetchTelephoneStatusReport(zel::TDataSet& Query, int& JobID,
                                                   std::string& ErrorText,
                                                   std::string& ReportStatus) {
  FReports.FetchTelephoneStatusReport(Query, JobID, ErrorText, ReportStatus);
}

void TDataExchangerBLI::FetchEmailStatusReport(zel::TDataSet& Query, int& JobID,
                                               std::string& ErrorText, std::string& ReportStatus) {
  FReports.FetchEmailStatusReport(Query, JobID, ErrorText, ReportStatus);
}

void TDataExchangerBLI::FetchTextStatusReport(zel::TDataSet& Query, int& JobID,
                                              std::string& ErrorText, std::string& ReportStatus) {
  FReports.FetchTextStatusReport(Query, JobID, ErrorText, ReportStatus);
}

void TDataExchangerBLI::FetchEmailBroadcastReport(zel::TDataSet& Query, std::string& ErrorText,
                                                  std::string& ReportStatus) {
  FReports.FetchEmailBroadcastReport(Query, ErrorText, ReportStatus);
}

// FCredits was built with FTransport and FVendor, the transport settings and vendor client that
// the credit check uses.
void TDataExchangerBLI::CheckForNewMessageCredits() { FCredits.CheckForNewMessageCredits(); }

}  // namespace vx
