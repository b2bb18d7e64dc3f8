/*
 * Serves the simulated portal's credit-history GET. Any other page gets an HTML 404. Otherwise the
 * query's id picks one of three answers: a raw scenario answer, an error document, or a generated
 * XML list of purchases. The scenario is fetched from the state for each request. Every generated
 * document goes through Save, so it carries the utf-8 declaration and CR LF line ends.
 */
#include "tools/sim/portal.h"

#include <pugixml.hpp>
#include <sstream>

#include "tools/sim/form.h"
#include "zelkit/core/text.h"

namespace vxsim {

namespace {

std::string Save(const pugi::xml_document& document) {
  std::ostringstream out;
  // pugixml's own declaration is suppressed so that the one prepended on the next line is the only
  // one; children are indented by two spaces.
  document.save(out, "  ", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
  std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" + out.str();
  // The portal is a Windows server: CR LF line ends.
  return zel::ReplaceAll(text, "\n", "\r\n");
}

TAnswer ErrorAnswer(int status, const std::string& text) {
  pugi::xml_document document;
  pugi::xml_node root = document.append_child("MessageCreditHistory");
  root.append_child("error").text().set(text.c_str());
  TAnswer answer;
  answer.Status = status;
  answer.Body = Save(document);
  return answer;
}

}  // namespace

TAnswer HandlePortalRequest(const TSimState& state, const std::string& page,
                            const std::string& query) {
  if (!zel::SameText(page, "message_credit_history.aspx")) {
    TAnswer answer;
    answer.Status = 404;
    answer.ContentType = "text/html";
    answer.Body = "<html><body><h1>404 - File or directory not found.</h1></body></html>";
    return answer;
  }
  const TFields params = DecodeForm(query);
  const std::string* id = FindField(params, "id");
  if (id == nullptr || id->empty()) return ErrorAnswer(400, "The id parameter is required");
  const auto scenario = state.Scenario();
  // A raw answer for the id takes priority over the Credits table and is sent as stored. The
  // content type becomes text/html when the trimmed body does not begin with "<?xml"; otherwise it
  // stays at TAnswer's default.
  if (const auto raw = scenario->PortalAnswers.find(*id); raw != scenario->PortalAnswers.end()) {
    TAnswer answer;
    answer.Status = raw->second.Status;
    answer.Body = raw->second.Body;
    if (zel::Trim(answer.Body).rfind("<?xml", 0) != 0) answer.ContentType = "text/html";
    return answer;
  }
  const auto found = scenario->Credits.find(*id);
  if (found == scenario->Credits.end()) {
    // An unknown id is still status 200; only the body carries the error.
    return ErrorAnswer(200, "No practice is registered with id " + *id);
  }

  pugi::xml_document document;
  pugi::xml_node root = document.append_child("MessageCreditHistory");
  root.append_child("RegistrationNumber").text().set(id->c_str());
  pugi::xml_node credits = root.append_child("MessageCredits");
  // One Purchase element is written per entry, in the stored order; an empty list yields an empty
  // MessageCredits element.
  for (const auto& purchase : found->second) {
    pugi::xml_node item = credits.append_child("Purchase");
    item.append_child("ID").text().set(purchase.ID.c_str());
    item.append_child("Note").text().set(purchase.Note.c_str());
    item.append_child("PurchaseDate").text().set(purchase.PurchaseDate.c_str());
    item.append_child("Quantity").text().set(purchase.Quantity.c_str());
  }
  // Status is left at TAnswer's default.
  TAnswer answer;
  answer.Body = Save(document);
  return answer;
}

}  // namespace vxsim
