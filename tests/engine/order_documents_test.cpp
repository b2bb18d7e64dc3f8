/*
 * Checks the one-line XML order documents that TDataExchangerBLI builds from practice-database
 * records and posts to the simulated vendor, and how each Dispatch method handles a failed post.
 * Each test inserts a row, opens a query positioned on it, and calls one Dispatch method through a
 * lazily created exchanger that shares the fixture's test clock. It then takes the single recorded
 * post and flattens it with ReadOrder into (path, text) pairs. Those pairs are compared, in order,
 * with lists built by TelephoneOrderLeaves, Joined and the shared tails. The failure tests add
 * one-shot faults to the simulator. They check that single-recipient builders report
 * "Communication Error", while the broadcast builder raises on every failure except a timeout.
 */
#include "msgservice/engine/order_documents.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <pugixml.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "tests/engine/engine_fixture.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_query.h"

namespace vxtest::engine {
namespace {

using vx::TDataExchangerBLI;
using zel::TDateTime;

// The cases cover the empty string, plain ASCII, characters that exist in the code page, one that
// does not (encoded as "?"), and mixed punctuation.
TEST(EncodeDocumentText, IsBase64OfTheWindows1252Text) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"é", "6Q=="},
      {"€", "gA=="},   // 0x80 in Windows-1252
      {"日", "Pw=="},  // not in the code page: "?"
      {"Grüße – “quoted” ✓", "R3L832UgliCTcXVvdGVklCA/"},
      {"Reminder: appointment tomorrow", "UmVtaW5kZXI6IGFwcG9pbnRtZW50IHRvbW9ycm93"},
  };
  for (const Case& c : cases) EXPECT_EQ(vx::EncodeDocumentText(c.text), c.expected) << c.text;
  // Long payloads stay on one line.
  EXPECT_EQ(vx::EncodeDocumentText(std::string(3000, 'x')).find('\n'), std::string::npos);
}

// ---- Order documents read back ---------------------------------------------------------------

using Leaves = std::vector<std::pair<std::string, std::string>>;

// Base64 (RFC 4648, "=" fill, one line) of `bytes`: the expected encoded values are written as the
// Windows-1252 bytes of the record's text.
std::string Base64(const std::string& bytes) {
  // Four output characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For example, 4 bytes give (4+2)/3 = 2 groups, so 8 characters and a
  // 9-byte buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without the NUL, so the resize drops the terminator; empty
  // input gives n = 0 and an empty string.
  out.resize(static_cast<size_t>(n));
  return out;
}

// An order document parsed as XML: "Order@Type", then every element without child elements in
// document order, named by its path below Order, with its text ("" when empty). Fails the test
// when the document is not one line holding one Order in Orders.
Leaves ReadOrder(const std::string& document) {
  EXPECT_EQ(document.find_first_of("\r\n"), std::string::npos) << "not one line: " << document;
  // rfind with position 0 is a starts-with test: the document must open with exactly this prefix.
  EXPECT_EQ(document.rfind("<Orders><Order Type=", 0), 0u) << document;
  pugi::xml_document xml;
  const pugi::xml_parse_result parsed = xml.load_string(document.c_str());
  EXPECT_TRUE(parsed) << parsed.description() << ": " << document;
  const pugi::xml_node order = xml.child("Orders").child("Order");
  // A second Order (or any sibling after it) would make the document hold more than one order.
  EXPECT_TRUE(order.next_sibling().empty()) << document;
  // The Type attribute is listed first, so every expected list begins with its "Order@Type" pair.
  Leaves leaves = {{"Order@Type", order.attribute("Type").value()}};
  // The lambda is stored in a std::function so that it can call itself by name for nested
  // elements.
  const std::function<void(const pugi::xml_node&, const std::string&)> walk =
      [&](const pugi::xml_node& node, const std::string& path) {
        for (const pugi::xml_node& child : node.children()) {
          if (child.type() != pugi::node_element) continue;
          const std::string name = path + child.name();
          // An element with at least one element child is a container and is descended with its
          // path plus "/", for example "Documents/Document/". Otherwise it is a leaf whose first
          // text is recorded. Text and comment nodes directly under a container are skipped.
          if (child.find_child(
                  [](const pugi::xml_node& n) { return n.type() == pugi::node_element; })) {
            walk(child, name + "/");
          } else {
            leaves.emplace_back(name, child.child_value());
          }
        }
      };
  // Paths start below Order, so the leaf is "Phone" rather than "Order/Phone".
  walk(order, "");
  return leaves;
}

