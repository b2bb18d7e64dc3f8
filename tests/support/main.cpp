#include <gtest/gtest.h>

#include "zelkit/core/process.h"
#include "zelkit/data/driver/firebird_driver.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zel::SetProcessArguments(argc, argv);
  const int result = RUN_ALL_TESTS();
  // The embedded engine's threads end before the process does (and before a leak check runs).
  zel::driver::ShutdownFirebird();
  return result;
}
