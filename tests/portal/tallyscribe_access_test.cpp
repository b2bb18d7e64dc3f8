// Subscription requests posted over TLS to the simulator, which checks them and records the raw
// body; the practice's correspondent rows live in real practice databases of both engines.

#include "msgservice/portal/tallyscribe_access.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "msgservice/engine/vendor_transport.h"
#include "tests/portal/portal_fixture.h"
#include "tests/support/raw_http_listener.h"
#include "tests/support/scoped_time_zone.h"
#include "tests/support/sim_process.h"
#include "zelkit/data/connection_setup.h"

namespace vxtest::portal {
namespace {

using nlohmann::json;
using vxtest::TRawHttpListener;

// The simulator shared by the tests of this binary, started on first use.
TSimProcess& Sim() {
  // A function-local static: started on the first call and shared by every test of this binary, so
  // each test's SetUp clears its faults and records.
  static TSimProcess sim;
  return sim;
}

// The simulator's subscription service user (its default scenario).
constexpr const char* kUser = "tallyscribe";
// Must match the simulator's default user, or every post is refused for its credentials.
constexpr const char* kPassword = "ts-secret";

class TallyscribeTest : public PortalDatabaseTest {
 protected:
  void SetUp() override {
    // If the base SetUp skipped the engine there is no database, so return before starting or
    // touching the simulator.
    PortalDatabaseTest::SetUp();
    if (IsSkipped()) return;
    Sim().ClearFaults();
    Sim().ClearRequests();
  }

  // The service row, with blanks around the address as an operator may leave them.
  void InsertService(const std::string& password = kPassword) {
    // The blanks around the address must be trimmed before the path is appended; the expected
    // paths below depend on it.
    InsertCorrespondent("TALLYSCRIB", "ACTIVE", "  " + Sim().SubscriptionUrl() + " ", kUser,
                        password);
  }
  void InsertRegisterPath(const std::string& path) {
    // The register path lives in PORTAL_PREF under TALLYSCRIB.REGISTER, quoted so any text can be
    // stored.
    Exec("INSERT INTO PORTAL_PREF (PREF_KEY, PREF_VALUE) VALUES ('TALLYSCRIB.REGISTER', " +
         zel::SQLQuote(path) + ")");
  }
  // Connection settings that trust the simulator's certificate authority.
  static vx::TTallyscribeConnection Trusting(int timeoutMs = 10000) {
    vx::TTallyscribeConnection connection;
    // Trusts the simulator's own certificate authority so TLS succeeds without relaxing
    // verification.
    connection.CABundle = Sim().CAFile();
    // Default 10 s; the failure test passes 800 ms so the time-out case ends well before the
    // simulator's 5000 ms hold.
    connection.TimeoutMs = timeoutMs;
    return connection;
  }
  // The requests that reached the subscription endpoint.
  static std::vector<json> Posts() {
    std::vector<json> posts;
    // The simulator records every request; only those to the subscriptions endpoint count here.
    for (const json& request : Sim().Requests()) {
      if (request.at("endpoint") == "subscriptions") posts.push_back(request);
    }
    return posts;
  }

