#include <gtest/gtest.h>

#include "zelkit/core/process.h"

// LeakSanitizer: the Firebird client and embedded engine keep a few process-lifetime
// allocations (SRP big numbers, iconv handles, ICU) that they never free; they are theirs, not
// leaks of ours. Read by the sanitizer runtime in sanitizer builds, unused otherwise.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n"
         "leak:libEngine12.so\n"
         "leak:libtommath.so\n"
         "leak:libicuuc.so\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  zel::SetProcessArguments(argc, argv);
  return RUN_ALL_TESTS();
}
