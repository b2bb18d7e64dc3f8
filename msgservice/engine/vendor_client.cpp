#include "msgservice/engine/vendor_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "msgservice/engine/contact_cleaning.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/exchanger_context.h"
#include "msgservice/engine/message_kinds.h"
#include "msgservice/engine/order_documents.h"
#include "msgservice/engine/queue_record.h"
#include "msgservice/engine/vendor_hosts.h"
#include "msgservice/engine/vendor_transport.h"
#include "zelkit/core/ini_file.h"
#include "zelkit/core/text.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/sql_text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/http/http_client.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

const char* kMissingAccountText =
    "The username, password, or loginUrl is not set.  Please verify the BLI Correspondent is "
    "setup in Quillmere";

// Posts `fields` to the vendor's page `page` under `baseUrl`; `elapsed` receives the time the
// vendor took to answer. The request is reported to the exchanger's metrics: answered (with any
// status) or not answered at all; one a stop abandoned is not reported. An HTTP status other than
// 2xx is the vendor's web server failing, not the vendor's answer: it raises EVendorHttpStatus.
// Any answer tells that the vendor's host answers again (TVendorHosts). The request waits for its
// turn at `gates` (the host's bound, one request per account) before it goes; the wait is not
// counted in `elapsed`.
zel::THttpResponse PostVendorForm(const TExchangerContext& exchanger, TVendorHosts& hosts,
                                  TVendorGates& gates, zel::THttpClient& client,
                                  const std::string& baseUrl, const std::string& page,
                                  const zel::THttpFields& fields, zel::TDateTime& elapsed) {
  std::string account;
  for (const auto& [name, value] : fields) {
    if (name == "UserName") account = value;
  }
  const TVendorGates::TPermit permit = gates.Enter(zel::UrlOrigin(baseUrl + page), account);
  const zel::TDateTime started = exchanger.Clock().Now();
  zel::THttpResponse response;
  try {
    response = client.PostForm(baseUrl + page, fields);
  } catch (const zel::EHttpError& e) {
    if (e.Kind() != zel::THttpErrorKind::Aborted) {
      exchanger.Metrics().WebRequestEnded(TWebService::kVendor, page,
                                          zel::InSeconds(exchanger.Clock().Now() - started), false);
    }
    throw;
  }
  hosts.MarkAnswered(zel::UrlOrigin(baseUrl + page));
  elapsed = exchanger.Clock().Now() - started;
  exchanger.Metrics().WebRequestEnded(TWebService::kVendor, page, zel::InSeconds(elapsed), true);
  if (response.Status < 200 || response.Status > 299) {
    throw EVendorHttpStatus(
        response.Status, "The vendor answered with HTTP status " + std::to_string(response.Status));
  }
  // The vendor answers in UTF-8; anything else is read as Windows-1252 so that the texts taken
  // from the answer stay valid UTF-8 and are cut by characters. A valid answer is kept as it is.
  if (!zel::IsValidUtf8(response.Body)) response.Body = zel::Cp1252ToUtf8(response.Body);
  return response;
}

// Releases the vendor HTTP client when a request ends without an answer the run can build on (no
// answer, a failed one, an unusable one): the run's next request starts with a new one.
class TReleaseUnlessAnswered {
 public:
  explicit TReleaseUnlessAnswered(TVendorClient& owner) : FOwner(owner) {}
  ~TReleaseUnlessAnswered() {
    if (!FAnswered) FOwner.ReleaseWebRequest();
  }
  TReleaseUnlessAnswered(const TReleaseUnlessAnswered&) = delete;
  TReleaseUnlessAnswered& operator=(const TReleaseUnlessAnswered&) = delete;

  void Answered() { FAnswered = true; }

 private:
  TVendorClient& FOwner;
  bool FAnswered = false;
};

// Reports one order post to the exchanger's metrics when the scope ends: failed unless the post
// reached the vendor and its answer was read (Answered).
class TOrderPostReport {
 public:
  TOrderPostReport(const TExchangerContext& exchanger, const std::string& orderType)
      : FExchanger(exchanger), FKind(MessageKindOfOrderType(orderType)) {}
  ~TOrderPostReport() {
    if (FPosted && FKind) FExchanger.Metrics().OrderPosted(FExchanger.VxId(), *FKind, FOutcome);
  }
  TOrderPostReport(const TOrderPostReport&) = delete;
  TOrderPostReport& operator=(const TOrderPostReport&) = delete;