  // 11:05:09.120 local time in Chicago on 5 March is 17:05:09.120 UTC.
  TScopedTimeZone zone_{"America/Chicago"};
  // A fixed clock: the body's reportingDateTime is 17:05:09.120Z and failAfterDateTime one hour
  // later, 18:05:09.120Z.
  TTestClock clock_{zel::TDateTime::FromParts(2026, 3, 5, 11, 5, 9, 120)};
};

// Each case posts once and compares the recorded body as a string, so member order, escapes and
// number formatting are all checked.
TEST_P(TallyscribeTest, RequestsReachTheServiceByteForByte) {
  InsertService();
  InsertRegisterPath("/register");
  // A slash, double quotes, accented letters and a character beyond the Basic Multilingual Plane.
  const std::string surveyName =
      "Survey: Knee/Hip \"Pre-op\" r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::function<void(vx::TTallyscribeAccess&)> Register;
    std::string body;
    std::string patient, maskedPatient;  // the patient's number as sent and as logged
  };
  const Case cases[] = {
      {"survey",
       [&](vx::TTallyscribeAccess& access) {
         access.RegisterSurveySubscription(77, surveyName, 123, 55, 901);
       },
       R"({"customerIdentifier":{"id":"901","logicalType":"CORVANE_ID","owner":"VX",)"
       R"("physicalType":"corvane id"},"eventIdentifier":{"id":"77","logicalType":"SURVEY_ID",)"
       R"("owner":"VX","physicalType":"survey"},"failAfterDateTime":"2026-03-05T18:05:09.120Z",)"
       R"("notifyCustomerOnFailure":true,"notifyCustomerOnSuccess":false,"patientIdentifier":)"
       R"({"id":"123","logicalType":"PATNO","owner":"VX","physicalType":"patient"},)"
       R"("reportingDateTime":"2026-03-05T17:05:09.120Z","reportingSystemName":"VX",)"
       R"("userIdentifier":{"id":"55","logicalType":"STAFF_ID","owner":"VX","physicalType":)"
       R"("staff"},"extraInfo":{"eventIdentifierForSecureMessage":"Survey Name: Survey: )"
       R"(Knee\/Hip \"Pre-op\" r\u00E9sum\u00E9 \uD83D\uDE00"}})",
       "123", "***23"},
      {"document",
       [](vx::TTallyscribeAccess& access) {
         // The document form has no Corvane id argument, so customerIdentifier carries no id
         // member. A patient number of 0 is still sent as "0".
         access.RegisterDocumentSubscription(4, "Lab/Result", 0, 7);
       },
       R"({"customerIdentifier":{"logicalType":"CORVANE_ID","owner":"VX","physicalType":)"
       R"("corvane id"},"eventIdentifier":{"id":"4","logicalType":"DOCUMENT_ID","owner":"VX",)"
       R"("physicalType":"document"},"failAfterDateTime":"2026-03-05T18:05:09.120Z",)"
       R"("notifyCustomerOnFailure":true,"notifyCustomerOnSuccess":false,"patientIdentifier":)"
       R"({"id":"0","logicalType":"PATNO","owner":"VX","physicalType":"patient"},)"
       R"("reportingDateTime":"2026-03-05T17:05:09.120Z","reportingSystemName":"VX",)"
       R"("userIdentifier":{"id":"7","logicalType":"STAFF_ID","owner":"VX","physicalType":)"
       R"("staff"},"extraInfo":{"eventIdentifierForSecureMessage":"Document Type: )"
       R"(Lab\/Result"}})",
       "0", "***"},
  };
  for (const Case& c : cases) {
    Sim().ClearRequests();
    log().Clear();
    // A fresh access object per case, so nothing loaded in one case carries into the next.
    vx::TTallyscribeAccess access(clock_, Trusting());
    // The row is active with address, user and password, so the object counts as configured.
    ASSERT_TRUE(access.HasTallyscribeConnections()) << c.name;
    c.Register(access);

    const std::vector<json> posts = Posts();
    ASSERT_EQ(posts.size(), 1u) << c.name;
    const json& post = posts[0];
    EXPECT_EQ(post.at("body").get<std::string>(), c.body) << c.name;
    // The trimmed base address and the stored path, the doubled slash collapsed.
    EXPECT_EQ(post.at("path"), "/tallyscribe/register/") << c.name;
    EXPECT_EQ(post.at("method"), "POST") << c.name;
    EXPECT_EQ(post.at("content_type"), "application/json") << c.name;
    EXPECT_EQ(post.at("auth_user"), kUser) << c.name;
    // The simulator found the member order, the types and the time format right.
    EXPECT_EQ(post.at("status"), 201) << c.name << ": " << post.at("answer");
    // The log line keeps the request's text but not the patient's number.
    const std::string patient = R"("patientIdentifier":{"id":")";
    // The expected log line is the body with only the patient id replaced: "123" becomes "***23"
    // and "0" becomes "***".
    EXPECT_TRUE(log().Has(
        "INFO", "SubscriptionRequest: " + zel::ReplaceAll(c.body, patient + c.patient + '"',
                                                          patient + c.maskedPatient + '"')))
        << c.name;
    // The closing quote anchors the match, so only the exact unmasked patient id counts, not
    // digits elsewhere.
    EXPECT_FALSE(log().AnyContains(patient + c.patient + '"')) << c.name;
    EXPECT_TRUE(log().Texts("ERROR").empty()) << c.name;
  }
  // The escapes read back as the survey's name.
  const json accepted = Sim().Subscriptions();
  // The document case posted last, so the survey is the second-to-last subscription the simulator
  // accepted.
  const json& lastSurvey = accepted.at(accepted.size() - 2);
  EXPECT_EQ(lastSurvey.at("extraInfo").at("eventIdentifierForSecureMessage"),
            "Survey Name: " + surveyName);
}

