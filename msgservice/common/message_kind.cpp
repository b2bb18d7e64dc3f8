/*
 * Maps each message kind to its name. kOther, and any value outside the enumerators, gives
 * "other".
 */
#include "msgservice/common/message_kind.h"

namespace vx {

const char* MessageKindName(TMessageKind kind) {
  switch (kind) {
    case TMessageKind::kVoice:
      return "voice";
    case TMessageKind::kEmail:
      return "email";
    case TMessageKind::kText:
      return "text";
    case TMessageKind::kBroadcast:
      return "broadcast";
    case TMessageKind::kOther:
      break;
  }
  return "other";
}

}  // namespace vx
