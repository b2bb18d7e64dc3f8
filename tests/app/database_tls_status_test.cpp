// DatabaseTLS and DatabaseTLSCA of the configuration reach every session of "VX_Msg_Service
// status": the master's and the practices'. The master and a practice live on a private MariaDB
// server with TLS; the practice's user may log in over TLS only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/app/service_binary.h"
#include "tests/support/private_servers.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
namespace app = vxtest::app;
using json = nlohmann::json;
using vxtest::Engine;
using vxtest::service::PracticeDatabase;

// A private MariaDB server with TLS holds the master and one practice. The practice's database
// user may log in over TLS only.
class DatabaseTlsStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::PrivateServerUnavailable(Engine::MariaDB); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The server lives in the test's temporary folder, so each test gets a fresh one.
    server_ = std::make_unique<vxtest::PrivateTlsMariaDb>(dir_.path() / "server");
    // REQUIRE SSL: the practice's user can be read only over a TLS session. The master keeps the
    // site's own credentials.
    server_->Server().Client(
        "CREATE USER 'vxp'@'127.0.0.1' IDENTIFIED BY 'vxp-pw' REQUIRE SSL; "
        "GRANT ALL ON *.* TO 'vxp'@'127.0.0.1';");
    const vxtest::ServerSettings settings = server_->Server().Settings();
    binary_ = std::make_unique<app::ServiceBinarySite>(Engine::MariaDB, settings);
    practice_ = std::make_unique<PracticeDatabase>(Engine::MariaDB, dir_.path(), "tls", settings);
    // The registration's --user and --password values are replaced with vxp's, so only the
    // practice's session needs TLS. `i + 1 < size` keeps the value index in range.
    vxtest::tenants::Args registration = practice_->Registration();
    for (size_t i = 0; i + 1 < registration.size(); ++i) {
      if (registration[i] == "--user") registration[i + 1] = "vxp";
      if (registration[i] == "--password") registration[i + 1] = "vxp-pw";
    }
    binary_->Site().Master().Register(vxtest::tenants::Join(
        {"--name", "Over TLS", "--corvane-id", "501", "--zone", "1", "--product", app::kProduct},
        registration));
  }

  struct Run {
    int status = -1;
    json out;
    std::string err;
  };
  // `status --json` with `keys` added to the service's section of the configuration.
  Run Status(const std::string& keys) {
    const fs::path config = dir_.path() / "case.ini";
    // The site's configuration file itself stays unchanged. Each case writes a fresh case.ini, and
    // ConfigOverride points the binary at it.
    std::ofstream(config) << app::ReadFile(binary_->Site().ConfigPath()) << keys << "\n";
    binary_->ConfigOverride = config.string();
    fs::remove(binary_->Dir().path() / "stdout");
    fs::remove(binary_->Dir().path() / "stderr");
    Run run;
    run.status = app::ServiceBinarySite::Wait(binary_->Spawn({"status", "--json"}));
    // Parsing without exceptions: output that is not JSON gives a discarded value, which the
    // is_object assertion then reports.
    run.out = json::parse(binary_->StandardOutput(), nullptr, false);
    run.err = binary_->StandardError();
    return run;
  }

  vxtest::TempDir dir_;
  std::unique_ptr<vxtest::PrivateTlsMariaDb> server_;
  std::unique_ptr<app::ServiceBinarySite> binary_;
  std::unique_ptr<PracticeDatabase> practice_;
};

TEST_F(DatabaseTlsStatusTest, TheSettingsReachTheMasterAndThePractices) {
  vxtest::TestCertificateAuthority stranger(dir_.path() / "stranger");
  const std::string ca = server_->Authority().CAFile();
  const struct {
    const char* name;
    std::string keys;
    int status;
    const char* masterError;    // part of the status's error; "" when the master was read
    const char* practiceError;  // part of the practice's error; "" when it was read
  } cases[] = {
      {"nothing set: TLS when offered", "", 0, "", ""},
      {"off: the practice's TLS-only login fails", "DatabaseTLS=off", 1, "", "Access denied"},
      {"verify-full with the servers' CA", "DatabaseTLS=verify-full\nDatabaseTLSCA=" + ca, 0, "",
       ""},
      {"verify-full with another CA", "DatabaseTLS=Verify-Full\nDatabaseTLSCA=" + stranger.CAFile(),
       1, "certificate", ""},
      {"an unknown mode", "DatabaseTLS=sometimes", 1, "DatabaseTLS", ""},
      {"a CA file that is not there", "DatabaseTLSCA=" + (dir_.path() / "none.pem").string(), 1,
       "DatabaseTLSCA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Run run = Status(c.keys);
    EXPECT_EQ(run.status, c.status) << run.err;
    ASSERT_TRUE(run.out.is_object()) << binary_->StandardOutput();
    // When the master cannot be read, the list has no practice rows to check, so the case ends
    // here.
    if (*c.masterError != '\0') {
      ASSERT_TRUE(run.out["error"].is_string()) << run.out.dump();
      EXPECT_NE(run.out["error"].get<std::string>().find(c.masterError), std::string::npos)
          << run.out["error"];
      continue;
    }
    EXPECT_TRUE(run.out["error"].is_null()) << run.out["error"];
    // The master was read, so its single registered practice must be listed, even when its own
    // read failed, as in "off".
    ASSERT_EQ(run.out["practices"].size(), 1u) << run.out.dump();
    const json& practice = run.out["practices"][0];
    if (*c.practiceError == '\0') {
      EXPECT_TRUE(practice["error"].is_null()) << practice["error"];
    } else {
      ASSERT_TRUE(practice["error"].is_string()) << practice.dump();
      EXPECT_NE(practice["error"].get<std::string>().find(c.practiceError), std::string::npos)
          << practice["error"];
    }
  }
}

}  // namespace
}  // namespace vx
