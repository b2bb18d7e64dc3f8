#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <regex>
#include <string>

#include "msgservice/common/current_user.h"
#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/data/zel_util.h"
#include "zelkit/http/http_client.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

namespace {

const char* kCreditHistoryPage = "message_credit_history.aspx";

// The host name of an address ("https://user@host:443/path" gives "host"), for the log lines.
std::string HostOf(const std::string& url) {
  std::string rest = url;
  if (const size_t scheme = rest.find("://"); scheme != std::string::npos) {
    rest = rest.substr(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// A purchase date as the portal writes it: "mm/dd/yyyy hh:nn:ss" or ISO 8601
// ("2024-03-01T10:15:00", optionally with a fraction of a second, of which milliseconds are kept).
// Empty: no date. Nothing when the text is neither.
std::optional<zel::driver::Value> ReadPurchaseDate(const std::string& text) {
  if (text.empty()) return zel::driver::Value();
  static const std::regex kIso(
      R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?)");
  std::smatch m;
  try {
    if (std::regex_match(text, m, kIso)) {
      std::string fraction = m[7].matched ? m[7].str() : "0";
      fraction = (fraction + "00").substr(0, 3);
      const int parts[] = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),    std::stoi(m[4]),
                           std::stoi(m[5]), std::stoi(m[6]), std::stoi(fraction)};
      if (!zel::TDateTime::IsValid(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5],
                                   parts[6])) {
        return std::nullopt;
      }
      return zel::driver::Value::FromDateTime(zel::TDateTime::FromParts(
          parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]));
    }
    return zel::driver::Value::FromDateTime(zel::ParseDateTime(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A quantity of credits: a whole decimal number. Empty: no quantity. Nothing when the text is
// not a whole number.
std::optional<zel::driver::Value> ReadQuantity(const std::string& text) {
  if (text.empty()) return zel::driver::Value();
  int32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] =
      std::from_chars(text.data() + (text.front() == '+' ? 1 : 0), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return zel::driver::Value::FromInt64(value);
}

struct TPurchase {
  std::string ID;
  std::string Note;
  std::string PurchaseDate;
  std::string Quantity;
};

}  // namespace

void TDataExchangerBLI::CheckForNewMessageCredits() {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: CheckForNewMessageCredits");
  std::string portalUrl = FTransport.PortalURL;
  if (portalUrl.empty()) {
    log.WriteWarning(
        "CheckForNewMessageCredits: no PortalURL in the section [VX_Msg_Service.exe] of the site "
        "configuration; message credits are not checked.");
    return;
  }
  if (portalUrl.back() != '/') portalUrl += '/';
  const std::string host = HostOf(portalUrl);

  auto query = zel::CreateQuery(true);
  try {
    query->SetSQL("SELECT REG_NUMBER FROM USER_REGISTERED");
    query->Open();
    const std::string regNumber = query->Eof() ? "" : query->FieldByName("REG_NUMBER").AsString();
    query->Close();
    if (regNumber.empty()) {
      log.WriteWarning(
          "CheckForNewMessageCredits: the practice has no registration number "
          "(USER_REGISTERED.REG_NUMBER); message credits are not checked.");
      return;
    }

    log.WriteDebug("Contacting " + host + " with id: " + regNumber);
    zel::THttpResponse response;
    try {
      zel::THttpClient& client = WebRequest();
      // Asked for again at the next run: a stopping service may abandon this request.
      client.Settings().ShouldAbort = FTransport.ShouldAbort;
      response = client.Get(portalUrl + kCreditHistoryPage + "?id=" + regNumber);
    } catch (...) {
      ReleaseWebRequest();
      throw;
    }
    ReleaseWebRequest();
    const std::string body = zel::EnsureUtf8(response.Body);
    log.WriteDebug("Response from " + host + ": " + body);
    if (response.Status >= 400) {
      throw zel::Exception("The portal " + host + " answered with HTTP status " +
                           std::to_string(response.Status));
    }

    if (response.Status != 200 || body.find("<error>") != std::string::npos) {
      log.WriteError("Failed to connect to " + host +
                     " to retrieve message credits. Reason: " + body);
    } else {
      pugi::xml_document document;
      if (!document.load_string(body.c_str(), pugi::parse_default)) {
        throw zel::Exception("Error parsing response from " + host + "\r\n" + body);
      }
      query->SetSQL("SELECT * FROM MSGCTR_USAGE WHERE ID = :MSGCTR_ID");
      const pugi::xml_node credits = document.document_element().child("MessageCredits");
      for (const pugi::xml_node item : credits.children()) {
        if (item.type() != pugi::node_element) continue;
        const TPurchase purchase{zel::Trim(zel::XmlChildText(item, "ID")),
                                 zel::XmlChildText(item, "Note"),
                                 zel::Trim(zel::XmlChildText(item, "PurchaseDate")),
                                 zel::Trim(zel::XmlChildText(item, "Quantity"))};
        const int32_t number = zel::DigitsToInt(purchase.ID);
        // The practice's own usage rows have positive ids: a purchase stored under a positive
        // id would overwrite one of them.
        if (number < 0) {
          log.WriteError("CheckForNewMessageCredits: purchase number '" + purchase.ID +
                         "' is below 0; the purchase is not recorded.");
          continue;
        }
        const auto date = ReadPurchaseDate(purchase.PurchaseDate);
        const auto quantity = ReadQuantity(purchase.Quantity);
        if (!date || !quantity) {
          log.WriteError("CheckForNewMessageCredits: purchase " + purchase.ID + " has " +
                         (!date ? "a PurchaseDate '" + purchase.PurchaseDate + "'"
                                : "a Quantity '" + purchase.Quantity + "'") +
                         " that cannot be read; the purchase is not recorded.");
          continue;
        }

        query->ParamByName("MSGCTR_ID").SetAsInteger(-number);
        log.WriteDebug("Executing: " + query->SQLText());
        log.WriteDebug(":MSGCTR_ID = " + std::to_string(-number));
        query->Open();
        if (query->Eof()) {
          query->Append();
          query->FieldByName("ID").SetAsInteger(-number);
        } else {
          query->Edit();
        }
        query->FieldByName("USAGE_DATE").SetValue(*date);
        query->FieldByName("USAGE_AMOUNT").SetValue(*quantity);
        query->FieldByName("USAGE_PURPOSE").SetAsString("PURCHASE");
        query->FieldByName("USAGE_NOTE").SetAsString(purchase.Note);
        query->FieldByName("S_ADDR_ID").SetAsInteger(CurrentUserID());
        query->Post();
        query->Close();
      }
    }
  } catch (const std::exception& e) {
    zel::RaiseChained("CheckForNewMessageCredits:", e);
  }
  log.WriteTrace("Exit: CheckForNewMessageCredits");
}

}  // namespace vx
