// How a survey standing order reaches the patient: through the subscription service (posted to
// vx-sim over TLS, only for committed work) or as a secure message, never both.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgservice/checklist/checklist_task.h"
#include "msgservice/portal/tallyscribe_access.h"
#include "tests/checklist/checklist_fixture.h"
#include "tests/support/scoped_time_zone.h"

namespace vxtest::checklist {
namespace {

using nlohmann::json;
using vx::TChecklistTask;

// The subscription service is played by the simulator behind engine::Sim(), which records every
// request and can be told to fail.
class SurveyChannelTest : public ChecklistTest {
 protected:
  void SetUp() override {
    ChecklistTest::SetUp();
    // A skipped engine has no database to seed, so setup stops here.
    if (IsSkipped()) return;
    // Faults and requests recorded by an earlier test would otherwise change what Posts() returns.
    engine::Sim().ClearFaults();
    engine::Sim().ClearRequests();
    // Template 11 with a survey whose name holds an apostrophe and accents, and a follow-up.
    db().Exec("INSERT INTO PHYSTMPL (NOTE_ID, FRM_NM) VALUES (11, 'Knee')");
    // The survey note holds an apostrophe and accents, which the posted body must escape.
    db().Exec(
        "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
        "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID) VALUES (1, "
        "'PHYSICAL', 11, 'Survey', :N, 8, 2, 100)",
        P({{"N", Text("Douleur d'été")}}));
    // This follow-up's item is written after the survey's; the rollback tests make it fail.
    db().Exec(
        "INSERT INTO TEMPLATE_WORKFLOW (ID, TEMPLATE_TABLE, TEMPLATE_ID, WORKFLOW_TABLE, "
        "WORKFLOW_NOTE, WORKFLOW_ID, ADD_TO_CHECK_LIST, DEPARTMENT_ID) VALUES (2, "
        "'PHYSICAL', 11, 'Followup', 'Review', 0, 2, 100)");
    // Provider 40 becomes the STAFF_ID in the body and the sender of a secure message.
    db().Exec(
        "INSERT INTO SCHEDULE (UNIQKEY, PATNO, ENC_TEMPLATE, DATE1, ADDR_ID, LOC_ID) VALUES "
        "(5678, 1234, 'Knee', :D, 40, 2)",
        P({{"D", Date(TDateTime::FromParts(2026, 3, 9))}}));
    // REG_NUMBER 901 is sent as the customer identifier's id.
    db().Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, 901)");
  }

  // Arguments left out are stored as empty strings, not NULL.
  void Correspondent(const std::string& id, const std::string& status, const std::string& url,
                     const std::string& login = "", const std::string& password = "",
                     const std::string& rtLogin = "", const std::string& rtPassword = "") {
    db().Exec(
        "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, AUTH_STATUS, LOGIN_URL, LOGIN_ID, "
        "PWORD, RT_LOGIN_ID, RT_PWORD) VALUES (:I, :S, :U, :L, :P, :RL, :RP)",
        P({{"I", Text(id)},
           {"S", Text(status)},
           {"U", Text(url)},
           {"L", Text(login)},
           {"P", Text(password)},
           {"RL", Text(rtLogin)},
           {"RP", Text(rtPassword)}}));
  }
  // The subscription service as the simulator plays it, and the "IC_PORTAL" portal.
  void SubscriptionService() {
    // The portal correspondent plus the service entry with a login. Without the service entry, the
    // portal alone logs the configuration error in the last test.
    Correspondent("IC_PORTAL", "ACTIVE", "");
    Correspondent("TALLYSCRIB", "ACTIVE", engine::Sim().SubscriptionUrl(), "tallyscribe",
                  "ts-secret");
    // The register path is joined to the service address; the time-out case shows it as
    // "register/" after that address.
    db().Exec(
        "INSERT INTO PORTAL_PREF (PREF_KEY, PREF_VALUE) VALUES ('TALLYSCRIB.REGISTER', "
        "'/register')");
  }
  // The portal that takes surveys as secure messages, with a complete "VX_Portal" login.
  void SecureMessagePortal(const std::string& url = "https://portal.practice.example/survey",
                           const std::string& rtPassword = "rt-pass") {
    // Both correspondents must be ACTIVE, and the portal row needs a usable address and a
    // real-time password; the last test removes each of these.
    Correspondent("INTELICHRT", "ACTIVE", "");
    Correspondent("VX_Portal", "ACTIVE", url, "", "", "rt-user", rtPassword);
  }

