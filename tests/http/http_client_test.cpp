// The HTTPS client against the simulator over real TLS on loopback.

#include "zelkit/http/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "tests/support/raw_http_listener.h"
#include "tests/support/sim_process.h"

namespace {

using nlohmann::json;
using zel::EHttpError;
using zel::EHttpTimeout;
using zel::THttpClient;
using zel::THttpErrorKind;
using zel::THttpFields;
using zel::THttpSettings;

class HttpClientTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Sim = std::make_unique<vxtest::TSimProcess>(); }
  static void TearDownTestSuite() { Sim.reset(); }
  void SetUp() override {
    Sim->ClearFaults();
    Sim->ClearRequests();
  }

  static THttpSettings Trusting() {
    THttpSettings settings;
    settings.CABundle = Sim->CAFile();
    settings.TimeoutMs = 10000;
    return settings;
  }
  static std::string PortalPage() {
    return Sim->PortalUrl() + "message_credit_history.aspx?id=100200";
  }
  static json LastRequest() {
    const json requests = Sim->Requests();
    if (requests.empty()) return json();
    return requests.back();
  }

  static std::unique_ptr<vxtest::TSimProcess> Sim;
};

std::unique_ptr<vxtest::TSimProcess> HttpClientTest::Sim;

bool HasHeader(const json& request, const std::string& name, const std::string& value) {
  for (const auto& header : request["headers"]) {
    if (header[0] == name && header[1] == value) return true;
  }
  return false;
}

// A port on loopback on which nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpClientTest, CertificateVerificationFollowsTheSettings) {
  struct Case {
    const char* name;
    bool allowUntrusted;
    bool withCA;
    std::string caFile;
    std::optional<THttpErrorKind> failure;
  };
  const std::vector<Case> cases = {
      {"system store only refuses the private CA", false, false, "", THttpErrorKind::Tls},
      {"CABundle trusts it", false, true, "", std::nullopt},
      {"relaxed checks accept it", true, false, "", std::nullopt},
      {"relaxed checks with a CA file too", true, true, "", std::nullopt},
      {"unreadable CA file", false, false, "/nonexistent/ca.pem", THttpErrorKind::Setup},
      {"a CA file that is not the issuer", false, false, "/etc/ssl/certs/ca-certificates.crt",
       THttpErrorKind::Tls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpSettings settings;
    settings.AllowUntrustedCerts = c.allowUntrusted;
    settings.CABundle = c.withCA ? Sim->CAFile() : c.caFile;
    THttpClient client(settings);
    if (c.failure) {
      try {
        client.Get(PortalPage());
        ADD_FAILURE() << "the request was answered";
      } catch (const EHttpTimeout& e) {
        ADD_FAILURE() << "reported as a time-out: " << e.Detail();
      } catch (const EHttpError& e) {
        EXPECT_EQ(e.Kind(), *c.failure) << e.what();
      }
    } else {
      const zel::THttpResponse response = client.Get(PortalPage());
      EXPECT_EQ(response.Status, 200);
      EXPECT_NE(response.Body.find("<MessageCredits>"), std::string::npos);
    }
  }
}

TEST_F(HttpClientTest, ChangingTheTlsSettingsOnOneObjectReverifies) {
  // A connection accepted under relaxed checks must not be reused once they are switched off.
  THttpSettings settings;
  settings.AllowUntrustedCerts = true;
  THttpClient client(settings);
  EXPECT_EQ(client.Get(PortalPage()).Status, 200);
  client.Settings().AllowUntrustedCerts = false;
  try {
    client.Get(PortalPage());
    ADD_FAILURE() << "the untrusted certificate was accepted";
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Kind(), THttpErrorKind::Tls) << e.what();
  }
  client.Settings().CABundle = Sim->CAFile();
  EXPECT_EQ(client.Get(PortalPage()).Status, 200);
}

