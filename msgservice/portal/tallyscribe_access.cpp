/*
 * Posts subscription requests to the service. The access object loads the TALLYSCRIB credentials
 * and the request path from the local database on demand, builds one HTTP client on the first post
 * and reuses it. Register turns each survey or document event into a request that PostRequest
 * sends. The getters query again while their field is empty, so a missing row or blank value is
 * looked up on every call. PostRequest logs a failed post and raises it again; Register catches it
 * and only logs it.
 */
#include "msgservice/portal/tallyscribe_access.h"

#include "msgservice/common/blank_trim.h"
#include "msgservice/config/transport_settings.h"
#include "msgservice/portal/portal_correspondents.h"
#include "msgservice/portal/subscription_request.h"
#include "zelkit/core/text.h"
#include "zelkit/core/utc_time.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

// What Register needs about one event; the two public entry points fill it with fixed type words.
struct TTallyscribeAccess::TEvent {
  int ID = 0;
  std::string LogicalType;   // "SURVEY_ID" or "DOCUMENT_ID"
  std::string PhysicalType;  // "survey" or "document"
  std::string Description;   // "Survey Name: ..." or "Document Type: ..."
};

// TimeoutMs is not copied and keeps its default of 30000.
TTallyscribeConnection TallyscribeConnectionOf(const TVendorTransportSettings& transport) {
  TTallyscribeConnection connection;
  connection.AllowUntrustedCerts = transport.AllowUntrustedCerts;
  connection.CABundle = transport.CABundle;
  connection.AllowPlainHttp = transport.AllowPlainHttp;
  return connection;
}

TTallyscribeAccess::TTallyscribeAccess(const zel::IClock& Clock, TTallyscribeConnection Connection)
    : FClock(Clock), FConnection(std::move(Connection)) {}

TTallyscribeAccess::~TTallyscribeAccess() = default;

// One query fills all three credential fields, so asking for any one loads the others, trimmed of
// blanks and control characters. With no row the fields stay empty and the next getter call
// queries again.
void TTallyscribeAccess::LoadCredentials() {
  auto query = zel::CreateQuery(false);
  query->SetSQL("SELECT * FROM CORRESPONDENT WHERE CORRESPONDENT_ID='TALLYSCRIB'");
  query->Open();
  if (query->IsEmpty()) return;
  query->First();
  FTallyscribeBaseURL = TrimBlanksAndControls(query->FieldByName("LOGIN_URL").AsString());
  FTallyscribeUsername = TrimBlanksAndControls(query->FieldByName("LOGIN_ID").AsString());
  FTallyscribePassword = TrimBlanksAndControls(query->FieldByName("PWORD").AsString());
}

// With no row or a blank value the resource stays empty, and the request is then posted to the
// base address alone.
void TTallyscribeAccess::LoadSubscriptionResource() {
  auto query = zel::CreateQuery(false);
  query->SetSQL("SELECT PREF_VALUE FROM PORTAL_PREF WHERE PREF_KEY='TALLYSCRIB.REGISTER'");
  query->Open();
  if (query->IsEmpty()) return;
  query->First();
  FSubscriptionResource = TrimBlanksAndControls(query->FieldByName("PREF_VALUE").AsString());
}

const std::string& TTallyscribeAccess::TallyscribeBaseURL() {
  if (FTallyscribeBaseURL.empty()) LoadCredentials();
  return FTallyscribeBaseURL;
}

const std::string& TTallyscribeAccess::TallyscribeUsername() {
  if (FTallyscribeUsername.empty()) LoadCredentials();
  return FTallyscribeUsername;
}

const std::string& TTallyscribeAccess::TallyscribePassword() {
  if (FTallyscribePassword.empty()) LoadCredentials();
  return FTallyscribePassword;
}

const std::string& TTallyscribeAccess::SubscriptionResource() {
  if (FSubscriptionResource.empty()) LoadSubscriptionResource();
  return FSubscriptionResource;
}

// The active check queries on every call. Because && stops early, an inactive correspondent never
// loads credentials, and an empty base address skips the other two getters.
bool TTallyscribeAccess::HasTallyscribeConnections() {
  if (!CorrespondentIsActive(kTallyscribeCorrespondent)) return false;
  return !TallyscribeBaseURL().empty() && !TallyscribeUsername().empty() &&
         !TallyscribePassword().empty();
}

