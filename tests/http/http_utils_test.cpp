// The HTTP request object and its URL builder: URLs as text, the header lines and bodies that
// reach a server, and the failures it raises, against the simulator over real TLS on loopback
// (and a plain-HTTP listener that keeps the raw bytes of a request).

#include "zelkit/http/http_utils.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/log_capture.h"
#include "tests/support/raw_http_listener.h"
#include "tests/support/sim_process.h"
#include "zelkit/core/text.h"
#include "zelkit/http/http_client.h"
#include "zelkit/logging/log_masking.h"

namespace {

using nlohmann::json;
using vxtest::TRawHttpListener;
using zel::EHttpClientException;
using zel::IHttpUtils;
using zel::TCleverHttpUtils;
using zel::TContentType;
using zel::TProtocols;
using zel::TUrl;

// A subscription request the simulator accepts.
constexpr const char* kSubscription =
    R"({"customerIdentifier":{"id":"1","logicalType":"CORVANE_ID","owner":"VX",)"
    R"("physicalType":"corvane id"},"eventIdentifier":{"id":"2","logicalType":"SURVEY_ID",)"
    R"("owner":"VX","physicalType":"survey"},"failAfterDateTime":"2026-03-05T18:05:09.120Z",)"
    R"("notifyCustomerOnFailure":true,"notifyCustomerOnSuccess":false,"patientIdentifier":)"
    R"({"id":"3","logicalType":"PATNO","owner":"VX","physicalType":"patient"},)"
    R"("reportingDateTime":"2026-03-05T17:05:09.120Z","reportingSystemName":"VX",)"
    R"("userIdentifier":{"id":"4","logicalType":"STAFF_ID","owner":"VX","physicalType":)"
    R"("staff"},"extraInfo":{"eventIdentifierForSecureMessage":"Survey Name: A"}})";

TEST(TUrlTest, ToStringBuildsTheAddress) {
  struct Case {
    const char* name;
    TProtocols protocol;
    std::string domain;
    int port;
    std::string directory;
    std::string expected;
    std::string domainAfter;
  };
  const Case cases[] = {
      {"scheme of the protocol", TProtocols::HTTPS, "api.example", 0, "v1/items",
       "https://api.example/v1/items", "api.example"},
      {"port between host and directory", TProtocols::HTTP, "host", 8080, "dir/page",
       "http://host:8080/dir/page", "host"},
      {"empty directory ends with a slash", TProtocols::HTTPS, "host", 0, "", "https://host/",
       "host"},
      {"a scheme in the domain wins and is removed", TProtocols::HTTP, "https://host/base", 0, "x",
       "https://host/base/x", "host/base"},
      {"plain scheme in the domain", TProtocols::HTTPS, "http://host", 0, "", "http://host/",
       "host"},
      {"doubled slashes collapse", TProtocols::HTTPS, "https://host//a/", 0, "//b///c",
       "https://host/a/b/c", "host//a/"},
      {"a scheme in upper case is not recognised", TProtocols::HTTP, "HTTPS://host", 0, "",
       "http://HTTPS:/host/", "HTTPS://host"},
  };
  for (const Case& c : cases) {
    TUrl url(c.protocol);
    url.FDomain = c.domain;
    url.FPort = c.port;
    url.FDirectory = c.directory;
    EXPECT_EQ(url.ToString(), c.expected) << c.name;
    EXPECT_EQ(url.FDomain, c.domainAfter) << c.name;
  }
  const TUrl fresh;
  EXPECT_EQ(fresh.FProtocol, TProtocols::HTTP);
  EXPECT_FALSE(fresh.isFullyDefined());
}

TEST(TUrlTest, QueryParametersAreAppendedOnEachCall) {
  TUrl url(TProtocols::HTTPS);
  url.FDomain = "host";
  url.FDirectory = "page.aspx";
  url.AppendQueryParams({"id=\"12\"", "name=a b"});
  EXPECT_EQ(url.ToString(), "https://host/page.aspx?id=12&name=a b");
  url.AppendQueryParams({"more=1"});
  EXPECT_EQ(url.FDirectory, "page.aspx?id=12&name=a b?more=1");
}

TEST(ContentTypeTest, HeaderValuesFollowTheNames) {
  const std::pair<TContentType, const char*> cases[] = {
      {TContentType::APPLICATION_XML, "application/xml"},
      {TContentType::APPLICATION_JSON, "application/json"},
      {TContentType::APPLICATION_TEXT, "application/text"},
      {TContentType::APPLICATION_DIRECT, "application/direct"},
      {TContentType::APPLICATION_URLENCODED, "application/x-www-form-urlencoded"},
      {TContentType::TEXT_XML, "text/xml"},
      {TContentType::TEXT_CONFIRMATION, "text/confirmation"},
      {TContentType::TEXT_PLAIN, "text/plain"},
  };
  TCleverHttpUtils http;
  EXPECT_EQ(http.GetContentTypeHeader(), "application/xml") << "the initial content type";
  for (const auto& [type, value] : cases) {
    EXPECT_EQ(zel::ContentTypeHeaderValue(type), value);
    http.SetContentTypeHeader(type);
    EXPECT_EQ(http.GetContentTypeHeader(), value);
  }
}

// A URL of the listener, over plain HTTP.
TUrl ListenerUrl(const TRawHttpListener& listener, const std::string& directory) {
  TUrl url;
  url.FDomain = "127.0.0.1";
  url.FPort = listener.Port();
  url.FDirectory = directory;
  return url;
}

TEST(TCleverHttpUtilsWireTest, HeaderLinesAreSentWithoutABlankAfterTheColon) {
  TRawHttpListener listener;
  TUrl url = ListenerUrl(listener, "inbox/");
  auto http = std::make_shared<TCleverHttpUtils>();
  http->SetUrl(&url);
  // A plain http address is refused before anything is sent, unless allowed (as here, to see
  // the bytes on the wire).
  EXPECT_THROW(http->PostHttpRequest(std::string("<a/>")), EHttpClientException);
  EXPECT_TRUE(listener.Raw().empty());
  http->SetAllowPlainHttp(true);
  http->AddExtraHeaders("X-Trace", "abc 1");
  http->AddExtraHeaders("X-Second", "x");
  EXPECT_EQ(http->PostHttpRequest(std::string("<a/>")), "ok");
  EXPECT_EQ(http->ResponseStatusCode(), 200);
  EXPECT_EQ(http->ResponseContentType(), "text/plain");

  ASSERT_EQ(listener.Raw().size(), 1u);
  const std::string raw = listener.Raw()[0];
  EXPECT_EQ(raw.rfind("POST /inbox/ HTTP/1.1\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type:application/xml\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nX-Trace:abc 1\r\nX-Second:x\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Authorization"), std::string::npos) << "no user name: no authentication";
  EXPECT_EQ(raw.substr(raw.size() - 4), "<a/>");
}

class TCleverHttpUtilsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Sim = std::make_unique<vxtest::TSimProcess>(); }
  static void TearDownTestSuite() { Sim.reset(); }
  void SetUp() override {
    Sim->ClearFaults();
    Sim->ClearRequests();
    capture_ = std::make_unique<zel::capture::TLogCaptureScope>();
  }
  void TearDown() override { capture_.reset(); }

  // A request object for the subscription service: JSON, authenticated, trusting the
  // simulator's certificate authority.
  std::shared_ptr<IHttpUtils> SubscriptionClient(const std::string& password = "ts-secret") {
    url_.FProtocol = TProtocols::HTTPS;
    url_.FDomain = Sim->SubscriptionUrl();
    url_.FDirectory = "register";
    auto http = std::make_shared<TCleverHttpUtils>();
    http->SetContentTypeHeader(TContentType::APPLICATION_JSON);
    http->SetCABundle(Sim->CAFile());
    http->AddBasicAuthentication("tallyscribe", password);
    http->SetUrl(&url_);
    return http;
  }
  static json LastRequest() {
    const json requests = Sim->Requests();
    return requests.empty() ? json() : requests.back();
  }
  static bool HasHeader(const json& request, const std::string& name) {
    for (const auto& header : request.at("headers")) {
      if (header[0] == name) return true;
    }
    return false;
  }
  zel::capture::TCapturedLog& log() { return capture_->Log(); }

  static std::unique_ptr<vxtest::TSimProcess> Sim;
  TUrl url_;
  std::unique_ptr<zel::capture::TLogCaptureScope> capture_;
};