  // The order is about to be sent: from here on it counts as posted.
  void Sending() { FPosted = true; }
  // The vendor answered: accepted with an identifier, refused without one.
  void Answered(bool withIdentifier) {
    FOutcome = withIdentifier ? TOrderOutcome::kAccepted : TOrderOutcome::kRefused;
  }

 private:
  const TExchangerContext& FExchanger;
  std::optional<TMessageKind> FKind;
  bool FPosted = false;
  TOrderOutcome FOutcome = TOrderOutcome::kFailed;
};

// Parses FTP_APP as a whole integer, raising as the data layer's conversions do.
long ParseTimeout(const std::string& text) {
  int32_t value = 0;
  if (!zel::TryParseInt(zel::Trim(text), value)) {
    throw zel::Exception("'" + text + "' is not a valid integer value");
  }
  return value;
}

// A WARNING that FTP_APP asks for more than the longest wait, once per value (every post reads
// FTP_APP again): `lastWarned` is the value announced last by any client sharing it.
void WarnTimeoutCut(std::atomic<long>& lastWarned, long configured) {
  if (lastWarned.exchange(configured) == configured) return;
  zel::ZelLogFile().WriteWarning("TDataExchangerBLI.WebRequest: FTP_APP " +
                                 std::to_string(configured) + " ms is above the longest wait; " +
                                 std::to_string(kVendorMaxTimeoutMs) + " ms is used");
}

}  // namespace

TVendorClient::TVendorClient(const TVendorTransportSettings& transport,
                             const TExchangerContext& context)
    : FTransport(transport),
      FContext(context),
      FHosts(transport.Hosts ? transport.Hosts
                             : std::make_shared<TVendorHosts>(
                                   std::chrono::seconds(transport.VendorRetrySeconds))),
      FShared(std::make_shared<TVendorClientShared>()) {}

TVendorClient::~TVendorClient() = default;

void TVendorClient::SetShared(std::shared_ptr<TVendorClientShared> shared) {
  FShared = shared ? std::move(shared) : std::make_shared<TVendorClientShared>();
}

zel::THttpClient& TVendorClient::WebRequest() {
  if (FWebRequest) return *FWebRequest;

  long timeoutMs = FTransport.DefaultTimeoutMs;
  try {
    auto query = zel::CreateQuery(false);
    query->SetKeepPrepared(true);  // read once per run, like the account
    query->SetSQL("SELECT FTP_APP FROM CORRESPONDENT WHERE CORRESPONDENT_ID=" +
                  zel::SQLQuote("BLI"));
    query->Open();
    if (!query->Eof()) {
      const std::string text = query->FieldByName("FTP_APP").AsString();
      if (!text.empty()) {
        const long configured = ParseTimeout(text);
        // FTP_APP may only lengthen the wait, never shorten it below the default, and never
        // beyond the bound the service's stop time-out allows for.
        if (configured > timeoutMs) timeoutMs = std::min(configured, kVendorMaxTimeoutMs);
        if (configured > kVendorMaxTimeoutMs)
          WarnTimeoutCut(FShared->LastTimeoutCutWarned, configured);
      }
    }
    query->Close();
  } catch (const std::exception& e) {
    zel::ZelLogFile().WriteError(std::string("TDataExchangerBLI.WebRequest: ") + e.what());
    timeoutMs = FTransport.DefaultTimeoutMs;
  }

  zel::THttpSettings settings;
  settings.TimeoutMs = timeoutMs;
  settings.AllowUntrustedCerts = FTransport.AllowUntrustedCerts;
  settings.CABundle = FTransport.CABundle;
  settings.MaxTls = zel::THttpMaxTls::Tls13;
  settings.AllowPlainHttp = FTransport.AllowPlainHttp;
  // No abort hook here: an order post is never abandoned (the vendor may have accepted it).
  // The requests that may be abandoned attach the hook themselves.
  FWebRequest = std::make_unique<zel::THttpClient>(std::move(settings));
  return *FWebRequest;
}

