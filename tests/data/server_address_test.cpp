// Which server a session's settings reach: what a frozen server holds back.

#include "zelkit/data/driver/server_address.h"

#include <gtest/gtest.h>

namespace {

using zel::driver::ConnectParams;
using zel::driver::ServerOf;

// Builds settings with only the four fields that decide the address set; every other ConnectParams
// field keeps its default.
ConnectParams Settings(const std::string& provider, const std::string& server, int port,
                       const std::string& database) {
  ConnectParams p;
  p.provider = provider;
  p.server = server;
  p.port = port;
  p.database = database;
  return p;
}

TEST(ServerAddressTest, TheServerOfEachFormOfSettings) {
  // MySQL cases differ from InterBase: host and port are joined with ':' and an empty server
  // becomes localhost with port 3306.
  const struct {
    ConnectParams settings;
    std::string expected;  // ServerAddress::ToString
  } cases[] = {
      {Settings("InterBase", "DB1", 0, "/data/medical.fdb"), "InterBase server db1/3050"},
      {Settings("interbase", "db1", 3051, "/data/medical.fdb"), "InterBase server db1/3051"},
      {Settings("InterBase", "", 0, "db1:/data/medical.fdb"), "InterBase server db1/3050"},
      {Settings("InterBase", "", 0, "10.0.0.5/3052:/data/medical.fdb"),
       "InterBase server 10.0.0.5/3052"},
      {Settings("InterBase", "", 0, "db1:C:\\data\\medical.gdb"), "InterBase server db1/3050"},
      {Settings("InterBase", "", 0, "inet://db2:3053//data/x.fdb"), "InterBase server db2/3053"},
      {Settings("InterBase", "", 0, "inet://db2/x"), "InterBase server db2/3050"},
      {Settings("InterBase", "", 0, "/data/medical.fdb"), "InterBase database /data/medical.fdb"},
      {Settings("InterBase", "", 0, "C:\\gdbmed\\medical.gdb"),
       "InterBase database C:\\gdbmed\\medical.gdb"},
      {Settings("InterBase", "", 0, "medical"), "InterBase database medical"},
      {Settings("MySQL", "DB3", 0, "medical"), "MySQL server db3:3306"},
      {Settings("mysql", "db3", 3307, "medical"), "MySQL server db3:3307"},
      {Settings("MySQL", "", 0, "medical"), "MySQL server localhost:3306"},
  };
  // Without SCOPED_TRACE a failure inside the loop would not say which case it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.provider + " server '" + c.settings.server + "' database '" +
                 c.settings.database + "'");
    EXPECT_EQ(ServerOf(c.settings).ToString(), c.expected);
  }
}

// Equality is on the normalized address, so case and a zero port do not matter, and the database
// name is not part of a server address.
TEST(ServerAddressTest, DatabasesOnOneServerShareItAndEmbeddedFilesDoNot) {
  EXPECT_EQ(ServerOf(Settings("MySQL", "db3", 3306, "practice1")),
            ServerOf(Settings("MySQL", "DB3", 0, "practice2")));
  // A server given as a property and the same server written as "DB1/3050:" in the database text
  // compare equal.
  EXPECT_EQ(ServerOf(Settings("InterBase", "db1", 0, "/a.fdb")),
            ServerOf(Settings("InterBase", "", 0, "DB1/3050:/b.fdb")));
  // Embedded files have no server, so their address is the file itself and two files never share
  // one.
  EXPECT_NE(ServerOf(Settings("InterBase", "", 0, "/a.fdb")),
            ServerOf(Settings("InterBase", "", 0, "/b.fdb")));
  // The port alone is enough to tell two servers apart.
  EXPECT_NE(ServerOf(Settings("MySQL", "db3", 3306, "x")),
            ServerOf(Settings("MySQL", "db3", 3307, "x")));
}

}  // namespace
