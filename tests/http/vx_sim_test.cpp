// The simulator as the messaging engine will meet it: order checks, report evolution, the portal
// and the subscription service, all over real TLS through the toolkit's client. Vendor answers
// are read the way the engine reads them: by scanning for a tag, without regard to case.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <pugixml.hpp>

#include "tests/support/sim_process.h"
#include "zelkit/core/text.h"
#include "zelkit/http/http_client.h"

namespace {

using nlohmann::json;
using zel::THttpClient;
using zel::THttpFields;

// Tests drive a simulator process through the toolkit's TLS client. The process plays the vendor's
// order and report pages, a purchase-history portal and a subscription service. The fixture starts
// one process for the whole suite from TestScenario, and SetUp clears only its faults, so orders
// and scenario edits made by one test stay visible to later ones. The builders below write the XML
// order documents, PostOrder and RequestReport send them as form fields, and TagValue and OrderId
// read the answers. The two stand-alone tests at the end start their own processes with different
// options.
const char* kUser = "practice-a";
const char* kPassword = "pa&ss=1 \xC3\xA9";  // reaches the vendor only if the form is encoded

// Sets up two vendor accounts, a default report timeline (pending at 0, sent at 100), and rules
// chosen by recipient: a leading "*" matches the end of the number or address, so 15551230001
// takes the key-1 rule. Rules without "type" also apply to text orders; 15551230005 fails as an MT
// order too. The portal holds two purchases for 4711, one with Quantity as a string, and none for
// 4712. The last block holds the credentials for the subscription service.
json TestScenario() {
  return json::parse(R"({
    "vendor": {"accounts": [{"user": "practice-a", "password": "pa&ss=1 \u00e9"},
                            {"user": "practice-b", "password": "b-pass"}]},
    "reports": {
      "default": [{"after": 0, "outcome": "pending"}, {"after": 100, "outcome": "sent"}],
      "rules": [
        {"type": "VT", "recipient": "*0001", "timeline": [{"after": 100, "outcome": "live", "keypress": "1"}]},
        {"type": "VT", "recipient": "*0002", "timeline": [{"after": 100, "outcome": "live", "keypress": "2"}]},
        {"type": "VT", "recipient": "*0003", "timeline": [{"after": 100, "outcome": "voicemail"}]},
        {"type": "VT", "recipient": "*0004", "timeline": [{"after": 100, "outcome": "live"}]},
        {"recipient": "*0005", "timeline": [{"after": 100, "outcome": "error", "error": "Number disconnected", "job_id": 4005}]},
        {"recipient": "*0006", "accept": "reject", "message": "Number is on the do-not-call list"},
        {"recipient": "*0007", "accept": "warning", "message": "Caller ID not verified"},
        {"recipient": "*0009", "timeline": [{"after": 0, "outcome": "never"}]},
        {"recipient": "*@bounce.example.com", "timeline": [{"after": 100, "outcome": "error", "error": "Mailbox unavailable", "job_id": 5150}]}
      ]
    },
    "portal": {"credits": {"4711": [{"ID": "17", "Note": "Spring & summer <promo>", "PurchaseDate": "2024-03-01T10:15:00", "Quantity": 500},
                                     {"ID": "x9", "Note": "", "PurchaseDate": "2024-04-01T00:00:00", "Quantity": "250"}],
                            "4712": []}},
    "subscriptions": {"user": "ts-user", "password": "ts-pass"}
  })");
}

