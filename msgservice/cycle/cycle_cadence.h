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
};
TCycleCadence CadenceForClients(int clients);

// "%.4n": the value with "," between groups of three digits and four decimals ("1,234.5678").
std::string FormatThousands4(double value);

}  // namespace vx
