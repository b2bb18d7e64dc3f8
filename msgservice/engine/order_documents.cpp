/*
 * Builds the vendor order documents for voice calls, e-mails, e-mail broadcasts and text messages
 * from a query's current record, and posts them. Each Dispatch member clears its two outputs,
 * builds its order from the record's columns, and hands it with its type code (VT, ET, EB or MT)
 * to PostMessage. Message bodies go through EncodeDocumentText. OrderDocumentForLog,
 * MaskVendorPersonalData and VendorAnswerForLog give the forms of an order and of a vendor answer
 * that may be logged.
 */
#include "msgservice/engine/order_documents.h"

#include <openssl/evp.h>

#include <vector>

#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/data_set.h"
#include "zelkit/logging/log_masking.h"
#include "zelkit/logging/zel_log_file.h"

// Every order document is one line of text: the pieces below concatenated with nothing between
// them. A value taken from a record goes through zel::XmlText (apostrophes and quotes stay as
// they are), so that no record can add, close or break an element; message texts travel
// Base64-encoded.
namespace vx {

namespace {

// The voice, e-mail and text dispatchers set this as ErrorText when building or posting an order
// raises; the exception's own message goes to the error log instead.
const char* kCommunicationError = "Communication Error";

// Reads a column of the query's current record as text; every builder reads the record this way,
// so the query must already be positioned on the record being sent.
std::string Column(zel::TDataSet& query, const char* name) {
  return query.FieldByName(name).AsString();
}

std::string TelephoneOrder(zel::TDataSet& query, const std::string& stopTime,
                           const std::string& restartTime) {
  const std::string replyTo = Column(query, "REPLY_TO");
  // REPLY_TO is cleaned only when it is present. When the number is empty, or cleans away to
  // nothing, CallerID and HotTwo are both written empty; otherwise a cleaned number N gives HotTwo
  // "DIALTO N".
  const std::string callerId =
      replyTo.empty() ? std::string() : TDataExchangerBLI::CleanPhoneNumber(replyTo);
  const std::string hotKey = callerId.empty() ? std::string() : "DIALTO " + callerId;
  std::string xml = "<Orders><Order Type=\"VT\"><Phone>";
  xml += zel::XmlText(TDataExchangerBLI::CleanPhoneNumber(Column(query, "CONTACT_VALUE")));
  xml += "</Phone>";
  xml += "<CallerID>" + zel::XmlText(callerId) + "</CallerID>";
  xml += "<StopTime>" + stopTime + "</StopTime>";
  xml += "<RestartTime>" + restartTime + "</RestartTime>";
  xml += "<Documents>";
  xml += "<Document>";
  xml += "<DocumentType>Live</DocumentType>";
  xml += "<DocumentID/>";
  xml += "<DocumentName>live.txt</DocumentName>";
  // Two documents carry the message: MESSAGE_DATA as the one typed Live and MESSAGE_DATA_VM as the
  // one typed Message, each Base64-encoded by EncodeDocumentText.
  xml +=
      "<DocumentBinary>" + EncodeDocumentText(Column(query, "MESSAGE_DATA")) + "</DocumentBinary>";
  xml += "</Document>";
  xml += "<Document>";
  xml += "<DocumentType>Message</DocumentType>";
  xml += "<DocumentID/>";
  xml += "<DocumentName>message.txt</DocumentName>";
  xml += "<DocumentBinary>" + EncodeDocumentText(Column(query, "MESSAGE_DATA_VM")) +
         "</DocumentBinary>";
  xml += "</Document>";
  xml += "</Documents>";
  xml += "<HotOne>STOP</HotOne>";
  xml += "<HotTwo>" + zel::XmlText(hotKey) + "</HotTwo>";
  xml += "<HotThree/><HotFour/><HotFive/><HotSix/><HotSeven/>";
  xml += "<HotEight/><HotNine/><HotZero/><HotStar/><HotPound/>";
  xml += "</Order></Orders>";
  return xml;
}

std::string EmailOrder(zel::TDataSet& query) {
  const std::string replyTo = Column(query, "REPLY_TO");
  // The reply address is cleaned once and used for both EmailFrom and EmailReplyTo, while
  // DisplayName gets the uncleaned REPLY_TO text.
  const std::string replyAddress = TDataExchangerBLI::CleanEmailAddress(replyTo);
  std::string xml = "<Orders><Order Type=\"ET\"><EmailTo>";
  xml += zel::XmlText(TDataExchangerBLI::CleanEmailAddress(Column(query, "CONTACT_VALUE")));
  xml += "</EmailTo>";
  xml += "<EmailFrom>" + zel::XmlText(replyAddress) + "</EmailFrom>";
  xml += "<DisplayName>" + zel::XmlText(replyTo) + "</DisplayName>";
  xml += "<EmailReplyTo>" + zel::XmlText(replyAddress) + "</EmailReplyTo>";
  xml += "<EmailSubject>" +
         zel::XmlText(TDataExchangerBLI::CleanEmailSubject(Column(query, "EMAIL_SUBJECT"))) +
         "</EmailSubject>";
  // Only the plain-text body is sent; the HTML, RTF, enriched and XML parts and the single
  // attachment are empty elements.
  xml += "<HtmlFile/><HtmlID/><HTMLBinary/>";
  xml += "<TextFile>message.txt</TextFile><TextID/>";
  xml += "<TextBinary>" + EncodeDocumentText(Column(query, "MESSAGE_DATA")) + "</TextBinary>";
  xml += "<RtfFile/><RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/>";
  xml += "<ReplaceLink>No</ReplaceLink>";
  xml += "<IsForward>No</IsForward>";
  xml += "<IsUnsubscribe>No</IsUnsubscribe>";
  xml += "<Attachments>";
  xml += "<Attachment><AttachmentID/><AttachmentName/><AttachmentBinary/></Attachment>";
  xml += "</Attachments>";
  xml += "</Order></Orders>";
  return xml;
}

// `serverNow`: the host's date-time; the broadcast's date and time are both the host's.
std::string BroadcastOrder(zel::TDataSet& query, zel::TDateTime serverNow) {
  const std::string subject = Column(query, "EMAIL_SUBJECT");
  std::string xml = "<Orders><Order Type=\"EB\"><Project>Broadcast: ";
  // Cut first, then cleaned: the project may exceed 50 characters.
  xml += zel::XmlText(TDataExchangerBLI::CleanEmailSubject(zel::Utf8Left(subject, 50)));
  xml += "</Project>";
  xml += "<BillCode/>";
  // Date and Time both come from the one serverNow value, so they cannot fall on either side of a
  // change of minute or day between two clock reads.
  xml += "<Date>" + zel::FormatDateTime("yyyy-mm-dd", serverNow) + "</Date>";
  xml += "<Time>" + zel::FormatDateTime("hh:nn", serverNow) + "</Time>";
  xml += "<DisplayName>" + zel::XmlText(Column(query, "SENDER_NAME")) + "</DisplayName>";
  xml += "<From>" +
         zel::XmlText(TDataExchangerBLI::CleanEmailAddress(Column(query, "SENDER_EMAIL"))) +
         "</From>";
  xml += "<Subject>" + zel::XmlText(TDataExchangerBLI::CleanEmailSubject(subject)) + "</Subject>";
  xml += "<ReplyTo>" +
         zel::XmlText(TDataExchangerBLI::CleanEmailAddress(Column(query, "REPLY_TO"))) +
         "</ReplyTo>";
  // Fixed delivery settings of every broadcast: no forwarding and no link replacement, Unsubscribe
  // Yes, no redials, and two resends three hours apart.
  xml += "<Forward>No</Forward>";
  xml += "<ReplaceLink>No</ReplaceLink>";
  xml += "<Unsubscribe>Yes</Unsubscribe>";
  xml += "<NumberOfRedials>0</NumberOfRedials>";
  xml += "<NumberOfResends>2</NumberOfResends>";
  xml += "<ResendInterval>3 Hours</ResendInterval>";
  xml += "<ListID/>";
  xml += "<ListName>email.csv</ListName>";
  // Writes RECIPIENT_COUNT (and ERROR_MESSAGE) of the record.
  xml += "<ListBinary>" + EncodeDocumentText(TDataExchangerBLI::CleanEmailList(query)) +
         "</ListBinary>";
  xml += "<EmailField>Email</EmailField>";
  xml += "<HtmlFile/><HtmlID/><HTMLBinary/>";
  xml += "<TextFile>message.txt</TextFile><TextID/>";
  xml += "<TextBinary>" + EncodeDocumentText(Column(query, "MESSAGE_DATA")) + "</TextBinary>";
  xml += "<RtfFile/><RtfID/><EnrichedFile/><EnrichedID/><XmlFile/><XmlID/>";
  xml += "<Attachments>";
  xml += "<Attachment><AttachmentID/><AttachmentName/><AttachmentBinary/></Attachment>";
  xml += "</Attachments>";
  xml += "<Proofs><Proof/></Proofs>";
  xml += "<AutoLaunch>Yes</AutoLaunch>";
  xml += "</Order></Orders>";
  return xml;
}

// `serverDate`: the host's date; `clientTime`: the client's date-time, of which the time of day
// is written.
std::string TextOrder(zel::TDataSet& query, zel::TDateTime serverDate, zel::TDateTime clientTime,
                      const std::string& stopTime, const std::string& restartTime) {
  std::string xml = "<Orders><Order Type=\"MT\"><ShortCode>95664</ShortCode><CellPhoneNumber>";
  xml += zel::XmlText(TDataExchangerBLI::CleanPhoneNumber(Column(query, "CONTACT_VALUE")));
  xml += "</CellPhoneNumber>";
  xml += "<Date>" + zel::FormatDateTime("yyyy-mm-dd", serverDate) + "</Date>";
  xml += "<Time>" + zel::FormatDateTime("hh:nn", clientTime) + "</Time>";
  xml += "<StopTime>" + stopTime + "</StopTime>";
  xml += "<RestartTime>" + restartTime + "</RestartTime>";
  xml += "<OverType>truncate</OverType>";
  xml += "<MessageFile/><MessageID/>";
  // Unlike the other orders, the text goes as cleaned, escaped plain text inside Message rather
  // than as Base64. This is why OrderDocumentForLog blanks the Message element too.
  xml += "<Message>" +
         zel::XmlText(TDataExchangerBLI::CleanTextMessage(Column(query, "MESSAGE_DATA"))) +
         "</Message>";
  xml += "</Order></Orders>";
  return xml;
}

}  // namespace

// The text is converted to Windows-1252 first, so the Base64 carries that code page's bytes rather
// than UTF-8. An empty conversion returns before any encoding.
std::string EncodeDocumentText(const std::string& text) {
  const std::string bytes = zel::Utf8ToCp1252(text);
  if (bytes.empty()) return {};
  // EVP_EncodeBlock writes 4 characters for each group of up to 3 bytes, plus a terminating NUL.
  // For example, 5 bytes give (5+2)/3 = 2 groups, 8 characters and a buffer of 9; the returned
  // count leaves out the NUL.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int written =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(written));
}

std::string OrderDocumentForLog(const std::string& order) {
  std::string out = order;
  for (const char* name :
       {"DocumentBinary", "TextBinary", "HTMLBinary", "AttachmentBinary", "Message"}) {
    // The open tag includes its closing bracket, so "<Message>" does not match "<MessageFile/>" or
    // "<MessageID/>", which the text order also writes.
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    // Each search resumes after the last replacement, so "*****" is never scanned again and every
    // occurrence of the element is blanked. For example, "<Message>hi</Message>" becomes
    // "<Message>*****</Message>" and the search continues after the close tag.
    for (size_t at = out.find(open); at != std::string::npos; at = out.find(open, at)) {
      const size_t start = at + open.size();
      const size_t stop = out.find(close, start);
      // For an element with no close tag, everything after its open tag is replaced, so a document
      // that was cut short still shows no message text.
      if (stop == std::string::npos) {
        out.replace(start, std::string::npos, "*****");
        break;
      }
      out.replace(start, stop - start, "*****");
      // Skips the five asterisks and the close tag. The replacement changed the string's length,
      // so the offset is counted from start and not from the old stop.
      at = start + 5 + close.size();
    }
  }
  return MaskVendorPersonalData(out);
}

std::string MaskVendorPersonalData(const std::string& text) {
  using zel::TPersonalData;
  // Tags are matched by the names the builders write: the telephone and text orders' numbers, the
  // e-mail order's addresses, and the broadcast's From and ReplyTo.
  return zel::MaskElements(text, {{"Phone", TPersonalData::Number},
                                  {"CellPhoneNumber", TPersonalData::Number},
                                  {"CallerID", TPersonalData::Number},
                                  {"HotTwo", TPersonalData::Number},
                                  {"EmailTo", TPersonalData::Address},
                                  {"EmailFrom", TPersonalData::Address},
                                  {"EmailReplyTo", TPersonalData::Address},
                                  {"From", TPersonalData::Address},
                                  {"ReplyTo", TPersonalData::Address},
                                  {"DisplayName", TPersonalData::Length},
                                  {"EmailSubject", TPersonalData::Length},
                                  {"Project", TPersonalData::Length},
                                  {"Subject", TPersonalData::Length},
                                  {"ListBinary", TPersonalData::Length}});
}

std::string VendorAnswerForLog(const std::string& answer) {
  // Masking runs before cutting, so it still sees whole elements that the cut to the log limit
  // could split.
  return zel::CutBody(MaskVendorPersonalData(answer));
}

void TDataExchangerBLI::DispatchTelephoneMessage(zel::TDataSet& Query, std::string& ErrorText,
                                                 std::string& VendorMessageID) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: DispatchTelephoneMessage");
  // Both outputs are cleared first, so the caller never sees a previous message's error text or
  // vendor ID when building fails.
  ErrorText.clear();
  VendorMessageID.clear();
  // Outside the guard: a send window that cannot be worked out leaves the builder.
  std::string stopTime, restartTime;
  GetStopRestartTimes(false, stopTime, restartTime);
  try {
    PostMessage("VT", TelephoneOrder(Query, stopTime, restartTime), ErrorText, VendorMessageID);
  } catch (const std::exception& e) {
    ErrorText = kCommunicationError;
    log.WriteError(std::string("DispatchTelephoneMessage: ") + e.what());
  }
  log.WriteTrace("Exit: DispatchTelephoneMessage with result: " + VendorMessageID);
}

