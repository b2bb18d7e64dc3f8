/*
 * Maps a record's contact-mode word, or a vendor order type code, to the message kind that decides
 * how the record is dispatched.
 */
#include "msgservice/engine/message_kinds.h"

#include "msgservice/engine/data_exchanger_bli.h"

namespace vx {

TMessageKind KindOfContactMode(const std::string& contactMode) {
  // The checks run in this order, so a mode that more than one predicate accepts is treated as
  // voice before e-mail, and as e-mail before text.
  if (TDataExchangerBLI::IsPhoneContactMode(contactMode)) return TMessageKind::kVoice;
  if (TDataExchangerBLI::IsEmailContactMode(contactMode)) return TMessageKind::kEmail;
  if (TDataExchangerBLI::IsTextContactMode(contactMode)) return TMessageKind::kText;
  return TMessageKind::kOther;
}

std::optional<TMessageKind> MessageKindOfOrderType(const std::string& orderType) {
  if (orderType == "VT") return TMessageKind::kVoice;
  if (orderType == "ET") return TMessageKind::kEmail;
  if (orderType == "MT") return TMessageKind::kText;
  if (orderType == "EB") return TMessageKind::kBroadcast;
  return std::nullopt;
}

}  // namespace vx
