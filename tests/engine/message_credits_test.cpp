// Message credits bought on the portal, recorded in MSGCTR_USAGE: real databases on both engines,
// the simulator playing the portal.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "msgservice/common/current_user.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/recording_metrics.h"
#include "tests/support/scoped_time_zone.h"
#include "zelkit/core/config_path.h"
#include "zelkit/core/exception.h"
#include "zelkit/logging/log_masking.h"

namespace vxtest::engine {
namespace {

using nlohmann::json;
using vx::TDataExchangerBLI;
using zel::TDateTime;
using zel::driver::Value;

// The simulator's portal files purchases under this registration number, and SetUp stores it in
// USER_REGISTERED so the exchanger asks for id=700001.
const char* kRegNumber = "700001";

// Only the portal is used here, so no vendor account row is inserted; each test starts with the
// simulator's faults and requests cleared and the current user ID at 0.
class MessageCreditsTest : public EngineDatabaseTest {
 protected:
  void SetUp() override {
    EngineDatabaseTest::SetUp();
    if (IsSkipped()) return;
    Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, ?)", {kRegNumber});
    // A usage row of the practice's own: purchases must never touch it.
    Exec(
        "INSERT INTO MSGCTR_USAGE (ID, USAGE_AMOUNT, USAGE_PURPOSE, USAGE_NOTE, S_ADDR_ID) "
        "VALUES (5, -20, 'SEND', 'reminders of May 3rd', 9)");
    Sim().ClearFaults();
    Sim().ClearRequests();
    // The current user ID goes into S_ADDR_ID of every purchase row written, as the first test
    // shows with 42 and then 0.
    vx::SetCurrentUserID(0);
  }
  void TearDown() override {
    // Reset again so that a user set by a test is not carried into the next one.
    vx::SetCurrentUserID(0);
    EngineDatabaseTest::TearDown();
  }

  // The portal's purchase list for the test practice: rows of ID, Note, PurchaseDate, Quantity.
  static void SetPurchases(const std::vector<std::vector<std::string>>& purchases) {
    // Each purchase needs four texts; they reach the portal answer exactly as written, so
    // unreadable values get to the exchanger's parser.
    json list = json::array();
    for (const auto& p : purchases) {
      list.push_back({{"ID", p[0]}, {"Note", p[1]}, {"PurchaseDate", p[2]}, {"Quantity", p[3]}});
    }
    // The whole portal scenario is replaced with an empty "answers" object, so a raw answer set by
    // an earlier case no longer stands in for the purchase list.
    Sim().PutScenario(
        {{"portal", {{"credits", {{kRegNumber, list}}}, {"answers", json::object()}}}});
  }

  // Each call replaces exchanger_, destroying the previous one, and the default URL is read from
  // the running simulator at each call; an empty portalUrl gives an exchanger without a PortalURL.
  TDataExchangerBLI& Exchanger(const std::string& portalUrl = Sim().PortalUrl()) {
    vx::TVendorTransportSettings settings = SimTransport();
    settings.PortalURL = portalUrl;
    exchanger_ = std::make_unique<TDataExchangerBLI>(settings, nullptr);
    return *exchanger_;
  }