  // Trusts the simulator's CA. The time-out case passes 800 ms against a 5000 ms hold, so the
  // request is cut off.
  static vx::TTallyscribeConnection Trusting(int timeoutMs = 10000) {
    vx::TTallyscribeConnection connection;
    connection.CABundle = engine::Sim().CAFile();
    connection.TimeoutMs = timeoutMs;
    return connection;
  }
  // Always processes appointment 5678 from SetUp.
  bool Attach(const vx::TTallyscribeConnection& connection = Trusting()) {
    return TChecklistTask::AttachPatientStandingOrders(5678, clock(), connection);
  }
  // Keeps only requests to the subscriptions endpoint, so register calls do not count as posts.
  static std::vector<json> Posts() {
    std::vector<json> posts;
    for (const json& request : engine::Sim().Requests()) {
      if (request.at("endpoint") == "subscriptions") posts.push_back(request);
    }
    return posts;
  }
  // The survey entry's CLE_ID is what the body sends as the event identifier.
  std::string SurveyEntry() {
    return db()
        .Rows(
            "SELECT CLE.CLE_ID FROM CHECK_LIST_ENTRY CLE JOIN CHECK_LIST_ITEM CLI ON "
            "CLI.CLI_ID=CLE.CLI_ID WHERE CLI.WORKFLOW_TABLE='Survey'")
        .at(0);
  }

  // Pins the time zone so the "Z" timestamps in the body do not depend on the host.
  TScopedTimeZone FZone{"UTC"};
};

TEST_P(SurveyChannelTest, SubscriptionServiceGetsTheCommittedSurveyAndNoMessageIsWritten) {
  SubscriptionService();
  SecureMessagePortal();  // also configured: the subscription service takes precedence

  // The call returns true even though both channels are configured, and only one of them is used.
  EXPECT_TRUE(Attach());

  const std::vector<json> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  // On failure the simulator's answer is printed to help diagnose.
  EXPECT_EQ(posts[0].at("status"), 201) << posts[0].at("answer");
  EXPECT_EQ(posts[0].at("auth_user"), "tallyscribe");
  const std::string expected =
      R"({"customerIdentifier":{"id":"901","logicalType":"CORVANE_ID","owner":"VX",)"
      R"("physicalType":"corvane id"},"eventIdentifier":{"id":")" +
      SurveyEntry() +
      R"(","logicalType":"SURVEY_ID","owner":"VX","physicalType":"survey"},)"
      R"("failAfterDateTime":"2026-03-02T10:30:15.250Z","notifyCustomerOnFailure":true,)"
      R"("notifyCustomerOnSuccess":false,"patientIdentifier":{"id":"1234","logicalType":"PATNO",)"
      R"("owner":"VX","physicalType":"patient"},"reportingDateTime":"2026-03-02T09:30:15.250Z",)"
      R"("reportingSystemName":"VX","userIdentifier":{"id":"40","logicalType":"STAFF_ID",)"
      R"("owner":"VX","physicalType":"staff"},"extraInfo":{"eventIdentifierForSecureMessage":)"
      R"("Survey Name: Survey: Douleur d'\u00E9t\u00E9"}})";
  EXPECT_EQ(posts[0].at("body").get<std::string>(), expected);
  EXPECT_EQ(db().Count("ESMG_ORG_MSG") + db().Count("ESMG_DELIVERY"), 0);
  // The identifier lookup is logged at ERROR level even on success.
  EXPECT_TRUE(log().Has("ERROR", "Getting CorvaneID for Tallyscribe.  CorvaneID is: 901"));
}

