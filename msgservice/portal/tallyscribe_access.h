#pragma once

#include <memory>
#include <string>

#include "zelkit/core/clock.h"
#include "zelkit/http/http_utils.h"

// The subscription service (unit uTallyscribeAccess): one JSON subscription request per event of
// a patient (a survey assigned, a document to deliver), posted over HTTPS with basic
// authentication to the address and credentials the practice stored as the correspondent
// "TALLYSCRIB" and the request path stored as the portal preference "TALLYSCRIB.REGISTER".
namespace vx {

struct TVendorTransportSettings;

// How the access object reaches the service.
struct TTallyscribeConnection {
  // True relaxes every certificate check; false verifies the service's chain and host name.
  bool AllowUntrustedCerts = false;
  // A PEM file of extra trusted certificate authorities; empty: the system's alone.
  std::string CABundle;
  // True lets the service be reached at a plain "http://" address; false refuses one.
  bool AllowPlainHttp = false;
  // Time-out of each post in milliseconds.
  int TimeoutMs = 30000;
};

// AllowUntrustedCerts, CABundle and AllowPlainHttp of `transport` (the vendor's settings, which the
// engine read at start), with the default time-out.
TTallyscribeConnection TallyscribeConnectionOf(const TVendorTransportSettings& transport);

// One access object per use: the checklist makes one for a survey standing order, asks
// HasTallyscribeConnections, registers the survey and releases it. Credentials, request path and
// the HTTP request object are loaded or made on first use and kept for the object's life. Every
// query runs on localDBConnection. Not thread-safe: used by the thread that runs the service
// cycle.
class TTallyscribeAccess {
 public:
  // `Clock` gives the local "now" of the request times and must outlive the object; every post
  // uses `Connection`.
  TTallyscribeAccess(const zel::IClock& Clock, TTallyscribeConnection Connection);
  ~TTallyscribeAccess();
  TTallyscribeAccess(const TTallyscribeAccess&) = delete;
  TTallyscribeAccess& operator=(const TTallyscribeAccess&) = delete;

  // True when the "TALLYSCRIB" correspondent is active (CorrespondentIsActive) and its base
  // address, user name and password are all non-empty. Raises the query layer's exceptions.
  bool HasTallyscribeConnections();

  // Posts a survey subscription: customer `anCorvaneID`, event `SurveyID` ("SURVEY_ID"), patient
  // `Patno`, staff member `UserID`, and "Survey Name: " + `sSurveyName` as the event's description;
  // "reportingDateTime" is the clock's local now in UTC, "failAfterDateTime" 60 minutes later.
  // Logs the request at information level ("SubscriptionRequest: " + JSON, the patient's number
  // masked as zel::MaskNumber does). Never raises: a failure of the path lookup or of the post
  // (a plain http address without AllowPlainHttp among them, named as the correspondent's
  // LOGIN_URL) is logged at error level as "Error posting request to Tallyscribe:" + its message,
  // and the request is lost.
  void RegisterSurveySubscription(int SurveyID, const std::string& sSurveyName, int Patno,
                                  int UserID, int anCorvaneID);
  // As RegisterSurveySubscription for a document `DocID` ("DOCUMENT_ID") described as
  // "Document Type: " + `sDocType`; the customer is named by its type alone (no "id").
  void RegisterDocumentSubscription(int DocID, const std::string& sDocType, int Patno, int UserID);

 private:
  // Each returns its field, loading it first while it is empty.
  const std::string& TallyscribeBaseURL();
  const std::string& TallyscribeUsername();
  const std::string& TallyscribePassword();
  const std::string& SubscriptionResource();
  void LoadCredentials();
  void LoadSubscriptionResource();
  // The HTTP request object, made and configured on first use.
  zel::IHttpUtils& HttpConnection();
  // Posts `Json` to the base address followed by `Path`.
  void PostRequest(const std::string& Path, const std::string& Json);
  struct TEvent;
  // Builds, logs and posts one request; `CorvaneID` null names the customer by its type alone.
  void Register(const int* CorvaneID, const TEvent& Event, int Patno, int UserID);

  const zel::IClock& FClock;
  TTallyscribeConnection FConnection;
  // The request object's URL, kept for the object's life; declared first so that it outlives the
  // request object, which holds it without owning it.
  std::unique_ptr<zel::TUrl> FUrl;
  std::shared_ptr<zel::IHttpUtils> FhttpConnection;
  std::string FTallyscribeBaseURL;
  std::string FTallyscribeUsername;
  std::string FTallyscribePassword;
  std::string FSubscriptionResource;
};

}  // namespace vx