// Stray control characters around the stored values (a paste from another program) never reach
// the address or the credentials.
TEST_P(TallyscribeTest, ControlCharactersAroundTheStoredValuesAreRemoved) {
  // \x01, \x1F and tab surround the address, user and password; all must go, not just spaces.
  InsertCorrespondent("TALLYSCRIB", "ACTIVE", "\x01 " + Sim().SubscriptionUrl() + "\x1F\t",
                      std::string("\x1F") + kUser + "\x01", std::string(kPassword) + "\x1F");
  // The path's control characters are removed too, giving the same /tallyscribe/register/ as a
  // clean value.
  InsertRegisterPath("\x02/register \x1F");
  vx::TTallyscribeAccess access(clock_, Trusting());
  access.RegisterSurveySubscription(1, "Survey: A", 10, 20, 30);

  const std::vector<json> posts = Posts();
  // If nothing was posted, the ERROR lines are printed to show why.
  ASSERT_EQ(posts.size(), 1u) << testing::PrintToString(log().Texts("ERROR"));
  EXPECT_EQ(posts[0].at("path"), "/tallyscribe/register/");
  EXPECT_EQ(posts[0].at("auth_user"), kUser);
  EXPECT_EQ(posts[0].at("status"), 201) << posts[0].at("answer");
  EXPECT_TRUE(log().Texts("ERROR").empty());
}

// Configured needs status "ACTIVE" plus a non-blank address, user and password. A user of two
// spaces counts as blank.
TEST_P(TallyscribeTest, ConfiguredOnlyWhenActiveAndComplete) {
  struct Case {
    const char* name;
    std::optional<std::string> status, url, user, password;
    bool configured;
  };
  const std::string url = "https://ts.example/";
  const Case cases[] = {
      {"active and complete", "ACTIVE", url, "user", "pass", true},
      {"inactive", "INACTIVE", url, "user", "pass", false},
      {"no status", std::nullopt, url, "user", "pass", false},
      {"no address", "ACTIVE", std::nullopt, "user", "pass", false},
      {"blank user name", "ACTIVE", url, "  ", "pass", false},
      {"no password", "ACTIVE", url, "user", "", false},
  };
  {
    vx::TTallyscribeAccess access(clock_, Trusting());
    // No TALLYSCRIB row: not configured.
    EXPECT_FALSE(access.HasTallyscribeConnections()) << "no row";
  }
  for (const Case& c : cases) {
    Exec("DELETE FROM CORRESPONDENT");
    InsertCorrespondent("TALLYSCRIB", c.status, c.url, c.user, c.password);
    vx::TTallyscribeAccess access(clock_, Trusting());
    EXPECT_EQ(access.HasTallyscribeConnections(), c.configured) << c.name;
  }
}

// The first post loads the credentials and keeps them. A path missing at that time is looked up
// again on the next post.
TEST_P(TallyscribeTest, LoadedValuesAreKeptAndAMissingPathIsAskedForAgain) {
  InsertService();
  vx::TTallyscribeAccess access(clock_, Trusting());
  access.RegisterSurveySubscription(1, "Survey: A", 10, 20, 30);

  // A changed password is not read again by this object; the missing path is.
  Exec("UPDATE CORRESPONDENT SET PWORD='changed' WHERE CORRESPONDENT_ID='TALLYSCRIB'");
  // A path without slashes is joined to the base with one slash and gets a trailing one:
  // /tallyscribe/register/.
  InsertRegisterPath("register");
  // This post still gets 201 with the old password in the database changed, showing the loaded
  // password was reused.
  access.RegisterSurveySubscription(2, "Survey: B", 10, 20, 30);

  const std::vector<json> posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].at("path"), "/tallyscribe/") << "no path: the base address alone";
  EXPECT_EQ(posts[1].at("path"), "/tallyscribe/register/");
  for (const json& post : posts) EXPECT_EQ(post.at("status"), 201) << post.at("answer");
  EXPECT_TRUE(log().Texts("ERROR").empty());
}

