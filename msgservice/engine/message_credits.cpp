/*
 * Fetches the practice's credit purchase history from the portal and writes each purchase into
 * MSGCTR_USAGE. The registration number read from USER_REGISTERED is the request's id. The request
 * goes through the vendor client's HTTP client, respects its host-down state and reports its
 * duration to the context's metrics. Each purchase parsed by ReadCreditHistory is inserted or
 * updated under the negative of its number, and any exception is raised again chained under the
 * method's name.
 */
#include "msgservice/engine/message_credits.h"

#include <string>

#include "msgservice/common/current_user.h"
#include "msgservice/engine/credit_history.h"
#include "msgservice/engine/exchanger_context.h"
#include "msgservice/engine/vendor_client.h"
#include "msgservice/engine/vendor_hosts.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/http/http_client.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

const char* kCreditHistoryPage = "message_credit_history.aspx";

// The host name of an address ("https://user@host:443/path" gives "host"), for the log lines.
std::string HostOf(const std::string& url) {
  std::string rest = url;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

void TMessageCredits::CheckForNewMessageCredits() {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: CheckForNewMessageCredits");
  std::string portalUrl = FTransport.PortalURL;
  if (portalUrl.empty()) {
    log.WriteWarning(std::string("CheckForNewMessageCredits: no PortalURL in the section [") +
                     zel::kOwnKeysSection +
                     "] of the site configuration; message credits are not checked.");
    return;
  }
  // The page name is appended directly, so the base needs its trailing slash.
  if (portalUrl.back() != '/') portalUrl += '/';
  const std::string host = HostOf(portalUrl);

  auto query = zel::CreateQuery(true);
  try {
    query->SetSQL("SELECT REG_NUMBER FROM USER_REGISTERED");
    query->Open();
    // Only the first row is read; with no row the number is empty and is treated as missing.
    const std::string regNumber = query->Eof() ? "" : query->FieldByName("REG_NUMBER").AsString();
    query->Close();
    if (regNumber.empty()) {
      log.WriteWarning(
          "CheckForNewMessageCredits: the practice has no registration number "
          "(USER_REGISTERED.REG_NUMBER); message credits are not checked.");
      return;
    }

    RequireHttps(portalUrl, "PortalURL", FTransport.AllowPlainHttp);
    const std::string url = portalUrl + kCreditHistoryPage + "?id=" + regNumber;
    // Asked for again at a later run: a host that is not answering is left alone.
    if (FVendor.HostDown(url, "CheckForNewMessageCredits")) return;
    log.WriteDebug("Contacting " + host + " with id: " + regNumber);
    zel::THttpResponse response;
    const zel::TDateTime started = FContext.Clock().Now();
    // The elapsed time comes from the context's clock, so a test clock controls the reported
    // duration.
    const auto reportRequest = [&](bool answered) {
      FContext.Metrics().WebRequestEnded(TWebService::kPortal, kCreditHistoryPage,
                                         zel::InSeconds(FContext.Clock().Now() - started),
                                         answered);
    };
    try {
      // A client of its own, with the default settings, not the one the run's vendor posts keep.
      FVendor.ReleaseWebRequest();
      zel::THttpClient& client = FVendor.WebRequest();
      // Asked for again at the next run: a stopping service may abandon this request.
      client.Settings().ShouldAbort = FTransport.ShouldAbort;
      response = client.Get(url);
      reportRequest(true);
      FVendor.Hosts().MarkAnswered(zel::UrlOrigin(url));
    } catch (const std::exception& e) {
      const auto* failure = dynamic_cast<const zel::EHttpError*>(&e);
      // An aborted request, or a failure that is not an EHttpError, is not reported to the
      // metrics; every failure is still noted against the host and raised again.
      if (failure != nullptr && failure->Kind() != zel::THttpErrorKind::Aborted) {
        reportRequest(false);
      }
      FVendor.ReleaseWebRequest();
      FVendor.NoteHostFailure(url, e);
      throw;
    }
    // Released on success too, so the next vendor post does not reuse this client.
    FVendor.ReleaseWebRequest();
    const std::string body = zel::EnsureUtf8(response.Body);
    log.WriteDebug("Response from " + host + ": " + zel::CutBody(body));
    // Status 400 and above raises; any other non-200 status, or a body containing "<error>", is
    // only logged and nothing is recorded.
    if (response.Status >= 400) {
      throw zel::Exception("The portal " + host + " answered with HTTP status " +
                           std::to_string(response.Status));
    }

    if (response.Status != 200 || body.find("<error>") != std::string::npos) {
      log.WriteError("Failed to connect to " + host +
                     " to retrieve message credits. Reason: " + zel::CutBody(body));
    } else {
      const auto purchases = ReadCreditHistory(body);
      if (!purchases) {
        throw zel::Exception("Error parsing response from " + host + "\r\n" + zel::CutBody(body));
      }
      query->SetSQL("SELECT * FROM MSGCTR_USAGE WHERE ID = :MSGCTR_ID");
      for (const TCreditPurchase& purchase : *purchases) {
        if (!purchase.Problem.empty()) {
          log.WriteError("CheckForNewMessageCredits: " + purchase.Problem +
                         "; the purchase is not recorded.");
          continue;
        }
        const int32_t number = purchase.Number;
        // Purchase 57 is stored under ID -57, so a later run that sees it again updates that row
        // instead of adding a second one.
        query->ParamByName("MSGCTR_ID").SetAsInteger(-number);
        log.WriteDebug("Executing: " + query->SQLText());
        log.WriteDebug(":MSGCTR_ID = " + std::to_string(-number));
        query->Open();
        const bool firstRecord = query->Eof();
        if (firstRecord) {
          query->Append();
          query->FieldByName("ID").SetAsInteger(-number);
        } else {
          query->Edit();
        }
        query->FieldByName("USAGE_DATE").SetValue(purchase.DateValue);
        query->FieldByName("USAGE_AMOUNT").SetValue(purchase.QuantityValue);
        query->FieldByName("USAGE_PURPOSE").SetAsString("PURCHASE");
        query->FieldByName("USAGE_NOTE").SetAsString(purchase.Note);
        query->FieldByName("S_ADDR_ID").SetAsInteger(CurrentUserID());
        query->Post();
        query->Close();
        // Only newly inserted rows are counted; updates of purchases already recorded are not.
        if (firstRecord) FContext.Metrics().CreditsRecorded(1);
      }
    }
  } catch (const std::exception& e) {
    // The exit trace is written only when the method returns normally.
    zel::RaiseChained("CheckForNewMessageCredits:", e);
  }
  log.WriteTrace("Exit: CheckForNewMessageCredits");
}

}  // namespace vx