// The elements of each kind of order in the vendor's order, with the values of one record.
struct TelephoneValues {
  std::string phone, callerId, stopTime, restartTime, live, message;
};
Leaves TelephoneOrderLeaves(const TelephoneValues& v) {
  Leaves leaves = {{"Order@Type", "VT"},
                   {"Phone", v.phone},
                   {"CallerID", v.callerId},
                   {"StopTime", v.stopTime},
                   {"RestartTime", v.restartTime}};
  // Live comes before Message, and both Documents use the same paths, so only the vector order
  // tells them apart.
  for (const auto& [type, name, text] :
       {std::tuple{"Live", "live.txt", v.live}, std::tuple{"Message", "message.txt", v.message}}) {
    leaves.insert(leaves.end(), {{"Documents/Document/DocumentType", type},
                                 {"Documents/Document/DocumentID", ""},
                                 {"Documents/Document/DocumentName", name},
                                 {"Documents/Document/DocumentBinary", Base64(text)}});
  }
  leaves.insert(leaves.end(),
                {{"HotOne", "STOP"}, {"HotTwo", v.callerId.empty() ? "" : "DIALTO " + v.callerId}});
  for (const char* key : {"HotThree", "HotFour", "HotFive", "HotSix", "HotSeven", "HotEight",
                          "HotNine", "HotZero", "HotStar", "HotPound"}) {
    leaves.emplace_back(key, "");
  }
  return leaves;
}

// The empty file elements and the single empty attachment are shared by the email and broadcast
// expectations, at the positions where Joined places them.
const Leaves kNoFiles = {{"RtfFile", ""},    {"RtfID", ""},   {"EnrichedFile", ""},
                         {"EnrichedID", ""}, {"XmlFile", ""}, {"XmlID", ""}};
const Leaves kNoAttachment = {{"Attachments/Attachment/AttachmentID", ""},
                              {"Attachments/Attachment/AttachmentName", ""},
                              {"Attachments/Attachment/AttachmentBinary", ""}};