  // The MSGCTR_USAGE rows by ID: ID, USAGE_DATE, USAGE_AMOUNT, USAGE_PURPOSE, USAGE_NOTE,
  // S_ADDR_ID.
  std::vector<std::vector<Value>> UsageRows() {
    // Ordering by ID puts the purchase rows, stored under negative numbers, ahead of the
    // practice's row 5, e.g. -19, -18, -17, 0, 5.
    return db().Query(
        "SELECT ID, USAGE_DATE, USAGE_AMOUNT, USAGE_PURPOSE, USAGE_NOTE, S_ADDR_ID FROM "
        "MSGCTR_USAGE ORDER BY ID");
  }
  static std::string Date(const Value& v) {
    // Milliseconds are kept so that portal dates with fractions, such as .250, can be compared.
    return v.IsNull() ? "NULL" : zel::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime());
  }
  static std::string Int(const Value& v) {
    return v.IsNull() ? "NULL" : std::to_string(v.AsInt64());
  }
  // One row as "ID|date|amount|purpose|note|user".
  static std::string Describe(const std::vector<Value>& row) {
    return Int(row[0]) + "|" + Date(row[1]) + "|" + Int(row[2]) + "|" + row[3].AsString() + "|" +
           row[4].AsString() + "|" + Int(row[5]);
  }
  std::vector<std::string> DescribeAll() {
    std::vector<std::string> rows;
    for (const auto& row : UsageRows()) rows.push_back(Describe(row));
    return rows;
  }
  static std::vector<json> PortalRequests() {
    std::vector<json> portal;
    for (const auto& r : RecordedRequests()) {
      if (r.at("endpoint") == "portal") portal.push_back(r);
    }
    return portal;
  }

  // The practice's own row as SetUp inserted it; every test expects it unchanged at the end.
  const std::string kOwnRow = "5|NULL|-20|SEND|reminders of May 3rd|9";
  std::unique_ptr<TDataExchangerBLI> exchanger_;
};

TEST_P(MessageCreditsTest, RecordsEachPurchaseOnceUnderItsNegatedNumber) {
  // The rows mix a month/day date, an ISO date with milliseconds, an empty date with an empty
  // quantity and a purchase number that is not a number.
  SetPurchases({{"17", "Starter pack", "03/01/2024 10:15:00", "500"},
                {"18", "Top-up & more", "2024-04-12T16:40:05.250", "1000"},
                {"19", "Awaiting payment", "", ""},
                {"PROMO", "Promotional credits", "2024-05-01T08:00:00", "50"}});
  vx::SetCurrentUserID(42);
  // Purchase 17 becomes row -17; the empty date and quantity of 19 are stored as NULL and "PROMO"
  // is stored under 0.
  Exchanger().CheckForNewMessageCredits();

  EXPECT_EQ(DescribeAll(),
            (std::vector<std::string>{
                "-19|NULL|NULL|PURCHASE|Awaiting payment|42",
                "-18|2024-04-12 16:40:05.250|1000|PURCHASE|Top-up & more|42",
                "-17|2024-03-01 10:15:00.000|500|PURCHASE|Starter pack|42",
                // A purchase number that is not a number reads as 0.
                "0|2024-05-01 08:00:00.000|50|PURCHASE|Promotional credits|42", kOwnRow}));
  const std::vector<json> requests = PortalRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("path"), "/portal/message_credit_history.aspx");
  EXPECT_EQ(requests[0].at("query"), std::string("id=") + kRegNumber);
  EXPECT_TRUE(log().Has("DEBUG", std::string("Contacting 127.0.0.1 with id: ") + kRegNumber));
  EXPECT_TRUE(log().Has("DEBUG", "Executing: SELECT * FROM MSGCTR_USAGE WHERE ID = :MSGCTR_ID"));
  // Each purchase is looked up under its negated number before it is written, which is what turns
  // a second run into an update of the same row.
  EXPECT_TRUE(log().Has("DEBUG", ":MSGCTR_ID = -17"));
  EXPECT_TRUE(log().Has("TRACE", "Exit: CheckForNewMessageCredits"));
  EXPECT_TRUE(log().Texts("ERROR").empty());

  // The next run over a changed history updates the rows in place: one row per purchase, the
  // acting user of that run, the portal's new texts; a second purchase without a number shares
  // the row of the first.
  SetPurchases({{"17", "Starter pack (corrected)", "03/01/2024 10:15:00", "450"},
                {"18", "Top-up & more", "2024-04-12T16:40:05.250", "1000"},
                {"19", "Paid", "2024-04-20T09:00:00", "200"},
                {"PROMO", "Promotional credits", "2024-05-01T08:00:00", "50"},
                {"BONUS", "Bonus without a number", "2024-06-01T08:00:00", "5"}});
  // Every row rewritten in the next run takes user 0, also the rows whose purchase did not change.
  vx::SetCurrentUserID(0);
  Exchanger().CheckForNewMessageCredits();
  // "BONUS" also reads as 0, so it rewrites the PROMO row with its own text, date and quantity of
  // 5.
  EXPECT_EQ(DescribeAll(),
            (std::vector<std::string>{
                "-19|2024-04-20 09:00:00.000|200|PURCHASE|Paid|0",
                "-18|2024-04-12 16:40:05.250|1000|PURCHASE|Top-up & more|0",
                "-17|2024-03-01 10:15:00.000|450|PURCHASE|Starter pack (corrected)|0",
                "0|2024-06-01 08:00:00.000|5|PURCHASE|Bonus without a number|0", kOwnRow}));
}

