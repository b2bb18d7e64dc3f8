/*
 * Keeps the scenario as an immutable shared snapshot swapped under a mutex, and a clock that adds
 * an atomically accumulated skip to the wall clock. The constructor loads the scenario's faults
 * into the fault table before storing the scenario.
 */
#include "tools/sim/sim_state.h"

#include <chrono>

namespace vxsim {

TSimState::TSimState(TScenario scenario, std::string ordersFile) : FOrders(std::move(ordersFile)) {
  for (const auto& fault : scenario.Faults) FFaults.Add(fault);
  FScenario = std::make_shared<const TScenario>(std::move(scenario));
}

std::shared_ptr<const TScenario> TSimState::Scenario() const {
  std::lock_guard lock(FScenarioMutex);
  return FScenario;
}

void TSimState::SetScenario(TScenario scenario) {
  // Built outside the lock, so the lock only covers the pointer swap.
  auto next = std::make_shared<const TScenario>(std::move(scenario));
  std::lock_guard lock(FScenarioMutex);
  FScenario = std::move(next);
}

double TSimState::Now() const {
  using namespace std::chrono;
  const double wall =
      duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
  return wall + FSkipped.load();
}

void TSimState::Advance(double seconds) {
  double current = FSkipped.load();
  // A failed compare_exchange_weak reloads current, so concurrent Advance calls all add up.
  while (!FSkipped.compare_exchange_weak(current, current + seconds)) {
  }
}

double TSimState::Skipped() const { return FSkipped.load(); }

}  // namespace vxsim
