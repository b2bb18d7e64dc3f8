#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// What a log line may show of the values it carries. Personal data (phone and patient numbers,
// e-mail addresses, names, subjects, recipient lists) is masked so that the line keeps its text
// but not the value; bodies (a web service's answer, an error page) are cut to a bound; and the
// writers turn line ends inside a message into visible escapes, so that no value can start a log
// line of its own.
//
//   log.WriteError("invalid phone number format: " + zel::MaskNumber(contact));
//   log.WriteDebug("Raw Response: " + zel::CutBody(body));
//
// The Mask* functions give the value whole when LogPersonalData() is true (the troubleshooting
// switch LogPersonalData=1 of the executable's section). All functions are thread-safe and never
// raise beyond std::bad_alloc.
namespace zel {

// The bound of a body placed in a log line, in characters.
inline constexpr size_t kLogBodyLimit = 4096;

// A phone or patient number: "***" followed by its last two digits ("(555) 123-4567" gives
// "***67"); "***" when it holds fewer than two digits; empty text stays empty.
std::string MaskNumber(std::string_view number);

// An e-mail address: its first character, "***@" and the domain after its last "@"
// ("ann@clinic.example" gives "a***@clinic.example"). Text without "@" is masked as MaskLength
// does; empty text stays empty.
std::string MaskAddress(std::string_view address);

// A name, subject or list: replaced by its length, "[N characters]" (characters of UTF-8 text);
// empty text stays empty.
std::string MaskLength(std::string_view text);

// What kind of personal data an element of an XML text holds.
enum class TPersonalData { Number, Address, Length };

// An element whose content MaskElements masks.
struct TMaskedElement {
  const char* name;  // element name, matched without regard to letter case
  TPersonalData kind;
};

// `text` (an XML document or answer, read as text, never parsed) with the content of every
// element named in `elements` masked by its kind; the rest, tags included, is kept. An element
// left open is masked to the end of the text. Whole when LogPersonalData() is true.
std::string MaskElements(std::string_view text, std::initializer_list<TMaskedElement> elements);

// `body` cut to its first `limit` characters (never inside a UTF-8 sequence) followed by
// " ... (N more bytes)" when it is longer; whole otherwise. Applies whatever LogPersonalData()
// says: the bound keeps log lines readable.
std::string CutBody(std::string_view body, size_t limit = kLogBodyLimit);

// `text` with every CR written as the two characters "\r" and every LF as "\n", so that it stays
// on one line. Used by the writers on each message.
std::string OneLine(std::string_view text);

}  // namespace zel
