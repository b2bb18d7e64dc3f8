/*
 * Keeps orders in a map keyed by id plus a list of ids in acceptance order, which every listing
 * and save walks so that output follows acceptance. Each Add and Update rewrites the whole file
 * under the same lock, through a temporary file renamed over the target. The constructor reads
 * that file back, including the next-id counter.
 */
#include "tools/sim/order_book.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vxsim {

Json OrderToJson(const TOrder& order) {
  return {{"id", order.ID},
          {"type", order.Type},
          {"account", order.Account},
          {"accepted_at", order.AcceptedAt},
          {"recipients", order.Recipients},
          {"details", order.Details},
          {"timeline", TimelineToJson(order.Timeline)},
          {"report_requests", order.ReportRequests},
          {"last_outcome", order.LastOutcome}};
}

// Only id and type are required: at() throws when they are missing, and every other field falls
// back to an empty or zero value.
TOrder OrderFromJson(const Json& json) {
  TOrder order;
  order.ID = json.at("id").get<std::string>();
  order.Type = json.at("type").get<std::string>();
  order.Account = json.value("account", std::string());
  order.AcceptedAt = json.value("accepted_at", 0.0);
  order.Recipients = json.value("recipients", std::vector<std::string>());
  order.Details = json.value("details", Json::object());
  order.Timeline = TimelineFromJson(json.value("timeline", Json::array()));
  order.ReportRequests = json.value("report_requests", 0);
  order.LastOutcome = json.value("last_outcome", std::string());
  return order;
}

TOrderBook::TOrderBook(std::string file) : FFile(std::move(file)) {
  if (FFile.empty() || !std::filesystem::exists(FFile)) return;
  std::ifstream in(FFile);
  // Parsing without exceptions leaves a discarded value on bad JSON, so that case gets the same
  // runtime_error as a file without "orders".
  const Json json = Json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("orders")) {
    throw std::runtime_error("not an order file: " + FFile);
  }
  // Keeps the default 5000001 when the file has no next_id.
  FNextID = json.value("next_id", FNextID);
  for (const auto& item : json["orders"]) {
    TOrder order = OrderFromJson(item);
    FSequence.push_back(order.ID);
    FOrders[order.ID] = std::move(order);
  }
}

std::string TOrderBook::NextID() {
  std::lock_guard lock(FMutex);
  return std::to_string(FNextID++);
}

void TOrderBook::Add(TOrder order) {
  std::lock_guard lock(FMutex);
  // Adding an id already present replaces that order but keeps its place in the sequence.
  if (FOrders.find(order.ID) == FOrders.end()) FSequence.push_back(order.ID);
  FOrders[order.ID] = std::move(order);
  SaveLocked();
}

std::optional<TOrder> TOrderBook::Find(const std::string& id) const {
  std::lock_guard lock(FMutex);
  const auto found = FOrders.find(id);
  if (found == FOrders.end()) return std::nullopt;
  return found->second;
}

bool TOrderBook::Update(const std::string& id, const std::function<void(TOrder&)>& change) {
  std::lock_guard lock(FMutex);
  const auto found = FOrders.find(id);
  if (found == FOrders.end()) return false;
  // `change` runs while FMutex is held, so it must not call back into this book: std::mutex is not
  // recursive.
  change(found->second);
  SaveLocked();
  return true;
}

std::vector<TOrder> TOrderBook::All() const {
  std::lock_guard lock(FMutex);
  std::vector<TOrder> all;
  for (const auto& id : FSequence) all.push_back(FOrders.at(id));
  return all;
}

size_t TOrderBook::Count() const {
  std::lock_guard lock(FMutex);
  return FOrders.size();
}

Json TOrderBook::ToJson() const {
  std::lock_guard lock(FMutex);
  Json orders = Json::array();
  for (const auto& id : FSequence) orders.push_back(OrderToJson(FOrders.at(id)));
  return {{"next_id", FNextID}, {"orders", orders}};
}

void TOrderBook::Save() const {
  std::lock_guard lock(FMutex);
  SaveLocked();
}

// Callers must already hold FMutex.
void TOrderBook::SaveLocked() const {
  if (FFile.empty()) return;
  Json orders = Json::array();
  for (const auto& id : FSequence) orders.push_back(OrderToJson(FOrders.at(id)));
  const Json json = {{"next_id", FNextID}, {"orders", orders}};
  const std::string temp = FFile + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << json.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temp);
  }
  // The rename replaces the old file in one step on the same file system and throws
  // std::filesystem::filesystem_error when it fails.
  std::filesystem::rename(temp, FFile);
}

}  // namespace vxsim
