#include <exception>
#include <string>
#include <utility>

#include "msgservice/engine/data_exchanger_bli.h"
#include "zelkit/data/zel_conn.h"
#include "zelkit/data/zel_query.h"
#include "zelkit/logging/zel_log_file.h"
#include "zelkit/service/service_timer.h"

// The exchanger's own driver: a timer that repeats dispatch, reports and credits.
namespace vx {
namespace {

// The first tick comes one second after the start, the later ones every 30 seconds.
constexpr int kFirstTickMs = 1000;
constexpr int kTickMs = 30000;
// Reports are fetched on the first tick and every 10th after it, credits on the first and every
// 1440th after it.
constexpr int kReportEvery = 10;
constexpr int kCreditsEvery = 1440;

}  // namespace

void TDataExchangerBLI::DriverLog(const std::string& Message) const {
  if (FLogMethod) FLogMethod(Message);
}

void TDataExchangerBLI::SetDBConnection(bool Connected) {
  zel::TZel_Connection* connection = zel::localDBConnection();
  if (connection) {
    if (Connected) {
      connection->Connect();
    } else {
      connection->Disconnect();
    }
  }
  const bool state = connection && connection->Connected();
  if (state != Connected) {
    DriverLog(std::string("Failed to set DB connection to: ") + (Connected ? "TRUE" : "FALSE"));
  }
}

void TDataExchangerBLI::InitService(zel::TEventLoop& loop, zel::ZelStringMethod logMeth) {
  FLogMethod = std::move(logMeth);
  DriverLog("Initializing Message Service");
  if (!aTimer) {
    aTimer = std::make_unique<zel::TServiceTimer>(loop);
    aTimer->SetInterval(kFirstTickMs);
    aTimer->SetEnabled(true);
  }
  aTimer->OnTimer = [this] { OnTimerEvent(); };
  FIsPaused = false;
  RestartService();
  SetDBConnection(false);
}

void TDataExchangerBLI::PauseService() { FIsPaused = true; }

void TDataExchangerBLI::RestartService() {
  FIsPaused = false;
  FTimerCount = 0;
}

void TDataExchangerBLI::OnTimerEvent() {
  zel::IZelLogFile& log = zel::ZelLogFile();
  log.WriteTrace("Enter: OnTimerEvent");
  if (aTimer) aTimer->SetEnabled(false);
  // Each step's failure goes to the callback under its number and the next step still runs.
  const auto step = [this](int number, const auto& work) {
    try {
      work();
    } catch (const std::exception& e) {
      DriverLog("Message Send Failed " + std::to_string(number) + ": " + e.what());
    }
  };
  step(1, [this] {
    const zel::TZel_Connection* connection = zel::localDBConnection();
    if (!connection || !connection->Connected()) SetDBConnection(true);
  });
  step(2, [this] {
    DispatchUnsentMessages("");
    ++FTimerCount;
  });
  step(3, [this] {
    if (FTimerCount % kReportEvery == 1) FetchStatusReports();
  });
  step(4, [this] {
    if (FTimerCount % kCreditsEvery == 1) CheckForNewMessageCredits();
  });
  if (aTimer) {
    aTimer->SetInterval(kTickMs);
    aTimer->SetEnabled(!FIsPaused);
  }
  SetDBConnection(false);  // a disconnect never raises
  log.WriteTrace("Exit: OnTimerEvent");
}

}  // namespace vx
