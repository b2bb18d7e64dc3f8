#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zelkit/core/exception.h"
#include "zelkit/http/url.h"

// The HTTP request object (unit HttpLib): one request at a time to the URL of a TUrl, the answer
// body returned as text, failures raised with fixed message texts. Each request runs on a new
// HTTP client (zelkit/http/http_client.h) of its own.
namespace zel {

// The Content-Type a request is sent with; ContentTypeHeaderValue gives the header value.
enum class TContentType {
  APPLICATION_XML,
  APPLICATION_JSON,
  APPLICATION_TEXT,
  APPLICATION_DIRECT,
  APPLICATION_URLENCODED,
  TEXT_XML,
  TEXT_CONFIRMATION,
  TEXT_PLAIN,
};

// "application/x-www-form-urlencoded" for APPLICATION_URLENCODED; for every other value its name
// in lower case with "_" replaced by "/" ("application/json", "text/confirmation").
std::string ContentTypeHeaderValue(TContentType ContentType);

// No answer could be had: the URL is not defined, or the connection, TLS handshake or transfer
// failed or timed out.
class EHttpClientException : public Exception {
 public:
  using Exception::Exception;
};

// What callers of the request object use. Shared ownership (std::shared_ptr) stands for the
// interface's reference counting: the object goes with its last reference.
//
// Every request operation sends one request to the URL set with SetUrl and returns the answer
// body; ResponseStatusCode and ResponseContentType then describe that answer. They raise:
//   - EHttpClientException "Url is not properly defined, please define the Url property, url is
//     set to " + the URL as text, when no URL was set or its domain is empty (nothing is sent);
//   - zel::Exception "The following error occured: " + the answer body (cut to
//     zel::kLogBodyLimit characters), when the server answers with a status of 400 or above
//     (ResponseStatusCode holds it);
//   - EHttpClientException "Unable to send message, error message is " + the client's message,
//     when no answer came (connection, TLS, time-out, dropped connection) or the URL is a plain
//     http one that is not allowed (SetAllowPlainHttp).
// Failures after the URL check are logged once at error level. The object stays usable.
class IHttpUtils {
 public:
  virtual ~IHttpUtils() = default;

  // GET without a body.
  virtual std::string GetHttpRequest() = 0;
  // Appends `NameValueParams` ("name=value" lines) to the URL (TUrl::AppendQueryParams), then GET.
  virtual std::string GetHttpRequest(const std::vector<std::string>& NameValueParams) = 0;
  // PUT of `xmlData` as the body, without a Content-Type and without the extra header lines.
  virtual std::string PutHttpRequest(const std::string& xmlData) = 0;
  // POST with an empty body.
  virtual std::string PostHttpRequest() = 0;
  // Appends `NameValueParams` to the URL, then POST with an empty body.
  virtual std::string PostHttpRequest(const std::vector<std::string>& NameValueParams) = 0;
  // POST of `xmlData` as the body.
  virtual std::string PostHttpRequest(const std::string& xmlData) = 0;
  // DELETE of the URL; `id` is written to the log only. No header lines, no body.
  virtual std::string DeleteHttpRequest(const std::string& id) = 0;

  // The Content-Type header value of the content type set (application/xml initially).
  virtual std::string GetContentTypeHeader() = 0;
  // The URL object set with SetUrl (null before), so that the caller can change its fields.
  virtual TUrl* GetUrl() = 0;
  // The HTTP status of the last answer (0 before the first).
  virtual int ResponseStatusCode() = 0;
  // The Content-Type of the last answer (empty when it had none).
  virtual std::string ResponseContentType() = 0;

  // Time-out of each whole request in milliseconds (30000 initially).
  virtual void SetConnectionTimeout(int milliseconds) = 0;
  // True relaxes every certificate check (issuer, dates, host name). False (initially) verifies
  // the server's chain and host name.
  virtual void SetEnableUntrustedCerts(bool shouldEnable) = 0;
  // True lets requests go to a plain "http://" URL. False (initially): a URL that is not
  // "https://" fails the request with EHttpClientException before anything is sent.
  virtual void SetAllowPlainHttp(bool allow) = 0;
  // Basic authentication with `Name` and `Pass` for the following requests; an empty name turns
  // it off.
  virtual void AddBasicAuthentication(const std::string& Name, const std::string& Pass) = 0;
  // Adds the header line Key + ":" + Value (no blank) to the following requests.
  virtual void AddExtraHeaders(const std::string& Key, const std::string& Value) = 0;
  // Removes every extra header line.
  virtual void ResetExtraHeaders() = 0;
  // The URL of the following requests. The object keeps the pointer and never disposes of it:
  // `Url` must outlive every request made with it.
  virtual void SetUrl(TUrl* Url) = 0;
  // Sets FDirectory of the current URL. Raises EHttpClientException when no URL was set.
  virtual void SetUrlDirectory(const std::string& UrlDirectory) = 0;
  virtual void SetContentTypeHeader(TContentType ContentType) = 0;
  // A PEM file of certificate authorities trusted besides the system's (a private CA); empty (the
  // initial value): the system's alone. Used while certificates are verified.
  virtual void SetCABundle(const std::string& FileName) = 0;
};

// The request object. Create it with std::make_shared and use it through IHttpUtils. Not
// thread-safe: one request at a time.
class TCleverHttpUtils final : public IHttpUtils {
 public:
  TCleverHttpUtils() = default;

  std::string GetHttpRequest() override;
  std::string GetHttpRequest(const std::vector<std::string>& NameValueParams) override;
  std::string PutHttpRequest(const std::string& xmlData) override;
  std::string PostHttpRequest() override;
  std::string PostHttpRequest(const std::vector<std::string>& NameValueParams) override;
  std::string PostHttpRequest(const std::string& xmlData) override;
  std::string DeleteHttpRequest(const std::string& id) override;

  std::string GetContentTypeHeader() override;
  TUrl* GetUrl() override { return FSendingUrl; }
  int ResponseStatusCode() override { return FResponseStatusCode; }
  std::string ResponseContentType() override { return FResponseContentType; }

  void SetConnectionTimeout(int milliseconds) override { FConnectionTimeout = milliseconds; }
  void SetEnableUntrustedCerts(bool shouldEnable) override { FEnableUntrustedCerts = shouldEnable; }
  void SetAllowPlainHttp(bool allow) override { FAllowPlainHttp = allow; }
  void AddBasicAuthentication(const std::string& Name, const std::string& Pass) override;
  void AddExtraHeaders(const std::string& Key, const std::string& Value) override;
  void ResetExtraHeaders() override { FExtraHeaders.clear(); }
  void SetUrl(TUrl* Url) override { FSendingUrl = Url; }
  void SetUrlDirectory(const std::string& UrlDirectory) override;
  void SetContentTypeHeader(TContentType ContentType) override { FContentType = ContentType; }
  void SetCABundle(const std::string& FileName) override { FCABundle = FileName; }

 private:
  enum class TMethod { DELETE, GET, POST, PUT };
  std::string doHttpRequest(const std::string& Data, TMethod Method);

  TContentType FContentType = TContentType::APPLICATION_XML;
  TUrl* FSendingUrl = nullptr;  // not owned
  std::vector<std::string> FExtraHeaders;
  bool FEnableUntrustedCerts = false;
  bool FAllowPlainHttp = false;
  std::string FCABundle;
  std::string FUserName;
  std::string FPassword;
  int FConnectionTimeout = 30000;
  int FResponseStatusCode = 0;
  std::string FResponseContentType;
};

}  // namespace zel