TEST_F(HttpClientTest, ObjectsResumeEachOthersTlsSessionsButNeverReuseTheirConnections) {
  // One object per request, as the vendor posts are made. The host name "localhost" is used by no
  // other test, so the first handshake with it here is a full one.
  std::string page = PortalPage();
  page.replace(page.find("127.0.0.1"), 9, "localhost");
  const auto resumed = [&](THttpSettings settings) {
    THttpClient client(std::move(settings));
    EXPECT_EQ(client.Get(page).Status, 200);
    return LastRequest().at("tls_resumed").get<bool>();
  };
  THttpSettings relaxed = Trusting();
  relaxed.AllowUntrustedCerts = true;
  EXPECT_FALSE(resumed(relaxed));
  // A session negotiated without certificate checks is never resumed by an object that checks.
  EXPECT_FALSE(resumed(Trusting()));
  EXPECT_TRUE(resumed(Trusting()));
  EXPECT_TRUE(resumed(Trusting()));

  // A post whose connection the server drops fails; it is never sent again. Sharing kept
  // connections would make the second object reuse the first one's, and libcurl then repeats a
  // request that got no answer on a reused connection.
  const std::string orders = Sim->VendorUrl() + "ETNew.aspx";
  {
    THttpClient first(Trusting());
    first.PostForm(orders, {{"XMLPost", "first order"}});
  }
  Sim->AddFault({{"endpoint", "vendor:*:New"}, {"kind", "drop"}, {"match", "second order"}});
  THttpClient second(Trusting());
  try {
    second.PostForm(orders, {{"XMLPost", "second order"}});
    ADD_FAILURE() << "the dropped post was answered";
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Kind(), THttpErrorKind::Transfer) << e.what();
  }
  int secondPosts = 0;
  for (const auto& request : Sim->Requests()) {
    for (const auto& field : request.at("form")) {
      if (field.at(1) == "second order") ++secondPosts;
    }
  }
  EXPECT_EQ(secondPosts, 1);
}

// Requests that may be sent twice share kept connections across client objects; the others
// never travel on a connection another object opened.
TEST_F(HttpClientTest, RequestsThatMayBeRepeatedShareKeptConnections) {
  const auto clientPort = [&](bool reuse) {
    THttpSettings settings = Trusting();
    settings.ReuseConnections = reuse;
    THttpClient client(std::move(settings));
    EXPECT_EQ(client.Get(PortalPage()).Status, 200);
    return LastRequest().at("client_port").get<int>();
  };
  const int own = clientPort(false);
  EXPECT_NE(clientPort(false), own);
  const int kept = clientPort(true);
  EXPECT_NE(kept, own);
  EXPECT_EQ(clientPort(true), kept);
  EXPECT_EQ(clientPort(true), kept);

  // The server closes a kept connection after a second of rest: the next request still gets its
  // answer, on a new connection that the one after it shares.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int fresh = clientPort(true);
  EXPECT_EQ(clientPort(true), fresh);
}