// The value after the first occurrence of `tag`, found without regard to case, up to the next
// "<", trimmed: the engine's way of reading a vendor answer.
std::string TagValue(const std::string& text, const std::string& tag) {
  // Example: for text "<Status>Sent</Status>" and tag "<status>", at is 0, start is 8 and end is
  // 12, so the result is "Sent". Because the tag includes "<", "<Status>" never matches inside
  // "<JobStatus>".
  const size_t at = zel::FindText(text, tag);
  // A missing tag and an empty element both give "", and the case tables use "" for both.
  if (at == std::string::npos) return {};
  const size_t start = at + tag.size();
  // With no later "<", npos makes substr take the rest of the text.
  const size_t end = text.find('<', start);
  return zel::Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// Standard alphabet with "=" padding, turning each 3 bytes into 4 characters. Example: "Hello"
// gives "SGVs" for "Hel" in the loop, then "bG8=" for the two bytes left over, so the result is
// "SGVsbG8=". An empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The test is written as i + 2 < size rather than i < size - 2, so sizes 0 and 1 can't wrap
  // around. The loop stops with 0, 1 or 2 bytes left.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // One byte left: its 8 bits fill the first 6-bit group and part of the second, so two characters
  // are written, then "==".
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Writes live and voiceMail into DocumentBinary as they are given, with no encoding. Callers pass
// Base64 text, or bad text on purpose. The Live document comes first and the Message document
// second, which is the order the stored documents array keeps. Passing "" for both gives a call
// with no message.
std::string VoiceOrder(const std::string& phone, const std::string& live = Base64("Hello"),
                       const std::string& voiceMail = "") {
  return "<Orders><Order Type=\"VT\"><Phone>" + phone +
         "</Phone><CallerID>15559876543</CallerID><StopTime>20:00</StopTime>"
         "<RestartTime>09:00</RestartTime><Documents><Document><DocumentType>Live</DocumentType>"
         "<DocumentID/><DocumentName>live.txt</DocumentName><DocumentBinary>" +
         live +
         "</DocumentBinary></Document><Document><DocumentType>Message</DocumentType>"
         "<DocumentID/><DocumentName>message.txt</DocumentName><DocumentBinary>" +
         voiceMail +
         "</DocumentBinary></Document></Documents><HotOne>STOP</HotOne>"
         "<HotTwo>DIALTO 15559876543</HotTwo><HotThree/><HotFour/><HotFive/><HotSix/><HotSeven/>"
         "<HotEight/><HotNine/><HotZero/><HotStar/><HotPound/></Order></Orders>";
}

std::string EmailOrder(const std::string& to, const std::string& text = Base64("Body")) {
  return "<Orders><Order Type=\"ET\"><EmailTo>" + to +
         "</EmailTo><EmailFrom>office@practice.example</EmailFrom><DisplayName>office@practice."
         "example</DisplayName><EmailReplyTo>office@practice.example</EmailReplyTo><EmailSubject>"
         "Your appointment</EmailSubject><HtmlFile/><HtmlID/><HTMLBinary/><TextFile>message.txt"
         "</TextFile><TextID/><TextBinary>" +
         text +
         "</TextBinary><RtfFile/><RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/>"
         "<ReplaceLink>No</ReplaceLink><IsForward>No</IsForward><IsUnsubscribe>No</IsUnsubscribe>"
         "<Attachments><Attachment><AttachmentID/><AttachmentName/><AttachmentBinary/>"
         "</Attachment></Attachments></Order></Orders>";
}

// Unlike the other builders, this one Base64-encodes the CSV list itself. EmailField names "Email"
// as the address column, which the simulator looks for in the list's header row.
std::string BroadcastOrder(const std::string& csv) {
  return "<Orders><Order Type=\"EB\"><Project>Broadcast: News</Project><BillCode/><Date>2024-05-"
         "01</Date><Time>09:30</Time><DisplayName>Dr Smith</DisplayName><From>office@practice."
         "example</From><Subject>News</Subject><ReplyTo>office@practice.example</ReplyTo>"
         "<Forward>No</Forward><ReplaceLink>No</ReplaceLink><Unsubscribe>Yes</Unsubscribe>"
         "<NumberOfRedials>0</NumberOfRedials><NumberOfResends>2</NumberOfResends>"
         "<ResendInterval>3 Hours</ResendInterval><ListID/><ListName>email.csv</ListName>"
         "<ListBinary>" +
         Base64(csv) +
         "</ListBinary><EmailField>Email</EmailField><HtmlFile/><HtmlID/><HTMLBinary/>"
         "<TextFile>message.txt</TextFile><TextID/><TextBinary>" +
         Base64("News text") +
         "</TextBinary><RtfFile/><RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/>"
         "<Attachments><Attachment><AttachmentID/><AttachmentName/><AttachmentBinary/>"
         "</Attachment></Attachments><Proofs><Proof/></Proofs><AutoLaunch>Yes</AutoLaunch>"
         "</Order></Orders>";
}

// The message is written without XML escaping, so "Tom & Jerry" makes the document malformed on
// purpose.
std::string TextOrder(const std::string& phone, const std::string& message = "See you at 9") {
  return "<Orders><Order Type=\"MT\"><ShortCode>95664</ShortCode><CellPhoneNumber>" + phone +
         "</CellPhoneNumber><Date>2024-05-01</Date><Time>09:30</Time><StopTime>20:00</StopTime>"
         "<RestartTime>09:00</RestartTime><OverType>truncate</OverType><MessageFile/><MessageID/>"
         "<Message>" +
         message + "</Message></Order></Orders>";
}

// All fixture tests share one simulator process. Anything a test changes in the scenario stays for
// later tests unless the test puts it back.
class VxSimTest : public testing::Test {
 protected:
  // Runs once before the first fixture test; starting the process here keeps its startup cost out
  // of each test.
  static void SetUpTestSuite() {
    vxtest::TSimOptions options;
    options.Scenario = TestScenario();
    Sim = std::make_unique<vxtest::TSimProcess>(options);
  }
  static void TearDownTestSuite() { Sim.reset(); }
  // Clears faults before each test, so a fault a test leaves with times left can't fail the next
  // test's requests.
  void SetUp() override { Sim->ClearFaults(); }

  // Each client is given the simulator's CA bundle, so TLS verification succeeds against the
  // simulator's certificate. The 10-second timeout bounds a hung request.
  static zel::THttpSettings Settings() {
    zel::THttpSettings settings;
    settings.CABundle = Sim->CAFile();
    settings.TimeoutMs = 10000;
    return settings;
  }

  // Posts an order as the transport does; returns the answer body.
  static std::string PostOrder(const std::string& type, const std::string& xml,
                               const std::string& user = kUser,
                               const std::string& password = kPassword,
                               const std::string& postWay = "sync") {
    THttpClient client(Settings());
    // The page is the type followed by "New.aspx", so "VT" posts to VTNew.aspx. PostForm
    // form-encodes the fields, which the & and = in kPassword depend on.
    const auto response = client.PostForm(
        Sim->VendorUrl() + type + "New.aspx",
        {{"UserName", user}, {"UserPassword", password}, {"XMLPost", xml}, {"PostWay", postWay}});
    // A non-fatal check: the body is still returned, and the caller's own checks still run and
    // show it.
    EXPECT_EQ(response.Status, 200);
    return response.Body;
  }

  // The vendor's id of an accepted order, the way the transport reads it.
  static std::string OrderId(const std::string& answer) {
    // The transactionID tag is tried first and OrderID second, since broadcasts are answered with
    // OrderID. Neither tag gives "", which is how the tests spot a rejected or unreadable answer.
    const std::string id = TagValue(answer, "<transactionID>");
    return id.empty() ? TagValue(answer, "<OrderID>") : id;
  }

  static std::string RequestReport(const std::string& type, const THttpFields& idField,
                                   const std::string& user = kUser,
                                   const std::string& password = kPassword) {
    // The account and ReturnType fields come first, and the caller's id fields follow in the order
    // given.
    THttpFields fields = {{"UserName", user}, {"UserPassword", password}, {"ReturnType", "XML"}};
    // Taking the id fields as a list lets tests send the wrong one, or both, when they check how
    // report requests are refused.
    fields.insert(fields.end(), idField.begin(), idField.end());
    THttpClient client(Settings());
    const auto response = client.PostForm(Sim->VendorUrl() + type + "Report.aspx", fields);
    EXPECT_EQ(response.Status, 200);
    return response.Body;
  }

  static std::string Report(const std::string& type, const std::string& id) {
    // Broadcast reports are asked for by OrderID and all others by Unqid. Each side sent with the
    // other field is refused with "Missing OrderID" or "Missing Unqid".
    return RequestReport(type, {{type == "EB" ? "OrderID" : "Unqid", id}});
  }

  static std::unique_ptr<vxtest::TSimProcess> Sim;
};

// The static member is defined here, and stays null until SetUpTestSuite runs.
std::unique_ptr<vxtest::TSimProcess> VxSimTest::Sim;

TEST_F(VxSimTest, OrdersAreCheckedBeforeTheyAreAccepted) {
  // A case with both parts empty must be accepted. Otherwise each non-empty part must appear
  // inside the matching tag's text.
  struct Case {
    const char* name;
    std::string type, xml, user, password, postWay;
    std::string errorPart;      // expected in <Error>; empty: accepted or exception
    std::string exceptionPart;  // expected in <Exception>
  };
  const std::string vt = VoiceOrder("15551230001");
  // The wrong password differs from kPassword only in its last character, so the account check
  // must compare the whole decoded value.
  const std::vector<Case> cases = {
      {"telephone order", "VT", vt, kUser, kPassword, "sync", "", ""},
      {"e-mail order", "ET", EmailOrder("pat@example.com"), kUser, kPassword, "sync", "", ""},
      {"broadcast order", "EB", BroadcastOrder("Name,Email\r\nAnn,ann@example.com\r\n"), kUser,
       kPassword, "sync", "", ""},
      {"text order", "MT", TextOrder("15551230001"), kUser, kPassword, "sync", "", ""},
      {"unknown user", "VT", vt, "nobody", kPassword, "sync", "Invalid UserName or UserPassword",
       ""},
      {"wrong password", "VT", vt, kUser, "pa&ss=1 e", "sync", "Invalid UserName or UserPassword",
       ""},
      {"empty account", "VT", vt, "", "", "sync", "UserName and UserPassword are required", ""},
      {"asynchronous post", "VT", vt, kUser, kPassword, "async", "PostWay must be sync", ""},
      {"no document", "VT", "", kUser, kPassword, "sync", "No order document", ""},
      {"malformed XML", "VT", "<Orders><Order Type=\"VT\"><Phone>1</Phone></Orders>", kUser,
       kPassword, "sync", "", "not well-formed XML"},
      {"unescaped ampersand in a text order", "MT", TextOrder("15551230001", "Tom & Jerry"), kUser,
       kPassword, "sync", "", "not well-formed XML"},
      {"order of another type on the page", "ET", vt, kUser, kPassword, "sync",
       "does not match the ET page", ""},
      {"bad Base64 payload", "VT", VoiceOrder("15551230001", "SGVsbG8"), kUser, kPassword, "sync",
       "Invalid Base64 data in Live document", ""},
      {"Base64 outside the alphabet", "ET", EmailOrder("pat@example.com", "SGV*bG8="), kUser,
       kPassword, "sync", "Invalid Base64 data in TextBinary", ""},
      {"missing recipient element", "ET",
       zel::ReplaceAll(EmailOrder("x@example.com"), "<EmailTo>x@example.com</EmailTo>", ""), kUser,
       kPassword, "sync", "Missing element EmailTo", ""},
      {"phone number with letters", "MT", TextOrder("555-CALL"), kUser, kPassword, "sync",
       "Invalid phone number", ""},
      {"call without any message", "VT", VoiceOrder("15551230001", "", ""), kUser, kPassword,
       "sync", "The call has no message", ""},
      {"broadcast list without the address column", "EB",
       BroadcastOrder("Name,Mail\r\nAnn,ann@example.com\r\n"), kUser, kPassword, "sync",
       "no column \"Email\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = PostOrder(c.type, c.xml, c.user, c.password, c.postWay);
    const std::string error = TagValue(answer, "<Error>");
    const std::string exception = TagValue(answer, "<Exception>");
    // Accepted orders must carry neither tag, because the engine treats any Error or Exception
    // text as a problem, except for warnings, which are tested separately.
    if (c.errorPart.empty() && c.exceptionPart.empty()) {
      EXPECT_EQ(error + exception, "") << answer;
      EXPECT_FALSE(OrderId(answer).empty()) << answer;
      // Broadcasts are answered with an OrderID, the others with a transactionID.
      EXPECT_EQ(TagValue(answer, "<transactionID>").empty(), c.type == "EB") << answer;
    } else {
      EXPECT_EQ(OrderId(answer), "") << answer;
      // find("") returns 0, so an empty part always passes here. The checks below close that gap
      // by requiring the other tag to be absent.
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << answer;
      EXPECT_NE(exception.find(c.exceptionPart), std::string::npos) << answer;
      if (c.errorPart.empty()) {
        EXPECT_EQ(error, "") << answer;
      }
      if (c.exceptionPart.empty()) {
        EXPECT_EQ(exception, "") << answer;
      }
    }
  }
}

TEST_F(VxSimTest, AcceptedOrdersAreKeptWithTheirDecodedPayloads) {
  // "café" in Windows-1252, as the engine encodes payloads.
  const std::string id = OrderId(
      PostOrder("VT", VoiceOrder("15551238888", Base64("caf\xE9"), Base64("Please call back"))));
  // Fatal, because the scan below needs a real id to match orders against.
  ASSERT_FALSE(id.empty());
  // Bob's address is quoted in the CSV, and the stored recipients come back without the quotes.
  const std::string eb = OrderId(PostOrder(
      "EB", BroadcastOrder("Name,Email\r\nAnn,ann@example.com\r\nBob,\"bob@example.com\"\r\n")));
  ASSERT_FALSE(eb.empty());
  bool foundVoice = false, foundBroadcast = false;
  // Orders() holds every order the shared process has accepted, including those from other tests,
  // so the two orders are picked out by id.
  for (const auto& order : Sim->Orders()) {
    if (order["id"] == id) {
      foundVoice = true;
      EXPECT_EQ(order["type"], "VT");
      EXPECT_EQ(order["account"], kUser);
      EXPECT_EQ(order["recipients"], json::array({"15551238888"}));
      // Index 0 is the Live document and index 1 the Message document, the order VoiceOrder writes
      // them. The stored text is the payload after Base64 decoding and conversion, not the Base64
      // text.
      EXPECT_EQ(order["details"]["documents"][0]["text"], "caf\xC3\xA9");
      EXPECT_EQ(order["details"]["documents"][1]["text"], "Please call back");
    }
    if (order["id"] == eb) {
      foundBroadcast = true;
      EXPECT_EQ(order["recipients"], json::array({"ann@example.com", "bob@example.com"}));
    }
  }
  EXPECT_TRUE(foundVoice);
  EXPECT_TRUE(foundBroadcast);
  // Orders of different types still draw distinct ids.
  EXPECT_NE(id, eb);
}

TEST_F(VxSimTest, AcceptanceRulesRejectOrWarn) {
  // 15551230006 matches the reject rule, which has no type, so the call is refused with the rule's
  // message.
  const std::string rejected = PostOrder("VT", VoiceOrder("15551230006"));
  EXPECT_EQ(TagValue(rejected, "<Error>"), "Number is on the do-not-call list");
  EXPECT_EQ(OrderId(rejected), "");
  // A warning comes with an id: the order is accepted all the same.
  const std::string warned = PostOrder("MT", TextOrder("15551230007"));
  // A warning uses the same Error tag as a rejection. Only the transactionID tells the two apart,
  // so the engine must check for an id before treating Error as a failure.
  EXPECT_EQ(TagValue(warned, "<Error>"), "Caller ID not verified");
  EXPECT_FALSE(TagValue(warned, "<transactionID>").empty()) << warned;
}

TEST_F(VxSimTest, ReportsEvolveWithTheSimulatorClock) {
  struct Case {
    const char* name;
    std::string type, order;
    // Tag -> value expected before and after the outcome's time; "" for an absent or empty tag.
    std::vector<std::pair<std::string, std::string>> before, after;
  };
  // The status tag is spelled differently per type: Status for calls, jobstatus for e-mail,
  // Jobstatus for texts, JobStatus for broadcasts. The failure job id is read as JobID, orderid
  // and OrderID. A pending outcome shows as "In Progress" for calls and "Queued" for the others.
  const std::vector<Case> cases = {
      {"answered live, key 1",
       "VT",
       VoiceOrder("15551230001"),
       {{"<Status>", "In Progress"}, {"<Error>", ""}},
       {{"<Status>", "Sent"}, {"<DeliveryMethod>", "Live"}, {"<KeyPress>", "1"}, {"<Error>", ""}}},
      {"answered live, key 2",
       "VT",
       VoiceOrder("15551230002"),
       {{"<Status>", "In Progress"}},
       {{"<Status>", "Sent"}, {"<DeliveryMethod>", "Live"}, {"<KeyPress>", "2"}}},
      {"voice mail",
       "VT",
       VoiceOrder("15551230003"),
       {{"<Status>", "In Progress"}},
       {{"<Status>", "Sent"}, {"<DeliveryMethod>", "Voice Mail"}}},
      {"answered live, no key",
       "VT",
       VoiceOrder("15551230004"),
       {{"<Status>", "In Progress"}},
       {{"<Status>", "Sent"}, {"<DeliveryMethod>", "Live"}, {"<KeyPress>", ""}}},
      {"call failed",
       "VT",
       VoiceOrder("15551230005"),
       {{"<Error>", ""}},
       {{"<Status>", "Failed"}, {"<Error>", "Number disconnected"}, {"<JobID>", "4005"}}},
      {"call never reported",
       "VT",
       VoiceOrder("15551230009"),
       {{"<Status>", ""}},
       {{"<Status>", ""}, {"<Error>", ""}}},
      {"e-mail sent",
       "ET",
       EmailOrder("pat@example.com"),
       {{"<jobstatus>", "Queued"}},
       {{"<jobstatus>", "Sent"}, {"<error>", ""}}},
      {"e-mail bounced",
       "ET",
       EmailOrder("pat@bounce.example.com"),
       {{"<error>", ""}},
       {{"<jobstatus>", "Failed"}, {"<error>", "Mailbox unavailable"}, {"<orderid>", "5150"}}},
      {"text sent",
       "MT",
       TextOrder("15551234567"),
       {{"<Jobstatus>", "Queued"}},
       {{"<Jobstatus>", "Sent"}, {"<Error>", ""}}},
      {"text failed",
       "MT",
       TextOrder("15551230005"),
       {{"<Jobstatus>", "Queued"}},
       {{"<Error>", "Number disconnected"}, {"<OrderID>", "4005"}}},
      {"broadcast sent",
       "EB",
       BroadcastOrder("Email\r\nann@example.com\r\n"),
       {{"<JobStatus>", "Queued"}},
       {{"<JobStatus>", "Sent"}, {"<Error>", ""}}},
  };
  // The ids are kept in case order, so the second loop can ask for each order's report by index.
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock has not moved since posting, so each report still shows the state from before the
    // 100 mark.
    ids.push_back(OrderId(PostOrder(c.type, c.order)));
    ASSERT_FALSE(ids.back().empty());
    const std::string report = Report(c.type, ids.back());
    for (const auto& [tag, value] : c.before) EXPECT_EQ(TagValue(report, tag), value) << report;
  }
  // One advance of 101 takes every order past its timeline's 100 mark at once. "never" keeps the
  // status empty even after it.
  Sim->Advance(101);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string report = Report(cases[i].type, ids[i]);
    for (const auto& [tag, value] : cases[i].after)
      EXPECT_EQ(TagValue(report, tag), value) << report;
  }
}

