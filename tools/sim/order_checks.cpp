/*
 * Checks an order document posted to one of the vendor's order pages the way the vendor would, and
 * collects its recipients and details for the order book. CheckOrder first treats XML that pugixml
 * cannot parse, or that holds a bare "&", as an exception, then checks the root, the first Order
 * and its Type against the page. It then hands that Order to one per-type function through a
 * TChecker. The checker keeps only the first problem, so the order of checks decides the answer,
 * while details are still gathered after a failure.
 */
#include "tools/sim/order_checks.h"

#include <cctype>
#include <pugixml.hpp>

#include "zelkit/core/text.h"

namespace vxsim {

namespace {

// The Base64 alphabet's value of a character, 0 to 63, or -1 for anything else, "=" included.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only the shape YYYY-MM-DD is checked; month and day digits are not range-checked.
bool IsDate(const std::string& s) {
  return s.size() == 10 && IsDigits(s.substr(0, 4)) && s[4] == '-' && IsDigits(s.substr(5, 2)) &&
         s[7] == '-' && IsDigits(s.substr(8, 2));
}

// The position of the first "&" that does not start an entity or character reference, or npos.
// The XML reader used here is lenient about a bare "&"; the vendor's is not.
size_t BareAmpersand(const std::string& xml) {
  // Traces: "&amp;" and "&#x41;" end in ";" and pass; "a & b" has no letters after "&" and "&#;"
  // has no digits, so both are reported at the "&".
  for (size_t at = xml.find('&'); at != std::string::npos; at = xml.find('&', at + 1)) {
    size_t i = at + 1;
    if (i < xml.size() && xml[i] == '#') {
      ++i;
      const bool hex = i < xml.size() && xml[i] == 'x';
      if (hex) ++i;
      const size_t digits = i;
      while (i < xml.size() && (hex ? std::isxdigit(static_cast<unsigned char>(xml[i]))
                                    : std::isdigit(static_cast<unsigned char>(xml[i])))) {
        ++i;
      }
      if (i == digits) return at;
    } else {
      const size_t letters = i;
      while (i < xml.size() && std::isalpha(static_cast<unsigned char>(xml[i]))) ++i;
      if (i == letters) return at;
    }
    // A reference that runs to the end of the text without ";" counts as bare too.
    if (i >= xml.size() || xml[i] != ';') return at;
  }
  return std::string::npos;
}

bool IsTime(const std::string& s) {
  return s.size() == 5 && IsDigits(s.substr(0, 2)) && s[2] == ':' && IsDigits(s.substr(3, 2));
}

// Collects the problems of one order; the first one found is the vendor's answer.
class TChecker {
 public:
  TChecker(pugi::xml_node order, TOrderCheck& result) : FOrder(order), FResult(result) {}

  bool Failed() const { return !FError.empty(); }
  const std::string& Error() const { return FError; }

  void Fail(const std::string& text) {
    if (FError.empty()) FError = text;
  }

  // The element's text; missing elements fail the order.
  std::string Required(const char* path, bool mayBeEmpty = true) {
    pugi::xml_node node = FOrder.first_element_by_path(path);
    if (!node) {
      Fail(std::string("Missing element ") + path);
      return {};
    }
    std::string text = node.text().get();
    // With mayBeEmpty false, text of only blanks fails as empty, but the untrimmed text is still
    // returned.
    if (!mayBeEmpty && zel::Trim(text).empty()) Fail(std::string("Element ") + path + " is empty");
    return text;
  }

  // Decodes a Base64 element; the bytes are the practice's Windows-1252 text.
  std::string Payload(pugi::xml_node node, const std::string& what) {
    std::string bytes;
    // Bad Base64 records the failure and returns empty text, so the caller carries on with "".
    if (!DecodeBase64(node.text().get(), bytes)) {
      Fail("Invalid Base64 data in " + what);
      return {};
    }
    return zel::Cp1252ToUtf8(bytes);
  }

  std::string Payload(const char* path) {
    pugi::xml_node node = FOrder.first_element_by_path(path);
    if (!node) {
      Fail(std::string("Missing element ") + path);
      return {};
    }
    return Payload(node, path);
  }

  void Phone(const char* path, const char* detail) {
    const std::string phone = Required(path, false);
    // The digit check runs only on non-empty text, so an empty number gets just the "is empty"
    // failure from Required.
    if (!phone.empty() && !IsDigits(phone)) Fail(std::string("Invalid phone number in ") + path);
    FResult.Details[detail] = phone;
    if (!phone.empty()) FResult.Recipients.push_back(phone);
  }

