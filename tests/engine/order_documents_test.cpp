#include "msgservice/engine/order_documents.h"

#include <gtest/gtest.h>

#include <string>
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

// The order documents exactly as the vendor must receive them, for records read from the
// practice database and posted to the simulated vendor.
class OrderDocumentTest : public SimVendorTest {
 protected:
  TDataExchangerBLI& Exchanger() {
    if (!exchanger_) exchanger_ = std::make_unique<TDataExchangerBLI>(SimTransport(1500), clock_);
    return *exchanger_;
  }

  // A live query positioned on one record, as the dispatchers hand it over.
  std::unique_ptr<zel::TZelQuery> Record(const std::string& table, int id,
                                         const std::string& columns = "*") {
    auto query = zel::CreateQuery(true);
    query->SetSQL("select " + columns + " from " + table + " where ID = " + std::to_string(id));
    query->Open();
    EXPECT_FALSE(query->Eof());
    return query;
  }

  void InsertArchive(int id, const char* mode, const char* contact, const char* replyTo,
                     const char* subject, const char* data, const char* dataVm) {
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
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    return FormValue(requests.back(), "XMLPost");
  }

  std::shared_ptr<TTestClock> clock_ =
      std::make_shared<TTestClock>(TDateTime::FromParts(2024, 7, 1, 14, 5, 9), Daylight(-240));
  std::unique_ptr<TDataExchangerBLI> exchanger_;
};

TEST_P(OrderDocumentTest, TelephoneOrder) {
  InsertArchive(1, "HOME_PHONE", "(555) 123-4567", "(555) 987-6543", nullptr,
                "Hello <Ann> & welcome.\r\nCafé at 9:30", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 1);
  std::string errorText, id;
  Exchanger().DispatchTelephoneMessage(*record, errorText, id);
  EXPECT_EQ(PostedDocument(),
            "<Orders><Order Type=\"VT\"><Phone>15551234567</Phone>"
            "<CallerID>15559876543</CallerID><StopTime>21:00</StopTime>"
            "<RestartTime>09:00</RestartTime><Documents><Document>"
            "<DocumentType>Live</DocumentType><DocumentID/><DocumentName>live.txt</DocumentName>"
            "<DocumentBinary>SGVsbG8gPEFubj4gJiB3ZWxjb21lLg0KQ2Fm6SBhdCA5OjMw</DocumentBinary>"
            "</Document><Document><DocumentType>Message</DocumentType><DocumentID/>"
            "<DocumentName>message.txt</DocumentName><DocumentBinary></DocumentBinary>"
            "</Document></Documents><HotOne>STOP</HotOne><HotTwo>DIALTO 15559876543</HotTwo>"
            "<HotThree/><HotFour/><HotFive/><HotSix/><HotSeven/>"
            "<HotEight/><HotNine/><HotZero/><HotStar/><HotPound/></Order></Orders>");
  EXPECT_FALSE(id.empty()) << errorText;
  EXPECT_EQ(errorText, "");
  EXPECT_TRUE(log().Has("TRACE", "Enter: DispatchTelephoneMessage"));
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchTelephoneMessage with result: " + id));
}

TEST_P(OrderDocumentTest, TelephoneOrderWithoutAUsableCallerId) {
  // Winter in a hosted Pacific practice: the standard-time telephone row for -480.
  MakeHosted("-480");
  clock_->Set(TDateTime::FromParts(2025, 1, 20, 8, 0));
  for (const char* replyTo : {"", "front desk"}) {
    SCOPED_TRACE(replyTo);
    Exec("DELETE FROM MSGCTR_ARCHIVE");
    Sim().ClearRequests();
    InsertArchive(2, "CELL_PHONE", "1-555-123-4567", replyTo, nullptr,
                  "Reminder: appointment tomorrow", "Please call back.");
    auto record = Record("MSGCTR_ARCHIVE", 2);
    std::string errorText, id;
    Exchanger().DispatchTelephoneMessage(*record, errorText, id);
    EXPECT_EQ(PostedDocument(),
              "<Orders><Order Type=\"VT\"><Phone>15551234567</Phone><CallerID></CallerID>"
              "<StopTime>24:00</StopTime><RestartTime>12:00</RestartTime><Documents><Document>"
              "<DocumentType>Live</DocumentType><DocumentID/><DocumentName>live.txt"
              "</DocumentName><DocumentBinary>UmVtaW5kZXI6IGFwcG9pbnRtZW50IHRvbW9ycm93"
              "</DocumentBinary></Document><Document><DocumentType>Message</DocumentType>"
              "<DocumentID/><DocumentName>message.txt</DocumentName>"
              "<DocumentBinary>UGxlYXNlIGNhbGwgYmFjay4=</DocumentBinary></Document></Documents>"
              "<HotOne>STOP</HotOne><HotTwo></HotTwo>"
              "<HotThree/><HotFour/><HotFive/><HotSix/><HotSeven/>"
              "<HotEight/><HotNine/><HotZero/><HotStar/><HotPound/></Order></Orders>");
    EXPECT_FALSE(id.empty()) << errorText;
  }
}

