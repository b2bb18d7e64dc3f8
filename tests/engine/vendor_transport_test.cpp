/*
 * Drives TDataExchangerBLI, the client for the messaging vendor, against a simulated vendor and
 * against each database engine the suite is instantiated for. The plain tests cover the text scan
 * GetTagValue and the reading of transport settings from the site configuration. The
 * VendorTransportTest fixture builds exchangers that all share one TVendorClientShared, so post
 * and report wait totals add up across the exchangers of a test. It uses a test clock the test can
 * step, and it injects faults into the simulator per endpoint, one request at a time. Tests then
 * check the requests the simulator recorded, the log lines, the exceptions raised, and whether the
 * run's HTTP client was kept or released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "msgservice/engine/exchanger_engine.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/killed_session.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/connection_pool.h"
#include "zelkit/data/connection_setup.h"
#include "zelkit/http/http_client.h"
#include "zelkit/logging/log_masking.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;

// The exact ERROR text the exchanger logs when account values are empty; tests count it by full
// match, so its double space must stay.
const char* kMissingAccount =
    "The username, password, or loginUrl is not set.  Please verify the BLI Correspondent is "
    "setup in Quillmere";

// A complete e-mail order the simulated vendor accepts.
const std::string kEmailOrder =
    "<Orders><Order Type=\"ET\"><EmailTo>pat@example.com</EmailTo><EmailFrom>office@clinic."
    "example</EmailFrom><DisplayName>Clinic</DisplayName><EmailReplyTo>office@clinic.example</"
    "EmailReplyTo><EmailSubject>Reminder</EmailSubject><HtmlFile/><HtmlID/><HTMLBinary/"
    "><TextFile>message.txt</TextFile><TextID/><TextBinary>SGVsbG8=</TextBinary></Order></Orders>";

// ---- GetTagValue: a text scan ---------------------------------------------------------------

struct TagCase {
  const char* text;
  const char* tag;
  const char* expected;
};

// The tag matches in any case, in both directions. The value is trimmed and runs to the end of the
// text when the closing tag is missing. Only the first occurrence counts, and entities are not
// decoded. An empty tag yields an empty value.
TEST(GetTagValue, ScansTextWithoutParsingIt) {
  const TagCase cases[] = {
      {"<r><Error>bad account</Error></r>", "<Error>", "bad account"},
      {"<r><OrderID>42</OrderID></r>", "<orderid>", "42"},  // tag in another case
      {"<r><ORDERID>43</ORDERID></r>", "<OrderID>", "43"},  // text in another case
      {"<r><Status>Accepted</Status></r>", "<Error>", ""},  // tag missing
      {"", "<Error>", ""},                                  // empty text
      {"<transactionID>  T-9 \r\n\t</transactionID>", "<transactionID>", "T-9"},  // trimmed
      {"<r><transactionID>abc-123", "<transactionID>", "abc-123"},  // value to the end
      {"<Error>a &amp; b</Error>", "<Error>", "a &amp; b"},         // no entity decoding
      {"<Error></Error><transactionID>9</transactionID>", "<Error>", ""},
      {"<Error>one</Error><Error>two</Error>", "<Error>", "one"},  // first occurrence
      {"<Error>Zürich ünd</Error>", "<Error>", "Zürich ünd"},      // non-ASCII kept whole
      {"<Error>x</Error>", "", ""},                                // no tag, no value
  };
  for (const TagCase& c : cases) {
    // GetTagValue is static, so no exchanger or database is needed for these rows.
    EXPECT_EQ(TDataExchangerBLI::GetTagValue(c.text, c.tag), c.expected)
        << "text: " << c.text << " tag: " << c.tag;
  }
}

// ---- Transport settings ---------------------------------------------------------------------

TEST(VendorTransportSettings, ReadFromTheServiceSectionOfTheSiteConfiguration) {
  TempDir dir;
  const std::string ini = dir.File("vxsetup.ini");
  {
    std::ofstream out(ini);
    // The values under another section must be ignored. The service's section spells the key in
    // lower case and pads the value with spaces, which shows that keys match in any case and
    // values are trimmed.
    out << "[Other.exe]\r\nAllowUntrustedCerts=1\r\nCABundle=/wrong.pem\r\n"
        << "[VX_Msg_Service.exe]\r\nallowuntrustedcerts=1\r\nCABundle= /etc/vx/ca.pem \r\n";
  }
  const vx::TVendorTransportSettings read = vx::ReadVendorTransportSettings(ini);
  EXPECT_TRUE(read.AllowUntrustedCerts);
  EXPECT_EQ(read.CABundle, "/etc/vx/ca.pem");
  // The file has no time-out key, so the compiled default is used.
  EXPECT_EQ(read.DefaultTimeoutMs, vx::kVendorDefaultTimeoutMs);

  // A missing file gives the default settings instead of an error: certificates are verified and
  // there is no bundle.
  const vx::TVendorTransportSettings missing = vx::ReadVendorTransportSettings(dir.File("no.ini"));
  EXPECT_FALSE(missing.AllowUntrustedCerts) << "certificates are verified unless configured";
  EXPECT_EQ(missing.CABundle, "");
}

// The site configuration is read by whoever keeps it: the engine once, at start, announcing relaxed
// checks then; an exchanger made alone reads the file as it is, quietly.
TEST(VendorTransportSettings, TheEngineReadsTheSiteConfigurationAtStartAndLogsRelaxedChecks) {
  TempDir dir;
  const std::string ini = dir.File("vxsetup.ini");
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read.
  std::ofstream(ini)
      << "[VX_Msg_Service.exe]\r\nAllowUntrustedCerts=1\r\nCABundle=/etc/vx/ca.pem\r\n";
  // The global configuration path is saved here and put back at the end, so later tests read their
  // own file.
  const std::string previous = zel::ConfigFilePath();
  zel::SetConfigFilePath(ini);
  TLogCaptureScope capture;
  const vx::TVendorTransportSettings read = vx::ReadSiteTransportSettings();
  EXPECT_TRUE(read.AllowUntrustedCerts);
  EXPECT_EQ(read.CABundle, "/etc/vx/ca.pem");
  EXPECT_EQ(read.DefaultTimeoutMs, vx::kVendorDefaultTimeoutMs);
  // Relaxed certificate checks raise one WARNING per read of the site configuration.
  EXPECT_EQ(capture.Log().Texts("WARNING").size(), 1u);

  const auto engine = vx::ExchangerMessagingEngine();
  // The engine reads the configuration again at start, which adds the second warning.
  engine->ServiceStarting("");
  EXPECT_EQ(capture.Log().Texts("WARNING").size(), 2u) << "the engine's read at start";
  // Exchangers created by the engine take the settings it already read, so the count stays at two.
  for (int i = 0; i < 2; ++i) engine->CreateExchanger({}, 0);
  EXPECT_EQ(capture.Log().Texts("WARNING").size(), 2u) << "its exchangers take what it read";

  // An exchanger built alone reads the file itself and gets the same values, yet logs no warning.
  TDataExchangerBLI exchanger;
  EXPECT_TRUE(exchanger.TransportSettings().AllowUntrustedCerts);
  EXPECT_EQ(exchanger.TransportSettings().CABundle, "/etc/vx/ca.pem");
  EXPECT_EQ(capture.Log().Texts("WARNING").size(), 2u);
  zel::SetConfigFilePath(previous);
}

// ---- Posts against the simulated vendor -------------------------------------------------------

class VendorTransportTest : public EngineDatabaseTest {
 protected:
  // A skipped base setup means the engine is unavailable. Clearing the faults and the recorded
  // requests lets each test count requests from zero.
  void SetUp() override {
    EngineDatabaseTest::SetUp();
    if (IsSkipped()) return;
    Sim().ClearFaults();
    Sim().ClearRequests();
  }

  // Every exchanger of a test adds its waits to the same totals, as the engine's exchangers do.
  std::unique_ptr<TDataExchangerBLI> Exchanger(long defaultTimeoutMs = 5000) {
    // SimTransport points the settings at the simulator's CA. clock_ is shared so a test can make
    // each request take a set time.
    auto exchanger = std::make_unique<TDataExchangerBLI>(SimTransport(defaultTimeoutMs), clock_);
    // Without this call each exchanger would keep its own totals, and PostWaits would miss posts
    // made by other exchangers.
    exchanger->SetVendorShared(vendorShared_);
    return exchanger;
  }
  vx::TWaitTotals PostWaits() const { return vendorShared_->Waits.Posts(); }
  vx::TWaitTotals ReportWaits() const { return vendorShared_->Waits.Reports(); }

  std::shared_ptr<vx::TVendorClientShared> vendorShared_ =
      std::make_shared<vx::TVendorClientShared>();

  // A status-200 answer with exactly this body for the next order post.
  void AnswerNextOrderWith(const std::string& body) {
    // "times" 1 applies the fault to the next matching request only, and the asterisk matches any
    // message type's order post.
    Sim().AddFault({{"endpoint", "vendor:*:New"},
                    {"kind", "status"},
                    {"status", 200},
                    {"body", body},
                    {"times", 1}});
  }

  // The start time and the offset are fixed, so durations measured through this clock come only
  // from its step.
  std::shared_ptr<TTestClock> clock_ =
      std::make_shared<TTestClock>(zel::TDateTime::FromParts(2024, 7, 1, 10, 0), Daylight(-240));
};

// FTP_APP in the BLI row sets the time-out. A value below the default is raised to it (120000
// gives 180000). An empty value or a missing row gives the default. Text that is not a number
// gives the default plus an error line. Anything above 300000 is cut to kVendorMaxTimeoutMs with a
// warning, while 300000 itself passes quietly.
TEST_P(VendorTransportTest, TimeOutComesFromFtpAppWithinTheDefaultAndTheBound) {
  struct Case {
    const char* ftpApp;  // nullptr: no "BLI" row
    long expected;
    bool errorLine;
    bool cutWarning = false;
  };
  const Case cases[] = {
      {"200000", 200000, false},
      {"120000", 180000, false},
      {"180000", 180000, false},
      {"", 180000, false},
      {nullptr, 180000, false},
      {"abc", 180000, true},
      {"300000", vx::kVendorMaxTimeoutMs, false},
      {"300001", vx::kVendorMaxTimeoutMs, false, true},
      {"2147483647", vx::kVendorMaxTimeoutMs, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ftpApp ? c.ftpApp : "(no row)");
    // Rows are cleared for each case, so the case without a row really has none.
    Exec("DELETE FROM CORRESPONDENT");
    if (c.ftpApp) InsertVendorAccount(Sim().VendorUrl(), "vxdemo", "vxdemo-pass", c.ftpApp);
    log().Clear();
    // A new exchanger for each case makes WebRequest read the row again.
    auto exchanger = Exchanger(vx::kVendorDefaultTimeoutMs);
    zel::THttpClient& client = exchanger->WebRequest();
    EXPECT_EQ(client.Settings().TimeoutMs, c.expected);
    EXPECT_FALSE(client.Settings().AllowUntrustedCerts);
    EXPECT_EQ(client.Settings().CABundle, Sim().CAFile());
    // WebRequest creates the client on first use and returns the same one until ReleaseWebRequest
    // is called.
    EXPECT_EQ(&exchanger->WebRequest(), &client) << "one client until it is released";
    EXPECT_EQ(log().CountStartingWith("ERROR", "TDataExchangerBLI.WebRequest: "),
              c.errorLine ? 1 : 0);
    // The warning quotes FTP_APP exactly as stored, so the expected text is built from the case.
    EXPECT_EQ(log().Count("WARNING", "TDataExchangerBLI.WebRequest: FTP_APP " +
                                         std::string(c.ftpApp ? c.ftpApp : "") +
                                         " ms is above the longest wait; 300000 ms is used"),
              c.cutWarning ? 1 : 0);
    if (c.errorLine) {
      EXPECT_TRUE(log().Has("ERROR",
                            "TDataExchangerBLI.WebRequest: 'abc' is not a valid integer "
                            "value"));
    }
    exchanger->ReleaseWebRequest();
    EXPECT_FALSE(exchanger->HasWebRequest());
  }

  // A failing query is logged and leaves the default. The practice's connection keeps the reads
  // made for every post prepared (on Firebird with their read transaction), which keeps the table
  // from being dropped until the connection lets go, as a stopped service does.
  conn().Disconnect();
  // The table can be dropped only after the Disconnect above.
  Exec("DROP TABLE CORRESPONDENT");
  log().Clear();
  auto exchanger = Exchanger(vx::kVendorDefaultTimeoutMs);
  // The failing read falls back to 180000 and logs a single error line.
  EXPECT_EQ(exchanger->WebRequest().Settings().TimeoutMs, 180000);
  EXPECT_EQ(log().CountStartingWith("ERROR", "TDataExchangerBLI.WebRequest: "), 1);
}

TEST_P(VendorTransportTest, AcceptedOrderSendsTheFourFieldsAndReturnsTheVendorsId) {
  InsertVendorAccount(Sim().VendorUrl());
  auto exchanger = Exchanger();
  const size_t before = Sim().Orders().size();
  // The outputs are primed with "stale" to show that PostMessage overwrites both.
  std::string errorText = "stale", id = "stale";
  exchanger->PostMessage("ET", kEmailOrder, errorText, id);

  const nlohmann::json orders = Sim().Orders();
  ASSERT_EQ(orders.size(), before + 1);
  // The returned id is the one the simulator recorded for the new order.
  EXPECT_EQ(id, orders.back()["id"].get<std::string>());
  EXPECT_EQ(errorText, "");
  EXPECT_TRUE(exchanger->HasWebRequest()) << "kept for the run's next request";

  const std::vector<nlohmann::json> requests = RecordedRequests();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json& request = requests[0];
  EXPECT_EQ(request["path"], "/vendor/ETNew.aspx");
  EXPECT_EQ(request["method"], "POST");
  EXPECT_TRUE(zel::StartsText("application/x-www-form-urlencoded",
                              request["content_type"].get<std::string>()));
  // The form must hold exactly these four fields, in this order.
  EXPECT_EQ(FormNames(request),
            (std::vector<std::string>{"UserName", "UserPassword", "XMLPost", "PostWay"}));
  EXPECT_EQ(FormValue(request, "UserName"), "vxdemo");
  EXPECT_EQ(FormValue(request, "UserPassword"), "vxdemo-pass");
  EXPECT_EQ(FormValue(request, "XMLPost"), kEmailOrder);
  EXPECT_EQ(FormValue(request, "PostWay"), "sync");

  EXPECT_TRUE(log().Has("TRACE", "Enter: PostMessage"));
  // The order as posted, its message replaced and its personal data masked.
  EXPECT_TRUE(log().Has(
      "DEBUG",
      "PostMessage: Attempting to post the following message: <Orders><Order Type=\"ET\">"
      "<EmailTo>p***@example.com</EmailTo><EmailFrom>o***@clinic.example</EmailFrom>"
      "<DisplayName>[6 characters]</DisplayName><EmailReplyTo>o***@clinic.example</EmailReplyTo>"
      "<EmailSubject>[8 characters]</EmailSubject><HtmlFile/><HtmlID/><HTMLBinary/><TextFile>"
      "message.txt</TextFile><TextID/><TextBinary>*****</TextBinary></Order></Orders>"));
  // The message body, the recipient and the subject must not appear anywhere in the log, only
  // their masked forms.
  for (const char* hidden : {"SGVsbG8=", "pat@example.com", "Reminder"}) {
    EXPECT_FALSE(log().AnyContains(hidden)) << hidden;
  }
  EXPECT_TRUE(log().Has("DEBUG", " "));
  EXPECT_TRUE(log().Has("TRACE", "user: vxdemo pass: *****"));
  EXPECT_FALSE(log().AnyContains("vxdemo-pass")) << "the password never reaches a log";
  // Exactly one raw response line is logged per post.
  EXPECT_EQ(log().CountStartingWith("DEBUG", "Raw Response: "), 1);
  EXPECT_TRUE(log().Has("DEBUG", "Exit: PostMessage"));
  EXPECT_EQ(log().Count("ERROR", kMissingAccount), 0);
  EXPECT_EQ(log().Texts("WARNING").size(), 0u);
  // One answered post adds one to the post waits.
  EXPECT_EQ(PostWaits().Count, 1);
}

TEST_P(VendorTransportTest, VendorAnswersAreReadWithTheTagScan) {
  InsertVendorAccount(Sim().VendorUrl());
  // Each "é" is two bytes in UTF-8. The error text is cut to 254 characters, so the expected value
  // is the first 254 * 2 = 508 bytes, which ends on a whole character.
  const std::string longError = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "é";
    return s;
  }();
  // A long answer that names the recipient: logged masked and cut to the bound.
  const std::string longAnswer =
      "<r><transactionID>T-4</transactionID><Phone>15551234567</Phone>"
      "<EmailTo>pat@example.com</EmailTo>" +
      std::string(5000, 'x') + "</r>";
  const std::string longMasked =
      "<r><transactionID>T-4</transactionID><Phone>***67</Phone>"
      "<EmailTo>p***@example.com</EmailTo>" +
      std::string(5000, 'x') + "</r>";
  struct Case {
    std::string body;
    std::string errorText;
    std::string id;
  };
  // When an answer holds both, transactionID wins over OrderID. Error and Exception are trimmed
  // and joined (" x " and "\ty\r\n" give "xy"). A body cut short yields nothing, and tags in lower
  // case are still found.
  const Case cases[] = {
      {longAnswer, "", "T-4"},
      {"<OrderResponse><Error>Account on hold</Error><transactionID>T-1</transactionID>"
       "</OrderResponse>",
       "Account on hold", "T-1"},
      {"<OrderResponse><OrderID>O-7</OrderID></OrderResponse>", "", "O-7"},
      {"<r><Error> x </Error><Exception>\ty\r\n</Exception></r>", "xy", ""},
      {"<r><Error>" + longError + "</Error></r>", longError.substr(0, 254 * 2), ""},
      {"<r><transactionID>T-2</transactionID><OrderID>O-2</OrderID></r>", "", "T-2"},
      {"<?xml version=\"1.0\"?>\r\n<OrderResponse>\r\n  <Status>Acc", "", ""},  // cut short
      {"<r><exception>lower case</exception><transactionid>t-3</transactionid></r>", "lower case",
       "t-3"},
  };
  int posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    log().Clear();
    AnswerNextOrderWith(c.body);
    auto exchanger = Exchanger();
    std::string errorText, id;
    exchanger->PostMessage("VT", "<Orders/>", errorText, id);
    ++posts;
    EXPECT_EQ(errorText, c.errorText);
    EXPECT_EQ(id, c.id);
    // Utf8Length counts characters, not bytes, so the 508-byte case is exactly at the bound.
    EXPECT_LE(zel::Utf8Length(errorText), 254u);
    // Only the long answer is logged altered. It is masked and then cut, with a suffix giving the
    // number of masked bytes beyond kLogBodyLimit.
    const std::string logged = c.body != longAnswer
                                   ? c.body
                                   : longMasked.substr(0, zel::kLogBodyLimit) + " ... (" +
                                         std::to_string(longMasked.size() - zel::kLogBodyLimit) +
                                         " more bytes)";
    EXPECT_TRUE(log().Has("DEBUG", "Raw Response: " + logged));
    // The BLI_ERROR warning appears only when the vendor sent error text.
    EXPECT_EQ(log().CountStartingWith("WARNING", "BLI_ERROR: "), c.errorText.empty() ? 0 : 1);
    if (!c.errorText.empty()) {
      EXPECT_TRUE(log().Has(
          "WARNING", "BLI_ERROR: Post Succeeded, but BLI responded with an error: " + c.errorText));
    }
    EXPECT_TRUE(exchanger->HasWebRequest()) << "an answered post leaves it for the next";
  }
  // A post the vendor answered counts as completed, even when the answer carries an error.
  EXPECT_EQ(PostWaits().Count, posts);
}

TEST_P(VendorTransportTest, FailuresRaiseExceptAnEmailBroadcastThatTimedOut) {
  InsertVendorAccount(Sim().VendorUrl());
  struct Case {
    const char* type;
    nlohmann::json fault;
    const char* expectedMessage;  // nullptr: no exception
    const char* messagePart;
  };
  // An e-mail broadcast ("EB") that times out returns the id "BLI timeout" instead of raising. A
  // time-out of any other type raises with a fixed message. An HTTP error status raises with the
  // status in the text, and a dropped connection raises with only the prefix checked.
  const Case cases[] = {
      {"EB", {{"kind", "timeout"}}, nullptr, ""},
      {"MT", {{"kind", "timeout"}}, "PostMessage:Timeout error occured", ""},
      {"VT", {{"kind", "timeout"}}, "PostMessage:Timeout error occured", ""},
      {"ET", {{"kind", "status"}, {"status", 500}}, "", "500"},
      {"EB", {{"kind", "status"}, {"status", 503}}, "", "503"},
      {"VT", {{"kind", "drop"}}, "", ""},
      {"EB", {{"kind", "drop"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.fault.dump());
    nlohmann::json fault = c.fault;
    fault["endpoint"] = "vendor:*:New";
    fault["times"] = 1;
    Sim().AddFault(fault);
    // A wait of 1500 ms keeps the time-out cases short.
    auto exchanger = Exchanger(1500);
    std::string errorText, id;
    if (c.expectedMessage == nullptr) {
      exchanger->PostMessage(c.type, kEmailOrder, errorText, id);
      EXPECT_EQ(id, "BLI timeout");
      EXPECT_EQ(errorText, "");
    } else {
      try {
        exchanger->PostMessage(c.type, kEmailOrder, errorText, id);
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& e) {
        const std::string message = e.what();
        EXPECT_TRUE(zel::StartsText("PostMessage:", message)) << message;
        // An empty expected message skips the exact match and leaves only the prefix and part
        // checks.
        if (*c.expectedMessage) {
          EXPECT_EQ(message, c.expectedMessage);
        }
        EXPECT_NE(message.find(c.messagePart), std::string::npos) << message;
        // Only an HTTP error status is told apart: the run can count it against one record.
        const bool httpStatus = c.fault["kind"] == "status";
        // The dynamic_cast tells the status error apart from every other failure raised here.
        EXPECT_EQ(dynamic_cast<const vx::EVendorHttpStatus*>(&e) != nullptr, httpStatus);
        EXPECT_EQ(id, "");
      }
    }
    // The client is released after every failure, including the broadcast time-out that did not
    // raise.
    EXPECT_FALSE(exchanger->HasWebRequest()) << "the client never outlives a post";
  }
  // Neither the failed posts nor the broadcast time-out add to the count or the total wait.
  EXPECT_EQ(PostWaits().Count, 0) << "failed posts are not counted";
  EXPECT_EQ(PostWaits().TotalWait.Value(), 0.0);
}

TEST_P(VendorTransportTest, PostsShareAKeptConnectionAndADroppedPostIsNeverSentTwice) {
  InsertVendorAccount(Sim().VendorUrl());
  auto exchanger = Exchanger();
  std::string errorText, id;
  exchanger->PostMessage("ET", kEmailOrder, errorText, id);
  exchanger->PostMessage("ET", kEmailOrder, errorText, id);
  std::string response;
  exchanger->PostReportRequest("ET", id, response);
  std::vector<nlohmann::json> requests = RecordedRequests();
  ASSERT_EQ(requests.size(), 3u);
  // Each post has a client of its own, yet they all travel on the connection the first opened.
  const int port = requests[0].at("client_port").get<int>();
  EXPECT_EQ(requests[1].at("client_port").get<int>(), port);
  EXPECT_EQ(requests[2].at("client_port").get<int>(), port);

  // The vendor drops the kept connection under the next order post: the post fails and reached
  // the vendor once, not again on a fresh connection (which would have been accepted as a second
  // order), and the next post is sent on a new connection.
  const size_t orders = Sim().Orders().size();
  Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "drop"}, {"times", 1}});
  try {
    exchanger->PostMessage("ET", kEmailOrder, errorText, id);
    ADD_FAILURE() << "the dropped post was answered";
  } catch (const zel::Exception& e) {
    // The message states that the post is not sent again, which keeps a second order from being
    // created.
    EXPECT_NE(std::string(e.what()).find("it is not sent again"), std::string::npos) << e.what();
  }
  const nlohmann::json all = Sim().Requests();
  // The dropped post is the fourth recorded request, marked with its fault.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].at("fault"), "drop");
  EXPECT_EQ(all[3].at("client_port").get<int>(), port) << "sent on the kept connection";
  // The dropped post created no order.
  EXPECT_EQ(Sim().Orders().size(), orders);
  // The next post opens a new connection and is accepted as one new order.
  exchanger->PostMessage("ET", kEmailOrder, errorText, id);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(Sim().Orders().size(), orders + 1);
}

// A session that counts the statements prepared on it, for seeing which are prepared again.
class CountingSession final : public zel::driver::IConnection {
 public:
  // counts is held by reference, so the test's map must outlive every session the pool opens.
  CountingSession(std::unique_ptr<zel::driver::IConnection> real,
                  std::map<std::string, int>& counts)
      : real_(std::move(real)), counts_(counts) {}
  const std::string& ProviderName() const override { return real_->ProviderName(); }
  std::unique_ptr<zel::driver::ITransaction> Begin(zel::driver::Isolation isolation,
                                                   bool readOnly) override {
    return real_->Begin(isolation, readOnly);
  }
  std::unique_ptr<zel::driver::IStatement> Prepare(const std::string& sql) override {
    // The count goes up before forwarding, so a prepare that fails is counted too.
    ++counts_[sql];
    return real_->Prepare(sql);
  }
  bool IsAlive() override { return real_->IsAlive(); }
  int EndTransactions() override { return real_->EndTransactions(); }
  void Close() override {
    ClearCached();
    real_->Close();
  }
  bool IsClosed() const override { return real_->IsClosed(); }

 private:
  std::unique_ptr<zel::driver::IConnection> real_;
  std::map<std::string, int>& counts_;
};

TEST_P(VendorTransportTest, TheAccountReadIsPreparedOncePerPooledSessionForItsOwnPractice) {
  const std::string accountRead = "SELECT * FROM CORRESPONDENT WHERE DEFAULT_MSG=1";
  // Two practices, each with its own vendor account, visited in turn as the cycle does: connect
  // through the pool, post, give the session back. (The simulated vendor refuses both accounts;
  // what matters is which one each post carried.)
  InsertVendorAccount(Sim().VendorUrl(), "alpha", "alpha-pass");
  // A second practice database with its own account, beta, so each post shows which practice's
  // account it read.
  TestDatabase betaDb(engine());
  BuildSchema(betaDb.connection(), engine(), Schema::Practice, {.tables = kEngineTables});
  betaDb.Exec(
      "INSERT INTO CORRESPONDENT (CORRESPONDENT_ID, DEFAULT_MSG, LOGIN_ID, PWORD, LOGIN_URL) "
      "VALUES ('BLI', 1, 'beta', 'beta-pass', ?)",
      {zel::driver::Value::FromText(Sim().VendorUrl())});

  std::map<std::string, int> prepared;
  auto pool = std::make_shared<zel::TConnectionPool>();
  // Every session the pool opens is wrapped, so prepared counts each SQL text across both
  // practices.
  pool->SetOpener([&](const zel::driver::ConnectParams& params) {
    return std::make_unique<CountingSession>(zel::driver::OpenConnection(params), prepared);
  });
  zel::TZel_Connection& alpha = conn();
  alpha.Disconnect();
  alpha.SetConnectionSource(pool);
  zel::TZel_Connection beta;
  betaDb.ApplyTo(beta);
  beta.SetConnectionSource(pool);

  // The exchanger reads the account through the local connection set here. Disconnect returns the
  // session to the pool, and the lambda returns the UserName the simulator received.
  const auto post = [&](zel::TZel_Connection& practice) {
    practice.Connect();
    zel::SetLocalDBConnection(&practice);
    std::string errorText, id;
    Exchanger()->PostMessage("ET", kEmailOrder, errorText, id);
    practice.Disconnect();
    return FormValue(Sim().Requests().back(), "UserName");
  };
  // Three ticks over two practices make six posts, yet the account read should be prepared only
  // twice, once on each practice's pooled session.
  for (int tick = 0; tick < 3; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    EXPECT_EQ(post(alpha), "alpha");
    EXPECT_EQ(post(beta), "beta");
  }
  EXPECT_EQ(prepared[accountRead], 2) << "once per practice's session, not once per post";
  // Both sessions are back in the pool, one for each practice.
  EXPECT_EQ(pool->IdleCount(), 2u);

  // Alpha's pooled session is killed by its server: the next visit reconnects and prepares the
  // read again on the new session.
  alpha.Connect();
  // Each engine reports the server's id for the current session in its own way; that id is needed
  // to kill the session.
  const std::string sessionSql = engine() == Engine::Firebird
                                     ? "SELECT CURRENT_CONNECTION FROM RDB$DATABASE"
                                     : "SELECT CONNECTION_ID()";
  auto idQuery = alpha.Session().Prepare(sessionSql);
  idQuery->Execute(nullptr, {});
  ASSERT_TRUE(idQuery->Fetch());
  const zel::driver::Value sessionId = idQuery->Get(0);
  // The statement is released before Disconnect, so the session goes back to the pool idle.
  idQuery.reset();
  alpha.Disconnect();
  // The kill goes through the test's own database handle, not through alpha's pooled session.
  db().Exec(vxtest::KillSessionStatement(engine(), std::to_string(sessionId.AsInt64())));
  EXPECT_EQ(post(alpha), "alpha");
  EXPECT_EQ(post(beta), "beta");
  // Only alpha's new session prepares the read, so the count goes from 2 to 3.
  EXPECT_EQ(prepared[accountRead], 3);
  // The pool warns once when it finds the dead idle session.
  EXPECT_EQ(log().CountStartingWith("WARNING", "Connection pool: the idle connection to "), 1);
  // Alpha is detached from the pool so the fixture's teardown uses its own connection again.
  zel::SetLocalDBConnection(&alpha);
  alpha.Disconnect();
  alpha.SetConnectionSource(nullptr);
}

TEST_P(VendorTransportTest, WrongPasswordIsTheVendorsErrorText) {
  InsertVendorAccount(Sim().VendorUrl(), "vxdemo", "wrong-pass");
  auto exchanger = Exchanger();
  std::string errorText, id;
  exchanger->PostMessage("ET", kEmailOrder, errorText, id);
  // The vendor's error text comes back in errorText and no exception is raised.
  EXPECT_EQ(errorText, "Invalid UserName or UserPassword");
  EXPECT_EQ(id, "");
  EXPECT_EQ(log().CountStartingWith("WARNING", "BLI_ERROR: "), 1);
  EXPECT_EQ(log().Count("ERROR", kMissingAccount), 0);
  EXPECT_FALSE(log().AnyContains("wrong-pass"));
}

TEST_P(VendorTransportTest, MissingAccountValuesAreLoggedAndThePostIsStillMade) {
  // No account row: the post goes to an unusable URL and fails in the HTTP client.
  auto exchanger = Exchanger();
  std::string errorText, id, response;
  EXPECT_THROW(
      {
        try {
          exchanger->PostMessage("ET", kEmailOrder, errorText, id);
        } catch (const zel::Exception& e) {
          EXPECT_TRUE(zel::StartsText("PostMessage:", e.what())) << e.what();
          throw;
        }
      },
      zel::Exception);
  EXPECT_EQ(log().Count("ERROR", kMissingAccount), 1);
  // With the user name, password and URL all empty, the report request also logs the line and
  // raises.
  EXPECT_THROW(exchanger->PostReportRequest("ET", "1", response), zel::Exception);
  EXPECT_EQ(log().Count("ERROR", kMissingAccount), 2) << "all three empty: the report logs too";
  EXPECT_FALSE(exchanger->HasWebRequest());

  // Only the password empty (seen from the next run on): the order post logs the line, the
  // report request does not.
  InsertVendorAccount(Sim().VendorUrl(), "vxdemo", "");
  log().Clear();
  exchanger = Exchanger();
  exchanger->PostMessage("ET", kEmailOrder, errorText, id);
  EXPECT_EQ(log().Count("ERROR", kMissingAccount), 1);
  EXPECT_EQ(errorText, "Invalid UserName or UserPassword");
  // With only the password empty, the report request logs nothing and still reaches the vendor.
  exchanger->PostReportRequest("ET", "1", response);
  EXPECT_EQ(log().Count("ERROR", kMissingAccount), 1);
  // Only the two posts made with the row reached the simulator, since the earlier ones went to an
  // unusable URL.
  ASSERT_EQ(RecordedRequests().size(), 2u) << "both posts reached the vendor";
}

TEST_P(VendorTransportTest, ReportRequestsNameTheOrderByItsKindOfId) {
  InsertVendorAccount(Sim().VendorUrl());
  auto exchanger = Exchanger();
  for (const char* type : {"EB", "VT", "ET", "MT"}) {
    SCOPED_TRACE(type);
    Sim().ClearRequests();
    log().Clear();
    std::string response = "stale";
    exchanger->PostReportRequest(type, "ORD-1", response);
    const std::vector<nlohmann::json> requests = RecordedRequests();
    ASSERT_EQ(requests.size(), 1u);
    // A broadcast report names the order by OrderID, and every other type uses Unqid.
    const bool isOrder = std::string(type) == "EB";
    EXPECT_EQ(requests[0]["path"], std::string("/vendor/") + type + "Report.aspx");
    EXPECT_EQ(FormNames(requests[0]),
              (std::vector<std::string>{"UserName", "UserPassword", "ReturnType",
                                        isOrder ? "OrderID" : "Unqid"}));
    EXPECT_EQ(FormValue(requests[0], "ReturnType"), "XML");
    EXPECT_EQ(FormValue(requests[0], isOrder ? "OrderID" : "Unqid"), "ORD-1");
    // The response is the whole body, with no tag scan and no trimming.
    EXPECT_EQ(response, requests[0]["answer"].get<std::string>()) << "the whole body, untouched";
    EXPECT_TRUE(log().Has(
        "DEBUG", std::string("Requesting Report: MessageType = ") + type + ", TransID = ORD-1"));
    EXPECT_TRUE(log().Has("DEBUG", "Posting to: " + Sim().VendorUrl() + type + "Report.aspx"));
    EXPECT_TRUE(log().Has("TRACE", "Exit: PostReportRequest"));
    EXPECT_TRUE(exchanger->HasWebRequest()) << "kept for the run's next request";
  }
  // Four answered reports, each counted under the report waits, not the post waits.
  EXPECT_EQ(ReportWaits().Count, 4);

  // Failures raise, the time-out of a broadcast included.
  for (const char* kind : {"timeout", "drop"}) {
    // Unlike a broadcast order post, a broadcast report that times out raises.
    Sim().AddFault({{"endpoint", "vendor:EB:Report"}, {"kind", kind}, {"times", 1}});
    auto shortWait = Exchanger(1500);
    std::string response;
    try {
      shortWait->PostReportRequest("EB", "ORD-1", response);
      ADD_FAILURE() << kind << ": no exception";
    } catch (const zel::Exception& e) {
      EXPECT_TRUE(zel::StartsText("PostReportRequest:", e.what())) << e.what();
      if (std::string(kind) == "timeout") {
        EXPECT_STREQ(e.what(), "PostReportRequest:Timeout error occured");
      }
    }
    EXPECT_FALSE(shortWait->HasWebRequest());
  }
  // The failed reports leave the count at four.
  EXPECT_EQ(ReportWaits().Count, 4);
}

TEST_P(VendorTransportTest, WaitStatisticsAddTheDurationOfCompletedPostsOnly) {
  InsertVendorAccount(Sim().VendorUrl());
  // TDateTime counts in days, so 2 / 86400 is two seconds per step. Three answered posts give 6 s;
  // the drop and the broadcast time-out add nothing; the one answered report gives 2 s.
  clock_->SetStep(zel::TDateTime(2.0 / 86400.0));  // every post takes two seconds
  auto exchanger = Exchanger(1500);
  std::string errorText, id, response;
  for (int i = 0; i < 3; ++i) exchanger->PostMessage("ET", kEmailOrder, errorText, id);
  Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "drop"}, {"times", 1}});
  EXPECT_THROW(exchanger->PostMessage("ET", kEmailOrder, errorText, id), zel::Exception);
  Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "timeout"}, {"times", 1}});
  exchanger->PostMessage("EB", kEmailOrder, errorText, id);
  ASSERT_EQ(id, "BLI timeout");
  exchanger->PostReportRequest("ET", id, response);

  const vx::TWaitTotals posts = PostWaits();
  EXPECT_EQ(posts.Count, 3);
  // Value() is in days, so it is multiplied by 86400 to compare in seconds.
  EXPECT_NEAR(posts.TotalWait.Value() * 86400.0, 6.0, 1e-6);
  const vx::TWaitTotals reports = ReportWaits();
  EXPECT_EQ(reports.Count, 1);
  EXPECT_NEAR(reports.TotalWait.Value() * 86400.0, 2.0, 1e-6);
}

TEST_P(VendorTransportTest, CertificatesAreVerifiedUnlessRelaxed) {
  InsertVendorAccount(Sim().VendorUrl());
  std::string errorText, id;

  // Default settings have no CA bundle and no relaxed checks.
  vx::TVendorTransportSettings systemStore;  // the simulator's private CA is not trusted
  TDataExchangerBLI verifying(systemStore, clock_);
  try {
    verifying.PostMessage("ET", kEmailOrder, errorText, id);
    ADD_FAILURE() << "a certificate of an unknown authority was accepted";
  } catch (const zel::Exception& e) {
    EXPECT_TRUE(zel::StartsText("PostMessage:", e.what())) << e.what();
  }
  // The TLS handshake failed, so no request reached the simulator.
  EXPECT_TRUE(RecordedRequests().empty()) << "nothing was sent over the refused connection";

  vx::TVendorTransportSettings relaxed;
  relaxed.AllowUntrustedCerts = true;
  // Relaxed checks accept the simulator's certificate without a bundle.
  TDataExchangerBLI trusting(relaxed, clock_);
  trusting.PostMessage("ET", kEmailOrder, errorText, id);
  EXPECT_FALSE(id.empty());
}

TEST_P(VendorTransportTest, AStopAbandonsAReportRequestButNeverAnOrderPost) {
  InsertVendorAccount(Sim().VendorUrl());
  vx::TVendorTransportSettings settings = SimTransport();
  std::atomic<bool> stopping{false};
  std::atomic<int> polls{0};
  // The hook counts each call, which shows whether a request consulted it.
  settings.ShouldAbort = [&] {
    ++polls;
    return stopping.load();
  };
  TDataExchangerBLI exchanger(settings, clock_);
  std::string errorText, id, response;
  // A report request answered before the stop leaves the run's HTTP client with its abort hook.
  exchanger.PostReportRequest("ET", "ORD-1", response);
  ASSERT_TRUE(exchanger.HasWebRequest());
  // The stop is raised only after the report request, and polls is reset, so only later calls
  // count.
  stopping = true;
  polls = 0;
  // An order post in flight finishes and brings back the vendor's identifier.
  Sim().AddFault(
      {{"endpoint", "vendor:*:New"}, {"kind", "delay"}, {"delay_ms", 300}, {"times", 1}});
  exchanger.PostMessage("ET", kEmailOrder, errorText, id);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(errorText, "");
  EXPECT_EQ(polls.load(), 0) << "an order post consulted the abort hook";

  Sim().AddFault(
      {{"endpoint", "vendor:*:Report"}, {"kind", "delay"}, {"delay_ms", 3000}, {"times", 1}});
  try {
    exchanger.PostReportRequest("ET", id, response);
    ADD_FAILURE() << "the report request was not abandoned";
  } catch (const zel::Exception& e) {
    EXPECT_TRUE(zel::StartsText("PostReportRequest:", e.what())) << e.what();
  }
  // The abandoned report must have consulted the hook.
  EXPECT_GT(polls.load(), 0);
  EXPECT_FALSE(exchanger.HasWebRequest());
}

// The requests of one run (one exchanger, one practice's visit) share one HTTP client, with its
// connection and its time-out, and read the vendor account once: an account changed during the
// run is used from the next run on. A request that got no answer releases the client, and the
// next one starts with a new client.
TEST_P(VendorTransportTest, ARunKeepsItsHttpClientAndItsAccountForAllItsRequests) {
  InsertVendorAccount(Sim().VendorUrl());
  auto run = Exchanger(1500);
  std::string errorText, id, response;
  run->PostMessage("ET", kEmailOrder, errorText, id);
  ASSERT_TRUE(run->HasWebRequest());
  const zel::THttpClient* client = &run->WebRequest();
  // The account is changed in the middle of the run; the run's later requests must still carry
  // vxdemo.
  Exec("UPDATE CORRESPONDENT SET LOGIN_ID = 'changed'");
  run->PostMessage("ET", kEmailOrder, errorText, id);
  run->PostReportRequest("ET", id, response);
  // Both later requests used the client created by the first post.
  EXPECT_EQ(&run->WebRequest(), client);
  const std::vector<nlohmann::json> requests = RecordedRequests();
  ASSERT_EQ(requests.size(), 3u);
  for (const nlohmann::json& request : requests) {
    EXPECT_EQ(FormValue(request, "UserName"), "vxdemo") << request.dump();
    EXPECT_EQ(request.at("client_port"), requests[0].at("client_port")) << request.dump();
  }

  // The kept client still gives up after its time-out, and is released: the next post of the run
  // starts a new one.
  Sim().AddFault({{"endpoint", "vendor:*:New"}, {"kind", "timeout"}, {"times", 1}});
  try {
    run->PostMessage("ET", kEmailOrder, errorText, id);
    ADD_FAILURE() << "the held post was answered";
  } catch (const zel::Exception& e) {
    EXPECT_STREQ(e.what(), "PostMessage:Timeout error occured");
  }
  EXPECT_FALSE(run->HasWebRequest());
  // The user name of the latest post the simulator answered (the held post is recorded when the
  // simulator lets it go, which may be later).
  const auto lastUser = [&] {
    std::string user;
    for (const nlohmann::json& request : Sim().Requests()) {
      if (request.at("fault").get<std::string>().empty()) user = FormValue(request, "UserName");
    }
    return user;
  };
  // The new client still uses the account the run read first.
  run->PostMessage("ET", kEmailOrder, errorText, id);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(lastUser(), "vxdemo");

  // A new exchanger is a new run and reads the changed account.
  auto next = Exchanger();
  next->PostMessage("ET", kEmailOrder, errorText, id);
  EXPECT_EQ(lastUser(), "changed");
}

// Every test of the fixture runs once for each database engine.
INSTANTIATE_TEST_SUITE_P(Engines, VendorTransportTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
