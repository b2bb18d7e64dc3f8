#pragma once

#include <string>

// Helpers of the vendor order documents. The four order builders are members of
// TDataExchangerBLI (data_exchanger_bli.h) and live in order_documents.cpp.
namespace vx {

// A payload of an order document: the UTF-8 text converted to Windows-1252 (characters the code
// page cannot hold become "?"), then Base64 (RFC 4648 alphabet, "=" fill, no line breaks). Empty
// text gives empty text.
std::string EncodeDocumentText(const std::string& text);

// The order document as it may be logged: the text of every element that carries a message's
// content (DocumentBinary, TextBinary, HTMLBinary, AttachmentBinary, Message) replaced by
// "*****", so that no message reaches a log, and the personal data masked as
// MaskVendorPersonalData does; everything else (type, times, the tags) kept.
std::string OrderDocumentForLog(const std::string& order);

// `text` (an order document or a vendor answer) with the content of the vendor's elements that
// hold personal data masked (zel::MaskElements): the numbers of Phone, CellPhoneNumber, CallerID
// and HotTwo to their last two digits; the addresses of EmailTo, EmailFrom, EmailReplyTo, From
// and ReplyTo to their first letter and domain; DisplayName, EmailSubject, Project, Subject and
// the recipient list ListBinary replaced by their length. Whole when zel::LogPersonalData().
std::string MaskVendorPersonalData(const std::string& text);

// A vendor answer as it may be logged: MaskVendorPersonalData, then cut to zel::kLogBodyLimit.
std::string VendorAnswerForLog(const std::string& answer);

}  // namespace vx