TEST_P(OrderDocumentTest, EmailOrder) {
  InsertArchive(3, "HOME_EMAIL", " pat@example.com ", "office@clinic.example", "Tom & Jerry",
                "Line 1\r\nLine 2 <b>bold</b> & more – €5", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 3);
  std::string errorText, id;
  Exchanger().DispatchEmailMessage(*record, errorText, id);
  EXPECT_EQ(PostedDocument(),
            "<Orders><Order Type=\"ET\"><EmailTo>pat@example.com</EmailTo>"
            "<EmailFrom>office@clinic.example</EmailFrom>"
            "<DisplayName>office@clinic.example</DisplayName>"
            "<EmailReplyTo>office@clinic.example</EmailReplyTo>"
            "<EmailSubject>Tom and Jerry</EmailSubject><HtmlFile/><HtmlID/><HTMLBinary/>"
            "<TextFile>message.txt</TextFile><TextID/>"
            "<TextBinary>TGluZSAxDQpMaW5lIDIgPGI+Ym9sZDwvYj4gJiBtb3JlIJYggDU=</TextBinary>"
            "<RtfFile/><RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/>"
            "<ReplaceLink>No</ReplaceLink><IsForward>No</IsForward>"
            "<IsUnsubscribe>No</IsUnsubscribe><Attachments><Attachment><AttachmentID/>"
            "<AttachmentName/><AttachmentBinary/></Attachment></Attachments>"
            "</Order></Orders>");
  EXPECT_FALSE(id.empty()) << errorText;
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchEmailMessage with result: " + id));
}

TEST_P(OrderDocumentTest, EmailBroadcastOrder) {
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
  EXPECT_EQ(PostedDocument(),
            "<Orders><Order Type=\"EB\"><Project>Broadcast: Grippe and Café – book your visit at "
            "Dr. Müller’s pr</Project><BillCode/><Date>2024-07-01</Date><Time>14:05</Time>"
            "<DisplayName>Dr. Müller's Office</DisplayName><From>news@clinic.example</From>"
            "<Subject>Grippe and Café – book your visit at Dr. Müller’s practice today</Subject>"
            "<ReplyTo>office@clinic.example</ReplyTo><Forward>No</Forward>"
            "<ReplaceLink>No</ReplaceLink><Unsubscribe>Yes</Unsubscribe>"
            "<NumberOfRedials>0</NumberOfRedials><NumberOfResends>2</NumberOfResends>"
            "<ResendInterval>3 Hours</ResendInterval><ListID/><ListName>email.csv</ListName>"
            "<ListBinary>RW1haWwsRmlyc3QNCmFubkBleGFtcGxlLmNvbSxBbm4NCmNhcmxAZXhhbXBsZS5vcmcsQ2F"
            "ybA==</ListBinary><EmailField>Email</EmailField><HtmlFile/><HtmlID/><HTMLBinary/>"
            "<TextFile>message.txt</TextFile><TextID/>"
            "<TextBinary>RGVhciBwYXRpZW50LA0KZmx1IHNob3RzICYgbW9yZQ==</TextBinary>"
            "<RtfFile/><RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/>"
            "<Attachments><Attachment><AttachmentID/><AttachmentName/><AttachmentBinary/>"
            "</Attachment></Attachments><Proofs><Proof/></Proofs><AutoLaunch>Yes</AutoLaunch>"
            "</Order></Orders>");
  EXPECT_FALSE(id.empty()) << errorText;
  const auto stored =
      db().Query("SELECT RECIPIENT_COUNT, ERROR_MESSAGE FROM MSGCTR_BROADCAST WHERE ID = 7");
  EXPECT_EQ(stored.at(0).at(0).AsInteger(), 2);
  EXPECT_EQ(stored.at(0).at(1).AsString(),
            "This message cannot be sent to some of the intended recipients due to invalid email "
            "address formats: \r\nbogus,Bob");
  const nlohmann::json order = Sim().Orders().back();
  EXPECT_EQ(order["id"], id);
  EXPECT_EQ(order["recipients"], nlohmann::json({"ann@example.com", "carl@example.org"}));
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchEmailBroadcast with result: " + id));
}