TEST_P(SurveyChannelTest, NothingIsPostedForWorkThatWasRolledBack) {
  SubscriptionService();
  // The follow-up item after the survey cannot be stored.
  db().Exec(
      "ALTER TABLE CHECK_LIST_ITEM ADD CONSTRAINT CHK_TEST_FAULT CHECK "
      "(TASK_NAME <> 'Sched f/u: Review')");
  // The survey item is stored before the failing follow-up, yet no post leaves. The post waits for
  // the commit.
  EXPECT_ANY_THROW(Attach());
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(db().Count("CHECK_LIST_ENTRY"), 0);

  db().Exec("ALTER TABLE CHECK_LIST_ITEM DROP CONSTRAINT CHK_TEST_FAULT");
  EXPECT_TRUE(Attach());
  const std::vector<json> posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  // The retry posts once, naming the survey entry that was committed.
  EXPECT_EQ(json::parse(posts[0].at("body").get<std::string>())
                .at("eventIdentifier")
                .at("id")
                .get<std::string>(),
            SurveyEntry());
}

TEST_P(SurveyChannelTest, ARefusingOrSilentServiceIsLoggedAndTheTasksAreStored) {
  struct TCase {
    const char* name;
    json fault;
    std::vector<std::string> errorPrefixes;  // the error lines after the CorvaneID line
  };
  // A request that was sent and refused logs the service's own body. A time-out logs the failed
  // register address as well.
  const std::string lost = "Error posting request to Tallyscribe:";
  const std::string unsent =
      "Post request to " + engine::Sim().SubscriptionUrl() + "register/ failed. Reason: ";
  const std::vector<TCase> cases = {
      {"server error",
       {{"endpoint", "subscriptions"}, {"kind", "status"}, {"status", 500}, {"body", "down"}},
       {"TCleverHttpUtils.doHttpRequest:down", lost + "The following error occured: down"}},
      {"refused",
       {{"endpoint", "subscriptions"}, {"kind", "status"}, {"status", 403}, {"body", "no"}},
       {"TCleverHttpUtils.doHttpRequest:no", lost + "The following error occured: no"}},
      {"time-out",
       {{"endpoint", "subscriptions"}, {"kind", "timeout"}, {"hold_ms", 5000}},
       {"TCleverHttpUtils.doHttpRequest:", unsent, lost + unsent}},
  };
  SubscriptionService();
  int key = 5678;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Sim().ClearFaults();
    engine::Sim().AddFault(c.fault);
    log().Clear();
    // Each case needs a fresh appointment, because the earlier one already carries its template
    // link.
    if (key != 5678) {
      db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, ENC_TEMPLATE) VALUES (:K, 1234, 'Knee')",
                P({{"K", Int(key)}}));
    }
    // A refusing or silent service does not fail the call; the links and tasks are still stored.
    EXPECT_TRUE(TChecklistTask::AttachPatientStandingOrders(key, clock(), Trusting(800)));
    EXPECT_EQ(db().Rows("SELECT COUNT(*) FROM ENC_ATTACH WHERE ENC_ID=" + std::to_string(key)),
              std::vector<std::string>{"2"});
    std::vector<std::string> errors = log().Texts("ERROR");
    // One identifier line comes first, followed by the lines listed for the case.
    ASSERT_EQ(errors.size(), c.errorPrefixes.size() + 1) << testing::PrintToString(errors);
    EXPECT_EQ(errors[0], "Getting CorvaneID for Tallyscribe.  CorvaneID is: 901");
    for (size_t i = 0; i < c.errorPrefixes.size(); ++i) {
      // rfind with position 0 is a starts-with test, so only the prefix of each line is checked.
      EXPECT_EQ(errors[i + 1].rfind(c.errorPrefixes[i], 0), 0u) << errors[i + 1];
    }
    ++key;
  }
  // Two tasks, survey and follow-up, for each of the three appointments.
  EXPECT_EQ(db().Count("CHECK_LIST_ENTRY"), 2 * static_cast<int>(cases.size()));
}

