/*
 * Opens, creates and drops Firebird databases and offers each attachment as an IConnection.
 * AttachSession builds a DPB from the ConnectParams, forms the connection string and attaches or
 * creates through the dispatcher. When a watchdog is set, it also registers a callback that aborts
 * the attachment's running call. FbConnection shares its FbSession with the transactions and
 * statements it makes, and sends engine calls through Guarded or Watched. gFirebirdUsed records
 * that an attach was tried, so ShutdownFirebird shuts the engine down only after use.
 */
#include "zelkit/data/driver/firebird_driver.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "zelkit/core/text.h"
#include "zelkit/data/driver/call_watchdog.h"
#include "zelkit/data/driver/firebird_api.h"
#include "zelkit/data/driver/firebird_env.h"
#include "zelkit/data/driver/firebird_session.h"
#include "zelkit/data/driver/firebird_statement.h"
#include "zelkit/data/driver/firebird_transaction.h"

namespace zel::driver {
namespace firebird {
namespace {

// The driver's IConnection over one attachment (FbSession).
class FbConnection final : public IConnection {
 public:
  explicit FbConnection(std::shared_ptr<FbSession> s) : session_(std::move(s)) {}
  // Clears the cache before the session closes, the same order Close uses.
  ~FbConnection() override {
    ClearCached();
    session_->Close();
  }

  const std::string& ProviderName() const override { return kProvider; }
  std::unique_ptr<ITransaction> Begin(Isolation isolation, bool readOnly) override {
    return Start(isolation, readOnly, true);
  }
  std::unique_ptr<ITransaction> BeginNoWait(Isolation isolation, bool readOnly) override {
    return Start(isolation, readOnly, false);
  }
  std::unique_ptr<IStatement> Prepare(const std::string& sql) override {
    // Trailing whitespace and semicolons are stripped again and again, so "select 1 ; ;" becomes
    // "select 1".
    std::string text = TrimRight(sql);
    while (!text.empty() && text.back() == ';') text = TrimRight(text.substr(0, text.size() - 1));
    return Guarded(*session_, [&]() -> std::unique_ptr<IStatement> {
      return PrepareStatement(session_, std::move(text));
    });
  }
  bool IsAlive() override {
    if (!session_->Open() || session_->Gone()) return false;
    Status st;
    // The ping runs under the watchdog. The connection counts as alive only if the ping succeeded
    // and nothing marked the session lost meanwhile.
    Watched(*session_, [&] { session_->att->ping(&st); });
    return !st.Failed() && !session_->lost;
  }
  int EndTransactions() override {
    session_->EndReads();
    return EndCallerTransactions();
  }
  int EndCallerTransactions() override {
    int ended = 0;
    // The loop walks a copy, so it does not rely on End leaving session_->active unchanged. Only
    // transactions that are still active are ended and counted.
    for (FbTransaction* t : std::set<FbTransaction*>(session_->active)) {
      if (!t->IsActive()) continue;
      t->End(false);
      ++ended;
    }
    // A session found gone after the transactions end is closed here rather than left half open.
    if (session_->Gone()) session_->Close();
    return ended;
  }
  void Close() override {
    ClearCached();
    session_->Close();
  }
  bool IsClosed() const override { return !session_->Open(); }

 private:
  // wait is true for Begin and false for BeginNoWait. The native transaction starts under Guarded
  // and is then wrapped with the shared session.
  std::unique_ptr<ITransaction> Start(Isolation isolation, bool readOnly, bool wait) {
    fb::ITransaction* tra =
        Guarded(*session_, [&] { return StartNative(*session_, isolation, readOnly, wait); });
    return std::make_unique<FbTransaction>(session_, tra, readOnly);
  }

