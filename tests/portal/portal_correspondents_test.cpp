// The correspondent look-ups on real practice databases of both engines.

#include "msgservice/portal/portal_correspondents.h"

#include "tests/portal/portal_fixture.h"

namespace vxtest::portal {
namespace {

using CorrespondentsTest = PortalDatabaseTest;

// A status counts as inactive only when it is exactly "INACTIVE". NULL fails the comparison and
// reads as inactive, and a missing row is inactive too.
TEST_P(CorrespondentsTest, ACorrespondentIsActiveUnlessMarkedInactiveOrWithoutStatus) {
  InsertCorrespondent("IC_PORTAL", "ACTIVE");
  InsertCorrespondent("INTELICHRT", "INACTIVE");
  InsertCorrespondent("VX_Portal", std::nullopt);
  InsertCorrespondent("TALLYSCRIB", "");
  // Any text other than "INACTIVE", here "PENDING", makes the row active.
  InsertCorrespondent("OTHER", "PENDING");
  struct Case {
    const char* id;
    bool active;
  };
  const Case cases[] = {
      {"IC_PORTAL", true},                        // any other text is active
      {"INTELICHRT", false},                      // "INACTIVE" switches it off
      {"VX_Portal", false},                       // a null status does not pass the comparison
      {"TALLYSCRIB", true},                       // an empty status is not "INACTIVE"
      {"OTHER", true},       {"MISSING", false},  // no row
  };
  // "MISSING" has no row, so the look-up finds nothing and answers false rather than throwing.
  for (const Case& c : cases) EXPECT_EQ(vx::CorrespondentIsActive(c.id), c.active) << c.id;
  // The named helpers read the same rows: IC_PORTAL holds "ACTIVE", INTELICHRT holds "INACTIVE".
  EXPECT_TRUE(vx::ICPortalIsActive());
  EXPECT_FALSE(vx::InteliChartIsActive());

  // Each call asks the database again: nothing is cached.
  Exec("UPDATE CORRESPONDENT SET AUTH_STATUS='INACTIVE' WHERE CORRESPONDENT_ID='IC_PORTAL'");
  // Both statuses are flipped, so the next two calls prove each answer comes from a fresh query.
  Exec("UPDATE CORRESPONDENT SET AUTH_STATUS='ACTIVE' WHERE CORRESPONDENT_ID='INTELICHRT'");
  EXPECT_FALSE(vx::ICPortalIsActive());
  EXPECT_TRUE(vx::InteliChartIsActive());
}

// Zero stands for both no row and a NULL REG_NUMBER; only a stored number comes back.
TEST_P(CorrespondentsTest, TheCorvaneIDIsTheFirstRegistrationNumberOrZero) {
  EXPECT_EQ(vx::GetCorvaneID(), 0) << "no registration";
  Exec("INSERT INTO USER_REGISTERED (ID, REG_NUMBER) VALUES (1, NULL)");
  EXPECT_EQ(vx::GetCorvaneID(), 0) << "a null number";
  Exec("UPDATE USER_REGISTERED SET REG_NUMBER=901 WHERE ID=1");
  // After the update the same row gives 901.
  EXPECT_EQ(vx::GetCorvaneID(), 901);
}

// The login comes from LOGIN_URL, RT_LOGIN_ID and RT_PWORD, as given and untrimmed. An empty or
// NULL part, or the exact placeholder address, gives false. The placeholder match is
// case-sensitive.
TEST_P(CorrespondentsTest, ThePortalLoginIsGivenOnlyWhenCompleteAndReal) {
  struct Case {
    const char* name;
    std::optional<std::string> url, rtLoginId, rtPassword;
    bool complete;
  };
  const Case cases[] = {
      {"complete, kept untrimmed", " https://portal.practice.example/vx ", " staff ", "s3cr'et",
       true},
      {"the placeholder address", vx::kVXPortalPlaceholderURL, "staff", "secret", false},
      {"the placeholder in other letter case", "https://Portal.example.com/", "staff", "secret",
       true},
      {"empty password", "https://portal.practice.example/", "staff", "", false},
      {"null login", "https://portal.practice.example/", std::nullopt, "secret", false},
      {"empty address", "", "staff", "secret", false},
  };
  std::string url = "unchanged", login = "unchanged", password = "unchanged";
  // Without a row the call answers false and leaves all three outputs as they were.
  EXPECT_FALSE(vx::GetVXPortalLogin(url, login, password)) << "no row";
  for (const Case& c : cases) {
    Exec("DELETE FROM CORRESPONDENT");
    // LOGIN_ID and PWORD get other values, so a match proves the RT_ columns were used.
    InsertCorrespondent("VX_Portal", "ACTIVE", c.url, "other-login", "other-password", c.rtLoginId,
                        c.rtPassword);
    url = login = password = "unchanged";
    ASSERT_EQ(vx::GetVXPortalLogin(url, login, password), c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(url, *c.url) << c.name;
      EXPECT_EQ(login, *c.rtLoginId) << c.name;
      EXPECT_EQ(password, *c.rtPassword) << c.name;
    } else {
      // Joined into one string so a single check shows none of the three outputs was touched on
      // false.
      EXPECT_EQ(url + login + password, "unchangedunchangedunchanged") << c.name;
    }
  }
}

// A failing query throws out of each look-up rather than turning into 0 or false.
TEST_P(CorrespondentsTest, DatabaseFailuresReachTheCaller) {
  Exec("DROP TABLE USER_REGISTERED");
  EXPECT_ANY_THROW(vx::GetCorvaneID());
  // CORRESPONDENT is dropped only after the registration check, since GetCorvaneID reads only
  // USER_REGISTERED.
  Exec("DROP TABLE CORRESPONDENT");
  EXPECT_ANY_THROW(vx::CorrespondentIsActive("IC_PORTAL"));
  std::string url, login, password;
  EXPECT_ANY_THROW(vx::GetVXPortalLogin(url, login, password));
}

// Runs every test once per engine of AllEngines(); the fixture skips engines that are not
// available.
INSTANTIATE_TEST_SUITE_P(Engines, CorrespondentsTest, AllEngines(), EngineParamName);

}  // namespace
}  // namespace vxtest::portal