  void Email(const char* path, const char* detail, bool recipient) {
    // Only a recipient address must be non-empty and hold "@"; sender and reply-to addresses may
    // be empty and are not checked.
    const std::string address = Required(path, !recipient);
    if (recipient && !address.empty() && address.find('@') == std::string::npos) {
      Fail(std::string("Invalid e-mail address in ") + path);
    }
    FResult.Details[detail] = address;
    if (recipient && !address.empty()) FResult.Recipients.push_back(address);
  }

  void DateAndTime(const char* datePath, const char* timePath) {
    const std::string date = Required(datePath, false);
    const std::string time = Required(timePath, false);
    if (!date.empty() && !IsDate(date)) Fail(std::string("Invalid date in ") + datePath);
    if (!time.empty() && !IsTime(time)) Fail(std::string("Invalid time in ") + timePath);
    FResult.Details["date"] = date;
    FResult.Details["time"] = time;
  }

  void StopAndRestart() {
    FResult.Details["stop_time"] = Required("StopTime");
    FResult.Details["restart_time"] = Required("RestartTime");
  }

 private:
  pugi::xml_node FOrder;
  TOrderCheck& FResult;
  std::string FError;
};

void CheckTelephone(pugi::xml_node order, TChecker& check, TOrderCheck& result) {
  check.Phone("Phone", "phone");
  const std::string callerId = check.Required("CallerID");
  if (!callerId.empty() && !IsDigits(callerId)) check.Fail("Invalid phone number in CallerID");
  result.Details["caller_id"] = callerId;
  check.StopAndRestart();
  // HotOne must be present, but its value is not kept.
  check.Required("HotOne");
  result.Details["hot_two"] = check.Required("HotTwo");
  pugi::xml_node documents = order.child("Documents");
  if (!documents) return check.Fail("Missing element Documents");
  bool anyText = false;
  Json docs = Json::array();
  for (pugi::xml_node document : documents.children("Document")) {
    const std::string kind = document.child("DocumentType").text().get();
    if (kind != "Live" && kind != "Message") check.Fail("Unknown DocumentType \"" + kind + "\"");
    // A missing DocumentBinary decodes as empty text after this failure, so only the first message
    // is reported.
    if (!document.child("DocumentBinary")) check.Fail("Missing element DocumentBinary");
    const std::string text = check.Payload(document.child("DocumentBinary"), kind + " document");
    anyText = anyText || !text.empty();
    docs.push_back(
        {{"type", kind}, {"name", document.child("DocumentName").text().get()}, {"text", text}});
  }
  if (docs.empty()) check.Fail("No Document in Documents");
  // At least one document, Live or Message, must carry text; when every document is empty the call
  // fails as having no message.
  if (!docs.empty() && !anyText) check.Fail("The call has no message");
  result.Details["documents"] = docs;
}

void CheckEmail(TChecker& check, TOrderCheck& result) {
  check.Email("EmailTo", "to", true);
  check.Email("EmailFrom", "from", false);
  result.Details["display_name"] = check.Required("DisplayName");
  check.Email("EmailReplyTo", "reply_to", false);
  result.Details["subject"] = check.Required("EmailSubject");
  result.Details["text"] = check.Payload("TextBinary");
  // Required keeps the text untrimmed here, so only a wholly empty TextFile fails.
  if (check.Required("TextFile").empty()) check.Fail("Element TextFile is empty");
}

void CheckBroadcast(pugi::xml_node order, TChecker& check, TOrderCheck& result) {
  result.Details["project"] = check.Required("Project", false);
  check.DateAndTime("Date", "Time");
  result.Details["display_name"] = check.Required("DisplayName");
  check.Email("From", "from", false);
  result.Details["subject"] = check.Required("Subject");
  check.Email("ReplyTo", "reply_to", false);
  const std::string field = check.Required("EmailField", false);
  const std::string list = check.Payload("ListBinary");
  result.Details["text"] = check.Payload("TextBinary");
  // The list is parsed only when every field check passed, so a broken list never hides an earlier
  // error.
  if (check.Failed()) return;
  // The list is CSV with a header line; the column named by EmailField holds the addresses.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    // Lines ending in CRLF lose the "\r"; blank lines are dropped, so the first non-blank line is
    // the header.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!zel::Trim(line).empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return check.Fail("The recipient list is empty");
  // Splits on every comma, trims each cell and strips one pair of surrounding double quotes: for
  // "a" , b  the cells are a and b.
  auto cells = [](const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
      const size_t comma = line.find(',', from);
      std::string cell = zel::Trim(
          line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') {
        cell = cell.substr(1, cell.size() - 2);
      }
      out.push_back(cell);
      if (comma == std::string::npos) return out;
      from = comma + 1;
    }
  };
  const std::vector<std::string> header = cells(lines[0]);
  size_t column = header.size();
  for (size_t i = 0; i < header.size(); ++i) {
    // There is no break: when several header cells match EmailField, the last one is used.
    if (zel::SameText(header[i], field)) column = i;
  }
  if (column == header.size()) {
    return check.Fail("The recipient list has no column \"" + field + "\"");
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> row = cells(lines[i]);
    // Rows too short for the column or with an empty cell add no recipient; addresses taken from
    // the list are not checked for "@".
    if (column < row.size() && !row[column].empty()) result.Recipients.push_back(row[column]);
  }
  if (result.Recipients.empty()) return check.Fail("The recipient list has no addresses");
  // Details get the recipient list only when parsing it succeeded.
  result.Details["recipients"] = result.Recipients;
  (void)order;
}

void CheckText(TChecker& check, TOrderCheck& result) {
  const std::string shortCode = check.Required("ShortCode", false);
  result.Details["short_code"] = shortCode;
  check.Phone("CellPhoneNumber", "phone");
  check.DateAndTime("Date", "Time");
  check.StopAndRestart();
  result.Details["message"] = check.Required("Message", false);
}

}  // namespace