TEST_F(VxSimTest, OneOrdersReportCanBeSetFromOutside) {
  const std::string id = OrderId(PostOrder("VT", VoiceOrder("15551231234")));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(TagValue(Report("VT", id), "<Status>"), "In Progress");
  // A single object rather than an array sets the outcome at once, so the voice-mail result shows
  // without advancing the clock.
  Sim->SetOrderReport(id, {{"outcome", "voicemail"}});
  EXPECT_EQ(TagValue(Report("VT", id), "<DeliveryMethod>"), "Voice Mail");
  // An array replaces the timeline: the order stays pending until the 50 mark, which the advance
  // of 51 below passes.
  Sim->SetOrderReport(id, json::array({{{"after", 0}, {"outcome", "pending"}},
                                       {{"after", 50}, {"outcome", "live"}, {"keypress", "1"}}}));
  EXPECT_EQ(TagValue(Report("VT", id), "<Status>"), "In Progress");
  Sim->Advance(51);
  EXPECT_EQ(TagValue(Report("VT", id), "<KeyPress>"), "1");
  // A raw answer is given as it stands, with its status.
  const std::string raw = "<VoiceReport><STATUS>SENT</STATUS><KeyPress>12</KeyPress>";
  Sim->SetOrderReport(id, {{"outcome", "raw"}, {"body", raw}});
  // The raw body comes back byte for byte, even though it is not well-formed XML.
  EXPECT_EQ(Report("VT", id), raw);
  Sim->SetOrderReport(id, {{"outcome", "raw"}, {"status", 503}, {"body", "busy"}});
  // The request is sent directly because RequestReport expects a 200 answer.
  THttpClient client(Settings());
  const auto failed = client.PostForm(
      Sim->VendorUrl() + "VTReport.aspx",
      {{"UserName", kUser}, {"UserPassword", kPassword}, {"ReturnType", "XML"}, {"Unqid", id}});
  EXPECT_EQ(failed.Status, 503);
  EXPECT_EQ(failed.Body, "busy");
  for (const auto& order : Sim->Orders()) {
    if (order["id"] == id) {
      // Every report request is counted, raw and failing ones included: five Report calls plus the
      // direct post give 6.
      EXPECT_EQ(order["report_requests"], 6);
    }
  }
}