std::unique_ptr<vxtest::TSimProcess> TCleverHttpUtilsTest::Sim;

TEST_F(TCleverHttpUtilsTest, PostCarriesTypeHeadersAuthenticationAndBody) {
  auto http = SubscriptionClient();
  http->AddExtraHeaders("X-Trace", "abc");
  const std::string answer = http->PostHttpRequest(std::string(kSubscription));

  EXPECT_EQ(json::parse(answer).at("status"), "ACCEPTED");
  EXPECT_EQ(http->ResponseStatusCode(), 201);
  EXPECT_EQ(http->ResponseContentType(), "application/json; charset=utf-8");
  json request = LastRequest();
  EXPECT_EQ(request.at("method"), "POST");
  EXPECT_EQ(request.at("path"), "/tallyscribe/register");
  EXPECT_EQ(request.at("content_type"), "application/json");
  EXPECT_EQ(request.at("auth_user"), "tallyscribe");
  EXPECT_EQ(request.at("body"), kSubscription);
  EXPECT_TRUE(HasHeader(request, "X-Trace"));
  EXPECT_TRUE(log().Has(
      "DEBUG", "About to send the following HTTP request: " + Sim->SubscriptionUrl() + "register"));
  // The body may hold a patient's number: its length is logged, not the body.
  EXPECT_TRUE(
      log().Has("DEBUG", "[" + std::to_string(zel::Utf8Length(kSubscription)) + " characters]"));
  EXPECT_FALSE(log().AnyContains(kSubscription));

  http->ResetExtraHeaders();
  http->PostHttpRequest(std::string(kSubscription));
  EXPECT_FALSE(HasHeader(LastRequest(), "X-Trace")) << "ResetExtraHeaders removes them";
}

