#include "zelkit/http/http_client.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>

namespace zel {

namespace {

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// Per-transfer state shared with libcurl's callbacks.
struct Transfer {
  std::string* body = nullptr;
  size_t maxBytes = 0;
  bool tooLarge = false;
  const std::function<bool()>* shouldAbort = nullptr;
};

// A request body libcurl reads once and cannot rewind (THttpSettings::SendOnce): libcurl must
// rewind a body before it sends a request again, so refusing the rewind makes the request fail
// instead.
struct SendOnceBody {
  const std::string* body = nullptr;
  size_t sent = 0;
  bool rewindRefused = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* source = static_cast<SendOnceBody*>(user);
  const size_t bytes = std::min(size * count, source->body->size() - source->sent);
  std::memcpy(buffer, source->body->data() + source->sent, bytes);
  source->sent += bytes;
  return bytes;
}

int RefuseRewind(void* user, curl_off_t offset, int) {
  auto* source = static_cast<SendOnceBody*>(user);
  // Nothing sent yet: starting from the beginning is no second sending.
  if (offset == 0 && source->sent == 0) return CURL_SEEKFUNC_OK;
  source->rewindRefused = true;
  return CURL_SEEKFUNC_FAIL;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->body->size() + bytes > transfer->maxBytes) {
    transfer->tooLarge = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  transfer->body->append(data, bytes);
  return bytes;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return (*transfer->shouldAbort)() ? 1 : 0;
}

THttpErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return THttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return THttpErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return THttpErrorKind::Tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return THttpErrorKind::Aborted;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return THttpErrorKind::Setup;
    default:
      return THttpErrorKind::Transfer;
  }
}

// Sets an option and turns a refusal into a Setup failure (a libcurl without a feature we rely on).
template <typename T>
void SetOpt(CURL* easy, CURLoption option, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) {
    throw EHttpError(THttpErrorKind::Setup, code,
                     std::string("HTTP client setup failed: ") + curl_easy_strerror(code));
  }
}

// The TLS-session and host-name caches shared by every client object of the process, so that a
// new object posting to a host an earlier one talked to resumes its TLS session instead of a full
// handshake. libcurl looks a session up only under the same TLS settings (verification, CA file,
// versions), so nothing verified under weaker settings is resumed under stricter ones.
//
// Kept connections are shared too, but only requests that ask for it (THttpSettings::
// ReuseConnections) take one or leave theirs open: libcurl sends a request again on a fresh
// connection when a reused one turns out to have been dropped by the server, and for an order post
// that could post the order twice. Every other request opens a connection of its own and closes it.
//
// libcurl calls the lock functions around every use of a shared cache, from whichever thread runs
// a request. Never freed: a request may still run while static objects are destroyed at exit.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    const bool shared =
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK;
    if (!shared) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  // nullptr when libcurl could not make the share: requests then use their own caches.
  CURLSH* Handle() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->MutexOf(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->MutexOf(data).unlock();
  }
  std::mutex& MutexOf(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return mutexes_[index < kLocks ? index : 0];
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::mutex mutexes_[kLocks];  // one per kind of shared data, indexed by curl_lock_data
};

CURLSH* SharedCachesHandle() {
  static SharedCaches* const caches = new SharedCaches();
  return caches->Handle();
}

}  // namespace

EHttpTimeout::EHttpTimeout(int curlCode, std::string detail)
    : EHttpError(THttpErrorKind::Timeout, curlCode, kHttpTimeoutMessage),
      FDetail(std::move(detail)) {}

void HttpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Leave a handler the program installed alone; only the default action (terminate) is
    // replaced, because a write to a socket the peer has closed must not end the process.
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      throw EHttpError(THttpErrorKind::Setup, code,
                       std::string("curl_global_init failed: ") + curl_easy_strerror(code));
    }
  });
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string EncodeFields(const THttpFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += UrlEncode(name);
    out += '=';
    out += UrlEncode(value);
  }
  return out;
}

std::string UrlOrigin(const std::string& url) {
  struct UrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
  };
  struct PartDeleter {
    void operator()(char* part) const { curl_free(part); }
  };
  using PartPtr = std::unique_ptr<char, PartDeleter>;
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return url;
  }
  const auto part = [&handle](CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::string();
    const PartPtr owned(text);
    return std::string(text);
  };
  std::string host = part(CURLUPART_HOST, 0);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return part(CURLUPART_SCHEME, 0) + "://" + host + ":" + part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