// Concatenates the parts in argument order, because ReadOrder's result is compared as one ordered
// vector.
Leaves Joined(std::initializer_list<Leaves> parts) {
  Leaves all;
  for (const Leaves& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The order documents the vendor receives, for records read from the practice database and
// posted to the simulated vendor, read back element by element.
class OrderDocumentTest : public SimVendorTest {
 protected:
  // Created on first use, after the test's own setup calls, and then reused for every later
  // dispatch in the same test. clock_ is handed over as a shared pointer, so later clock_->Set
  // calls act on that same clock object.
  TDataExchangerBLI& Exchanger() {
    if (!exchanger_) exchanger_ = std::make_unique<TDataExchangerBLI>(SimTransport(1500), clock_);
    return *exchanger_;
  }

  // A live query positioned on one record, as the dispatchers hand it over.
  std::unique_ptr<zel::TZelQuery> Record(const std::string& table, int id,
                                         const std::string& columns = "*") {
    auto query = zel::CreateQuery(true);
    // Builds the SQL text from test-supplied table, id and columns. A narrower column list gives a
    // record that lacks columns an order needs.
    query->SetSQL("select " + columns + " from " + table + " where ID = " + std::to_string(id));
    query->Open();
    // EXPECT rather than ASSERT, so a missing row still returns the query, positioned at Eof.
    EXPECT_FALSE(query->Eof());
    return query;
  }

  void InsertArchive(int id, const char* mode, const char* contact, const char* replyTo,
                     const char* subject, const char* data, const char* dataVm) {
    // Parameters bind in order: the id, then the six texts. A null pointer becomes a
    // default-constructed Value, and STAGE is fixed at 0 in the SQL.
    std::vector<zel::driver::Value> values = {zel::driver::Value::FromInt64(id)};
    for (const char* v : {mode, contact, replyTo, subject, data, dataVm}) {
      values.push_back(v ? zel::driver::Value::FromText(v) : zel::driver::Value());
    }
    db().Exec(
        "INSERT INTO MSGCTR_ARCHIVE (ID, STAGE, CONTACT_MODE, CONTACT_VALUE, REPLY_TO, "
        "EMAIL_SUBJECT, MESSAGE_DATA, MESSAGE_DATA_VM) VALUES (?, 0, ?, ?, ?, ?, ?, ?)",
        values);
  }

  // The XMLPost of the only order post the vendor received.
  std::string PostedDocument() {
    const std::vector<nlohmann::json> requests = RecordedRequests();
    // Exactly one post is expected per dispatch, which is why looping tests clear the simulator's
    // requests first. With none, an empty string is returned so that ReadOrder fails its checks
    // instead of the test crashing.
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    return FormValue(requests.back(), "XMLPost");
  }

  // The default clock reads 2024-07-01 14:05:09. The broadcast test's Date "2024-07-01" and Time
  // "14:05" (seconds dropped) come from it.
  std::shared_ptr<TTestClock> clock_ =
      std::make_shared<TTestClock>(TDateTime::FromParts(2024, 7, 1, 14, 5, 9), Daylight(-240));
  std::unique_ptr<TDataExchangerBLI> exchanger_;
};

// The phone "(555) 123-4567" becomes "15551234567": its digits with a leading 1. The reply-to
// number becomes the caller id, and a null MESSAGE_DATA_VM gives an empty Message document. The
// live text keeps "<", "&" and CRLF, and é turns into the byte 0xE9.
TEST_P(OrderDocumentTest, TelephoneOrder) {
  InsertArchive(1, "HOME_PHONE", "(555) 123-4567", "(555) 987-6543", nullptr,
                "Hello <Ann> & welcome.\r\nCafé at 9:30", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 1);
  std::string errorText, id;
  Exchanger().DispatchTelephoneMessage(*record, errorText, id);
  EXPECT_EQ(ReadOrder(PostedDocument()),
            TelephoneOrderLeaves({.phone = "15551234567",
                                  .callerId = "15559876543",
                                  .stopTime = "21:00",
                                  .restartTime = "09:00",
                                  .live = "Hello <Ann> & welcome.\r\nCaf\xE9 at 9:30",
                                  .message = ""}));
  EXPECT_FALSE(id.empty()) << errorText;
  EXPECT_EQ(errorText, "");
  EXPECT_TRUE(log().Has("TRACE", "Enter: DispatchTelephoneMessage"));
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchTelephoneMessage with result: " + id));
}

TEST_P(OrderDocumentTest, TelephoneOrderWithoutAUsableCallerId) {
  // Winter in a hosted Pacific practice: the standard-time telephone row for -480.
  MakeHosted("-480");
  clock_->Set(TDateTime::FromParts(2025, 1, 20, 8, 0));
  // The empty and the non-numeric reply-to both leave CallerID empty. Each pass deletes the rows
  // and clears the requests so that PostedDocument sees exactly one post.
  for (const char* replyTo : {"", "front desk"}) {
    SCOPED_TRACE(replyTo);
    Exec("DELETE FROM MSGCTR_ARCHIVE");
    Sim().ClearRequests();
    // "1-555-123-4567" already carries the leading 1 and gives the same "15551234567" as the bare
    // ten digits. Under this hosted setting and clock, the stop and restart times become 24:00 and
    // 12:00.
    InsertArchive(2, "CELL_PHONE", "1-555-123-4567", replyTo, nullptr,
                  "Reminder: appointment tomorrow", "Please call back.");
    auto record = Record("MSGCTR_ARCHIVE", 2);
    std::string errorText, id;
    Exchanger().DispatchTelephoneMessage(*record, errorText, id);
    const std::string document = PostedDocument();
    EXPECT_EQ(ReadOrder(document), TelephoneOrderLeaves({.phone = "15551234567",
                                                         .callerId = "",
                                                         .stopTime = "24:00",
                                                         .restartTime = "12:00",
                                                         .live = "Reminder: appointment tomorrow",
                                                         .message = "Please call back."}));
    // No caller id: each opening tag directly followed by its closing tag.
    EXPECT_NE(document.find("<CallerID></CallerID>"), std::string::npos) << document;
    // ReadOrder cannot tell "<X/>" from "<X></X>", so the raw text is searched for the explicit
    // open-and-close form.
    EXPECT_NE(document.find("<HotTwo></HotTwo>"), std::string::npos) << document;
    EXPECT_FALSE(id.empty()) << errorText;
  }
}

TEST_P(OrderDocumentTest, EmailOrder) {
  // The contact is trimmed, and the reply-to fills EmailFrom, DisplayName and EmailReplyTo. The
  // subject's "&" becomes "and", but the body keeps "&" and "<b>". In the body, "–" becomes 0x96
  // and "€" becomes 0x80.
  InsertArchive(3, "HOME_EMAIL", " pat@example.com ", "office@clinic.example", "Tom & Jerry",
                "Line 1\r\nLine 2 <b>bold</b> & more – €5", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 3);
  std::string errorText, id;
  Exchanger().DispatchEmailMessage(*record, errorText, id);
  EXPECT_EQ(ReadOrder(PostedDocument()),
            Joined({{{"Order@Type", "ET"},
                     {"EmailTo", "pat@example.com"},
                     {"EmailFrom", "office@clinic.example"},
                     {"DisplayName", "office@clinic.example"},
                     {"EmailReplyTo", "office@clinic.example"},
                     {"EmailSubject", "Tom and Jerry"},
                     {"HtmlFile", ""},
                     {"HtmlID", ""},
                     {"HTMLBinary", ""},
                     {"TextFile", "message.txt"},
                     {"TextID", ""},
                     {"TextBinary", Base64("Line 1\r\nLine 2 <b>bold</b> & more \x96 \x80"
                                           "5")}},
                    kNoFiles,
                    {{"ReplaceLink", "No"}, {"IsForward", "No"}, {"IsUnsubscribe", "No"}},
                    kNoAttachment}));
  EXPECT_FALSE(id.empty()) << errorText;
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchEmailMessage with result: " + id));
}

TEST_P(OrderDocumentTest, EmailBroadcastOrder) {
  // The recipient list has a header row, two valid addresses and "bogus,Bob". The sender email
  // carries a leading space that the order trims.
  db().Exec(
      "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, RECIPIENT_LIST, MESSAGE_DATA, EMAIL_SUBJECT, "
      "SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (7, 0, ?, ?, ?, ?, ?, ?)",
      {zel::driver::Value::FromText(
           "Email,First\r\nann@example.com,Ann\r\nbogus,Bob\r\ncarl@example.org,Carl"),
       zel::driver::Value::FromText("Dear patient,\r\nflu shots & more"),
       zel::driver::Value::FromText(
           "Grippe & Café – book your visit at Dr. Müller’s practice today"),
       zel::driver::Value::FromText("Dr. Müller's Office"),
       zel::driver::Value::FromText(" news@clinic.example"),
       zel::driver::Value::FromText("office@clinic.example")});
  auto record = Record("MSGCTR_BROADCAST", 7);
  std::string errorText, id;
  Exchanger().DispatchEmailBroadcast(*record, errorText, id);
  // The project: the subject's first 50 characters, then cleaned; date and time: the host's.
  EXPECT_EQ(
      ReadOrder(PostedDocument()),
      Joined(
          {{{"Order@Type", "EB"},
            {"Project", "Broadcast: Grippe and Café – book your visit at Dr. Müller’s pr"},
            {"BillCode", ""},
            {"Date", "2024-07-01"},
            {"Time", "14:05"},
            {"DisplayName", "Dr. Müller's Office"},
            {"From", "news@clinic.example"},
            {"Subject", "Grippe and Café – book your visit at Dr. Müller’s practice today"},
            {"ReplyTo", "office@clinic.example"},
            {"Forward", "No"},
            {"ReplaceLink", "No"},
            {"Unsubscribe", "Yes"},
            {"NumberOfRedials", "0"},
            {"NumberOfResends", "2"},
            {"ResendInterval", "3 Hours"},
            {"ListID", ""},
            {"ListName", "email.csv"},
            {"ListBinary", Base64("Email,First\r\nann@example.com,Ann\r\ncarl@example.org,Carl")},
            {"EmailField", "Email"},
            {"HtmlFile", ""},
            {"HtmlID", ""},
            {"HTMLBinary", ""},
            {"TextFile", "message.txt"},
            {"TextID", ""},
            {"TextBinary", Base64("Dear patient,\r\nflu shots & more")}},
           kNoFiles,
           kNoAttachment,
           {{"Proofs/Proof", ""}, {"AutoLaunch", "Yes"}}}));
  EXPECT_FALSE(id.empty()) << errorText;
  const auto stored =
      db().Query("SELECT RECIPIENT_COUNT, ERROR_MESSAGE FROM MSGCTR_BROADCAST WHERE ID = 7");
  // The invalid row is left out of both the list sent and RECIPIENT_COUNT, and ERROR_MESSAGE names
  // it after a CRLF.
  EXPECT_EQ(stored.at(0).at(0).AsInteger(), 2);
  EXPECT_EQ(stored.at(0).at(1).AsString(),
            "This message cannot be sent to some of the intended recipients due to invalid email "
            "address formats: \r\nbogus,Bob");
  // The simulator's last order carries the returned id and only the two valid addresses.
  const nlohmann::json order = Sim().Orders().back();
  EXPECT_EQ(order["id"], id);
  EXPECT_EQ(order["recipients"], nlohmann::json({"ann@example.com", "carl@example.org"}));
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchEmailBroadcast with result: " + id));
}

// With the clock at 00:30, Time reads 22:30 while Date stays 2024-07-01: the two fields come from
// different sources and can fall on different days. The message is trimmed and its "&" becomes
// "and".
TEST_P(OrderDocumentTest, TextOrderCarriesServerDateAndClientTime) {
  conn().SetTag(-120);
  clock_->Set(TDateTime::FromParts(2024, 7, 1, 0, 30));
  InsertArchive(4, "CELL_TEXT", "555-123-4567", nullptr, nullptr,
                " Appt Tue 9:30 & bring your card ", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 4);
  std::string errorText, id;
  Exchanger().DispatchTextMessage(*record, errorText, id);
  // The host's date with the client's time of day.
  EXPECT_EQ(ReadOrder(PostedDocument()),
            (Leaves{{"Order@Type", "MT"},
                    {"ShortCode", "95664"},
                    {"CellPhoneNumber", "15551234567"},
                    {"Date", "2024-07-01"},
                    {"Time", "22:30"},
                    {"StopTime", "22:00"},
                    {"RestartTime", "08:00"},
                    {"OverType", "truncate"},
                    {"MessageFile", ""},
                    {"MessageID", ""},
                    {"Message", "Appt Tue 9:30 and bring your card"}}));
  EXPECT_FALSE(id.empty()) << errorText;
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchTextMessage with result: " + id));
}

// Values holding "&", "<" or ">" (after the cleaners) reach the vendor whole: it accepts the order
// and reads each value back as the record holds it, and no value adds or closes an element.
TEST_P(OrderDocumentTest, RecordValuesNeitherAddNorBreakElements) {
  // The broadcast subject and sender name, and each archive contact, reply-to and subject, hold
  // markup characters or closing tags. The expected read-backs show that "&" becomes "and" in
  // subjects, messages and the project, but stays in display names and addresses.
  db().Exec(
      "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, RECIPIENT_LIST, MESSAGE_DATA, EMAIL_SUBJECT, "
      "SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (9, 0, ?, 'Hi', ?, ?, "
      "'news@clinic.example', 'office@clinic.example')",
      {zel::driver::Value::FromText("Email\r\nann@example.com"),
       zel::driver::Value::FromText("Flu <shots> & more</Subject><Bcc>x@attacker.example</Bcc>"),
       zel::driver::Value::FromText("Smith & Jones <Dental>")});
  InsertArchive(1, "HOME_EMAIL", "a@b.c</EmailTo><EmailTo>evil@attacker.example",
                "office@clinic.example", "Visit", "Hi", nullptr);
  InsertArchive(2, "WORK_EMAIL", "pat@example.com", "Front <desk> & Co",
                "Hi</EmailSubject><Bcc>evil@attacker.example</Bcc><EmailSubject>", "Hi", nullptr);
  InsertArchive(3, "CELL_TEXT", "5551234567", nullptr, nullptr, "Is 5 < 6? Yes & 7 > 6", nullptr);
  struct Case {
    const char* table;
    int id;
    // A pointer to member lets one loop drive all three builders; the call at the loop needs the
    // parentheses around Exchanger().*c.builder.
    void (TDataExchangerBLI::*builder)(zel::TDataSet&, std::string&, std::string&);
    nlohmann::json details;  // what the vendor read from the order
  };
  const Case cases[] = {
      {"MSGCTR_ARCHIVE",
       1,
       &TDataExchangerBLI::DispatchEmailMessage,
       {{"to", "a@b.c</EmailTo><EmailTo>evil@attacker.example"}}},
      {"MSGCTR_ARCHIVE",
       2,
       &TDataExchangerBLI::DispatchEmailMessage,
       {{"display_name", "Front <desk> & Co"},
        {"subject", "Hi</EmailSubject><Bcc>evil@attacker.example</Bcc><EmailSubject>"}}},
      {"MSGCTR_ARCHIVE",
       3,
       &TDataExchangerBLI::DispatchTextMessage,
       {{"message", "Is 5 < 6? Yes and 7 > 6"}}},
      {"MSGCTR_BROADCAST",
       9,
       &TDataExchangerBLI::DispatchEmailBroadcast,
       {{"display_name", "Smith & Jones <Dental>"},
        {"project", "Broadcast: Flu <shots> and more</Subject><Bcc>x@attacker.exampl"},
        {"subject", "Flu <shots> and more</Subject><Bcc>x@attacker.example</Bcc>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + std::to_string(c.id));
    Sim().ClearRequests();
    auto record = Record(c.table, c.id);
    std::string errorText, id;
    (Exchanger().*c.builder)(*record, errorText, id);
    const std::string document = PostedDocument();
    EXPECT_EQ(errorText, "");
    // ASSERT ends the whole test, since the later lookups key on the id.
    ASSERT_FALSE(id.empty()) << document;
    // Neither tag appears in the raw text, so the values went in as text, not as markup.
    EXPECT_EQ(document.find("<Bcc>"), std::string::npos) << document;
    EXPECT_EQ(document.find("<EmailTo>evil"), std::string::npos) << document;
    nlohmann::json read;
    // Picks the simulator order with this id. If none matches, read stays null and every detail
    // comparison below fails.
    for (const nlohmann::json& order : Sim().Orders()) {
      if (order["id"] == id) read = order["details"];
    }
    // Only the listed keys are compared; other details the simulator read are not checked.
    for (const auto& [key, value] : c.details.items()) EXPECT_EQ(read[key], value) << key;
  }
}

// Each fault kind (dropped connection, HTTP 500, timeout) is swallowed by the builder. The builder
// sets errorText to "Communication Error", clears the stale id, logs one ERROR line and releases
// its web request. The telephone builder runs twice, so a second failure on the same exchanger is
// covered.
TEST_P(OrderDocumentTest, SingleRecipientBuildersTurnFailuresIntoCommunicationError) {
  InsertArchive(1, "HOME_PHONE", "5551234567", "", nullptr, "Hi", nullptr);
  InsertArchive(3, "HOME_EMAIL", "pat@example.com", "office@clinic.example", "S", "Hi", nullptr);
  InsertArchive(4, "CELL_TEXT", "5551234567", nullptr, nullptr, "Hi", nullptr);
  struct Case {
    const char* name;
    int id;
    void (TDataExchangerBLI::*builder)(zel::TDataSet&, std::string&, std::string&);
    nlohmann::json fault;
  };
  const Case cases[] = {
      {"DispatchTelephoneMessage",
       1,
       &TDataExchangerBLI::DispatchTelephoneMessage,
       {{"kind", "drop"}}},
      {"DispatchEmailMessage",
       3,
       &TDataExchangerBLI::DispatchEmailMessage,
       {{"kind", "status"}, {"status", 500}}},
      {"DispatchTextMessage", 4, &TDataExchangerBLI::DispatchTextMessage, {{"kind", "timeout"}}},
      {"DispatchTelephoneMessage",
       1,
       &TDataExchangerBLI::DispatchTelephoneMessage,
       {{"kind", "timeout"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.fault.dump());
    nlohmann::json fault = c.fault;
    // The fault applies to the next request only, so cases do not leak into one another.
    fault["times"] = 1;
    Sim().AddFault(fault);
    // The log is cleared per case so that the ERROR count of 1 belongs to this dispatch alone.
    log().Clear();
    auto record = Record("MSGCTR_ARCHIVE", c.id);
    std::string errorText, id = "stale";
    EXPECT_NO_THROW((Exchanger().*c.builder)(*record, errorText, id));
    EXPECT_EQ(errorText, "Communication Error");
    EXPECT_EQ(id, "");
    EXPECT_EQ(log().CountStartingWith("ERROR", std::string(c.name) + ": PostMessage:"), 1);
    EXPECT_TRUE(log().Has("TRACE", std::string("Exit: ") + c.name + " with result: "));
    EXPECT_FALSE(Exchanger().HasWebRequest());
  }

  // A record without a column the order needs fails before anything is posted.
  Sim().ClearRequests();
  // Lacks CONTACT_MODE, REPLY_TO and EMAIL_SUBJECT. The builder still reports "Communication
  // Error", but posts nothing.
  auto partial = Record("MSGCTR_ARCHIVE", 3, "ID, CONTACT_VALUE, MESSAGE_DATA");
  std::string errorText, id;
  Exchanger().DispatchEmailMessage(*partial, errorText, id);
  EXPECT_EQ(errorText, "Communication Error");
  EXPECT_TRUE(RecordedRequests().empty());
}

TEST_P(OrderDocumentTest, SendWindowFailureLeavesTheTelephoneAndTextBuilders) {
  // With this hosted value the send window cannot be worked out. Both builders then raise
  // zel::Exception instead of reporting, and neither posts.
  MakeHosted("n/a");
  InsertArchive(1, "HOME_PHONE", "5551234567", "", nullptr, "Hi", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 1);
  std::string errorText, id;
  EXPECT_THROW(Exchanger().DispatchTelephoneMessage(*record, errorText, id), zel::Exception);
  EXPECT_THROW(Exchanger().DispatchTextMessage(*record, errorText, id), zel::Exception);
  EXPECT_NE(errorText, "Communication Error");
  EXPECT_TRUE(RecordedRequests().empty());
}

// The broadcast builder behaves the other way round from the single-recipient ones. A timeout
// returns normally with id "BLI timeout" and an empty errorText, while a dropped connection or an
// error status raises with a "DispatchEmailBroadcast:PostMessage:" prefix.
TEST_P(OrderDocumentTest, BroadcastFailuresRaiseButATimeOutIsReported) {
  db().Exec(
      "INSERT INTO MSGCTR_BROADCAST (ID, STAGE, RECIPIENT_LIST, MESSAGE_DATA, EMAIL_SUBJECT, "
      "SENDER_NAME, SENDER_EMAIL, REPLY_TO) VALUES (8, 0, ?, 'Hi', 'News', 'Clinic', "
      "'news@clinic.example', 'office@clinic.example')",
      {zel::driver::Value::FromText("Email\r\nann@example.com")});
  std::string errorText, id;

  Sim().AddFault({{"kind", "timeout"}, {"times", 1}});
  auto record = Record("MSGCTR_BROADCAST", 8);
  EXPECT_NO_THROW(Exchanger().DispatchEmailBroadcast(*record, errorText, id));
  EXPECT_EQ(id, "BLI timeout");
  EXPECT_EQ(errorText, "");

  for (const char* kind : {"drop", "status"}) {
    SCOPED_TRACE(kind);
    // The status entry is only read for the "status" kind; the "drop" case carries it too,
    // harmlessly.
    Sim().AddFault({{"kind", kind}, {"status", 502}, {"times", 1}});
    auto again = Record("MSGCTR_BROADCAST", 8);
    try {
      Exchanger().DispatchEmailBroadcast(*again, errorText, id);
      ADD_FAILURE() << "no exception";
    } catch (const zel::Exception& e) {
      EXPECT_TRUE(zel::StartsText("DispatchEmailBroadcast:PostMessage:", e.what())) << e.what();
    }
    // errorText and id are shared across calls, so this only checks that a raising failure never
    // writes "Communication Error".
    EXPECT_NE(errorText, "Communication Error");
    EXPECT_FALSE(Exchanger().HasWebRequest());
  }

  // A record without a column the order needs: raised, not posted.
  Sim().ClearRequests();
  // Lacks the subject and sender columns, so the failure surfaces as an exception with the
  // builder's name as prefix, before any request.
  auto partial = Record("MSGCTR_BROADCAST", 8, "ID, RECIPIENT_LIST, MESSAGE_DATA");
  try {
    Exchanger().DispatchEmailBroadcast(*partial, errorText, id);
    ADD_FAILURE() << "no exception";
  } catch (const zel::Exception& e) {
    EXPECT_TRUE(zel::StartsText("DispatchEmailBroadcast:", e.what())) << e.what();
  }
  EXPECT_TRUE(RecordedRequests().empty());
}

// Each test runs once per engine that AllEngines yields, with EngineParamName giving the name of
// each instance.
INSTANTIATE_TEST_SUITE_P(Engines, OrderDocumentTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