// The first call fixes the credentials and transport settings for the object's life; a later
// change to the row reaches only a new access object.
zel::IHttpUtils& TTallyscribeAccess::HttpConnection() {
  if (FhttpConnection) return *FhttpConnection;
  auto http = std::make_shared<zel::TCleverHttpUtils>();
  http->SetContentTypeHeader(zel::TContentType::APPLICATION_JSON);
  // Certificates are verified unless the site configuration relaxes the checks.
  http->SetEnableUntrustedCerts(FConnection.AllowUntrustedCerts);
  http->SetAllowPlainHttp(FConnection.AllowPlainHttp);
  http->SetCABundle(FConnection.CABundle);
  http->SetConnectionTimeout(FConnection.TimeoutMs);
  const std::string password = TallyscribePassword();
  http->AddBasicAuthentication(TallyscribeUsername(), password);
  // The client gets a raw pointer to the URL while FUrl keeps owning it; PostRequest rewrites its
  // domain before each post.
  FUrl = std::make_unique<zel::TUrl>(zel::TProtocols::HTTPS);
  http->SetUrl(FUrl.get());
  FhttpConnection = std::move(http);
  return *FhttpConnection;
}

// HttpConnection runs first because it creates FUrl, which the next line writes through.
void TTallyscribeAccess::PostRequest(const std::string& Path, const std::string& Json) {
  zel::IHttpUtils& http = HttpConnection();
  // The path is appended as stored; the URL's text collapses a doubled slash at the joint.
  FUrl->FDomain = TallyscribeBaseURL() + Path;
  // Asked of a copy: ToString takes a scheme out of the domain for good, and the request must
  // still see it.
  RequireHttps(zel::TUrl(*FUrl).ToString(), "LOGIN_URL of the correspondent TALLYSCRIB",
               FConnection.AllowPlainHttp);
  // The HTTP error is logged with the full URL and raised again as zel::Exception, so callers see
  // one exception type; RequireHttps above raises before any request is sent.
  try {
    http.PostHttpRequest(Json);  // the service's answer is not used
  } catch (const zel::EHttpClientException& e) {
    const std::string text =
        "Post request to " + FUrl->ToString() + " failed. Reason: " + e.Message();
    zel::ZelLogFile().WriteError(text);
    throw zel::Exception(text);
  }
}

// Both times come from one reading of the clock, so failAfter is exactly 60 minutes after
// reporting. Example: a local 14:00 in a zone at UTC+2 gives reporting 12:00:00.000Z and failAfter
// 13:00:00.000Z.
void TTallyscribeAccess::Register(const int* CorvaneID, const TEvent& Event, int Patno,
                                  int UserID) {
  const zel::TDateTime localNow = FClock.Now();
  const std::string reporting = zel::DateToISO8601Utc(zel::LocalToUtc(localNow));
  const std::string failAfter = zel::DateToISO8601Utc(zel::LocalToUtc(localNow + zel::Minutes(60)));

  TSubscriptionRequest request;
  if (CorvaneID != nullptr) request.CorvaneID = *CorvaneID;
  request.EventID = Event.ID;
  request.EventLogicalType = Event.LogicalType;
  request.EventPhysicalType = Event.PhysicalType;
  request.EventDescription = Event.Description;
  request.Patno = Patno;
  request.UserID = UserID;
  request.ReportingDateTime = reporting;
  request.FailAfterDateTime = failAfter;
  // The logged form is built separately with the patient number masked, so the real number stays
  // out of the information log.
  const std::string json = SubscriptionRequestJson(request);
  zel::ZelLogFile().WriteInfo("SubscriptionRequest: " + SubscriptionRequestForLog(request));
  // SubscriptionResource is called inside the try, so a failing path query is logged like a failed
  // post.
  try {
    PostRequest(SubscriptionResource(), json);
  } catch (const std::exception& e) {
    // The caller goes on with its work: a lost subscription is logged, never raised.
    zel::ZelLogFile().WriteError(std::string("Error posting request to Tallyscribe:") + e.what());
  }
}

// Passing the parameter's address means the request always names the customer with an "id", even
// 0.
void TTallyscribeAccess::RegisterSurveySubscription(int SurveyID, const std::string& sSurveyName,
                                                    int Patno, int UserID, int anCorvaneID) {
  Register(&anCorvaneID, {SurveyID, "SURVEY_ID", "survey", "Survey Name: " + sSurveyName}, Patno,
           UserID);
}

// A null CorvaneID leaves the optional empty, so customerIdentifier has no "id".
void TTallyscribeAccess::RegisterDocumentSubscription(int DocID, const std::string& sDocType,
                                                      int Patno, int UserID) {
  Register(nullptr, {DocID, "DOCUMENT_ID", "document", "Document Type: " + sDocType}, Patno,
           UserID);
}

}  // namespace vx
