#pragma once

#include <string>

// How often the steps of the message-service cycle run, as divisors of the tick number.
namespace vx {

// The divisors for a tick over `clients` clients: unsent messages run on ticks that are multiples
// of Dispatch, delivery-status reports on multiples of Report.
//   10 clients or fewer: Dispatch 3, Report 60.
//   11 or more: Dispatch 1, Report 600 / (3 * clients) rounded to the nearest integer, a half to
//   the even neighbour, at least 1.
struct TCycleCadence {
  int Dispatch = 3;
  int Report = 60;

  // Ticks between the decisions on how often pending events poll: every tenth report tick.
  int PollDecision() const { return Report * 10; }
  // Message credits and standing orders: every fiftieth report tick.
  int Credits() const { return Report * 50; }
};

// Pending events poll on every tick, or on every third once a poll decision found that no pass
// came back true since the decision before.
inline constexpr int kPendingPollEveryTick = 1;
inline constexpr int kPendingPollSlowed = 3;

// The tick counter's value at which a client's visit sets it back to 1.
inline constexpr int kTickCounterRestart = 86401;
TCycleCadence CadenceForClients(int clients);

// "%.4n": the value with "," between groups of three digits and four decimals ("1,234.5678").
std::string FormatThousands4(double value);

}  // namespace vx