TEST_F(VxSimTest, ReportRequestsAreChecked) {
  // A call and a broadcast are needed, because the id field each page takes differs.
  const std::string vt = OrderId(PostOrder("VT", VoiceOrder("15551237777")));
  const std::string eb = OrderId(PostOrder("EB", BroadcastOrder("Email\r\nann@example.com\r\n")));
  ASSERT_FALSE(vt.empty());
  ASSERT_FALSE(eb.empty());
  struct Case {
    const char* name;
    std::string type;
    THttpFields idFields;
    std::string user, password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"broadcast asked by Unqid", "EB", {{"Unqid", eb}}, kUser, kPassword, "Missing OrderID"},
      {"call asked by OrderID", "VT", {{"OrderID", vt}}, kUser, kPassword, "Missing Unqid"},
      {"both ids",
       "VT",
       {{"Unqid", vt}, {"OrderID", vt}},
       kUser,
       kPassword,
       "OrderID is not used for VT reports"},
      {"unknown id", "VT", {{"Unqid", "999"}}, kUser, kPassword, "No order 999 for this account"},
      {"another account's order",
       "VT",
       {{"Unqid", vt}},
       "practice-b",
       "b-pass",
       "No order " + vt + " for this account"},
      {"wrong password", "VT", {{"Unqid", vt}}, kUser, "x", "Invalid UserName or UserPassword"},
      {"page of another type",
       "ET",
       {{"Unqid", vt}},
       kUser,
       kPassword,
       "Order " + vt + " is not a ET order"},
  };
  // Every refusal must carry both its error text and the status "Rejected".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RequestReport(c.type, c.idFields, c.user, c.password);
    EXPECT_EQ(TagValue(answer, "<Error>"), c.error) << answer;
    EXPECT_EQ(TagValue(answer, "<Status>"), "Rejected") << answer;
  }
  // The correct form for a broadcast report gives no Error, so the refusals above come from the
  // request, not from the order.
  EXPECT_EQ(TagValue(RequestReport("EB", {{"OrderID", eb}}), "<Error>"), "");
}

