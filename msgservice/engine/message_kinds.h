#pragma once

#include <optional>
#include <string>

#include "msgservice/common/message_kind.h"

// Which kind of patient message a queued record or a vendor order is.
namespace vx {

// The kind of an MSGCTR_ARCHIVE record by its CONTACT_MODE word (exact, case-sensitive; the
// contact-mode predicates of TDataExchangerBLI): kOther for a mode of no kind, which the dispatch
// leaves alone.
TMessageKind KindOfContactMode(const std::string& contactMode);

// The kind of a vendor order type: "VT" a voice call, "ET" an e-mail, "MT" a text message, "EB" an
// e-mail broadcast; nullopt for any other text.
std::optional<TMessageKind> MessageKindOfOrderType(const std::string& orderType);

}  // namespace vx
