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
// "*****", so that no message reaches a log; everything else (type, recipient, times) kept.
std::string OrderDocumentForLog(const std::string& order);

}  // namespace vx