TEST_F(VxSimTest, PortalAnswersThePurchaseHistory) {
  THttpClient client(Settings());
  // The practice is chosen by the id query parameter.
  const auto known = client.Get(Sim->PortalUrl() + "message_credit_history.aspx?id=4711");
  EXPECT_EQ(known.Status, 200);
  EXPECT_EQ(known.Body.find("<error>"), std::string::npos);
  pugi::xml_document document;
  // load_string returns a parse result that converts to false when the body is not well-formed.
  ASSERT_TRUE(document.load_string(known.Body.c_str())) << known.Body;
  pugi::xml_node credits = document.document_element().child("MessageCredits");
  std::vector<std::vector<std::string>> purchases;
  // Each child of MessageCredits is one purchase; child_value gives "" for a missing or empty
  // field.
  for (pugi::xml_node purchase : credits.children()) {
    purchases.push_back({purchase.child_value("ID"), purchase.child_value("Note"),
                         purchase.child_value("PurchaseDate"), purchase.child_value("Quantity")});
  }
  // The & and <promo> in the note come back as written, so the portal escaped them. Quantity is
  // given as the number 500 and as the string "250", and both read back as plain text.
  const std::vector<std::vector<std::string>> expected = {
      {"17", "Spring & summer <promo>", "2024-03-01T10:15:00", "500"},
      {"x9", "", "2024-04-01T00:00:00", "250"}};
  EXPECT_EQ(purchases, expected);

  const auto empty = client.Get(Sim->PortalUrl() + "message_credit_history.aspx?id=4712");
  // A practice with no purchases still gets a MessageCredits element, with no children.
  ASSERT_TRUE(document.load_string(empty.Body.c_str()));
  EXPECT_TRUE(document.document_element().child("MessageCredits"));
  EXPECT_FALSE(document.document_element().child("MessageCredits").first_child());

  const auto unknown = client.Get(Sim->PortalUrl() + "message_credit_history.aspx?id=1");
  // An unknown practice is reported in the body under status 200, not by status code.
  EXPECT_EQ(unknown.Status, 200);
  EXPECT_NE(unknown.Body.find("<error>"), std::string::npos) << unknown.Body;
  // No id is a bad request (400), and any other page is not found (404).
  EXPECT_EQ(client.Get(Sim->PortalUrl() + "message_credit_history.aspx").Status, 400);
  EXPECT_EQ(client.Get(Sim->PortalUrl() + "other.aspx?id=4711").Status, 404);

  // A raw answer for one practice; the others keep their lists.
  Sim->PutScenario({{"portal", {{"answers", {{"4712", {{"status", 502}, {"body", "down"}}}}}}}});
  const auto raw = client.Get(Sim->PortalUrl() + "message_credit_history.aspx?id=4712");
  EXPECT_EQ(raw.Status, 502);
  EXPECT_EQ(raw.Body, "down");
  EXPECT_EQ(client.Get(Sim->PortalUrl() + "message_credit_history.aspx?id=4711").Body, known.Body);
  // Puts the answers back, since the shared process keeps scenario changes and SetUp does not
  // reset them.
  Sim->PutScenario({{"portal", {{"answers", json::object()}}}});
}

