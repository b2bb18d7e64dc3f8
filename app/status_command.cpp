#include "app/status_command.h"

#include "msgservice/status/zone_status.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {

int RunStatus(const TCommandLine& commandLine, std::ostream& out, std::ostream& err) {
  // The service's log files belong to the service; a status run by an operator leaves them alone.
  zel::IgnoreConfiguredLogWriters();
  const TZoneStatus status = ReadZoneStatus();
  out << (commandLine.json ? StatusJson(status) : StatusText(status));
  if (!NothingRead(status)) return kExitOk;
  if (!status.error.empty()) {
    err << "VX_Msg_Service status: the practices could not be listed: " << status.error << "\n";
  } else {
    err << "VX_Msg_Service status: no practice database could be read\n";
  }
  return kExitFailure;
}

}  // namespace vx
