#include <gtest/gtest.h>

#include "zelkit/core/process.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zel::SetProcessArguments(argc, argv);
  return RUN_ALL_TESTS();
}
