/*
 * Reads and writes the acting user through the TWorkerSlot keyed by TCurrentUserSlot.
 */
#include "msgservice/common/current_user.h"

namespace vx {

namespace {
using TCurrentUser = zel::TWorkerSlot<int, TCurrentUserSlot>;
}  // namespace

int CurrentUserID() { return TCurrentUser::Get(); }

void SetCurrentUserID(int UserID) { TCurrentUser::Set(UserID); }

}  // namespace vx