struct THttpClient::Handle {
  EasyPtr easy;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  // The TLS settings of the connections and TLS sessions the handle has cached.
  bool used = false;
  bool allowUntrusted = false;
  std::string caBundle;
  THttpMaxTls maxTls = THttpMaxTls::Tls13;
};

THttpClient::THttpClient(THttpSettings settings) : FSettings(std::move(settings)) {
  HttpGlobalInit();
  FHandle = std::make_unique<Handle>();
  FHandle->easy.reset(curl_easy_init());
  if (!FHandle->easy) {
    throw EHttpError(THttpErrorKind::Setup, CURLE_FAILED_INIT, "curl_easy_init failed");
  }
}

THttpClient::~THttpClient() = default;
THttpClient::THttpClient(THttpClient&&) noexcept = default;
THttpClient& THttpClient::operator=(THttpClient&&) noexcept = default;

void THttpClient::SetBasicAuth(const std::string& user, const std::string& password) {
  FUser = user;
  FPassword = password;
}

void THttpClient::AddHeader(const std::string& line) { FHeaders.push_back(line); }

void THttpClient::ResetHeaders() { FHeaders.clear(); }

THttpResponse THttpClient::PostForm(const std::string& url, const THttpFields& fields) {
  const std::string body = EncodeFields(fields);
  return Perform(Method::Post, url, &body, "application/x-www-form-urlencoded");
}

THttpResponse THttpClient::Get(const std::string& url, const THttpFields& query) {
  if (query.empty()) return Perform(Method::Get, url, nullptr, "");
  const char separator = url.find('?') == std::string::npos ? '?' : '&';
  return Perform(Method::Get, url + separator + EncodeFields(query), nullptr, "");
}

THttpResponse THttpClient::Post(const std::string& url, const std::string& body,
                                const std::string& contentType) {
  return Perform(Method::Post, url, &body, contentType);
}

THttpResponse THttpClient::Put(const std::string& url, const std::string& body,
                               const std::string& contentType) {
  return Perform(Method::Put, url, &body, contentType);
}

THttpResponse THttpClient::Delete(const std::string& url) {
  return Perform(Method::Delete, url, nullptr, "");
}

