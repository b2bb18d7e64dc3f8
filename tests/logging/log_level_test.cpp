/*
 * Checks that level names map to 1 (FATAL) through 6 (TRACE) ignoring case and surrounding spaces,
 * that WARNING and unknown text give 4, and that LevelName round-trips 1 to 6.
 */
#include "zelkit/logging/log_level.h"

#include <gtest/gtest.h>

namespace zel {
namespace {

TEST(LogLevelTest, NamesAndNumbers) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"FATAL", 1}, {"error", 2},   {"warn", 3}, {"Info", 4},    {"DEBUG", 5},
               {"trace", 6}, {"WARNING", 4}, {"", 4},     {" TRACE ", 6}, {"7", 4}};
  for (const Case& c : cases) EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
  for (int level = 1; level <= 6; ++level) EXPECT_EQ(LevelFromName(LevelName(level)), level);
  EXPECT_EQ(LevelName(3), "WARN");
  // Numbers outside 1 to 6 have no name.
  EXPECT_EQ(LevelName(0), "");
  EXPECT_EQ(LevelName(7), "");
}

}  // namespace
}  // namespace zel
