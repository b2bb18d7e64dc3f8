#pragma once

// The workers the tests of the service's cycle run with: one (the clients one after the other, in
// list order) and the default (the clients served at the same time).
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "msgservice/cycle/msg_service.h"
#include "tests/support/test_databases.h"

namespace vxtest {

inline auto WorkerCounts() { return testing::Values(1, vx::kDefaultWorkers); }

inline std::string WorkersName(int workers) {
  return workers == 1 ? "OneWorker" : std::to_string(workers) + "Workers";
}
inline std::string WorkersParamName(const testing::TestParamInfo<int>& info) {
  return WorkersName(info.param);
}
// For tests over (master engine, workers).
inline std::string EngineWorkersParamName(
    const testing::TestParamInfo<std::tuple<Engine, int>>& info) {
  return EngineParamName({std::get<0>(info.param), info.index}) + "_" +
         WorkersName(std::get<1>(info.param));
}

}  // namespace vxtest