TEST_P(OrderDocumentTest, TextOrderCarriesServerDateAndClientTime) {
  conn().SetTag(-120);
  clock_->Set(TDateTime::FromParts(2024, 7, 1, 0, 30));
  InsertArchive(4, "CELL_TEXT", "555-123-4567", nullptr, nullptr,
                " Appt Tue 9:30 & bring your card ", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 4);
  std::string errorText, id;
  Exchanger().DispatchTextMessage(*record, errorText, id);
  EXPECT_EQ(PostedDocument(),
            "<Orders><Order Type=\"MT\"><ShortCode>95664</ShortCode>"
            "<CellPhoneNumber>15551234567</CellPhoneNumber><Date>2024-07-01</Date>"
            "<Time>22:30</Time><StopTime>22:00</StopTime><RestartTime>08:00</RestartTime>"
            "<OverType>truncate</OverType><MessageFile/><MessageID/>"
            "<Message>Appt Tue 9:30 and bring your card</Message></Order></Orders>");
  EXPECT_FALSE(id.empty()) << errorText;
  EXPECT_TRUE(log().Has("TRACE", "Exit: DispatchTextMessage with result: " + id));
}

// Values holding "&", "<" or ">" (after the cleaners) reach the vendor whole: it accepts the order
// and reads each value back as the record holds it, and no value adds or closes an element.
TEST_P(OrderDocumentTest, RecordValuesNeitherAddNorBreakElements) {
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
    ASSERT_FALSE(id.empty()) << document;
    EXPECT_EQ(document.find("<Bcc>"), std::string::npos) << document;
    EXPECT_EQ(document.find("<EmailTo>evil"), std::string::npos) << document;
    nlohmann::json read;
    for (const nlohmann::json& order : Sim().Orders()) {
      if (order["id"] == id) read = order["details"];
    }
    for (const auto& [key, value] : c.details.items()) EXPECT_EQ(read[key], value) << key;
  }
}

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
    fault["times"] = 1;
    Sim().AddFault(fault);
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
  auto partial = Record("MSGCTR_ARCHIVE", 3, "ID, CONTACT_VALUE, MESSAGE_DATA");
  std::string errorText, id;
  Exchanger().DispatchEmailMessage(*partial, errorText, id);
  EXPECT_EQ(errorText, "Communication Error");
  EXPECT_TRUE(RecordedRequests().empty());
}

TEST_P(OrderDocumentTest, SendWindowFailureLeavesTheTelephoneAndTextBuilders) {
  MakeHosted("n/a");
  InsertArchive(1, "HOME_PHONE", "5551234567", "", nullptr, "Hi", nullptr);
  auto record = Record("MSGCTR_ARCHIVE", 1);
  std::string errorText, id;
  EXPECT_THROW(Exchanger().DispatchTelephoneMessage(*record, errorText, id), zel::Exception);
  EXPECT_THROW(Exchanger().DispatchTextMessage(*record, errorText, id), zel::Exception);
  EXPECT_NE(errorText, "Communication Error");
  EXPECT_TRUE(RecordedRequests().empty());
}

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
    Sim().AddFault({{"kind", kind}, {"status", 502}, {"times", 1}});
    auto again = Record("MSGCTR_BROADCAST", 8);
    try {
      Exchanger().DispatchEmailBroadcast(*again, errorText, id);
      ADD_FAILURE() << "no exception";
    } catch (const zel::Exception& e) {
      EXPECT_TRUE(zel::StartsText("DispatchEmailBroadcast:PostMessage:", e.what())) << e.what();
    }
    EXPECT_NE(errorText, "Communication Error");
    EXPECT_FALSE(Exchanger().HasWebRequest());
  }

  // A record without a column the order needs: raised, not posted.
  Sim().ClearRequests();
  auto partial = Record("MSGCTR_BROADCAST", 8, "ID, RECIPIENT_LIST, MESSAGE_DATA");
  try {
    Exchanger().DispatchEmailBroadcast(*partial, errorText, id);
    ADD_FAILURE() << "no exception";
  } catch (const zel::Exception& e) {
    EXPECT_TRUE(zel::StartsText("DispatchEmailBroadcast:", e.what())) << e.what();
  }
  EXPECT_TRUE(RecordedRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, OrderDocumentTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::engine
