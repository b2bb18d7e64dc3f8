#pragma once

#include <string>

namespace zel {
class TDataSet;
}

// The delivery-status reports of the messages the vendor accepted.
namespace vx {

class TAppointmentConfirmation;
class TExchangerContext;
class TVendorClient;
// The tags and log texts of one single-recipient fetcher (status_reports.cpp).
struct TSingleReportTexts;

// One exchanger's report run and its four fetchers, as TDataExchangerBLI documents them
// (FetchStatusReports, FetchTelephoneStatusReport, FetchEmailStatusReport, FetchTextStatusReport,
// FetchEmailBroadcastReport). Requests go through `vendor` (its host state ends a run early);
// appointments learn the outcome through `confirmation`; the client time, the stop request, the
// metrics and the records whose last request went unanswered are those of `context`. All three
// belong to the exchanger and outlive this object. Thread of the exchanger only.
class TStatusReports {
 public:
  TStatusReports(const TExchangerContext& context, TVendorClient& vendor,
                 TAppointmentConfirmation& confirmation)
      : FContext(context), FVendor(vendor), FConfirmation(confirmation) {}

  void FetchStatusReports();
  void FetchTelephoneStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                                  std::string& ReportStatus);
  void FetchEmailStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                              std::string& ReportStatus);
  void FetchTextStatusReport(zel::TDataSet& Query, int& JobID, std::string& ErrorText,
                             std::string& ReportStatus);
  void FetchEmailBroadcastReport(zel::TDataSet& Query, std::string& ErrorText,
                                 std::string& ReportStatus);

 private:
  // The e-mail and text fetchers: the same steps, their own tags and log texts.
  void FetchSingleReport(const TSingleReportTexts& texts, zel::TDataSet& Query, int& JobID,
                         std::string& ErrorText, std::string& ReportStatus);
  // The report answer for the record's MESSAGE_ID; an HTTP error status gives an empty answer.
  std::string RequestReport(const std::string& fetcher, const std::string& MsgType,
                            zel::TDataSet& Query);

  const TExchangerContext& FContext;
  TVendorClient& FVendor;
  TAppointmentConfirmation& FConfirmation;
};

}  // namespace vx
