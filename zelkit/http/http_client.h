#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkit/core/exception.h"

// The toolkit's HTTPS client: one request object over one libcurl easy handle. It sends form posts,
// GETs with a query, PUTs, DELETEs and POSTs of a text body (JSON, XML), with optional basic
// authentication, a time-out in milliseconds and TLS verification that a caller may relax or
// extend with a private CA file. A time-out is raised as its own exception class, so callers can
// tell it from every other failure.
namespace zel {

// Name/value pairs in the order they are sent (form fields, query parameters). Names may repeat.
using THttpFields = std::vector<std::pair<std::string, std::string>>;

// The highest TLS version a request may negotiate. The lowest is always TLS 1.2, whatever the
// system's OpenSSL policy allows.
enum class THttpMaxTls { Tls12, Tls13 };

// Settings of a request object; read at each request.
struct THttpSettings {
  // Whole-request time-out (connect, TLS handshake, send and receive) in milliseconds; a value of
  // 0 or less means no time-out.
  long TimeoutMs = 30000;
  // True relaxes every certificate check: any certificate is accepted, whatever its issuer, dates
  // or host name. Off by default: the peer's chain and host name are verified.
  bool AllowUntrustedCerts = false;
  // A PEM file of extra trusted certificates (a private CA). It replaces the system's bundle file,
  // while the system's CA directory stays in use, so the system's authorities remain trusted.
  // Empty: the system's store alone. A file that cannot be read fails the request (Setup).
  std::string CABundle;
  THttpMaxTls MaxTls = THttpMaxTls::Tls13;
  // True lets a request go to a plain "http://" address. Off by default: only "https://"
  // addresses are requested, any other fails the request (Setup) before anything is sent.
  bool AllowPlainHttp = false;
  // Largest answer body accepted; a longer one fails the request (Transfer).
  size_t MaxResponseBytes = 16u * 1024u * 1024u;
  // True sends the request on a connection kept open by an earlier request with this setting, from
  // any client object of the process, and keeps its connection open for later ones. libcurl sends
  // a request again on a fresh connection when a kept one turns out to have been closed by the
  // server without an answer: only for requests that may be sent twice without harm, unless
  // SendOnce is set too. Off by default: each request then opens a connection of its own (resuming
  // a TLS session of an earlier request) and closes it when answered.
  bool ReuseConnections = false;
  // True never sends a request's body a second time: where libcurl would send it again (see
  // ReuseConnections), the request fails instead (Transfer, "... it is not sent again"), since the
  // server may have received it. For requests that must not arrive twice, such as an order.
  bool SendOnce = false;
  // Polled during a transfer (about once a second, and on every progress step); returning true
  // abandons the request with an Aborted failure. Lets a stopping service end a long wait.
  std::function<bool()> ShouldAbort;
};

// What came back from the server. Any HTTP status is an answer, not a failure: the caller decides
// what a 4xx or 5xx means.
struct THttpResponse {
  long Status = 0;          // HTTP status code
  std::string ContentType;  // the Content-Type header, empty when the server sent none
  std::string Body;         // the body as received (bytes; the servers we talk to send UTF-8)
};

// Why a request did not produce an answer.
enum class THttpErrorKind {
  Timeout,   // the time-out elapsed (raised as EHttpTimeout)
  Connect,   // host name not resolved, connection refused or unreachable
  Tls,       // TLS handshake failed or the certificate was refused
  Transfer,  // the connection broke while sending or receiving, or the answer was unusable
  Aborted,   // ShouldAbort asked to stop
  Setup,     // the request could not be set up: malformed URL, unreadable CA file, ...
};

// A request that did not produce an answer. The message is libcurl's description of the failure
// followed by its detail, e.g. "Couldn't connect to server (Failed to connect to 127.0.0.1 port 9
// after 0 ms: Couldn't connect to server)".
class EHttpError : public Exception {
 public:
  EHttpError(THttpErrorKind kind, int curlCode, const std::string& message)
      : Exception(message), FKind(kind), FCurlCode(curlCode) {}
  THttpErrorKind Kind() const { return FKind; }
  int CurlCode() const { return FCurlCode; }