TEST_F(VxSimTest, SubscriptionRequestsAreCheckedAndStored) {
  const json good = json::parse(R"({"customerIdentifier":{"id":"901","logicalType":"CORVANE_ID",
    "owner":"VX","physicalType":"corvane id"},"eventIdentifier":{"id":"77","logicalType":
    "SURVEY_ID","owner":"VX","physicalType":"survey"},"failAfterDateTime":
    "2024-03-05T18:05:09.120Z","notifyCustomerOnFailure":true,"notifyCustomerOnSuccess":false,
    "patientIdentifier":{"id":"123","logicalType":"PATNO","owner":"VX","physicalType":"patient"},
    "reportingDateTime":"2024-03-05T17:05:09.120Z","reportingSystemName":"VX","userIdentifier":
    {"id":"55","logicalType":"STAFF_ID","owner":"VX","physicalType":"staff"},"extraInfo":
    {"eventIdentifierForSecureMessage":"Survey Name: Survey: Intake"}})");
  // nlohmann::json sorts members; the wire text must keep the request's own order, so the good
  // request is sent as written and the variants are edits of that text.
  const std::string goodText =
      R"({"customerIdentifier":{"id":"901","logicalType":"CORVANE_ID","owner":"VX","physicalType":"corvane id"},"eventIdentifier":{"id":"77","logicalType":"SURVEY_ID","owner":"VX","physicalType":"survey"},"failAfterDateTime":"2024-03-05T18:05:09.120Z","notifyCustomerOnFailure":true,"notifyCustomerOnSuccess":false,"patientIdentifier":{"id":"123","logicalType":"PATNO","owner":"VX","physicalType":"patient"},"reportingDateTime":"2024-03-05T17:05:09.120Z","reportingSystemName":"VX","userIdentifier":{"id":"55","logicalType":"STAFF_ID","owner":"VX","physicalType":"staff"},"extraInfo":{"eventIdentifierForSecureMessage":"Survey Name: Survey: Intake"}})";
  // Checks that the text and the parsed value hold the same data, so comparing the stored request
  // with good at the end tests what was sent.
  ASSERT_EQ(json::parse(goodText), good);
  std::string withNameLast = zel::ReplaceAll(goodText, R"("reportingSystemName":"VX",)", "");
  // size() - 1 is the position of the final "}", so the member moves to the end of the object.
  withNameLast.insert(withNameLast.size() - 1, R"(,"reportingSystemName":"VX")");
  struct Case {
    const char* name;
    std::string body, contentType;
    long status;
  };
  // Each variant changes one thing in goodText; only one "true" and one "17:05" occur in it. Two
  // cases are accepted, so the store should grow by 2.
  const std::vector<Case> cases = {
      {"survey subscription", goodText, "application/json", 201},
      {"document subscription without a customer id",
       zel::ReplaceAll(goodText, R"("id":"901",)", ""), "application/json", 201},
      {"identifier as a number", zel::ReplaceAll(goodText, R"("id":"77")", R"("id":77)"),
       "application/json", 422},
      {"flag as text", zel::ReplaceAll(goodText, "true", "\"true\""), "application/json", 422},
      {"members out of order", withNameLast, "application/json", 422},
      {"local time without Z", zel::ReplaceAll(goodText, "17:05:09.120Z", "17:05:09.120"),
       "application/json", 422},
      {"not JSON", "{\"customerIdentifier\":", "application/json", 400},
      {"wrong content type", goodText, "application/xml", 415},
  };
  // The shared process may already hold subscriptions, so growth is measured from here.
  const size_t before = Sim->Subscriptions().size();
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpClient client(Settings());
    // These credentials match the subscriptions block of TestScenario.
    client.SetBasicAuth("ts-user", "ts-pass");
    const auto response =
        client.Post(Sim->SubscriptionUrl() + "api/register", c.body, c.contentType);
    EXPECT_EQ(response.Status, c.status) << response.Body;
    if (c.status == 201) {
      ++accepted;
      EXPECT_EQ(json::parse(response.Body)["status"], "ACCEPTED");
    }
  }
  const json stored = Sim->Subscriptions();
  // Only accepted requests are stored, and stored[before] is the first one sent, the unchanged
  // good request.
  ASSERT_EQ(stored.size(), before + accepted);
  EXPECT_EQ(stored[before], good);
}