void TVendorClient::ReleaseWebRequest() { FWebRequest.reset(); }

const TVendorClient::TAccount& TVendorClient::Account() {
  if (FAccount) return *FAccount;
  TAccount account;
  auto query = zel::CreateQuery(false);
  // Read once per run, on a statement the session keeps prepared: the session stays open in the
  // pool between the cycle's visits.
  query->SetKeepPrepared(true);
  query->SetSQL("SELECT * FROM CORRESPONDENT WHERE DEFAULT_MSG=1");
  query->Open();
  if (!query->Eof()) {
    account.User = query->FieldByName("LOGIN_ID").AsString();
    account.Password = query->FieldByName("PWORD").AsString();
    account.Url = query->FieldByName("LOGIN_URL").AsString();
  }
  query->Close();
  FAccount = std::move(account);
  return *FAccount;
}

void TVendorClient::PostMessage(const std::string& MsgType, const std::string& OrderXml,
                                std::string& ErrorText, std::string& VendorMessageID) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: PostMessage");
  ErrorText.clear();
  VendorMessageID.clear();
  {
    TReleaseUnlessAnswered release(*this);
    std::string url;
    TOrderPostReport report(FContext, MsgType);
    try {
      const TAccount& account = Account();
      url = account.Url + MsgType + "New.aspx";
      zel::THttpClient& client = WebRequest();
      // Posted on a connection kept open by an earlier request when there is one, but never sent
      // a second time: if that connection turns out closed without an answer, the post fails
      // (the vendor may have accepted the order) and the record waits for the next run. Never
      // abandoned either, though the run's report requests may be.
      client.Settings().ShouldAbort = nullptr;
      client.Settings().ReuseConnections = true;
      client.Settings().SendOnce = true;
      const zel::THttpFields fields = {{"UserName", account.User},
                                       {"UserPassword", account.Password},
                                       {"XMLPost", OrderXml},
                                       {"PostWay", "sync"}};

      // The messages themselves never reach a log. Masking the document costs passes over the
      // whole body: only done when the line is written.
      if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
        log.WriteDebug("PostMessage: Attempting to post the following message: " +
                       OrderDocumentForLog(OrderXml));
        log.WriteDebug(" ");
      }
      // The password never reaches a log.
      if (zel::CurrentLogLevel() >= zel::kLevelTrace) {
        log.WriteTrace("user: " + account.User + " pass: *****");
      }
      if (account.User.empty() || account.Password.empty() || account.Url.empty()) {
        log.WriteError(kMissingAccountText);
      }

      RequireHttps(account.Url, "LOGIN_URL", FTransport.AllowPlainHttp);
      report.Sending();
      zel::TDateTime elapsed;
      const zel::THttpResponse response =
          PostVendorForm(FContext, *FHosts, FShared->Gates, client, account.Url,
                         MsgType + "New.aspx", fields, elapsed);
      FShared->Waits.AddPost(elapsed);

      if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
        log.WriteDebug("Raw Response: " + VendorAnswerForLog(response.Body));
      }
      ErrorText = ErrorMessageText(
          TrimBlanksAndControls(TDataExchangerBLI::GetTagValue(response.Body, "<Error>")) +
          TrimBlanksAndControls(TDataExchangerBLI::GetTagValue(response.Body, "<Exception>")));
      if (!ErrorText.empty()) {
        log.WriteWarning("BLI_ERROR: Post Succeeded, but BLI responded with an error: " +
                         ErrorText);
      }
      VendorMessageID = TDataExchangerBLI::GetTagValue(response.Body, "<transactionID>");
      if (VendorMessageID.empty())
        VendorMessageID = TDataExchangerBLI::GetTagValue(response.Body, "<OrderID>");
      report.Answered(!VendorMessageID.empty());
      release.Answered();
    } catch (const zel::EHttpTimeout& e) {
      NoteHostFailure(url, e);
      // A broadcast that timed out may still have been created at the vendor: the caller keeps
      // the record aside instead of sending it again.
      if (MsgType != "EB") zel::RaiseChained("PostMessage:", e);
      VendorMessageID = "BLI timeout";
    } catch (const std::exception& e) {
      NoteHostFailure(url, e);
      RaiseVendorChained("PostMessage:", e);
    }
  }
  log.WriteDebug("Exit: PostMessage");
}

