#pragma once

// The console output of a foreground run (--foreground).
namespace vx {

// Makes the log visible on standard error for a foreground run. When the configuration selects
// no log writer, every line goes to standard error (at the configured level, INFO by default);
// when it selects one (text file, syslog, console), that writer keeps the lines and standard
// error gets one line naming it. Call once, before the first line is logged.
void SetUpForegroundLogging();

}  // namespace vx