TEST_F(VxSimTest, ScenarioFaultsHitTheNamedEndpointOnlyAsOftenAsAsked) {
  // "vendor:*:New" matches the New page of every order type.
  Sim->AddFault({{"endpoint", "vendor:*:New"}, {"kind", "malformed"}, {"times", 1}});
  Sim->AddFault(
      {{"endpoint", "vendor:MT:Report"}, {"kind", "status"}, {"status", 500}, {"times", 2}});
  // A malformed answer has no id, no Error and no Exception, so the engine can treat it neither as
  // accepted nor as refused.
  const std::string first = PostOrder("MT", TextOrder("15551231111"));
  EXPECT_EQ(OrderId(first), "") << first;
  EXPECT_EQ(TagValue(first, "<Error>") + TagValue(first, "<Exception>"), "");
  // The New fault was spent on the first post, so the same order is now accepted.
  const std::string id = OrderId(PostOrder("MT", TextOrder("15551231111")));
  ASSERT_FALSE(id.empty());
  THttpClient client(Settings());
  const THttpFields fields = {
      {"UserName", kUser}, {"UserPassword", kPassword}, {"ReturnType", "XML"}, {"Unqid", id}};
  // The report fault answers 500 twice; the third request reaches the real report.
  EXPECT_EQ(client.PostForm(Sim->VendorUrl() + "MTReport.aspx", fields).Status, 500);
  EXPECT_EQ(client.PostForm(Sim->VendorUrl() + "MTReport.aspx", fields).Status, 500);
  EXPECT_EQ(client.PostForm(Sim->VendorUrl() + "MTReport.aspx", fields).Status, 200);
  // Spent faults are removed, so the fault list comes back empty.
  EXPECT_EQ(Sim->Control("GET", "faults"), json::array());
}

