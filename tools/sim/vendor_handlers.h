#pragma once

#include <string>

#include "tools/sim/form.h"
#include "tools/sim/sim_answer.h"
#include "tools/sim/sim_state.h"

// The simulated messaging vendor: order submission (<type>New.aspx) and delivery reports
// (<type>Report.aspx). Every answer is status 200 with an XML text; failures are told by <Error>
// or <Exception> elements, as the vendor does.
namespace vxsim {

// An order post: checks the account, the PostWay, the order document (well-formed, of the page's
// type, with its required elements and decodable Base64), applies the scenario's acceptance rule,
// and stores an accepted order with its report timeline. Answers <transactionID> (VT, ET, MT) or
// <OrderID> (EB), or <Error> / <Exception>.
TAnswer HandleOrderPost(TSimState& state, const std::string& type, const TFields& fields);

// A report request: checks the account, ReturnType "XML" and the id field ("OrderID" for EB,
// "Unqid" for the others, exactly one of them), and answers the order's report as it stands on
// the simulator's clock.
TAnswer HandleReportRequest(TSimState& state, const std::string& type, const TFields& fields);

}  // namespace vxsim