// Each engine keeps the site configuration it read at start for its exchangers: a file changed
// afterwards (here: a certificate authority that cannot be read) changes nothing for them, while an
// engine started after the change reads the file as it is then.
TEST_P(MessageCreditsTest, EachEngineKeepsTheSiteConfigurationItReadAtStart) {
  SetPurchases({{"17", "Starter pack", "03/01/2024 10:15:00", "500"}});
  TempDir dir;
  const std::string ini = dir.File("vxsetup.ini");
  const auto writeIni = [&](const std::string& caFile) {
    // The file is truncated on each write, so the second write replaces the CABundle the first
    // engine read.
    std::ofstream(ini, std::ios::trunc) << "[VX_Msg_Service.exe]\r\nPortalURL=" << Sim().PortalUrl()
                                        << "\r\nCABundle=" << caFile << "\r\n";
  };
  // The previous configuration path is kept and restored at the end so that later tests read their
  // usual settings.
  const std::string previous = zel::ConfigFilePath();
  zel::SetConfigFilePath(ini);
  writeIni(Sim().CAFile());
  const auto started = vx::ExchangerMessagingEngine(5000);
  // The engine reads the ini at this call, while it still names the simulator's CA file.
  started->ServiceStarting("");
  // The new CABundle names a file that was never created in the temporary directory.
  writeIni(dir.File("none.pem"));
  const auto later = vx::ExchangerMessagingEngine(5000);
  later->ServiceStarting("");

  // Exchangers of the first engine still use the settings read at its start, so the purchase is
  // recorded.
  EXPECT_NO_THROW(started->CreateExchanger({}, 0)->CheckForNewMessageCredits());
  EXPECT_EQ(DescribeAll(),
            (std::vector<std::string>{"-17|2024-03-01 10:15:00.000|500|PURCHASE|Starter pack|0",
                                      kOwnRow}));
  // The second engine read the unreadable CABundle and its request to the portal raises
  // zel::Exception.
  EXPECT_THROW(later->CreateExchanger({}, 0)->CheckForNewMessageCredits(), zel::Exception)
      << "the later engine trusts only the authority its file names now";
  zel::SetConfigFilePath(previous);
}