  std::shared_ptr<FbSession> session_;
};

// For example, server "db1", port 3051 and database "/data/x.fdb" give "db1/3051:/data/x.fdb". A
// port of 0 or less leaves out the "/port" part, and an empty server passes the database through
// unchanged.
std::string DatabaseString(const ConnectParams& p) {
  if (p.server.empty()) return p.database;
  std::string s = p.server;
  if (p.port > 0) s += "/" + std::to_string(p.port);
  return s + ":" + p.database;
}

// "host:path" and "host/port:path" go over TCP; a plain path, also one with a drive letter
// ("C:\data\x.fdb"), is opened embedded.
bool OverNetwork(const ConnectParams& p) {
  if (!p.server.empty()) return true;
  const size_t colon = p.database.find(':');
  // A colon at index 1 is a drive letter, so "C:\x.fdb" stays embedded, while "host:/x.fdb" (colon
  // at 4) goes over TCP.
  return colon != std::string::npos && colon > 1;
}

// The client's WireCrypt setting for the mode (see database_tls.h).
const char* WireCrypt(TlsMode mode) {
  switch (mode) {
    case TlsMode::Off:
      return "Disabled";
    case TlsMode::Preferred:
      return "Enabled";
    case TlsMode::Required:
    case TlsMode::VerifyFull:
      break;
  }
  // Required, VerifyFull and any value not listed all map to "Required".
  return "Required";
}

std::vector<unsigned char> BuildDpb(const ConnectParams& p, bool create) {
  Status st;
  FbPtr<fb::IXpbBuilder> dpb(
      Master()->getUtilInterface()->getXpbBuilder(&st, fb::IXpbBuilder::DPB, nullptr, 0));
  // Item errors gather in st and are checked once after all the inserts.
  st.Check();
  if (!p.user.empty()) dpb->insertString(&st, isc_dpb_user_name, p.user.c_str());
  if (!p.password.empty()) dpb->insertString(&st, isc_dpb_password, p.password.c_str());
  if (!p.role.empty()) dpb->insertString(&st, isc_dpb_sql_role_name, p.role.c_str());
  dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
  // Dialect 3 is used when none is given; AttachSession applies the same default to the session.
  dpb->insertInt(&st, isc_dpb_sql_dialect, p.dialect > 0 ? p.dialect : 3);
  // A watchdog may adjust the requested connect timeout, and a result of 0 or less leaves the item
  // out.
  const int connectTimeout = p.watchdog ? p.watchdog->ConnectTimeoutSeconds(p.connectTimeoutSeconds)
                                        : p.connectTimeoutSeconds;
  if (connectTimeout > 0) dpb->insertInt(&st, isc_dpb_connect_timeout, connectTimeout);
  if (p.pageBuffers > 0) {
    // A set page-buffer count is raised to at least kFirebirdLeastPageBuffers.
    dpb->insertInt(&st, isc_dpb_num_buffers, std::max(p.pageBuffers, kFirebirdLeastPageBuffers));
  }
  if (OverNetwork(p)) {
    // WireCrypt is only sent for TCP connections; embedded opens get no config item.
    const std::string config = std::string("WireCrypt = ") + WireCrypt(p.tls.mode);
    dpb->insertString(&st, isc_dpb_config, config.c_str());
  }
  if (create) {
    // A new database gets a 16384-byte page size and UTF8 as its default character set.
    dpb->insertInt(&st, isc_dpb_page_size, 16384);
    dpb->insertString(&st, isc_dpb_set_db_charset, "UTF8");
  }
  st.Check();
  const unsigned char* buf = dpb->getBuffer(&st);
  const unsigned len = dpb->getBufferLength(&st);
  st.Check();
  // The buffer is copied because the builder is disposed when dpb leaves scope.
  return std::vector<unsigned char>(buf, buf + len);
}

// Set once the process has talked to Firebird: only then is there an engine to shut down.
std::atomic<bool> gFirebirdUsed{false};

std::shared_ptr<FbSession> AttachSession(const ConnectParams& p, bool create) {
  PrepareFirebirdEnvironment();
  // The flag is set before attaching, so ShutdownFirebird runs even if this attach fails.
  gFirebirdUsed = true;
  const std::vector<unsigned char> dpb = BuildDpb(p, create);
  const std::string name = DatabaseString(p);
  if (p.watchdog) {
    // While the watchdog is stopping it may refuse new connections, and that refusal is thrown in
    // place of an attach.
    if (auto refused = p.watchdog->RefuseConnectWhileStopping(ServerOf(p), name)) throw *refused;
  }
  Status st;
  FbPtr<fb::IProvider> provider(Master()->getDispatcher());
  auto session = std::make_shared<FbSession>();
  session->dialect = p.dialect > 0 ? p.dialect : 3;
  const auto started = std::chrono::steady_clock::now();
  if (create) {
    session->att =
        provider->createDatabase(&st, name.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  } else {
    session->att =
        provider->attachDatabase(&st, name.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  }
  // A failed attach leaves att null. Without a watchdog the engine error is thrown as is; with
  // one, ConnectFailed may swap it for a timeout error built from the start time.
  if (st.Failed()) {
    session->att = nullptr;
    if (!p.watchdog) st.Raise();
    try {
      st.Raise();
    } catch (const DriverError& e) {
      if (auto timedOut =
              p.watchdog->ConnectFailed(ServerOf(p), name, started, p.connectTimeoutSeconds, e)) {
        throw *timedOut;
      }
      throw;
    }
  }
  if (p.watchdog) {
    FbSession* raw = session.get();
    // The callback captures a raw pointer, not the shared_ptr, so it does not keep the session
    // alive. It also uses its own Status rather than one shared with the running call.
    session->watch = std::make_unique<CallWatchdog::Session>(p.watchdog, ServerOf(p), name, [raw] {
      Status abortStatus;
      raw->att->cancelOperation(&abortStatus, fb_cancel_abort);
    });
  }
  return session;
}

}  // namespace
}  // namespace firebird

std::unique_ptr<IConnection> OpenFirebirdConnection(const ConnectParams& params) {
  return std::make_unique<firebird::FbConnection>(firebird::AttachSession(params, false));
}

std::unique_ptr<IConnection> CreateFirebirdDatabase(const ConnectParams& params) {
  return std::make_unique<firebird::FbConnection>(firebird::AttachSession(params, true));
}

void ShutdownFirebird() {
  // exchange(false) lets only the first call after some use shut the engine down; a later attach
  // sets the flag again.
  if (!firebird::gFirebirdUsed.exchange(false)) return;
  firebird::Status st;
  firebird::FbPtr<firebird::fb::IProvider> provider(firebird::Master()->getDispatcher());
  provider->shutdown(&st, 0, fb_shutrsn_app_stopped);
}

void DropFirebirdDatabase(const ConnectParams& params) {
  auto session = firebird::AttachSession(params, false);
  // The session is marked closing before the drop, so the watchdog knows its end is intended.
  if (session->watch) session->watch->MarkClosing();
  firebird::Status st;
  session->att->dropDatabase(&st);
  st.Check();
  // Clearing att keeps later cleanup from touching the interface a second time.
  session->att = nullptr;  // dropDatabase() released the interface
}

}  // namespace zel::driver

// LeakSanitizer: the Firebird client and embedded engine keep a few process-lifetime allocations
// (SRP big numbers, iconv handles, ICU) that they never free; they are theirs, not leaks of ours.
// Defined here, in the object every program that talks to Firebird links, so the service, the
// tools and the tests all carry it. Read by the sanitizer runtime in sanitizer builds only.
extern "C" const char* __lsan_default_suppressions() {
  // Each line suppresses leak reports whose stack contains that shared library.
  return "leak:libfbclient.so\n"
         "leak:libEngine12.so\n"
         "leak:libtommath.so\n"
         "leak:libicuuc.so\n";
}
