#pragma once

#include <string>

// The confirmation status of the appointments a reminder message belongs to. A reminder names a
// task GUID; the GUID_ACTION rows of that GUID whose TASK_TABLE is "SCHEDULE" point at the
// appointments (SCHEDULE.UNIQKEY).
namespace vx {

class TExchangerContext;
struct TTallyscribeConnection;

// One exchanger's appointment updates, as TDataExchangerBLI documents them
// (SetAppointmentDeliveryStatus, SetAppointmentConfirmationStatusForGuidID,
// SetAppointmentConfirmationStatus). Every statement runs on localDBConnection and is committed on
// its own: a failure leaves the statements already run applied. The confirmation date is the
// client time of `context`; confirmations are counted in its metrics; the standing orders of a
// confirmed appointment send their survey subscriptions with `subscription`. Both belong to the
// exchanger and outlive this object. Thread of the exchanger only.
class TAppointmentConfirmation {
 public:
  TAppointmentConfirmation(const TExchangerContext& context,
                           const TTallyscribeConnection& subscription)
      : FContext(context), FSubscription(subscription) {}

  void SetAppointmentDeliveryStatus(const std::string& TaskGuidID,
                                    const std::string& ConfirmStatus);
  void SetAppointmentConfirmationStatusForGuidID(const std::string& TaskGuidID,
                                                 const std::string& ConfirmStatus);
  void SetAppointmentConfirmationStatus(int ScheduleID, const std::string& ConfirmStatus);

 private:
  const TExchangerContext& FContext;
  const TTallyscribeConnection& FSubscription;
};

}  // namespace vx
