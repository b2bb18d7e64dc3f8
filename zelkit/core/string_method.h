#pragma once

#include <functional>
#include <string>

namespace zel {

// An operation taking one string, bound to an object: the callback through which a component
// hands its messages to whoever owns it (a log, a status line). Empty: nobody listens.
using ZelStringMethod = std::function<void(const std::string&)>;

}  // namespace zel