TEST_F(TCleverHttpUtilsTest, GetSendsParametersInTheQuery) {
  TUrl url(TProtocols::HTTPS);
  url.FDomain = Sim->PortalUrl();
  auto http = std::make_shared<TCleverHttpUtils>();
  http->SetCABundle(Sim->CAFile());
  http->SetUrl(&url);
  http->SetUrlDirectory("message_credit_history.aspx");

  const std::string answer = http->GetHttpRequest({"id=100200"});
  EXPECT_NE(answer.find("<Purchase>"), std::string::npos) << answer;
  EXPECT_EQ(http->ResponseStatusCode(), 200);
  EXPECT_EQ(http->ResponseContentType(), "text/xml; charset=utf-8");
  const json request = LastRequest();
  EXPECT_EQ(request.at("method"), "GET");
  EXPECT_EQ(request.at("path"), "/portal/message_credit_history.aspx");
  EXPECT_EQ(request.at("query"), "id=100200");
}

TEST(TCleverHttpUtilsWireTest, EachCallWithParametersAppendsAnotherQuery) {
  TRawHttpListener listener(3);
  TUrl url = ListenerUrl(listener, "page.aspx");
  auto http = std::make_shared<TCleverHttpUtils>();
  http->SetUrl(&url);
  http->SetAllowPlainHttp(true);
  http->GetHttpRequest({"id=1"});
  http->GetHttpRequest({"id=\"2\""});
  http->PostHttpRequest(std::vector<std::string>{"x=3"});
  ASSERT_EQ(listener.Raw().size(), 3u);
  EXPECT_EQ(listener.Raw()[0].rfind("GET /page.aspx?id=1 HTTP/1.1\r\n", 0), 0u)
      << listener.Raw()[0];
  EXPECT_EQ(listener.Raw()[1].rfind("GET /page.aspx?id=1?id=2 HTTP/1.1\r\n", 0), 0u)
      << listener.Raw()[1];
  const std::string post = listener.Raw()[2];
  EXPECT_EQ(post.rfind("POST /page.aspx?id=1?id=2?x=3 HTTP/1.1\r\n", 0), 0u) << post;
  EXPECT_NE(post.find("\r\nContent-Length: 0\r\n"), std::string::npos) << post;
}

