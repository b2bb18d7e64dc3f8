#pragma once

#include <string>

#include "tools/sim/sim_answer.h"
#include "tools/sim/sim_state.h"

// The maker's portal: the purchase history of a practice's message credits.
namespace vxsim {

// GET of <portal path>message_credit_history.aspx?id=<registration number>. A known id is
// answered with the XML list of its purchases ("MessageCredits" below the document element, one
// child element per purchase with ID, Note, PurchaseDate and Quantity); an unknown id with a
// status-200 document holding an <error> element, as the portal does; a request without an id
// with status 400 and such a document. An id with a raw answer in the scenario gets that answer.
// `page` is the path below the portal's path.
TAnswer HandlePortalRequest(const TSimState& state, const std::string& page,
                            const std::string& query);

}  // namespace vxsim
