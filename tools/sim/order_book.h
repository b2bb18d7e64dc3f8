#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/sim/report_scenarios.h"

// The orders the simulated vendor has accepted, kept in memory and, when a file is given,
// persisted as JSON after every change (written beside and renamed over, so a crash never leaves
// a torn file).
namespace vxsim {

struct TOrder {
  std::string ID;  // the transactionID (VT, ET, MT) or OrderID (EB) the vendor answered
  std::string Type;
  std::string Account;
  double AcceptedAt = 0;  // seconds since the epoch, on the simulator's clock
  std::vector<std::string> Recipients;
  Json Details = Json::object();
  TTimeline Timeline;
  int ReportRequests = 0;
  std::string LastOutcome;  // the outcome of the last report answered
};

Json OrderToJson(const TOrder& order);
TOrder OrderFromJson(const Json& json);

// Thread-safe.
class TOrderBook {
 public:
  // `file` empty: memory only. An existing file is loaded (raises std::runtime_error when it is
  // not an order file).
  explicit TOrderBook(std::string file = {});

  // A new order id, never given before (also across runs sharing the file).
  std::string NextID();
  void Add(TOrder order);
  std::optional<TOrder> Find(const std::string& id) const;
  // Runs `change` on the order under the lock; false when there is no such order.
  bool Update(const std::string& id, const std::function<void(TOrder&)>& change);
  std::vector<TOrder> All() const;
  size_t Count() const;
  Json ToJson() const;
  // Writes the file now (no-op without a file).
  void Save() const;

 private:
  void SaveLocked() const;

  std::string FFile;
  mutable std::mutex FMutex;
  std::map<std::string, TOrder> FOrders;  // guarded by FMutex
  std::vector<std::string> FSequence;     // ids in order of acceptance; guarded by FMutex
  long FNextID = 5000001;                 // guarded by FMutex
};

}  // namespace vxsim