TEST_F(HttpClientTest, FailuresAreToldApart) {
  struct Case {
    const char* name;
    json fault;  // null: none
    bool closedPort;
    std::optional<THttpErrorKind> failure;  // nullopt: an answer
    long status;
  };
  const std::vector<Case> cases = {
      {"time-out",
       {{"endpoint", "portal"}, {"kind", "timeout"}},
       false,
       THttpErrorKind::Timeout,
       0},
      {"dropped connection",
       {{"endpoint", "portal"}, {"kind", "drop"}},
       false,
       THttpErrorKind::Transfer,
       0},
      {"refused connection", nullptr, true, THttpErrorKind::Connect, 0},
      {"HTTP error status is an answer",
       {{"endpoint", "portal"}, {"kind", "status"}, {"status", 503}},
       false,
       std::nullopt,
       503},
      {"a delay within the time-out is an answer",
       {{"endpoint", "portal"}, {"kind", "delay"}, {"delay_ms", 300}},
       false,
       std::nullopt,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim->ClearFaults();
    if (!c.fault.is_null()) Sim->AddFault(c.fault);
    THttpSettings settings = Trusting();
    settings.TimeoutMs = 1500;
    THttpClient client(settings);
    const std::string url = c.closedPort
                                ? "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/portal/x"
                                : PortalPage();
    if (!c.failure) {
      EXPECT_EQ(client.Get(url).Status, c.status);
      continue;
    }
    try {
      client.Get(url);
      ADD_FAILURE() << "the request was answered";
    } catch (const EHttpTimeout& e) {
      EXPECT_EQ(*c.failure, THttpErrorKind::Timeout) << e.Detail();
      EXPECT_STREQ(e.what(), "Timeout error occured");
      EXPECT_EQ(e.Kind(), THttpErrorKind::Timeout);
    } catch (const EHttpError& e) {
      EXPECT_EQ(e.Kind(), *c.failure) << e.what();
      EXPECT_NE(e.Kind(), THttpErrorKind::Timeout);
      EXPECT_STRNE(e.what(), "Timeout error occured");
    }
  }
}

// A plain http address is refused before anything is sent, unless the settings allow it.
TEST_F(HttpClientTest, PlainHttpOnlyWhenAllowed) {
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    vxtest::TRawHttpListener server(1, "plain");
    THttpSettings settings = Trusting();
    settings.AllowPlainHttp = allow;
    THttpClient client(settings);
    if (allow) {
      const zel::THttpResponse response = client.PostForm(server.Url() + "x", {{"pw", "secret"}});
      EXPECT_EQ(response.Body, "plain");
      EXPECT_EQ(server.Raw().size(), 1u);
      continue;
    }
    try {
      client.PostForm(server.Url() + "x", {{"pw", "secret"}});
      ADD_FAILURE() << "the request was answered";
    } catch (const EHttpError& e) {
      EXPECT_EQ(e.Kind(), THttpErrorKind::Setup) << e.what();
    }
    EXPECT_TRUE(server.Raw().empty());
  }
}

TEST_F(HttpClientTest, FormFieldsReachTheServerIntactAndInOrder) {
  const THttpFields fields = {
      {"UserName", "a&b=c"},
      {"UserPassword", "p+q %41 100%"},
      {"XMLPost",
       "<Orders><Order Type=\"VT\">caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC "
       "\xF0\x9F\x98\x80</Order></Orders>"},
      {"Empty", ""},
      {"Multi\nLine", "line one\r\nline two\ttab"},
      {"UserName", "repeated name"},
  };
  THttpClient client(Trusting());
  const zel::THttpResponse response = client.PostForm(Sim->VendorUrl() + "VTNew.aspx", fields);
  EXPECT_EQ(response.Status, 200);
  EXPECT_NE(response.ContentType.find("text/xml"), std::string::npos);

  const json request = LastRequest();
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["content_type"], "application/x-www-form-urlencoded");
  ASSERT_EQ(request["form"].size(), fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(request["form"][i][0], fields[i].first);
    EXPECT_EQ(request["form"][i][1], fields[i].second);
  }
}

TEST_F(HttpClientTest, QueryParametersAreEncodedAndAppended) {
  THttpClient client(Trusting());
  // The page URL already holds a query: the parameters follow with "&".
  client.Get(Sim->PortalUrl() + "message_credit_history.aspx?id=100200",
             {{"note", "a&b=c d/\xC3\xA9"}, {"x", ""}});
  const json request = LastRequest();
  EXPECT_EQ(request["query"], "id=100200&note=a%26b%3Dc%20d%2F%C3%A9&x=");
  EXPECT_EQ(request["status"], 200);
}

