#pragma once

#include <string>
#include <vector>

#include "tools/sim/report_scenarios.h"

// The simulated vendor's checks of an order document posted to a New.aspx page.
namespace vxsim {

struct TOrderCheck {
  bool Ok = false;
  // A document that is not XML at all is answered with an <Exception>, every other problem with
  // an <Error>.
  bool IsException = false;
  std::string Text;                     // the vendor's reason when not Ok
  std::vector<std::string> Recipients;  // phone numbers or addresses the order goes to
  Json Details = Json::object();        // what the order says, payloads decoded, for the record
};

// Checks that `xml` is a well-formed order document of message type `type` ("VT", "ET", "EB",
// "MT") holding the elements the vendor needs, with decodable Base64 payloads.
TOrderCheck CheckOrder(const std::string& type, const std::string& xml);

// Strict RFC 4648 Base64: the standard alphabet, length a multiple of four, "=" only as the final
// fill. Returns false (leaving `out` unspecified) on anything else. Empty input decodes to empty.
bool DecodeBase64(const std::string& in, std::string& out);

}  // namespace vxsim