// Purchase "5" is kept as row -5 with a NULL date, while "-5" would negate to 5, the practice's
// row, and is refused; 32 to 36 are refused for their date or quantity and "+7" reads as 7, so six
// purchases are not recorded.
TEST_P(MessageCreditsTest, UnreadablePurchasesAreSkippedAndTheOthersRecorded) {
  SetPurchases({{"5", "would overwrite the practice's row 5 if negated twice", "", "1"},
                {"-5", "negative number: would overwrite the practice's row 5", "", "10"},
                {"31", "first good one", "2024-01-02T03:04:05", "1"},
                {"32", "month 13", "2024-13-01T00:00:00", "2"},
                {"33", "no date at all", "yesterday", "3"},
                {"34", "the 30th of February", "02/30/2024 03:04:05", "4"},
                {"35", "fraction of a credit", "2024-01-02T03:04:05", "12.5"},
                {"36", "words", "2024-01-02T03:04:05", "lots"},
                {"37", "last good one", "12/31/2024 23:59:59", "+7"}});
  Exchanger().CheckForNewMessageCredits();

  EXPECT_EQ(DescribeAll(),
            (std::vector<std::string>{"-37|2024-12-31 23:59:59.000|7|PURCHASE|last good one|0",
                                      "-31|2024-01-02 03:04:05.000|1|PURCHASE|first good one|0",
                                      "-5|NULL|1|PURCHASE|would overwrite the practice's row 5 if "
                                      "negated twice|0",
                                      kOwnRow}));
  // The ERROR lines come in the order of the purchase list: -5, 32, 33, 34, 35, 36.
  const std::vector<std::string> errors = log().Texts("ERROR");
  ASSERT_EQ(errors.size(), 6u) << testing::PrintToString(errors);
  EXPECT_EQ(errors[0],
            "CheckForNewMessageCredits: purchase number '-5' is below 0; the purchase is not "
            "recorded.");
  EXPECT_EQ(errors[1],
            "CheckForNewMessageCredits: purchase 32 has a PurchaseDate '2024-13-01T00:00:00' that "
            "cannot be read; the purchase is not recorded.");
  // errors[4] is purchase 35, the fifth refused one.
  EXPECT_EQ(errors[4],
            "CheckForNewMessageCredits: purchase 35 has a Quantity '12.5' that cannot be read; the "
            "purchase is not recorded.");
}

