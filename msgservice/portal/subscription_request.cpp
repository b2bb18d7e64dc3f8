/*
 * Builds the subscription request with zel::TJsonObjectWriter. RequestJson lays out every member
 * once and takes the patient id as text, so the document posted and the one logged differ only in
 * that id. Each identifier object comes from Identifier.
 */
#include "msgservice/portal/subscription_request.h"

#include "zelkit/core/json_writer.h"
#include "zelkit/logging/log_masking.h"

namespace vx {

namespace {

constexpr const char* kOwner = "VX";

zel::TJsonObjectWriter Identifier(const std::string& id, const std::string& logicalType,
                                  const std::string& physicalType) {
  zel::TJsonObjectWriter object;
  // An empty id leaves out the member rather than writing an empty string; this is how a customer
  // without a CorvaneID is named by type alone. Event, patient and staff ids are always decimal
  // text, even "0".
  if (!id.empty()) object.AddString("id", id);
  object.AddString("logicalType", logicalType)
      .AddString("owner", kOwner)
      .AddString("physicalType", physicalType);
  return object;
}

// The document with `patient` as the patient identifier's "id".
std::string RequestJson(const TSubscriptionRequest& request, const std::string& patient) {
  zel::TJsonObjectWriter json;
  // Members appear in the document in the order they are added here.
  json.AddObject("customerIdentifier",
                 Identifier(request.CorvaneID ? std::to_string(*request.CorvaneID) : std::string(),
                            "CORVANE_ID", "corvane id"))
      .AddObject("eventIdentifier", Identifier(std::to_string(request.EventID),
                                               request.EventLogicalType, request.EventPhysicalType))
      .AddString("failAfterDateTime", request.FailAfterDateTime)
      .AddBool("notifyCustomerOnFailure", true)
      .AddBool("notifyCustomerOnSuccess", false)
      .AddObject("patientIdentifier", Identifier(patient, "PATNO", "patient"))
      .AddString("reportingDateTime", request.ReportingDateTime)
      .AddString("reportingSystemName", kOwner)
      .AddObject("userIdentifier", Identifier(std::to_string(request.UserID), "STAFF_ID", "staff"))
      .AddObject("extraInfo", zel::TJsonObjectWriter().AddString("eventIdentifierForSecureMessage",
                                                                 request.EventDescription));
  return json.ToString();
}

}  // namespace

std::string SubscriptionRequestJson(const TSubscriptionRequest& request) {
  return RequestJson(request, std::to_string(request.Patno));
}

std::string SubscriptionRequestForLog(const TSubscriptionRequest& request) {
  // Only the patient's number is masked; every other member matches the posted request, so the log
  // shows what was sent.
  return RequestJson(request, zel::MaskNumber(std::to_string(request.Patno)));
}

}  // namespace vx
