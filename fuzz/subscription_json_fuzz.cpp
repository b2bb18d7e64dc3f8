// The subscription request and the JSON writer under it: whatever the texts and numbers, the
// document is plain ASCII, parses as JSON, keeps its members in their fixed order and carries
// every text unchanged (text that is not UTF-8 read as Windows-1252).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "msgservice/portal/subscription_request.h"
#include "zelkit/core/json_writer.h"
#include "zelkit/core/text.h"

using nlohmann::ordered_json;
using vxfuzz::Shown;

namespace {

// Every byte must lie in 0x20..0x7F before parsing. A raw control character or any non-ASCII byte,
// UTF-8 sequences included, fails, so texts have to reach the document as escapes. Parsing into
// ordered_json keeps member order for the name comparisons. A parse error is reported through
// vxfuzz::Fail with the parser's message.
ordered_json Parse(const std::string& json) {
  for (const char c : json) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x80,
               "not plain ASCII: '" + Shown(json) + "'");
  }
  try {
    return ordered_json::parse(json);
  } catch (const std::exception& e) {
    vxfuzz::Fail("the writer's JSON parses", __FILE__, __LINE__,
                 std::string(e.what()) + ": '" + Shown(json) + "'");
  }
}

// With ordered_json, items() yields members in document order. Comparing the result with a vector
// therefore checks the names, their count and their order all at once.
std::vector<std::string> Names(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// The members must be exactly logicalType, owner, physicalType, with "id" first only when
// expectedId is non-empty. The id must be the decimal text as a JSON string: for example EventID
// -5 must appear as "-5", not as a number. The type texts are compared after EnsureUtf8, as the
// writer reads non-UTF-8 bytes as Windows-1252.
void CheckIdentifier(const ordered_json& id, const std::string& expectedId,
                     const std::string& logicalType, const std::string& physicalType,
                     const std::string& shown) {
  std::vector<std::string> names = {"logicalType", "owner", "physicalType"};
  if (!expectedId.empty()) {
    names.insert(names.begin(), "id");
    FUZZ_CHECK(id["id"] == expectedId, shown);
  }
  FUZZ_CHECK(Names(id) == names, shown);
  FUZZ_CHECK(id["logicalType"] == zel::EnsureUtf8(logicalType), shown);
  FUZZ_CHECK(id["owner"] == "VX", shown);
  FUZZ_CHECK(id["physicalType"] == zel::EnsureUtf8(physicalType), shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  vx::TSubscriptionRequest request;
  // CorvaneID is set only when the first consumed bool is true, so the request is tested both with
  // and without it.
  if (input.ConsumeBool()) request.CorvaneID = input.ConsumeIntegral<int>();
  request.EventID = input.ConsumeIntegral<int>();
  request.EventLogicalType = input.ConsumeRandomLengthString(12);
  request.EventPhysicalType = input.ConsumeRandomLengthString(12);
  request.EventDescription = input.ConsumeRandomLengthString(64);
  request.Patno = input.ConsumeIntegral<int>();
  request.UserID = input.ConsumeIntegral<int>();
  request.ReportingDateTime = input.ConsumeRandomLengthString(24);
  request.FailAfterDateTime = input.ConsumeRandomLengthString(24);

  const std::string json = vx::SubscriptionRequestJson(request);
  const std::string shown = "'" + Shown(json) + "'";
  const ordered_json doc = Parse(json);
  // A fixed order, not alphabetical: extraInfo comes last.
  const std::vector<std::string> order = {"customerIdentifier",      "eventIdentifier",
                                          "failAfterDateTime",       "notifyCustomerOnFailure",
                                          "notifyCustomerOnSuccess", "patientIdentifier",
                                          "reportingDateTime",       "reportingSystemName",
                                          "userIdentifier",          "extraInfo"};
  FUZZ_CHECK(Names(doc) == order, shown);
  // With no CorvaneID the expected id is empty, so customerIdentifier must have no "id" member at
  // all.
  CheckIdentifier(doc["customerIdentifier"],
                  request.CorvaneID ? std::to_string(*request.CorvaneID) : std::string(),
                  "CORVANE_ID", "corvane id", shown);
  CheckIdentifier(doc["eventIdentifier"], std::to_string(request.EventID), request.EventLogicalType,
                  request.EventPhysicalType, shown);
  CheckIdentifier(doc["patientIdentifier"], std::to_string(request.Patno), "PATNO", "patient",
                  shown);
  CheckIdentifier(doc["userIdentifier"], std::to_string(request.UserID), "STAFF_ID", "staff",
                  shown);
  FUZZ_CHECK(doc["failAfterDateTime"] == zel::EnsureUtf8(request.FailAfterDateTime), shown);
  FUZZ_CHECK(doc["reportingDateTime"] == zel::EnsureUtf8(request.ReportingDateTime), shown);
  // These four values are constants, whatever the request holds.
  FUZZ_CHECK(doc["notifyCustomerOnFailure"] == true, shown);
  FUZZ_CHECK(doc["notifyCustomerOnSuccess"] == false, shown);
  FUZZ_CHECK(doc["reportingSystemName"] == "VX", shown);
  FUZZ_CHECK(Names(doc["extraInfo"]) == std::vector<std::string>{"eventIdentifierForSecureMessage"},
             shown);
  FUZZ_CHECK(doc["extraInfo"]["eventIdentifierForSecureMessage"] ==
                 zel::EnsureUtf8(request.EventDescription),
             shown);

  // The writer on its own: members in the order added, any names and values.
  zel::TJsonObjectWriter writer;
  // The writer test runs on the bytes left after the request, with at most 8 members.
  std::vector<std::pair<std::string, std::string>> members;
  std::set<std::string> seen;
  while (input.remaining_bytes() > 0 && members.size() < 8) {
    std::string name = input.ConsumeRandomLengthString(8);
    std::string value = input.ConsumeRandomLengthString(24);
    // Names are compared in their EnsureUtf8 form because two different byte strings can turn into
    // the same text. The parser would keep only one of such a pair, breaking the count check, so
    // the later one is skipped, though its bytes are still consumed.
    if (!seen.insert(zel::EnsureUtf8(name)).second) continue;  // the parser keeps one of a name
    writer.AddString(name, value);
    members.emplace_back(std::move(name), std::move(value));
  }
  const std::string object = writer.ToString();
  const ordered_json parsed = Parse(object);
  // The count check catches any member that is lost or added, before the pairs are compared in
  // order.
  FUZZ_CHECK(parsed.size() == members.size(), "'" + Shown(object) + "'");
  size_t i = 0;
  // Walks the parsed members alongside members by index, so the writer must emit them in the order
  // AddString received them.
  for (const auto& [name, value] : parsed.items()) {
    FUZZ_CHECK(name == zel::EnsureUtf8(members[i].first), "'" + Shown(object) + "'");
    FUZZ_CHECK(value == zel::EnsureUtf8(members[i].second), "'" + Shown(object) + "'");
    ++i;
  }
  return 0;
}