TEST_F(TCleverHttpUtilsTest, PutSendsTheBodyAloneAndDeleteNeither) {
  auto http = SubscriptionClient();
  http->AddExtraHeaders("X-Trace", "abc");
  struct Case {
    const char* method;
    std::function<std::string()> send;
    std::string body;
  };
  const Case cases[] = {
      {"PUT", [&] { return http->PutHttpRequest("<put/>"); }, "<put/>"},
      {"DELETE", [&] { return http->DeleteHttpRequest("row-7"); }, ""},
  };
  for (const Case& c : cases) {
    // The service answers both methods with 405, an HTTP error status.
    try {
      http->PostHttpRequest(std::string(kSubscription));  // resets the status code to 201
      c.send();
      ADD_FAILURE() << c.method << " was not refused";
    } catch (const EHttpClientException& e) {
      ADD_FAILURE() << c.method << ": " << e.what();
    } catch (const zel::Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The following error occured: <!DOCTYPE html>", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(http->ResponseStatusCode(), 405) << c.method;
    const json request = LastRequest();
    EXPECT_EQ(request.at("method"), c.method);
    EXPECT_EQ(request.at("body"), c.body) << c.method;
    EXPECT_EQ(request.at("auth_user"), "tallyscribe") << c.method;
    EXPECT_FALSE(HasHeader(request, "X-Trace")) << c.method << ": no header lines of ours";
    EXPECT_EQ(request.at("content_type"), "") << c.method;
  }
  EXPECT_TRUE(log().Has("DEBUG", "TCleverHttpUtils.DeleteHttpRequest: row-7"));
}

TEST_F(TCleverHttpUtilsTest, FailuresRaiseTheirTextsAndLeaveTheObjectUsable) {
  const std::string unsent = "Unable to send message, error message is ";
  const std::string refused = "The following error occured: ";
  const std::string authBody = R"({"error":"authentication required"})";
  // An error page far longer than a log line should be: cut to the bound in the exception and
  // the ERROR line.
  const std::string longPage(zel::kLogBodyLimit + 904, 'e');
  struct Case {
    const char* name;
    std::string password;
    json fault;            // null: none
    bool trustCA;          // false: the simulator's certificate cannot be verified
    bool clientException;  // EHttpClientException, else the general exception
    std::string message;   // the whole message, or its beginning when `prefixOnly`
    bool prefixOnly;
    int status;  // ResponseStatusCode afterwards
  };
  const Case cases[] = {
      {"401", "wrong", nullptr, true, false, refused + authBody, false, 401},
      {"500",
       "ts-secret",
       {{"endpoint", "subscriptions"}, {"kind", "status"}, {"status", 500}, {"body", "down"}},
       true,
       false,
       refused + "down",
       false,
       500},
      {"long error page",
       "ts-secret",
       {{"endpoint", "subscriptions"}, {"kind", "status"}, {"status", 502}, {"body", longPage}},
       true,
       false,
       refused + std::string(zel::kLogBodyLimit, 'e') + " ... (904 more bytes)",
       false,
       502},
      {"time-out",
       "ts-secret",
       {{"endpoint", "subscriptions"}, {"kind", "timeout"}, {"hold_ms", 5000}},
       true,
       true,
       unsent + "Timeout error occured",
       false,
       0},
      {"dropped connection",
       "ts-secret",
       {{"endpoint", "subscriptions"}, {"kind", "drop"}},
       true,
       true,
       unsent,
       true,
       0},
      {"certificate not verified", "ts-secret", nullptr, false, true, unsent, true, 0},
  };
  for (const Case& c : cases) {
    Sim->ClearFaults();
    if (!c.fault.is_null()) Sim->AddFault(c.fault);
    log().Clear();
    auto http = SubscriptionClient(c.password);
    http->SetConnectionTimeout(800);
    if (!c.trustCA) http->SetCABundle("");
    std::string message;
    bool clientException = false;
    try {
      http->PostHttpRequest(std::string(kSubscription));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EHttpClientException& e) {
      clientException = true;
      message = e.what();
    } catch (const zel::Exception& e) {
      message = e.what();
    }
    EXPECT_EQ(clientException, c.clientException) << c.name << ": " << message;
    if (c.prefixOnly) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
      EXPECT_GT(message.size(), c.message.size()) << c.name << ": the client's reason is missing";
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(http->ResponseStatusCode(), c.status) << c.name;
    // One error line: the class, the operation and the server's text or the client's reason.
    const std::string reason =
        c.clientException ? message.substr(unsent.size()) : message.substr(refused.size());
    EXPECT_EQ(log().Texts("ERROR"),
              std::vector<std::string>{"TCleverHttpUtils.doHttpRequest:" + reason})
        << c.name;

    // The same object sends again once the fault is gone (relaxed checks where the certificate
    // was the fault; the correct password where it was refused).
    Sim->ClearFaults();
    if (!c.trustCA) http->SetEnableUntrustedCerts(true);
    http->AddBasicAuthentication("tallyscribe", "ts-secret");
    EXPECT_NO_THROW(http->PostHttpRequest(std::string(kSubscription))) << c.name;
    EXPECT_EQ(http->ResponseStatusCode(), 201) << c.name;
  }
}

TEST_F(TCleverHttpUtilsTest, AnUndefinedUrlSendsNothing) {
  const std::string undefined =
      "Url is not properly defined, please define the Url property, url is set to ";
  auto http = std::make_shared<TCleverHttpUtils>();
  try {
    http->PostHttpRequest(std::string("{}"));
    ADD_FAILURE() << "no exception without a URL";
  } catch (const EHttpClientException& e) {
    EXPECT_EQ(std::string(e.what()), undefined);
  }
  TUrl url(TProtocols::HTTPS);
  url.FDirectory = "register";
  http->SetUrl(&url);
  try {
    http->GetHttpRequest();
    ADD_FAILURE() << "no exception with an empty domain";
  } catch (const EHttpClientException& e) {
    EXPECT_EQ(std::string(e.what()), undefined + "https:///register");
  }
  EXPECT_TRUE(Sim->Requests().empty());
  EXPECT_TRUE(log().Texts("ERROR").empty()) << "nothing was attempted";
  EXPECT_EQ(http->ResponseStatusCode(), 0);
}

}  // namespace

TEST(TCleverHttpUtilsTlsTest, OffersNoVersionAboveTls12) {
  vxtest::TSimOptions options;
  options.ExtraArgs = {"--min-tls", "1.3"};
  vxtest::TSimProcess sim(options);
  const std::string page = "message_credit_history.aspx?id=100200";

  // The toolkit's client, which may go up to TLS 1.3, reaches the server...
  zel::THttpSettings settings;
  settings.CABundle = sim.CAFile();
  zel::THttpClient client(settings);
  EXPECT_EQ(client.Get(sim.PortalUrl() + page).Status, 200);

  // ...the request helper, held to TLS 1.2, cannot.
  TUrl url(TProtocols::HTTPS);
  url.FDomain = sim.PortalUrl();
  url.FDirectory = page;
  TCleverHttpUtils http;
  http.SetCABundle(sim.CAFile());
  http.SetUrl(&url);
  EXPECT_THROW(http.GetHttpRequest(), EHttpClientException);
  EXPECT_EQ(sim.Requests().size(), 1u) << "only the first request got through";
}
