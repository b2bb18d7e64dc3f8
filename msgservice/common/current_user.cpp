#include "msgservice/common/current_user.h"

namespace vx {

namespace {
int currentUserID = 0;  // event-loop thread only
}  // namespace

int CurrentUserID() { return currentUserID; }

void SetCurrentUserID(int UserID) { currentUserID = UserID; }

}  // namespace vx
