#pragma once

#include <string>

// The practice's portal correspondents: which outside parties (patient portals, the subscription
// service) the practice has set up as rows of CORRESPONDENT, its registration number and the
// login of its own portal.
//
// Each operation runs one statement through zel::CreateQuery on localDBConnection at every call;
// nothing is cached. None catches anything: a database failure (a missing table, a lost
// connection) reaches the caller. Missing rows and empty values give false or 0, never an error.
// Used by the thread that runs the service cycle.
namespace vx {

// Correspondent identifiers the checklist and the subscription access look for.
inline constexpr const char* kICPortalCorrespondent = "IC_PORTAL";
inline constexpr const char* kInteliChartCorrespondent = "INTELICHRT";
inline constexpr const char* kVXPortalCorrespondent = "VX_Portal";
inline constexpr const char* kTallyscribeCorrespondent = "TALLYSCRIB";

// The address the product stores in the VX_Portal row's LOGIN_URL until the practice sets its real
// portal; GetVXPortalLogin never hands it out.
inline constexpr const char* kVXPortalPlaceholderURL = "https://portal.example.com/";

// True when a CORRESPONDENT row with CORRESPONDENT_ID = `ID` (compared by the database as stored,
// letter case included) has an AUTH_STATUS other than "INACTIVE". A row whose AUTH_STATUS is null
// does not count as active.
bool CorrespondentIsActive(const std::string& ID);
// CorrespondentIsActive("IC_PORTAL"): surveys go through the subscription service.
bool ICPortalIsActive();
// CorrespondentIsActive("INTELICHRT"): surveys go to the patient as secure messages.
bool InteliChartIsActive();

// The practice's registration number (USER_REGISTERED.REG_NUMBER of the first row), its
// CorvaneID; 0 when the table is empty or the number is null.
int GetCorvaneID();

// The login of the practice's own portal (the "VX_Portal" row). True when the row exists, its
// RT_LOGIN_ID, RT_PWORD and LOGIN_URL are all non-empty and LOGIN_URL is not exactly
// kVXPortalPlaceholderURL; then `URL`, `LoginID` and `Password` receive LOGIN_URL, RT_LOGIN_ID and
// RT_PWORD as stored (not trimmed). When false, the outputs are left as they were.
bool GetVXPortalLogin(std::string& URL, std::string& LoginID, std::string& Password);

}  // namespace vx
