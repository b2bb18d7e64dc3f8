#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "msgservice/common/wait_totals.h"
#include "msgservice/config/transport_settings.h"
#include "msgservice/engine/vendor_gates.h"
#include "msgservice/engine/vendor_waits.h"

namespace zel {
class THttpClient;
}

// The vendor client: the one place where an exchanger talks to the messaging vendor (order posts
// and report requests) and where it learns which web hosts stopped answering. Its errors are in
// vendor_transport.h.
namespace vx {

class TExchangerContext;
class TVendorHosts;

// What the vendor clients of one engine share besides the host state: the waits they add up and
// the FTP_APP value whose cut was last announced. Owned by the engine (shared_ptr); an exchanger
// made alone has one of its own. Thread-safe.
struct TVendorClientShared {
  TVendorWaits Waits;
  // The bounds of the requests in flight per vendor host and account; the engine sets the host
  // bound from VendorConcurrency.
  TVendorGates Gates;
  // An FTP_APP above the longest wait is announced once per value, however many posts read it.
  std::atomic<long> LastTimeoutCutWarned{0};
};

// One exchanger's vendor client. `transport` and `context` belong to the exchanger and outlive the
// client. An exchanger serves one practice for one visit (a run): the client keeps what cannot
// change within it for all the run's requests, the HTTP client (its libcurl handle and its kept
// connection, its time-out) and the vendor account, instead of making and reading them for each
// post; a change of the practice's account or FTP_APP takes effect at its next visit. Not
// thread-safe: used by the thread that runs its exchanger; two posts never run at the same time.
class TVendorClient {
 public:
  TVendorClient(const TVendorTransportSettings& transport, const TExchangerContext& context);
  ~TVendorClient();
  TVendorClient(const TVendorClient&) = delete;
  TVendorClient& operator=(const TVendorClient&) = delete;

  // The HTTP client, created when there is none: its time-out is the transport's default or
  // CORRESPONDENT.FTP_APP of the "BLI" row when that is larger, at most kVendorMaxTimeoutMs (a
  // larger FTP_APP is cut to it, with a WARNING once per value for all clients sharing
  // TVendorClientShared); an FTP_APP that is not a number (or a failing query) is logged as
  // "TDataExchangerBLI.WebRequest: " + message and the default kept. TLS 1.0 to 1.3; certificates
  // verified unless AllowUntrustedCerts. Raises what the HTTP client's construction raises. The
  // client lives until ReleaseWebRequest: the run's later posts and report requests use it again.
  zel::THttpClient& WebRequest();
  void ReleaseWebRequest();
  bool HasWebRequest() const { return FWebRequest != nullptr; }

  // The order post and the report request as TDataExchangerBLI documents them (PostMessage,
  // PostReportRequest): same texts, same exceptions. The account (the CORRESPONDENT row with
  // DEFAULT_MSG=1) is read by the run's first request that reads it successfully and kept. Each
  // sets the settings of its kind on the HTTP client it shares with the run's other requests (an
  // order post is never abandoned and never sent twice; a report request may be abandoned by a
  // stop). A completed one adds its wait to the shared totals and leaves the HTTP client for the
  // next; one that got no answer, or an answer with an HTTP status other than 2xx, releases it.
  void PostMessage(const std::string& MsgType, const std::string& OrderXml, std::string& ErrorText,
                   std::string& VendorMessageID);
  void PostReportRequest(const std::string& MsgType, const std::string& TransID,
                         std::string& Response);

  // The host state: the transport's (shared by the engine's exchangers) or the client's own.
  TVendorHosts& Hosts() const { return *FHosts; }
  // True when the host of `url` is down; the first time per client and host, logs a WARNING that
  // `what` leaves this practice's records waiting for it.
  bool HostDown(const std::string& url, const std::string& what);
  // HostDown for the LOGIN_URL of the default vendor account (the run's, see PostMessage). False
  // when the account has no address. Raises on a query failure.
  bool VendorHostDown(const std::string& what);
  // A request to `url` failed with `failure`: a transport failure of the host (IsHostFailure)
  // marks it down, with a WARNING when it was up, and counts in HostFailures.
  void NoteHostFailure(const std::string& url, const std::exception& failure);
  // Requests of this client that got no answer from their host.
  int HostFailures() const { return FHostFailures; }

  // The totals this client adds to (shared by the engine's exchangers).
  TWaitTotals PostWaits() const { return FShared->Waits.Posts(); }
  TWaitTotals ReportWaits() const { return FShared->Waits.Reports(); }
  // Null: a state of the client's own.
  void SetShared(std::shared_ptr<TVendorClientShared> shared);

 private:
  // The vendor account, as the CORRESPONDENT row gives it.
  struct TAccount {
    std::string User;
    std::string Password;
    std::string Url;
  };
  // The run's account, read when it is first needed. Raises on a query failure.
  const TAccount& Account();

  const TVendorTransportSettings& FTransport;
  const TExchangerContext& FContext;
  std::shared_ptr<TVendorHosts> FHosts;
  std::shared_ptr<TVendorClientShared> FShared;
  std::unique_ptr<zel::THttpClient> FWebRequest;  // kept for the run's requests
  std::set<std::string> FHostsWarned;             // hosts whose skipping this client has logged
  std::optional<TAccount> FAccount;               // the run's account
  int FHostFailures = 0;
};

}  // namespace vx