// The simulator's portal id 100600 writes dates and quantities in the other forms portals print.
// Each is recorded as the local time it stands for (the service's zone here: Chicago), and a text
// in none of them is still skipped with its ERROR line.
TEST_P(MessageCreditsTest, PurchaseDatesAndQuantitiesInEveryCommonFormAreRecorded) {
  // Dates with Z or an offset are turned into Chicago local time: 16:15Z on 2 November is 10:15
  // standard time (UTC-6), and 10:15+02:00 on 1 July is 08:15Z, 03:15 daylight time (UTC-5).
  TScopedTimeZone zone("America/Chicago");
  // A second simulator with its own default scenario, separate from the shared Sim(); the
  // exchanger is pointed at it through its CA file and portal URL below.
  TSimProcess portal;  // its default scenario
  // The practice takes the registration number under which this simulator's default scenario
  // answers with the forms in cases.
  Exec("UPDATE USER_REGISTERED SET REG_NUMBER = 100600");
  struct Case {
    int id;
    const char* date;      // as the portal writes it
    const char* quantity;  // as the portal writes it
    const char* stored;    // "USAGE_DATE|USAGE_AMOUNT"; nullptr: not recorded
  };
  // Refused: hour 25, month 13 when read as month/day, 13:00 PM, "1,50" (a comma that does not
  // group thousands) and a date with a month name.
  const Case cases[] = {
      {61, "2026-11-02 10:15:00", "100", "2026-11-02 10:15:00.000|100"},
      {62, "2026-11-02T10:15", "1,500", "2026-11-02 10:15:00.000|1500"},
      {63, "2026-11-02 10:15:30.25", " 75 ", "2026-11-02 10:15:30.250|75"},
      {64, "2026-11-02T16:15:00Z", "10", "2026-11-02 10:15:00.000|10"},       // standard time
      {65, "2026-07-01T10:15:00+02:00", "20", "2026-07-01 03:15:00.000|20"},  // daylight time
      {66, "2026-07-01 10:15:00.5-04:00", "1,000,000", "2026-07-01 09:15:00.500|1000000"},
      {67, "2026-11-02", "30", "2026-11-02 00:00:00.000|30"},
      {68, "11/2/2026", "40", "2026-11-02 00:00:00.000|40"},
      {69, "11/2/2026 9:05", "50", "2026-11-02 09:05:00.000|50"},
      {70, "11/02/2026 9:05 PM", "60", "2026-11-02 21:05:00.000|60"},
      {71, "1/5/2026 12:00:00 AM", "70", "2026-01-05 00:00:00.000|70"},
      {72, "1/5/2026 12:30 pm", "80", "2026-01-05 12:30:00.000|80"},
      {73, "11/02/2026 23:59:59", "+90", "2026-11-02 23:59:59.000|90"},
      {74, "2026-11-02 25:00", "5", nullptr},
      {75, "13/2/2026", "5", nullptr},
      {76, "11/2/2026 13:00 PM", "5", nullptr},
      {77, "2026-11-02", "1,50", nullptr},
      {78, "Nov 2, 2026", "5", nullptr},
  };
  vx::TVendorTransportSettings settings = SimTransport();
  settings.CABundle = portal.CAFile();
  settings.PortalURL = portal.PortalUrl();
  // A temporary exchanger that asks the portal once and is destroyed at the end of the statement.
  TDataExchangerBLI(settings, nullptr).CheckForNewMessageCredits();

  const json requests = portal.Requests();
  const json& list = requests.is_array() ? requests : requests.at("requests");
  ASSERT_EQ(list.size(), 1u);
  // The raw answer is checked for every case's ID, date and quantity as written, so a change of
  // the default scenario fails the test instead of testing other forms.
  const std::string answer = list[0].at("answer").get<std::string>();
  std::map<int, std::string> stored;
  for (const auto& row : UsageRows()) {
    // Keys are the purchase numbers again (row -61 gives 61); the practice's row 5 becomes key -5
    // and does not clash with 61 to 78.
    stored[static_cast<int>(-row[0].AsInt64())] = Date(row[1]) + "|" + Int(row[2]);
  }
  const std::vector<std::string> errors = log().Texts("ERROR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    const std::string id = std::to_string(c.id);
    ASSERT_NE(answer.find("<ID>" + id + "</ID>"), std::string::npos) << answer;
    ASSERT_NE(answer.find("<PurchaseDate>" + std::string(c.date) + "</PurchaseDate>"),
              std::string::npos);
    ASSERT_NE(answer.find("<Quantity>" + std::string(c.quantity) + "</Quantity>"),
              std::string::npos);
    const auto row = stored.find(c.id);
    // A purchase counts as skipped only through its ERROR line, which names the purchase and what
    // could not be read.
    const bool skipped = std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.rfind("CheckForNewMessageCredits: purchase " + id + " has a ", 0) == 0;
    });
    if (c.stored != nullptr) {
      ASSERT_NE(row, stored.end());
      EXPECT_EQ(row->second, c.stored);
      EXPECT_FALSE(skipped);
    } else {
      EXPECT_EQ(row, stored.end());
      EXPECT_TRUE(skipped) << testing::PrintToString(errors);
    }
  }
  // The five refused cases, 74 to 78, give five ERROR lines; 61 to 73 are 13 rows besides the
  // practice's own.
  EXPECT_EQ(errors.size(), 5u) << testing::PrintToString(errors);
  EXPECT_EQ(stored.size(), 14u) << "13 purchases and the practice's own row";
}

