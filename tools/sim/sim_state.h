#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "tools/sim/faults.h"
#include "tools/sim/in_flight.h"
#include "tools/sim/order_book.h"
#include "tools/sim/request_log.h"
#include "tools/sim/scenario.h"
#include "tools/sim/subscriptions.h"

// Everything the simulator's handlers share. Each part guards itself; the scenario is swapped as
// a whole, so a handler works on one consistent snapshot.
namespace vxsim {

class TSimState {
 public:
  TSimState(TScenario scenario, std::string ordersFile);

  // The scenario in force (a snapshot; later changes do not touch it).
  std::shared_ptr<const TScenario> Scenario() const;
  void SetScenario(TScenario scenario);

  // The simulator's clock: the wall clock plus the time skipped with Advance, in seconds since
  // the epoch. Report timelines run on it.
  double Now() const;
  void Advance(double seconds);
  double Skipped() const;

  TOrderBook& Orders() { return FOrders; }
  TRequestLog& Requests() { return FRequests; }
  TFaultTable& Faults() { return FFaults; }
  TStopSignal& Stop() { return FStop; }
  TSubscriptionStore& Subscriptions() { return FSubscriptions; }
  TInFlight& InFlight() { return FInFlight; }

 private:
  mutable std::mutex FScenarioMutex;
  std::shared_ptr<const TScenario> FScenario;  // guarded by FScenarioMutex
  std::atomic<double> FSkipped{0};
  TOrderBook FOrders;
  TRequestLog FRequests;
  TFaultTable FFaults;
  TStopSignal FStop;
  TSubscriptionStore FSubscriptions;
  TInFlight FInFlight;
};

}  // namespace vxsim