THttpResponse THttpClient::Perform(Method method, const std::string& url, const std::string* body,
                                   const std::string& contentType) {
  if (!FHandle) throw EHttpError(THttpErrorKind::Setup, CURLE_FAILED_INIT, "HTTP client moved");
  // A cached connection or TLS session was verified under the settings of its time; when the TLS
  // settings changed, start over with a new handle so that nothing verified under weaker
  // settings is reused.
  if (FHandle->used &&
      (FHandle->allowUntrusted != FSettings.AllowUntrustedCerts ||
       FHandle->caBundle != FSettings.CABundle || FHandle->maxTls != FSettings.MaxTls)) {
    EasyPtr fresh(curl_easy_init());
    if (!fresh) throw EHttpError(THttpErrorKind::Setup, CURLE_FAILED_INIT, "curl_easy_init failed");
    FHandle->easy = std::move(fresh);
  }
  FHandle->used = true;
  FHandle->allowUntrusted = FSettings.AllowUntrustedCerts;
  FHandle->caBundle = FSettings.CABundle;
  FHandle->maxTls = FSettings.MaxTls;
  CURL* easy = FHandle->easy.get();
  // Every request starts from a clean handle: nothing of the previous one (method, body, headers)
  // may leak into the next.
  curl_easy_reset(easy);
  FHandle->errorBuffer[0] = '\0';

  THttpResponse response;
  Transfer transfer;
  transfer.body = &response.Body;
  transfer.maxBytes = FSettings.MaxResponseBytes;
  transfer.shouldAbort = &FSettings.ShouldAbort;

  SetOpt(easy, CURLOPT_ERRORBUFFER, FHandle->errorBuffer);
  if (CURLSH* share = SharedCachesHandle()) SetOpt(easy, CURLOPT_SHARE, share);
  if (!FSettings.ReuseConnections) {
    SetOpt(easy, CURLOPT_FRESH_CONNECT, 1L);
    SetOpt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  SetOpt(easy, CURLOPT_URL, url.c_str());
  // Signals must never be used for time-outs: the service is multi-threaded.
  SetOpt(easy, CURLOPT_NOSIGNAL, 1L);
  SetOpt(easy, CURLOPT_PROTOCOLS_STR, FSettings.AllowPlainHttp ? "http,https" : "https");
  SetOpt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  SetOpt(easy, CURLOPT_WRITEFUNCTION, &WriteBody);
  SetOpt(easy, CURLOPT_WRITEDATA, &transfer);
  if (FSettings.TimeoutMs > 0) {
    SetOpt(easy, CURLOPT_TIMEOUT_MS, FSettings.TimeoutMs);
    SetOpt(easy, CURLOPT_CONNECTTIMEOUT_MS, FSettings.TimeoutMs);
  }
  if (FSettings.ShouldAbort) {
    SetOpt(easy, CURLOPT_NOPROGRESS, 0L);
    SetOpt(easy, CURLOPT_XFERINFOFUNCTION, &Progress);
    SetOpt(easy, CURLOPT_XFERINFODATA, &transfer);
  }

  const long maxTls = FSettings.MaxTls == THttpMaxTls::Tls12 ? CURL_SSLVERSION_MAX_TLSv1_2
                                                             : CURL_SSLVERSION_MAX_TLSv1_3;
  SetOpt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2 | maxTls);
  if (FSettings.AllowUntrustedCerts) {
    SetOpt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    SetOpt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    SetOpt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    SetOpt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The private CA file takes the place of the system's bundle file, while libcurl's CA
    // directory (Debian: /etc/ssl/certs, looked up certificate by certificate) keeps the system's
    // authorities trusted. Loading the whole system bundle instead would cost every new client
    // tens of milliseconds.
    if (!FSettings.CABundle.empty()) SetOpt(easy, CURLOPT_CAINFO, FSettings.CABundle.c_str());
  }

  if (!FUser.empty()) {
    SetOpt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    SetOpt(easy, CURLOPT_USERNAME, FUser.c_str());
    SetOpt(easy, CURLOPT_PASSWORD, FPassword.c_str());
  }

  SlistPtr headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) {
      throw EHttpError(THttpErrorKind::Setup, CURLE_OUT_OF_MEMORY, "cannot add a header line");
    }
    (void)headers.release();
    headers.reset(appended);
  };
  if (!contentType.empty()) addHeader("Content-Type: " + contentType);
  // libcurl would otherwise send "Expect: 100-continue" for larger bodies and wait for an answer
  // that servers of the vendor's kind do not give.
  if (body != nullptr) addHeader("Expect:");
  for (const auto& line : FHeaders) addHeader(line);
  if (headers) SetOpt(easy, CURLOPT_HTTPHEADER, headers.get());

  SendOnceBody sendOnce;
  switch (method) {
    case Method::Get:
      SetOpt(easy, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Put:
      SetOpt(easy, CURLOPT_POST, 1L);
      SetOpt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      if (FSettings.SendOnce) {
        sendOnce.body = body;
        SetOpt(easy, CURLOPT_READFUNCTION, &ReadBody);
        SetOpt(easy, CURLOPT_READDATA, &sendOnce);
        SetOpt(easy, CURLOPT_SEEKFUNCTION, &RefuseRewind);
        SetOpt(easy, CURLOPT_SEEKDATA, &sendOnce);
      } else {
        SetOpt(easy, CURLOPT_POSTFIELDS, body->data());
      }
      if (method == Method::Put) SetOpt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case Method::Delete:
      SetOpt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }

  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    std::string detail = FHandle->errorBuffer;
    if (transfer.tooLarge) {
      detail = "the answer is larger than " + std::to_string(transfer.maxBytes) + " bytes";
    }
    if (!detail.empty()) message += " (" + detail + ")";
    THttpErrorKind kind = KindOf(code);
    if (transfer.tooLarge) kind = THttpErrorKind::Transfer;
    if (sendOnce.rewindRefused) {
      kind = THttpErrorKind::Transfer;
      message =
          "The connection closed without an answer; the request may have arrived, so it is not "
          "sent again";
    }
    if (kind == THttpErrorKind::Timeout) throw EHttpTimeout(code, message);
    throw EHttpError(kind, code, message);
  }

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.Status);
  const char* type = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
    response.ContentType = type;
  }
  return response;
}

}  // namespace zel
