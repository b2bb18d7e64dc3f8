#pragma once

// Waiting in the fault tests for something the program or a server does, with a bound.

#include <chrono>
#include <functional>
#include <thread>

namespace vxtest::faults {

// Waits until `done` holds or `seconds` pass (asking every 20 ms); returns whether it holds.
inline bool WaitFor(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vxtest::faults