bool DecodeBase64(const std::string& in, std::string& out) {
  out.clear();
  // The input length must be a multiple of 4; the empty string decodes to no bytes and returns
  // true.
  if (in.size() % 4 != 0) return false;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=') {
        // Fill only in the last group, only in its last two places, and only at its end.
        if (i + 4 != in.size() || k < 2) return false;
        v[k] = 0;
        ++fill;
      } else {
        // A data character after "=" in the same group, as in "AB=C", is rejected.
        if (fill > 0) return false;
        v[k] = Sextet(c);
        if (v[k] < 0) return false;
      }
    }
    // Trace of "TWE=": 19, 22, 4 and a filled 0 give 0x4D6100, whose first two bytes, "M" and "a",
    // are kept because one "=" drops the third.
    const unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((triple >> 16) & 0xFF);
    if (fill < 2) out += static_cast<char>((triple >> 8) & 0xFF);
    if (fill < 1) out += static_cast<char>(triple & 0xFF);
  }
  return true;
}

TOrderCheck CheckOrder(const std::string& type, const std::string& xml) {
  TOrderCheck result;
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    // IsException marks a document that is not XML at all, as opposed to an order the vendor
    // refuses.
    result.IsException = true;
    result.Text = std::string("Order document is not well-formed XML: ") + parsed.description() +
                  " at offset " + std::to_string(parsed.offset);
    return result;
  }
  if (const size_t at = BareAmpersand(xml); at != std::string::npos) {
    result.IsException = true;
    result.Text =
        "Order document is not well-formed XML: an ampersand that starts no entity at "
        "offset " +
        std::to_string(at);
    return result;
  }
  pugi::xml_node orders = document.document_element();
  if (std::string(orders.name()) != "Orders") {
    result.Text = "Root element must be Orders";
    return result;
  }
  // Only the first Order child is checked; any further Order elements are ignored.
  pugi::xml_node order = orders.child("Order");
  if (!order) {
    result.Text = "No Order in Orders";
    return result;
  }
  const std::string orderType = order.attribute("Type").value();
  // The Type attribute must equal the page's type exactly; a missing attribute reads as empty.
  if (orderType != type) {
    result.Text = "Order Type \"" + orderType + "\" does not match the " + type + " page";
    return result;
  }
  TChecker check(order, result);
  if (type == "VT") {
    CheckTelephone(order, check, result);
  } else if (type == "ET") {
    CheckEmail(check, result);
  } else if (type == "EB") {
    CheckBroadcast(order, check, result);
  } else if (type == "MT") {
    CheckText(check, result);
  } else {
    check.Fail("Unknown message type " + type);
  }
  // Text is empty when the order passed, otherwise it is the first failure recorded.
  result.Ok = !check.Failed();
  result.Text = check.Error();
  return result;
}

}  // namespace vxsim
