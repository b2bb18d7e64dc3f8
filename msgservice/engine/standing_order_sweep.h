#pragma once

// The sweep that attaches the patients' standing orders to the upcoming appointments.
namespace vx {

class TExchangerContext;
struct TTallyscribeConnection;

// One exchanger's sweep (TDataExchangerBLI::AttachPatientStandingOrders documents it). It reads
// the clock and the stop request of `context`; the standing orders send their survey
// subscriptions with `subscription`. Both belong to the exchanger and outlive this object.
// Thread of the exchanger only.
class TStandingOrderSweep {
 public:
  TStandingOrderSweep(const TExchangerContext& context, const TTallyscribeConnection& subscription)
      : FContext(context), FSubscription(subscription) {}

  void AttachPatientStandingOrders();

 private:
  const TExchangerContext& FContext;
  const TTallyscribeConnection& FSubscription;
};

}  // namespace vx