TEST_F(VxSimTest, AMatchedFaultHitsOnlyTheOrderThatHoldsItsText) {
  // match limits the fault to requests whose content holds this number; other recipients go
  // through untouched.
  Sim->AddFault({{"endpoint", "vendor:*"},
                 {"kind", "status"},
                 {"status", 502},
                 {"times", 2},
                 {"match", "15551232222"}});
  THttpClient client(Settings());
  const auto post = [&](const std::string& phone) {
    return client
        .PostForm(Sim->VendorUrl() + "MTNew.aspx", {{"UserName", kUser},
                                                    {"UserPassword", kPassword},
                                                    {"XMLPost", TextOrder(phone)},
                                                    {"PostWay", "sync"}})
        .Status;
  };
  // Another recipient passes untouched; the matched one fails twice, then the fault is spent.
  EXPECT_EQ(post("15551231111"), 200);
  EXPECT_EQ(post("15551232222"), 502);
  // An order to the other number is not matched, so the fault still has one hit left.
  const std::string id = OrderId(PostOrder("MT", TextOrder("15551231111")));
  ASSERT_FALSE(id.empty());
  // A report request holds the order id only: a fault matching that id hits that order alone.
  Sim->AddFault(
      {{"endpoint", "vendor:MT:Report"}, {"kind", "status"}, {"status", 500}, {"match", id}});
  const THttpFields fields = {
      {"UserName", kUser}, {"UserPassword", kPassword}, {"ReturnType", "XML"}, {"Unqid", id}};
  // The report request holds the id, so the report fault matches it.
  EXPECT_EQ(client.PostForm(Sim->VendorUrl() + "MTReport.aspx", fields).Status, 500);
  // This second hit spends the first fault; the next post succeeds.
  EXPECT_EQ(post("15551232222"), 502);
  EXPECT_EQ(post("15551232222"), 200);
  // Removes the report fault, which was added without a times count.
  Sim->ClearFaults();
}

TEST(VxSimScenarioFileTest, FaultsAndAccountsComeFromTheScenarioFile) {
  vxtest::TSimOptions options;
  // Giving accounts here replaces the built-in ones, so the "vxdemo" account that works in the
  // restart test is refused below.
  options.Scenario = {
      {"vendor", {{"accounts", json::array({{{"user", "only"}, {"password", "one"}}})}}},
      {"faults",
       json::array({{{"endpoint", "portal"}, {"kind", "status"}, {"status", 502}, {"times", 1}}})}};
  vxtest::TSimProcess sim(options);
  zel::THttpSettings settings;
  settings.CABundle = sim.CAFile();
  THttpClient client(settings);
  const std::string page = sim.PortalUrl() + "message_credit_history.aspx?id=100200";
  // The fault from the scenario file hits the portal once, then the page answers normally.
  EXPECT_EQ(client.Get(page).Status, 502);
  EXPECT_EQ(client.Get(page).Status, 200);
  const THttpFields order = {{"UserName", "vxdemo"},
                             {"UserPassword", "vxdemo-pass"},
                             {"XMLPost", TextOrder("15551234567")},
                             {"PostWay", "sync"}};
  const auto refused = client.PostForm(sim.VendorUrl() + "MTNew.aspx", order);
  EXPECT_EQ(TagValue(refused.Body, "<Error>"), "Invalid UserName or UserPassword");
  THttpFields own = order;
  // Index 0 is UserName and index 1 is UserPassword, by their place in the list above.
  own[0].second = "only";
  own[1].second = "one";
  EXPECT_FALSE(
      TagValue(client.PostForm(sim.VendorUrl() + "MTNew.aspx", own).Body, "<transactionID>")
          .empty());
}

TEST(VxSimRestartTest, OrdersAndCertificateOutliveARestart) {
  // The process id in the directory name keeps runs started at the same time from sharing state.
  const std::string dir =
      std::filesystem::temp_directory_path() / ("vx-sim-restart-" + std::to_string(getpid()));
  // Clears anything left by an earlier run, so the first process starts with no stored orders.
  std::filesystem::remove_all(dir);
  vxtest::TSimOptions options;
  options.StateDir = dir;
  options.ExtraArgs = {"--orders-file", dir + "/orders.json"};
  std::string ca, id;
  {
    vxtest::TSimProcess sim(options);
    ca = sim.CAFile();
    zel::THttpSettings settings;
    settings.CABundle = ca;
    THttpClient client(settings);
    const auto answer =
        client.PostForm(sim.VendorUrl() + "ETNew.aspx", {{"UserName", "vxdemo"},
                                                         {"UserPassword", "vxdemo-pass"},
                                                         {"XMLPost", EmailOrder("pat@example.com")},
                                                         {"PostWay", "sync"}});
    id = TagValue(answer.Body, "<transactionID>");
    ASSERT_FALSE(id.empty()) << answer.Body;
    // Stop must end the process with exit code 0. Its output must then report exactly the one
    // order accepted.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_NE(sim.Output().find("orders accepted: 1"), std::string::npos) << sim.Output();
  }
  {
    vxtest::TSimProcess sim(options);
    // The same CA file still makes the new process trusted.
    zel::THttpSettings settings;
    settings.CABundle = ca;
    THttpClient client(settings);
    const auto report =
        client.PostForm(sim.VendorUrl() + "ETReport.aspx", {{"UserName", "vxdemo"},
                                                            {"UserPassword", "vxdemo-pass"},
                                                            {"ReturnType", "XML"},
                                                            {"Unqid", id}});
    EXPECT_EQ(TagValue(report.Body, "<Error>"), "") << report.Body;
    // The order was reloaded from the orders file, and its report is still at the pending stage.
    EXPECT_EQ(TagValue(report.Body, "<jobstatus>"), "Queued") << report.Body;
    const auto next =
        client.PostForm(sim.VendorUrl() + "ETNew.aspx", {{"UserName", "vxdemo"},
                                                         {"UserPassword", "vxdemo-pass"},
                                                         {"XMLPost", EmailOrder("pat@example.com")},
                                                         {"PostWay", "sync"}});
    const std::string nextId = TagValue(next.Body, "<transactionID>");
    EXPECT_FALSE(nextId.empty());
    // New ids don't start over after a restart, so they can't collide with reloaded orders.
    EXPECT_NE(nextId, id);
  }
  // Removes the state directory, including the CA and the orders file.
  std::filesystem::remove_all(dir);
}

}  // namespace