void TDataExchangerBLI::DispatchEmailMessage(zel::TDataSet& Query, std::string& ErrorText,
                                             std::string& VendorMessageID) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: DispatchEmailMessage");
  ErrorText.clear();
  VendorMessageID.clear();
  try {
    PostMessage("ET", EmailOrder(Query), ErrorText, VendorMessageID);
  } catch (const std::exception& e) {
    ErrorText = kCommunicationError;
    log.WriteError(std::string("DispatchEmailMessage: ") + e.what());
  }
  log.WriteTrace("Exit: DispatchEmailMessage with result: " + VendorMessageID);
}

void TDataExchangerBLI::DispatchEmailBroadcast(zel::TDataSet& Query, std::string& ErrorText,
                                               std::string& VendorMessageID) {
  zel::ZelLogFile().WriteTrace("Enter: DispatchEmailBroadcast");
  ErrorText.clear();
  VendorMessageID.clear();
  try {
    PostMessage("EB", BroadcastOrder(Query, Clock().Now()), ErrorText, VendorMessageID);
  } catch (const std::exception& e) {
    // Unlike the other three dispatchers, a failure here does not set ErrorText; it is passed to
    // RaiseVendorChained with this method's name.
    RaiseVendorChained("DispatchEmailBroadcast:", e);
  }
  zel::ZelLogFile().WriteTrace("Exit: DispatchEmailBroadcast with result: " + VendorMessageID);
}

void TDataExchangerBLI::DispatchTextMessage(zel::TDataSet& Query, std::string& ErrorText,
                                            std::string& VendorMessageID) {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: DispatchTextMessage");
  ErrorText.clear();
  VendorMessageID.clear();
  std::string stopTime, restartTime;
  // The text order asks for its send window with true and the telephone order with false; both are
  // worked out before the guard.
  GetStopRestartTimes(true, stopTime, restartTime);
  try {
    PostMessage("MT",
                TextOrder(Query, Clock().Now(), GetAdjustedCurrentTime(), stopTime, restartTime),
                ErrorText, VendorMessageID);
  } catch (const std::exception& e) {
    ErrorText = kCommunicationError;
    log.WriteError(std::string("DispatchTextMessage: ") + e.what());
  }
  log.WriteTrace("Exit: DispatchTextMessage with result: " + VendorMessageID);
}

}  // namespace vx