// Every failure ends up in ERROR log lines and never reaches the caller. Nothing is retried, so no
// post is accepted.
TEST_P(TallyscribeTest, AFailedPostIsLoggedAndLost) {
  InsertRegisterPath("register");
  // The address quoted in the messages: the trimmed base plus the stored path with its trailing
  // slash.
  const std::string url = Sim().SubscriptionUrl() + "register/";
  const std::string lost = "Error posting request to Tallyscribe:";
  const std::string unsent =
      "Post request to " + url + " failed. Reason: Unable to send message, error message is ";
  const std::string refused = "The following error occured: ";
  // The simulator's answer to bad credentials, expected verbatim in both error lines.
  const std::string authBody = R"({"error":"authentication required"})";
  struct Line {
    std::string text;
    bool whole;  // false: the line begins with `text` (the HTTP client's own wording follows)
  };
  struct Case {
    const char* name;
    std::string password;
    json fault;  // null: none
    std::string caFile;
    std::vector<Line> errors;
  };
  const Case cases[] = {
      {"refused credentials",
       "wrong",
       nullptr,
       Sim().CAFile(),
       {{"TCleverHttpUtils.doHttpRequest:" + authBody, true}, {lost + refused + authBody, true}}},
      {"server error",
       kPassword,
       {{"endpoint", "subscriptions"}, {"kind", "status"}, {"status", 500}, {"body", "down"}},
       Sim().CAFile(),
       {{"TCleverHttpUtils.doHttpRequest:down", true}, {lost + refused + "down", true}}},
      {"time-out",
       kPassword,
       {{"endpoint", "subscriptions"}, {"kind", "timeout"}, {"hold_ms", 5000}},
       Sim().CAFile(),
       {{"TCleverHttpUtils.doHttpRequest:Timeout error occured", true},
        {unsent + "Timeout error occured", true},
        {lost + unsent + "Timeout error occured", true}}},
      {"dropped connection",
       kPassword,
       {{"endpoint", "subscriptions"}, {"kind", "drop"}},
       Sim().CAFile(),
       {{"TCleverHttpUtils.doHttpRequest:", false}, {unsent, false}, {lost + unsent, false}}},
      {"certificate not trusted",
       kPassword,
       nullptr,
       "",
       {{"TCleverHttpUtils.doHttpRequest:", false}, {unsent, false}, {lost + unsent, false}}},
  };
  for (const Case& c : cases) {
    Exec("DELETE FROM CORRESPONDENT");
    InsertService(c.password);
    Sim().ClearFaults();
    Sim().ClearRequests();
    if (!c.fault.is_null()) Sim().AddFault(c.fault);
    log().Clear();
    vx::TTallyscribeConnection connection = Trusting(800);
    // Overrides the trusting bundle per case; only the certificate case sets it empty.
    connection.CABundle = c.caFile;
    vx::TTallyscribeAccess access(clock_, connection);
    // The failure must stay inside the object: the call returns normally in every case.
    EXPECT_NO_THROW(access.RegisterSurveySubscription(77, "Survey: X", 123, 55, 901)) << c.name;

    const std::vector<std::string> errors = log().Texts("ERROR");
    // The number of ERROR lines must match exactly, and each is then checked in order.
    ASSERT_EQ(errors.size(), c.errors.size()) << c.name << ": " << testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      if (c.errors[i].whole) {
        EXPECT_EQ(errors[i], c.errors[i].text) << c.name;
      } else {
        // rfind at 0 checks the line starts with the expected text.
        EXPECT_EQ(errors[i].rfind(c.errors[i].text, 0), 0u) << c.name << ": " << errors[i];
        // The line must be longer than the fixed start, so some reason follows it.
        EXPECT_GT(errors[i].size(), c.errors[i].text.size()) << c.name << ": no reason given";
      }
    }
    // A failed case may reach the simulator, but never with a 201 answer.
    for (const json& post : Posts()) EXPECT_NE(post.at("status"), 201) << c.name;
  }
}