TEST_F(HttpClientTest, BasicAuthenticationAndJsonBody) {
  const std::string url = Sim->SubscriptionUrl() + "api/subscriptions";
  const std::string body = R"({"not": "a subscription"})";
  struct Case {
    const char* name;
    std::string user, password;
    long status;
  };
  const std::vector<Case> cases = {
      {"right credentials reach the request checks", "tallyscribe", "ts-secret", 422},
      {"wrong password", "tallyscribe", "wrong", 401},
      {"no credentials", "", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpClient client(Trusting());
    client.SetBasicAuth(c.user, c.password);
    const zel::THttpResponse response = client.Post(url, body, "application/json");
    EXPECT_EQ(response.Status, c.status) << response.Body;
    const json request = LastRequest();
    EXPECT_EQ(request["auth_user"], c.user);
    EXPECT_EQ(request["body"], body);
    EXPECT_EQ(request["content_type"], "application/json");
  }
}

TEST_F(HttpClientTest, PutDeleteAndExtraHeaders) {
  THttpClient client(Trusting());
  client.AddHeader("X-Trace:abc");
  const std::string url = Sim->SubscriptionUrl() + "api/subscriptions/5";
  EXPECT_EQ(client.Put(url, "{}", "application/json").Status, 405);
  EXPECT_EQ(LastRequest()["method"], "PUT");
  EXPECT_TRUE(HasHeader(LastRequest(), "X-Trace", "abc"));
  EXPECT_EQ(LastRequest()["body"], "{}");
  EXPECT_EQ(client.Delete(url).Status, 405);
  EXPECT_EQ(LastRequest()["method"], "DELETE");
  EXPECT_EQ(LastRequest()["body"], "");
  // After a PUT and a DELETE, a GET on the same object is a plain GET again.
  EXPECT_EQ(client.Get(PortalPage()).Status, 200);
  EXPECT_EQ(LastRequest()["method"], "GET");
  client.ResetHeaders();
  client.Get(PortalPage());
  EXPECT_FALSE(HasHeader(LastRequest(), "X-Trace", "abc"));
}

TEST_F(HttpClientTest, AnOversizedAnswerFails) {
  Sim->AddFault({{"endpoint", "portal"},
                 {"kind", "status"},
                 {"status", 500},
                 {"body", std::string(4096, 'x')}});
  THttpSettings settings = Trusting();
  settings.MaxResponseBytes = 1024;
  THttpClient client(settings);
  try {
    client.Get(PortalPage());
    ADD_FAILURE() << "the answer was accepted";
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Kind(), THttpErrorKind::Transfer);
    EXPECT_NE(std::string(e.what()).find("larger than 1024 bytes"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, ShouldAbortEndsAWait) {
  Sim->AddFault({{"endpoint", "portal"}, {"kind", "timeout"}});
  std::atomic<int> polls{0};
  THttpSettings settings = Trusting();
  settings.TimeoutMs = 60000;
  settings.ShouldAbort = [&polls] { return ++polls > 3; };
  THttpClient client(settings);
  try {
    client.Get(PortalPage());
    ADD_FAILURE() << "the request was answered";
  } catch (const EHttpTimeout&) {
    ADD_FAILURE() << "reported as a time-out";
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Kind(), THttpErrorKind::Aborted) << e.what();
  }
}

TEST(HttpEncodingTest, UrlEncodeKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(zel::UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(zel::UrlEncode("a b&c=d+e%f/g?h#i"), "a%20b%26c%3Dd%2Be%25f%2Fg%3Fh%23i");
  EXPECT_EQ(zel::UrlEncode("\xC3\xA9\n"), "%C3%A9%0A");
  EXPECT_EQ(zel::EncodeFields({{"a b", "1&2"}, {"c", ""}}), "a%20b=1%262&c=");
  EXPECT_EQ(zel::EncodeFields({}), "");
}

TEST(HttpEncodingTest, EveryAddressOfOneServerHasOneOrigin) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Vendor.Example/bli/VTNew.aspx", "https://vendor.example:443"},
      {"https://vendor.example:443/bli/VTReport.aspx?x=1", "https://vendor.example:443"},
      {"https://user:secret@vendor.example/", "https://vendor.example:443"},
      {"http://vendor.example/", "http://vendor.example:80"},
      {"https://127.0.0.1:8443/vendor/", "https://127.0.0.1:8443"},
      {"https://[::1]:8443/vendor/", "https://[::1]:8443"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(zel::UrlOrigin(c.url), c.origin) << c.url;
}

}  // namespace