TEST_P(SurveyChannelTest, SecureMessageCarriesThePortalLink) {
  SecureMessagePortal();
  // With the 60-minute tag, DATE1 and CALL_TIME hold practice time 10:30:15.
  db().Connection().SetTag(60);
  EXPECT_TRUE(Attach());
  EXPECT_EQ(db().Rows("SELECT DATE1, CALL_TIME, ADDR_ID, STATE, PAT_ID, PRIVACY_LEVEL, SUBJECT "
                      "FROM ESMG_ORG_MSG"),
            std::vector<std::string>{
                "03/02/2026|10:30:15|40|0|1234|A|Please complete the attached survey"});
  // The portal address sits between carriage returns inside the fixed message text.
  EXPECT_EQ(db().Rows("SELECT TEXT FROM ESMG_ORG_MSG"),
            std::vector<std::string>{
                "As part of your health care, you have been assigned a survey which can be taken "
                "at the following link: \rhttps://portal.practice.example/survey\r If you have an "
                "upcoming appointment, please complete before arrival so we can review your "
                "answers in advance and make the most effective use of our time together. Thank "
                "you!"});
  EXPECT_EQ(db().Rows("SELECT D.ADDR_ID, D.RESPONSE_REQ, D.ISREAD, D.IS_EXTERNAL FROM "
                      "ESMG_DELIVERY D JOIN ESMG_ORG_MSG M ON M.MSG_ID=D.MSG_ID"),
            std::vector<std::string>{"100|0|0|0"});
  // With no subscription service, no post is made.
  EXPECT_TRUE(Posts().empty());
}

TEST_P(SurveyChannelTest, NoChannelWithoutACompletePortalSetUp) {
  struct TCase {
    const char* name;
    std::function<void()> setUp;
    // True only where the setup has the portal correspondent without the service it needs.
    bool configurationError;
  };
  const std::vector<TCase> cases = {
      {"placeholder portal address", [this] { SecureMessagePortal("https://portal.example.com/"); },
       false},
      {"portal login without password", [this] { SecureMessagePortal("https://p.example/", ""); },
       false},
      {"secure-message portal inactive",
       [this] {
         Correspondent("INTELICHRT", "INACTIVE", "");
         Correspondent("VX_Portal", "ACTIVE", "https://p.example/", "", "", "u", "p");
       },
       false},
      {"subscription portal without the service",
       [this] {
         Correspondent("IC_PORTAL", "ACTIVE", "");
         SecureMessagePortal();
       },
       true},
  };
  int key = 5678;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty correspondent table.
    db().Exec("DELETE FROM CORRESPONDENT");
    c.setUp();
    log().Clear();
    if (key != 5678) {
      db().Exec("INSERT INTO SCHEDULE (UNIQKEY, PATNO, ENC_TEMPLATE) VALUES (:K, 1234, 'Knee')",
                P({{"K", Int(key)}}));
    }
    EXPECT_TRUE(TChecklistTask::AttachPatientStandingOrders(key, clock(), Trusting()));
    EXPECT_EQ(log().Has("ERROR",
                        "The practice does not have the required configuration needed to "
                        "subscribe to Tallyscribe.Please contact VX Support."),
              c.configurationError);
    ++key;
  }
  EXPECT_EQ(db().Count("ESMG_ORG_MSG"), 0);
  EXPECT_TRUE(Posts().empty());
  // Every case still stores both tasks, while neither a message nor a post appears.
  EXPECT_EQ(db().Count("CHECK_LIST_ENTRY"), 2 * static_cast<int>(cases.size()));
}

INSTANTIATE_TEST_SUITE_P(Engines, SurveyChannelTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::checklist
