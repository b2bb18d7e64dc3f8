/*
 * Reads the practice's portal setup from its database tables, running a fresh query on each call.
 * CorrespondentIsActive backs the two portal checks, and the other two functions read single rows.
 */
#include "msgservice/portal/portal_correspondents.h"

#include "zelkit/data/zel_query.h"

namespace vx {

// Only whether a row comes back matters; the selected column is never read.
bool CorrespondentIsActive(const std::string& ID) {
  auto query = zel::CreateQuery(false);
  query->SetSQL(
      "SELECT CORRESPONDENT_ID FROM CORRESPONDENT WHERE (CORRESPONDENT_ID = :ID) AND "
      "(AUTH_STATUS <> :STATUS)");
  query->ParamByName("ID").SetAsString(ID);
  query->ParamByName("STATUS").SetAsString("INACTIVE");
  query->Open();
  return !query->IsEmpty();
}

bool ICPortalIsActive() { return CorrespondentIsActive(kICPortalCorrespondent); }

bool InteliChartIsActive() { return CorrespondentIsActive(kInteliChartCorrespondent); }

// SELECT * without ORDER BY: with several rows, the database decides which comes first.
int GetCorvaneID() {
  auto query = zel::CreateQuery(false);
  query->SetSQL("SELECT * FROM USER_REGISTERED");
  query->Open();
  if (query->IsEmpty()) return 0;
  query->First();
  return query->FieldByName("REG_NUMBER").AsInteger();
}

bool GetVXPortalLogin(std::string& URL, std::string& LoginID, std::string& Password) {
  auto query = zel::CreateQuery(false);
  query->SetSQL(
      "SELECT RT_LOGIN_ID, RT_PWORD, LOGIN_URL FROM CORRESPONDENT WHERE "
      "CORRESPONDENT_ID='VX_Portal'");
  query->Open();
  if (query->IsEmpty()) return false;
  query->First();
  const std::string loginID = query->FieldByName("RT_LOGIN_ID").AsString();
  const std::string password = query->FieldByName("RT_PWORD").AsString();
  const std::string url = query->FieldByName("LOGIN_URL").AsString();
  // All three values are checked before any output is written, so the outputs are never partly
  // filled.
  if (loginID.empty() || password.empty() || url.empty() || url == kVXPortalPlaceholderURL) {
    return false;
  }
  URL = url;
  LoginID = loginID;
  Password = password;
  return true;
}

}  // namespace vx
