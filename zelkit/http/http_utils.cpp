/*
 * TCleverHttpUtils sends one HTTP request per call to the address held by its URL object, with its
 * content type, basic authentication and extra header lines. Every public request method ends in
 * doHttpRequest. It checks the URL, builds a fresh THttpClient capped at TLS 1.2, picks header
 * lines by method, sends, and records the status and content type. Client failures are logged and
 * rethrown as EHttpClientException. A status of 400 or more is thrown as Exception carrying the
 * cut body.
 */
#include "zelkit/http/http_utils.h"

#include "zelkit/core/text.h"
#include "zelkit/http/http_client.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

namespace {

// The final return covers a value outside the listed cases.
const char* ContentTypeName(TContentType ContentType) {
  switch (ContentType) {
    case TContentType::APPLICATION_XML:
      return "APPLICATION_XML";
    case TContentType::APPLICATION_JSON:
      return "APPLICATION_JSON";
    case TContentType::APPLICATION_TEXT:
      return "APPLICATION_TEXT";
    case TContentType::APPLICATION_DIRECT:
      return "APPLICATION_DIRECT";
    case TContentType::APPLICATION_URLENCODED:
      return "APPLICATION_URLENCODED";
    case TContentType::TEXT_XML:
      return "TEXT_XML";
    case TContentType::TEXT_CONFIRMATION:
      return "TEXT_CONFIRMATION";
    case TContentType::TEXT_PLAIN:
      return "TEXT_PLAIN";
  }
  return "APPLICATION_XML";
}

// The prefix of the request object's error lines.
constexpr const char* kErrorLinePrefix = "TCleverHttpUtils.doHttpRequest:";

}  // namespace

// The other values map by name, e.g. TEXT_XML becomes "TEXT/XML" and then "text/xml". URLENCODED
// needs its own case, because the same rule would give "application/urlencoded".
std::string ContentTypeHeaderValue(TContentType ContentType) {
  if (ContentType == TContentType::APPLICATION_URLENCODED) {
    return "application/x-www-form-urlencoded";
  }
  return LowerCase(ReplaceAll(ContentTypeName(ContentType), "_", "/"));
}

std::string TCleverHttpUtils::GetHttpRequest() { return doHttpRequest("", TMethod::GET); }

// Without a URL object the parameters are dropped, and doHttpRequest then throws.
std::string TCleverHttpUtils::GetHttpRequest(const std::vector<std::string>& NameValueParams) {
  if (FSendingUrl != nullptr) FSendingUrl->AppendQueryParams(NameValueParams);
  return doHttpRequest("", TMethod::GET);
}

std::string TCleverHttpUtils::PutHttpRequest(const std::string& xmlData) {
  return doHttpRequest(xmlData, TMethod::PUT);
}

std::string TCleverHttpUtils::PostHttpRequest() { return doHttpRequest("", TMethod::POST); }

std::string TCleverHttpUtils::PostHttpRequest(const std::vector<std::string>& NameValueParams) {
  if (FSendingUrl != nullptr) FSendingUrl->AppendQueryParams(NameValueParams);
  return doHttpRequest("", TMethod::POST);
}

std::string TCleverHttpUtils::PostHttpRequest(const std::string& xmlData) {
  return doHttpRequest(xmlData, TMethod::POST);
}

// The id is only logged; the request goes to the stored URL as it stands.
std::string TCleverHttpUtils::DeleteHttpRequest(const std::string& id) {
  ZelLogFile().WriteDebug("TCleverHttpUtils.DeleteHttpRequest: " + id);
  return doHttpRequest("", TMethod::DELETE);
}

std::string TCleverHttpUtils::GetContentTypeHeader() {
  return ContentTypeHeaderValue(FContentType);
}

void TCleverHttpUtils::AddBasicAuthentication(const std::string& Name, const std::string& Pass) {
  FUserName = Name;
  FPassword = Pass;
}

// Stored as "Key:Value" with no blank, and sent only with GET and POST requests.
void TCleverHttpUtils::AddExtraHeaders(const std::string& Key, const std::string& Value) {
  FExtraHeaders.push_back(Key + ":" + Value);
}

void TCleverHttpUtils::SetUrlDirectory(const std::string& UrlDirectory) {
  if (FSendingUrl == nullptr) {
    throw EHttpClientException("SetUrlDirectory: no URL has been set");
  }
  FSendingUrl->FDirectory = UrlDirectory;
}

std::string TCleverHttpUtils::doHttpRequest(const std::string& Data, TMethod Method) {
  if (FSendingUrl == nullptr || !FSendingUrl->isFullyDefined()) {
    throw EHttpClientException(
        "Url is not properly defined, please define the Url property, url is set to " +
        (FSendingUrl != nullptr ? FSendingUrl->ToString() : std::string()));
  }

  // Declared outside the try so that the status and body stay readable after it.
  THttpResponse response;
  try {
    THttpSettings settings;
    settings.TimeoutMs = FConnectionTimeout;
    settings.AllowUntrustedCerts = FEnableUntrustedCerts;
    settings.CABundle = FCABundle;
    // Fixed at TLS 1.2 whatever the caller configured; ReuseConnections and SendOnce keep their
    // defaults, so each request opens and closes its own connection.
    settings.MaxTls = THttpMaxTls::Tls12;
    settings.AllowPlainHttp = FAllowPlainHttp;
    // A new client per request, so nothing from an earlier request's handle carries over.
    THttpClient client(std::move(settings));
    // The body may hold personal data (a patient's number): logged by its length only.
    ZelLogFile().WriteDebug(MaskLength(Data));
    if (!FUserName.empty()) client.SetBasicAuth(FUserName, FPassword);

    const std::string url = FSendingUrl->ToString();
    ZelLogFile().WriteDebug("About to send the following HTTP request: " + url);
    // GET and POST carry the header lines and the body; PUT carries the body alone and DELETE
    // neither. An empty "Content-Type:" line keeps the HTTP client from labelling the PUT body
    // as a form.
    if (Method == TMethod::GET || Method == TMethod::POST) {
      // This is the only Content-Type line for GET and POST, because Post below passes an empty
      // content type and the client then adds none of its own.
      client.AddHeader("Content-Type:" + GetContentTypeHeader());
      for (const std::string& line : FExtraHeaders) client.AddHeader(line);
    } else if (Method == TMethod::PUT) {
      client.AddHeader("Content-Type:");
    }
    switch (Method) {
      case TMethod::DELETE:
        response = client.Delete(url);
        break;
      case TMethod::GET:
        response = client.Get(url);
        break;
      case TMethod::POST:
        response = client.Post(url, Data, "");
        break;
      case TMethod::PUT:
        response = client.Put(url, Data, "");
        break;
    }
  } catch (const std::exception& e) {
    // Whatever failed (setup, time-out, connect, TLS) reaches the caller as the same exception
    // type, with the original message appended.
    ZelLogFile().WriteError(std::string(kErrorLinePrefix) + e.what());
    throw EHttpClientException(std::string("Unable to send message, error message is ") + e.what());
  }

  // Recorded before the status check, so these values are kept even when the call throws.
  FResponseStatusCode = static_cast<int>(response.Status);
  FResponseContentType = response.ContentType;
  // Redirects are not followed by the client, so a 3xx answer is returned here as an ordinary
  // body.
  if (response.Status >= 400) {
    const std::string body = CutBody(response.Body);
    ZelLogFile().WriteError(kErrorLinePrefix + body);
    throw Exception("The following error occured: " + body);
  }
  return response.Body;
}

}  // namespace zel