// Each case sets either a raw portal answer or a fault; it must either raise with the expected
// message or log exactly one ERROR line, and in every case no row is written.
TEST_P(MessageCreditsTest, FailedAnswersWriteNothing) {
  struct Case {
    const char* name;
    json answer;  // a raw portal answer for the practice; null: its purchase list
    json fault;   // a fault of the portal endpoint; null: none
    bool raises;
    std::string expected;  // the exception's message, or the one ERROR line
  };
  const std::string kPage = "<html><body>Service Unavailable</body></html>";
  const std::string kNoXml = "Service Unavailable";
  const std::string kError =
      "<?xml version=\"1.0\"?><MessageCreditHistory><error>Account locked</error>"
      "</MessageCreditHistory>";
  // An error page far longer than a log line should be: the ERROR line keeps its beginning.
  const std::string kLongError = "<error>" + std::string(zel::kLogBodyLimit, 'e') + "</error>";
  const Case cases[] = {
      {"long error element",
       {{"status", 200}, {"body", kLongError}},
       nullptr,
       false,
       "Failed to connect to 127.0.0.1 to retrieve message credits. Reason: " +
           kLongError.substr(0, zel::kLogBodyLimit) + " ... (15 more bytes)"},
      {"error element with status 200",
       {{"status", 200}, {"body", kError}},
       nullptr,
       false,
       "Failed to connect to 127.0.0.1 to retrieve message credits. Reason: " + kError},
      {"another 2xx status",
       {{"status", 202}, {"body", "queued"}},
       nullptr,
       false,
       "Failed to connect to 127.0.0.1 to retrieve message credits. Reason: queued"},
      {"a body that is not XML",
       {{"status", 200}, {"body", kNoXml}},
       nullptr,
       true,
       "CheckForNewMessageCredits:Error parsing response from 127.0.0.1\r\n" + kNoXml},
      {"HTTP error status",
       nullptr,
       {{"endpoint", "portal"}, {"kind", "status"}, {"status", 503}, {"times", 1}},
       true,
       "CheckForNewMessageCredits:The portal 127.0.0.1 answered with HTTP status 503"},
      {"HTTP 400 with an error document",
       {{"status", 400}, {"body", kError}},
       nullptr,
       true,
       "CheckForNewMessageCredits:The portal 127.0.0.1 answered with HTTP status 400"},
      {"dropped connection",
       nullptr,
       {{"endpoint", "portal"}, {"kind", "drop"}, {"times", 1}},
       true,
       "CheckForNewMessageCredits:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPurchases({{"17", "Starter pack", "03/01/2024 10:15:00", "500"}});
    if (!c.answer.is_null()) {
      // The raw answer is filed under the practice's registration number, so the portal returns it
      // in place of the purchase list set just above.
      Sim().PutScenario({{"portal", {{"answers", {{kRegNumber, c.answer}}}}}});
    }
    if (!c.fault.is_null()) Sim().AddFault(c.fault);
    // The log is cleared so that each case's ERROR lines are checked alone.
    log().Clear();
    std::string raised;
    try {
      Exchanger().CheckForNewMessageCredits();
    } catch (const zel::Exception& e) {
      raised = e.what();
    }
    if (c.raises) {
      // Only the start of the message is compared; for the dropped connection the text after
      // "CheckForNewMessageCredits:" is not fixed by the test.
      EXPECT_EQ(raised.substr(0, c.expected.size()), c.expected);
      // The cases that raise log no ERROR line of their own, while a 2xx status that carries no
      // purchase list logs one and raises nothing.
      EXPECT_TRUE(log().Texts("ERROR").empty());
    } else {
      EXPECT_EQ(raised, "");
      EXPECT_EQ(log().Texts("ERROR"), std::vector<std::string>{c.expected});
    }
    EXPECT_EQ(DescribeAll(), std::vector<std::string>{kOwnRow});
    // After a return and after an exception alike, the exchanger holds no web request.
    EXPECT_FALSE(exchanger_->HasWebRequest()) << "the HTTP client is released on every path";
    // Faults are cleared after each case so that one not used up cannot affect the next.
    Sim().ClearFaults();
  }
}

TEST_P(MessageCreditsTest, AnEmptyHistoryWritesNothingAndLogsNoError) {
  SetPurchases({});
  // An empty purchase list is still asked for once and answered without an error.
  Exchanger().CheckForNewMessageCredits();
  EXPECT_EQ(DescribeAll(), std::vector<std::string>{kOwnRow});
  EXPECT_TRUE(log().Texts("ERROR").empty());
  EXPECT_EQ(PortalRequests().size(), 1u);
}

TEST_P(MessageCreditsTest, WithoutPortalOrRegistrationNothingIsAsked) {
  SetPurchases({{"17", "Starter pack", "03/01/2024 10:15:00", "500"}});
  // An exchanger without a PortalURL warns and sends nothing.
  Exchanger("").CheckForNewMessageCredits();
  EXPECT_TRUE(log().HasStartingWith("WARNING", "CheckForNewMessageCredits: no PortalURL"));

  log().Clear();
  // A NULL registration number and no USER_REGISTERED row at all each give the same warning, hence
  // the count of 2.
  Exec("UPDATE USER_REGISTERED SET REG_NUMBER = NULL");
  Exchanger().CheckForNewMessageCredits();
  Exec("DELETE FROM USER_REGISTERED");
  Exchanger().CheckForNewMessageCredits();
  EXPECT_EQ(log().CountStartingWith("WARNING",
                                    "CheckForNewMessageCredits: the practice has no registration"),
            2);

  // None of the three checks reaches the portal.
  EXPECT_TRUE(PortalRequests().empty());
  EXPECT_EQ(DescribeAll(), std::vector<std::string>{kOwnRow});
}

// A purchase counts when it is recorded the first time, not when a later check writes it again;
// each request to the portal counts as answered (whatever its status) or not.
TEST_P(MessageCreditsTest, NewPurchasesAndPortalRequestsAreCounted) {
  // The cases run in order on the same database, so the second case finds 17 and 18 already
  // recorded and counts only 19; each case gets a fresh metrics recorder.
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> purchases;
    nlohmann::json fault;   // null: none
    std::string portalUrl;  // empty: the simulator's
    bool raises;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> starter = {"17", "Starter pack", "03/01/2024 10:15:00", "500"};
  const std::vector<std::string> topUp = {"18", "Top-up", "2024-04-12T16:40:05", "1000"};
  const std::vector<std::string> unreadable = {"-3", "A negative number", "", "1"};
  // One such call is made for each request that got an HTTP answer of any status; each newly
  // recorded purchase then adds "credits 1", while the unreadable -3 adds nothing.
  const std::string answered = "request portal message_credit_history.aspx answered";
  const std::vector<Case> cases = {
      {"two new purchases, one unreadable",
       {starter, topUp, unreadable},
       nullptr,
       "",
       false,
       {answered, "credits 1", "credits 1"}},
      {"the same purchases again, and a new one",
       {starter, topUp, {"19", "Paid", "2024-04-20T09:00:00", "200"}},
       nullptr,
       "",
       false,
       {answered, "credits 1"}},
      {"an HTTP error status is an answer",
       {starter},
       {{"endpoint", "portal"}, {"kind", "status"}, {"status", 503}, {"times", 1}},
       "",
       true,
       {answered}},
      {"a portal that refuses the connection",
       {starter},
       nullptr,
       "https://127.0.0.1:1/",
       true,
       {"request portal message_credit_history.aspx unanswered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPurchases(c.purchases);
    Sim().ClearFaults();
    if (!c.fault.is_null()) Sim().AddFault(c.fault);
    auto metrics = std::make_shared<vxtest::TRecordingMetrics>();
    // A new exchanger for each case, replacing the previous one in exchanger_.
    TDataExchangerBLI& exchanger = Exchanger(c.portalUrl.empty() ? Sim().PortalUrl() : c.portalUrl);
    exchanger.SetMetrics(metrics, 2001);
    bool raised = false;
    try {
      exchanger.CheckForNewMessageCredits();
    } catch (const zel::Exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.raises);
    EXPECT_EQ(metrics->Calls(), c.calls);
  }
}

// Each test runs once for every engine that AllEngines() yields, named through EngineParamName.
INSTANTIATE_TEST_SUITE_P(Engines, MessageCreditsTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