// The access object posts with the connection it is given, whatever the site configuration file
// says now: a file changed after the engine read it relaxes nothing.
TEST_P(TallyscribeTest, TheConnectionGivenHoldsWhateverTheFileSays) {
  // The file allows untrusted certificates and plain http and names a bundle that does not exist.
  // The connection built from the start-up settings keeps none of it.
  InsertService();
  InsertRegisterPath("register");
  TempDir dir;
  const std::string ini = dir.File("vxsetup.ini");
  std::ofstream(ini)
      << "[VX_Msg_Service.exe]\r\nAllowUntrustedCerts=1\r\nAllowPlainHttp=1\r\nCABundle="
      << dir.File("none.pem") << "\r\n";
  // Points the configuration at the relaxing file before the connection is built and used.
  zel::SetConfigFilePath(ini);
  vx::TVendorTransportSettings atStart;
  atStart.CABundle = Sim().CAFile();
  // The connection is derived only from the settings given, not from the file just written.
  const vx::TTallyscribeConnection connection = vx::TallyscribeConnectionOf(atStart);
  EXPECT_FALSE(connection.AllowUntrustedCerts);
  EXPECT_FALSE(connection.AllowPlainHttp);
  EXPECT_EQ(connection.CABundle, Sim().CAFile());
  {
    vx::TTallyscribeAccess access(clock_, connection);
    access.RegisterSurveySubscription(77, "Survey: X", 123, 55, 901);
  }
  // Reset before the assertions below, so a failure cannot leave other tests reading this file.
  zel::SetConfigFilePath("");
  const std::vector<json> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  // 201 shows the post used the simulator's CA from the connection, not the file's missing bundle.
  EXPECT_EQ(posts[0].at("status"), 201) << "the simulator's CA of the connection is trusted";
  EXPECT_TRUE(log().Texts("ERROR").empty());
}

// A service at a plain http address gets nothing (its credentials would travel in clear) unless
// plain http is allowed.
TEST_P(TallyscribeTest, APlainHttpAddressIsRefusedUnlessAllowed) {
  // The path stays for both rounds; only the correspondent row is rewritten for each listener.
  InsertRegisterPath("register");
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    // A plain-socket listener that records the raw request text; a new one per round, so each
    // round starts empty.
    TRawHttpListener server;
    Exec("DELETE FROM CORRESPONDENT");
    InsertCorrespondent("TALLYSCRIB", "ACTIVE", server.Url() + "tallyscribe/", kUser, kPassword);
    log().Clear();
    vx::TTallyscribeConnection connection = Trusting();
    // The only difference between the two rounds.
    connection.AllowPlainHttp = allow;
    vx::TTallyscribeAccess access(clock_, connection);
    EXPECT_NO_THROW(access.RegisterSurveySubscription(77, "Survey: X", 123, 55, 901));

    const std::vector<std::string> received = server.Raw();
    if (allow) {
      ASSERT_EQ(received.size(), 1u) << testing::PrintToString(log().Texts("ERROR"));
      // The request line shows the stored path joined to the listener's base.
      EXPECT_EQ(received[0].rfind("POST /tallyscribe/register/ HTTP/1.1\r\n", 0), 0u);
      // Credentials go as a Basic Authorization header, which is why a plain address is refused by
      // default.
      EXPECT_NE(received[0].find("\r\nAuthorization: Basic "), std::string::npos);
      EXPECT_TRUE(log().Texts("ERROR").empty());
      continue;
    }
    // Refused before connecting: the listener received nothing.
    EXPECT_TRUE(received.empty());
    // The only ERROR line names the full address and the setting that would allow it.
    EXPECT_EQ(log().Texts("ERROR"),
              std::vector<std::string>{
                  "Error posting request to Tallyscribe:LOGIN_URL of the correspondent TALLYSCRIB "
                  "is not an https address: " +
                  server.Url() +
                  "tallyscribe/register/ (a plain http address is refused unless "
                  "AllowPlainHttp=1)"});
  }
}

// Runs every Tallyscribe test once per engine; unavailable engines are skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, TallyscribeTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::portal
