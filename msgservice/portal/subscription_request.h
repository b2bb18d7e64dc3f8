#pragma once

#include <optional>
#include <string>

// The JSON document of one subscription request to the subscription service.
namespace vx {

// What a subscription request says.
struct TSubscriptionRequest {
  // The customer's id; none names the customer by its type alone (no "id" member).
  std::optional<int> CorvaneID;
  int EventID = 0;
  std::string EventLogicalType;   // "SURVEY_ID" or "DOCUMENT_ID"
  std::string EventPhysicalType;  // "survey" or "document"
  std::string EventDescription;   // "Survey Name: ..." or "Document Type: ..."
  int Patno = 0;
  int UserID = 0;
  // ISO 8601 UTC times ("yyyy-mm-ddThh:nn:ss.zzzZ").
  std::string ReportingDateTime;
  std::string FailAfterDateTime;
};

// The request as compact JSON, members in this order: "customerIdentifier", "eventIdentifier",
// "failAfterDateTime", "notifyCustomerOnFailure" (true), "notifyCustomerOnSuccess" (false),
// "patientIdentifier", "reportingDateTime", "reportingSystemName" ("VX"), "userIdentifier",
// "extraInfo" ({"eventIdentifierForSecureMessage": description}). Each identifier is an object of
// "id" (decimal text; left out for a customer without id), "logicalType", "owner" ("VX") and
// "physicalType". Strings are escaped by zel::JsonQuote, so the document is plain ASCII.
std::string SubscriptionRequestJson(const TSubscriptionRequest& request);

// The same document as it may be logged: the patient identifier's "id" masked as zel::MaskNumber
// does ("***23"; whole when zel::LogPersonalData()).
std::string SubscriptionRequestForLog(const TSubscriptionRequest& request);

}  // namespace vx
