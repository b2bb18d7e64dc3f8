// The program's web traffic as it really goes out: VX_Msg_Service --config X --ticks 1 over a
// practice whose vendor, portal or both sit at a plain http address, or behind a server that
// speaks nothing above TLS 1.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/app/message_road.h"
#include "tests/support/raw_http_listener.h"
#include "zelkit/core/ini_file.h"

namespace vx {
namespace {

using vxtest::Engine;
using vxtest::TRawHttpListener;
using vxtest::app::TMessageRoad;
using vxtest::app::TPractice;

class TransportSecurityTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = vxtest::Unavailable(Engine::Firebird); !why.empty()) GTEST_SKIP() << why;
  }

  // Log lines of `level` whose message holds `part`.
  static int Lines(TMessageRoad& road, const std::string& level, const std::string& part) {
    const std::vector<std::string> lines = road.Binary().LogLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(level + ":", 0) == 0 && l.find(part) != std::string::npos;
    }));
  }
};

// A vendor account or portal at an http:// address is refused with an ERROR naming the setting,
// and nothing reaches it; AllowPlainHttp=1 lets both through, with a WARNING at start.
TEST_F(TransportSecurityTest, PlainHttpAddressesAreRefusedUnlessAllowed) {
  struct Case {
    const char* name;
    bool plainVendor, plainPortal, allow;
  };
  const Case cases[] = {
      {"vendor account", true, false, false},
      {"portal", false, true, false},
      {"both, allowed", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRawHttpListener server(2, "<OrderResponse><transactionID>77</transactionID></OrderResponse>");
    TMessageRoad road(Engine::Firebird);
    TPractice& p = road.AddPractice(Engine::Firebird);
    if (c.plainVendor) {
      p.db->Exec("UPDATE CORRESPONDENT SET LOGIN_URL = '" + server.Url() + "vendor/'");
    }
    zel::TIniFile config(road.Binary().Site().ConfigPath());
    config.WriteString("VX_Msg_Service.exe", "PortalURL",
                       c.plainPortal ? server.Url() + "portal/" : road.Sim().PortalUrl());
    if (c.allow) config.WriteString("VX_Msg_Service.exe", "AllowPlainHttp", "1");
    TMessageRoad::Queue(p, 1, "HOME_PHONE", p.Phone(1));
    road.Run(1);

    std::vector<std::string> reached;  // the request lines
    for (const std::string& raw : server.Raw()) reached.push_back(raw.substr(0, raw.find('\r')));
    if (c.allow) {
      EXPECT_EQ(Lines(road, "WARNING", "AllowPlainHttp is set"), 1);
      EXPECT_EQ(reached, (std::vector<std::string>{
                             "POST /vendor/VTNew.aspx HTTP/1.1",
                             "GET /portal/message_credit_history.aspx?id=100300 HTTP/1.1"}));
      EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1), "1|77");
      continue;
    }
    EXPECT_TRUE(reached.empty()) << reached.front();
    EXPECT_EQ(Lines(road, "WARNING", "AllowPlainHttp"), 0);
    if (c.plainVendor) {
      EXPECT_EQ(Lines(road, "ERROR", "LOGIN_URL is not an https address: " + server.Url()), 1);
      EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1), "0|<null>");
    }
    if (c.plainPortal) {
      EXPECT_EQ(Lines(road, "ERROR", "PortalURL is not an https address: " + server.Url()), 1);
      EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1).substr(0, 2), "1|");
    }
  }
}

// A vendor that speaks TLS 1.1 at most is not posted to, even when the system's OpenSSL policy
// (here relaxed by an OpenSSL configuration of the test's own) would allow the old versions.
TEST_F(TransportSecurityTest, NoOrderTravelsBelowTls12) {
  vxtest::TSimOptions options;
  options.ExtraArgs = {"--max-tls", "1.1"};
  TMessageRoad road(Engine::Firebird, options);
  TPractice& p = road.AddPractice(Engine::Firebird);
  TMessageRoad::Queue(p, 1, "HOME_PHONE", p.Phone(1));
  const std::string relaxed = (road.Binary().Dir().path() / "openssl.cnf").string();
  std::ofstream(relaxed) << "openssl_conf = default_conf\n"
                            "[default_conf]\nssl_conf = ssl_sect\n"
                            "[ssl_sect]\nsystem_default = system_default_sect\n"
                            "[system_default_sect]\nMinProtocol = TLSv1\n"
                            "CipherString = DEFAULT@SECLEVEL=0\n";

  const int code =
      road.Binary().Wait(road.Binary().Spawn({"--ticks", "1"}, {"OPENSSL_CONF=" + relaxed}));
  EXPECT_EQ(code, 0) << road.Binary().StandardError();
  EXPECT_EQ(TMessageRoad::Record(p, "MSGCTR_ARCHIVE", 1), "0|<null>");
  EXPECT_EQ(Lines(road, "ERROR", "DispatchTelephoneMessage: PostMessage:"), 1);
  EXPECT_EQ(Lines(road, "DEBUG", "Raw Response: "), 0) << "the vendor never answered";
}

}  // namespace
}  // namespace vx