 private:
  THttpErrorKind FKind;
  int FCurlCode;
};

// The time-out elapsed before the answer was complete. Its message is exactly kHttpTimeoutMessage,
// the text the messaging engine passes on; Detail() holds libcurl's own description.
class EHttpTimeout : public EHttpError {
 public:
  EHttpTimeout(int curlCode, std::string detail);
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FDetail;
};

inline constexpr const char* kHttpTimeoutMessage = "Timeout error occured";

// Initialises libcurl once per process (thread-safe, idempotent) and makes SIGPIPE ignored when
// it still has its default action: a peer that closes a TLS connection must never end the
// process. Called by every THttpClient constructor; a program may call it earlier.
void HttpGlobalInit();

// Percent-encodes UTF-8 text for a form body or a query: letters, digits and "-._~" stay, every
// other byte becomes %XX (a blank too).
std::string UrlEncode(const std::string& text);
// "name=value&name=value" with both sides percent-encoded, in the order given.
std::string EncodeFields(const THttpFields& fields);
// The origin of an address: scheme, host name in lower case and port (the scheme's default when
// the address gives none), as "https://vendor.example:443". Every address of one web server
// gives the same origin. An address libcurl cannot parse is returned as it is.
std::string UrlOrigin(const std::string& url);

// One HTTP(S) request object. It owns one libcurl easy handle for its whole life and releases it
// when destroyed; it sends one request at a time and keeps its settings, authentication and extra
// headers between requests. Objects share the process's cache of TLS sessions and host names (a
// new object resumes the TLS session an earlier one negotiated with the same host under the same
// TLS settings), but never a connection: an object's connection is its own, so a request is
// never sent again on another object's connection that the server had dropped. Not thread-safe:
// one thread uses an object at a time (objects on different threads are fine). Every request
// operation returns the answer for any HTTP status and raises EHttpTimeout or EHttpError when no
// complete answer came.
class THttpClient {
 public:
  explicit THttpClient(THttpSettings settings = {});
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;
  THttpClient(THttpClient&&) noexcept;
  THttpClient& operator=(THttpClient&&) noexcept;

  THttpSettings& Settings() { return FSettings; }
  const THttpSettings& Settings() const { return FSettings; }

  // Basic authentication for the following requests; an empty user name turns it off.
  void SetBasicAuth(const std::string& user, const std::string& password);
  // Adds a raw header line ("Key:Value") to the following requests; ResetHeaders removes them.
  void AddHeader(const std::string& line);
  void ResetHeaders();

  // POST of an application/x-www-form-urlencoded body made from `fields` (UTF-8, percent-encoded).
  THttpResponse PostForm(const std::string& url, const THttpFields& fields);
  // GET of `url`, with `query` percent-encoded and appended after "?" (or "&" when the URL
  // already holds a query). The URL itself is sent as given.
  THttpResponse Get(const std::string& url, const THttpFields& query = {});
  // POST / PUT of `body` with the header "Content-Type: " + contentType (none when empty).
  THttpResponse Post(const std::string& url, const std::string& body,
                     const std::string& contentType);
  THttpResponse Put(const std::string& url, const std::string& body,
                    const std::string& contentType);
  // DELETE of `url`, without a body.
  THttpResponse Delete(const std::string& url);

 private:
  struct Handle;
  enum class Method { Get, Post, Put, Delete };
  THttpResponse Perform(Method method, const std::string& url, const std::string* body,
                        const std::string& contentType);

  THttpSettings FSettings;
  std::string FUser;
  std::string FPassword;
  std::vector<std::string> FHeaders;
  std::unique_ptr<Handle> FHandle;
};

}  // namespace zel
