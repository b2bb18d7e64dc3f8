#pragma once

// What a fault-injection test promised and what it finds afterwards: every message it queued
// (each with a recipient of its own), the orders the simulator accepted for it, and the record's
// columns. Check() reports every record that is half-written, carries an identifier the vendor
// never gave it, or was accepted more often than allowed.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/app/message_road.h"

namespace vxtest::faults {

using app::TMessageRoad;
using app::TPractice;

// An order the simulator accepted (its order book): identifier, acceptance time (seconds since
// the epoch, the host's clock), recipients.
struct TAcceptedOrder {
  std::string ID;
  double AcceptedAt = 0;
  std::vector<std::string> Recipients;
};

inline std::vector<TAcceptedOrder> AcceptedOrders(vxtest::TSimProcess& sim) {
  std::vector<TAcceptedOrder> orders;
  for (const auto& order : sim.Orders()) {
    orders.push_back({order.at("id").get<std::string>(), order.value("accepted_at", 0.0),
                      order.value("recipients", std::vector<std::string>())});
  }
  return orders;
}

// One queued message of the test.
struct TQueued {
  const TPractice* Practice = nullptr;
  std::string Table;  // "MSGCTR_ARCHIVE" or "MSGCTR_BROADCAST"
  int ID = 0;
  std::string Recipient;  // the phone number (without the country digit) or address
  std::string Name() const {
    return "practice " + std::to_string(Practice->number) + " " + Table + " " + std::to_string(ID);
  }
};

// The columns of a queued record that the road writes.
struct TRecordRow {
  bool Found = false;
  int Stage = -1;
  std::string MessageID;  // "<null>" when null
  bool SentDate = false;
  std::string ErrorMessage;  // "<null>" when null
};

// Every row of `table` of practice `p`, by ID.
inline std::map<int, TRecordRow> ReadRecords(const TPractice& p, const std::string& table) {
  std::map<int, TRecordRow> records;
  for (const std::string& line :
       p.db->Rows("SELECT ID, STAGE, MESSAGE_ID, CASE WHEN SENT_DATE IS NULL THEN 0 ELSE 1 END, "
                  "ERROR_MESSAGE FROM " +
                  table)) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The error text is last and may hold "|" itself.
    for (int i = 0; i < 4; ++i) {
      const size_t bar = line.find('|', start);
      parts.push_back(line.substr(start, bar - start));
      start = bar + 1;
    }
    TRecordRow& row = records[std::stoi(parts[0])];
    row.Found = true;
    row.Stage = std::stoi(parts[1]);
    row.MessageID = parts[2];
    row.SentDate = parts[3] == "1";
    row.ErrorMessage = line.substr(start);
  }
  return records;
}

// The outcome of one check over every queued message.
struct TLedgerReport {
  std::vector<std::string> Problems;  // each names the record and what is wrong
  int Accepted = 0;                   // records at stage 1 or later with a vendor identifier
  int Queued = 0;                     // records still at stage 0
  // Orders the vendor accepted whose identifier no record holds (the record was posted again,
  // or is still queued): with the record and the order.
  std::vector<std::pair<TQueued, TAcceptedOrder>> LostAcceptances;
};

class TRecordLedger {
 public:
  void Add(const TPractice& p, const std::string& table, int id, const std::string& recipient) {
    FQueued.push_back({&p, table, id, recipient});
  }
  const std::vector<TQueued>& Queued() const { return FQueued; }

  // The orders accepted for `q` (a recipient of the order ends with the record's recipient).
  static std::vector<TAcceptedOrder> OrdersFor(const TQueued& q,
                                               const std::vector<TAcceptedOrder>& orders) {
    std::vector<TAcceptedOrder> found;
    for (const auto& order : orders) {
      for (const auto& r : order.Recipients) {
        if (r.size() >= q.Recipient.size() &&
            r.compare(r.size() - q.Recipient.size(), q.Recipient.size(), q.Recipient) == 0) {
          found.push_back(order);
          break;
        }
      }
    }
    return found;
  }

  // Checks every record against the simulator's accepted orders. A record is sound when:
  // stage 0 has neither identifier nor send date; stages 1 to 3 have a send date and the
  // identifier of the last order accepted for this record (a broadcast at stage 2 may hold "0",
  // the vendor time-out); stage 5 has an error text; and no more orders were accepted for it
  // than `allowedOrders(record)` (1 unless the test knows of a reason).
  TLedgerReport Check(vxtest::TSimProcess& sim,
                      const std::function<int(const TQueued&)>& allowedOrders = {}) const {
    TLedgerReport report;
    const auto orders = AcceptedOrders(sim);
    std::map<std::pair<const TPractice*, std::string>, std::map<int, TRecordRow>> tables;
    for (const TQueued& q : FQueued) {
      const auto key = std::make_pair(q.Practice, q.Table);
      if (!tables.count(key)) tables[key] = ReadRecords(*q.Practice, q.Table);
      const TRecordRow row = tables[key][q.ID];
      const auto mine = OrdersFor(q, orders);
      auto problem = [&](const std::string& text) {
        report.Problems.push_back(q.Name() + ": " + text + " (stage " + std::to_string(row.Stage) +
                                  ", id " + row.MessageID + ", " + std::to_string(mine.size()) +
                                  " orders accepted)");
      };
      if (!row.Found) {
        problem("the record is gone");
        continue;
      }
      const int allowed = allowedOrders ? allowedOrders(q) : 1;
      if (static_cast<int>(mine.size()) > allowed) problem("posted and accepted too often");
      std::string recordedID;
      switch (row.Stage) {
        case 0:
          ++report.Queued;
          if (row.MessageID != "<null>" || row.SentDate) problem("half-written at stage 0");
          break;
        case 1:
        case 2:
        case 3: {
          const bool timedOutBroadcast =
              q.Table == "MSGCTR_BROADCAST" && row.Stage == 2 && row.MessageID == "0";
          if (!row.SentDate && !timedOutBroadcast) problem("no send date");
          if (timedOutBroadcast) break;
          ++report.Accepted;
          recordedID = row.MessageID;
          if (mine.empty() || mine.back().ID != row.MessageID) {
            problem("the identifier is not the last one the vendor gave this record");
          }
          break;
        }
        case 5:
          if (row.ErrorMessage.empty() || row.ErrorMessage == "<null>") problem("no error text");
          break;
        default:
          problem("unknown stage");
      }
      for (const auto& order : mine) {
        if (order.ID != recordedID) report.LostAcceptances.push_back({q, order});
      }
    }
    return report;
  }

 private:
  std::vector<TQueued> FQueued;
};

// Fails the test with every problem of `report`.
inline void ExpectSound(const TLedgerReport& report) {
  for (const auto& problem : report.Problems) ADD_FAILURE() << problem;
}

}  // namespace vxtest::faults
