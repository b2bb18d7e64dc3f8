// The demo's site, as scripts/demo.sh and scripts/memcheck.sh build it (scripts/demo-site.sh).

#include <gtest/gtest.h>

#include "tests/app/service_binary.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
namespace app = vxtest::app;
using vxtest::ShellQuote;

// Its configuration holds the master password: readable by its owner alone, as the package's.
TEST(DemoSite, TheConfigurationIsReadableByItsOwnerAlone) {
  vxtest::TempDir dir;
  const fs::path demo = dir.path() / "demo";
  const std::string script =
      "set -euo pipefail; cd " + ShellQuote(vxtest::SourceDir().string()) +
      "; root=$PWD; DEMO_DIR=" + ShellQuote(demo.string()) +
      "; VX_BIN_DIR=" + ShellQuote(fs::path(VX_MSG_SERVICE_BINARY).parent_path().string()) +
      "; . scripts/demo-site.sh >/dev/null; stat -c 'mode %a' \"$demo/vxsetup.ini\"";
  const auto built = vxtest::RunCommand("bash -c " + ShellQuote(script));
  ASSERT_EQ(built.status, 0) << built.output;
  EXPECT_NE(built.output.find("mode 600\n"), std::string::npos) << built.output;
  EXPECT_NE(app::ReadFile(demo / "vxsetup.ini").find("PwdMaster="), std::string::npos);
}

}  // namespace
}  // namespace vx