void TVendorClient::PostReportRequest(const std::string& MsgType, const std::string& TransID,
                                      std::string& Response) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: PostReportRequest");
  Response.clear();
  {
    TReleaseUnlessAnswered release(*this);
    std::string url;
    try {
      const TAccount& account = Account();
      url = account.Url + MsgType + "Report.aspx";
      zel::THttpClient& client = WebRequest();
      // A report asked for again on a later run loses nothing: a stop may abandon this one, and
      // it may travel on a connection kept open by an earlier request (sent again on a fresh one
      // if the vendor closed it), instead of opening one of its own.
      client.Settings().ShouldAbort = FTransport.ShouldAbort;
      client.Settings().ReuseConnections = true;
      client.Settings().SendOnce = false;
      zel::THttpFields fields = {
          {"UserName", account.User}, {"UserPassword", account.Password}, {"ReturnType", "XML"}};
      const bool isOrder = MsgType.size() >= 2 && MsgType[1] == 'B';
      fields.emplace_back(isOrder ? "OrderID" : "Unqid", TransID);

      const std::string page = MsgType + "Report.aspx";
      if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
        log.WriteDebug("Requesting Report: MessageType = " + MsgType + ", TransID = " + TransID);
        log.WriteDebug("Posting to: " + account.Url + page);
      }
      if (account.User.empty() && account.Password.empty() && account.Url.empty()) {
        log.WriteError(kMissingAccountText);
      }

      RequireHttps(account.Url, "LOGIN_URL", FTransport.AllowPlainHttp);
      zel::TDateTime elapsed;
      zel::THttpResponse response = PostVendorForm(FContext, *FHosts, FShared->Gates, client,
                                                   account.Url, page, fields, elapsed);
      FShared->Waits.AddReport(elapsed);
      if (zel::CurrentLogLevel() >= zel::kLevelDebug) {
        log.WriteDebug("Raw Response: " + VendorAnswerForLog(response.Body));
      }
      Response = std::move(response.Body);
      release.Answered();
    } catch (const zel::EHttpError& e) {
      NoteHostFailure(url, e);
      throw EVendorNoAnswer(std::string("PostReportRequest:") + e.what());
    } catch (const std::exception& e) {
      NoteHostFailure(url, e);
      RaiseVendorChained("PostReportRequest:", e);
    }
  }
  log.WriteTrace("Exit: PostReportRequest");
}

bool TVendorClient::HostDown(const std::string& url, const std::string& what) {
  const std::string host = zel::UrlOrigin(url);
  const std::optional<TVendorHostDown> down = FHosts->Down(host);
  if (!down) return false;
  if (FHostsWarned.insert(host).second) {
    zel::ZelLogFile().WriteWarning(
        what + ": the host " + host + " is not answering (" + down->Reason +
        "); this practice's records wait for it and are not sent or asked for now (next try in " +
        std::to_string(down->RetryInSeconds) + " s or in the next tick).");
  }
  return true;
}

bool TVendorClient::VendorHostDown(const std::string& what) {
  const std::string& url = Account().Url;
  return !url.empty() && HostDown(url, what);
}

void TVendorClient::NoteHostFailure(const std::string& url, const std::exception& failure) {
  const auto* error = dynamic_cast<const zel::EHttpError*>(&failure);
  if (url.empty() || error == nullptr || !IsHostFailure(*error)) return;
  ++FHostFailures;
  const std::string host = zel::UrlOrigin(url);
  if (FHosts->MarkDown(host, failure.what())) {
    zel::ZelLogFile().WriteWarning("The host " + host + " did not answer (" + failure.what() +
                                   "): no request goes to it for the rest of this tick and the "
                                   "next " +
                                   std::to_string(FHosts->Retry().count()) + " s.");
  }
  // This exchanger's own records wait too: its skip needs no second line.
  FHostsWarned.insert(host);
}

}  // namespace vx
