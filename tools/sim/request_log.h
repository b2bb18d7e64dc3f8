#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/sim/form.h"
#include "tools/sim/report_scenarios.h"

// Every request the simulator received, with what it answered: read by the tests through
// /_control/requests and printed as a summary when the simulator ends.
namespace vxsim {

struct TRecordedRequest {
  long Seq = 0;
  std::string Time;      // UTC, ISO 8601 with milliseconds
  std::string Endpoint;  // "vendor:VT:New", "portal", "subscriptions", "unknown"
  std::string Method;
  std::string Path;
  std::string Query;  // the raw query text, not decoded
  std::string ContentType;
  std::string AuthUser;  // the basic-authentication user, when one was sent
  TFields Headers;       // request headers, Authorization left out
  TFields Form;          // decoded fields of a form post
  std::string Body;      // the raw body of any other request (cut at 64 KiB)
  int Status = 0;        // status answered; 0 when the connection was dropped or held
  std::string Fault;     // the fault injected, if any
  std::string Answer;    // the body answered (cut at 8 KiB)
  // The TLS handshake of the request's connection resumed an earlier session instead of a full
  // handshake (false for a plain-text request).
  bool TlsResumed = false;
  int ClientPort = 0;  // the client's port: requests on one kept-alive connection share it
  // The requests being served when this one arrived, itself included: all of them, and those of
  // its vendor account (the form's UserName; 0 without one).
  int InFlight = 0;
  int InFlightForAccount = 0;
};

// Thread-safe.
class TRequestLog {
 public:
  // Assigns the sequence number and the time and keeps the record.
  void Add(TRecordedRequest record);
  void Clear();
  Json ToJson() const;
  // Counts of requests per endpoint and per answered status, one line each; passwords never
  // appear.
  std::string Summary() const;

 private:
  mutable std::mutex FMutex;
  std::vector<TRecordedRequest> FRecords;  // guarded by FMutex
  long FNextSeq = 1;                       // guarded by FMutex
};

// The current UTC time as "yyyy-mm-ddThh:nn:ss.zzzZ".
std::string UtcNowIso();

}  // namespace vxsim
