// Where vx-register-practice takes the master password from: a file, the environment or the
// command line (where every user of the machine can read it while the tool runs).

#include <gtest/gtest.h>

#include "tests/tenants/tenant_fixture.h"

namespace {

using vxtest::Engine;
using vxtest::ShellQuote;
using vxtest::tenants::Args;
using vxtest::tenants::Join;
using vxtest::tenants::MasterSite;
using vxtest::tenants::RegisterTool;

TEST(RegisterToolTest, TheMasterPasswordComesFromAFileTheEnvironmentOrTheCommandLine) {
  // The master lives on the MariaDB test server, so without it nothing here can run.
  if (std::string why = vxtest::Unavailable(Engine::MariaDB); !why.empty()) GTEST_SKIP() << why;
  vxtest::TempDir dir;
  MasterSite master(Engine::MariaDB, dir.path());
  // The master is on the MariaDB test server, so its password is that server's password.
  const std::string password = vxtest::MariaDbServer()->password;
  // The master's options without its password.
  Args masterArgs;
  const Args all = master.MasterArgs();
  // Copies the master's options except --master-password; ++i also skips that option's value.
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == "--master-password") {
      ++i;
    } else {
      masterArgs.push_back(all[i]);
    }
  }
  const std::string file = dir.File("master.pw");
  const std::string wrongFile = dir.File("wrong.pw");
  const std::string missingFile = dir.File("missing.pw");
  std::ofstream(file) << password << "\n";
  // This file holds a password that differs from the master's, and missingFile is never written.
  std::ofstream(wrongFile) << "not-" << password << "\n";

  const struct {
    const char* name;
    std::string environment;
    Args options;
    // The expected exit status: 0 on success, 1 when the file's password is refused, and 2 for a
    // missing file or two sources given at once.
    int status;
  } cases[] = {
      {"a file", "", {"--master-password-file", file}, 0},
      {"the environment", "VX_MASTER_PASSWORD=" + password, {}, 0},
      {"the command line", "", {"--master-password", password}, 0},
      {"a file with another password is used, not skipped",
       "",
       {"--master-password-file", wrongFile},
       1},
      {"a file that is not there", "", {"--master-password-file", missingFile}, 2},
      {"two of them", "VX_MASTER_PASSWORD=" + password, {"--master-password", password}, 2},
  };
  int corvaneID = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case registers its own customer number and database name, starting at 701, so a success
    // cannot clash with another case.
    ++corvaneID;
    const Args practice = {"--name",        "Practice " + std::to_string(corvaneID),
                           "--corvane-id",  std::to_string(corvaneID),
                           "--user",        "u",
                           "--password",    "p",
                           "--database",    "MEDICAL",
                           "--server-type", "2",
                           "--server",      "127.0.0.1",
                           "--db-name",     "medical" + std::to_string(corvaneID)};
    // env -u drops any inherited VX_MASTER_PASSWORD, so the variable is set only in the cases that
    // give one.
    std::string command =
        "env -u VX_MASTER_PASSWORD " + c.environment + " " + ShellQuote(RegisterTool());
    for (const auto& a : Join(Join(masterArgs, c.options), practice))
      command += " " + ShellQuote(a);
    const auto result = vxtest::RunCommand(command);
    EXPECT_EQ(result.status, c.status) << result.output;
    // A registration is recognized by "customer_id=" in the output, which must appear exactly when
    // the status is 0.
    const bool registered = result.output.find("customer_id=") != std::string::npos;
    EXPECT_EQ(registered, c.status == 0) << result.output;
  }
}

}  // namespace
