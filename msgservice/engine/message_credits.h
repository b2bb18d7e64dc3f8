#pragma once

// The message credits the practice bought on the maker's portal, written into MSGCTR_USAGE.
namespace vx {

class TExchangerContext;
class TVendorClient;
struct TVendorTransportSettings;

// One exchanger's credit check (TDataExchangerBLI::CheckForNewMessageCredits documents it). The
// portal's address and client settings come from `transport`; the request is made with the HTTP
// client of `vendor` and respects its host state; figures go to the metrics of `context`. All
// three belong to the exchanger and outlive this object. Thread of the exchanger only.
class TMessageCredits {
 public:
  TMessageCredits(const TVendorTransportSettings& transport, const TExchangerContext& context,
                  TVendorClient& vendor)
      : FTransport(transport), FContext(context), FVendor(vendor) {}

  void CheckForNewMessageCredits();

 private:
  const TVendorTransportSettings& FTransport;
  const TExchangerContext& FContext;
  TVendorClient& FVendor;
};

}  // namespace vx
