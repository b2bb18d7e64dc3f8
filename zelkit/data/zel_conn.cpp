/*
 * Implements the provider option list and the connection's session lifecycle. Connect takes a
 * session from the connection source (the direct one unless replaced), records that source as the
 * lender and advances the serial; Disconnect closes the connection's transactions and hands the
 * session back to the lender. RunHandlingErrors wraps operations so that OnError sees each
 * DriverError once, at the outermost level. The dialect, role, charset and protocol setters copy
 * their values into provider options only once a provider name is set, and ApplyOptions replays
 * them.
 */
#include "zelkit/data/zel_conn.h"

#include <utility>

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/data/error_handler.h"
#include "zelkit/data/sql_query.h"
#include "zelkit/data/zel_trans.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

// Names are upper-cased both here and on lookup, so "interbase.role" and "InterBase.Role" share
// one entry.
void TProviderOptions::SetValue(const std::string& name, const std::string& value) {
  values_[UpperCase(name)] = value;
}

std::string TProviderOptions::Value(const std::string& name) const {
  const auto it = values_.find(UpperCase(name));
  return it == values_.end() ? std::string() : it->second;
}

bool TProviderOptions::Has(const std::string& name) const {
  return values_.count(UpperCase(name)) != 0;
}

TZel_Connection::TZel_Connection(const std::string& ownerName) {
  if (!ownerName.empty()) ZelLogFile().WriteTrace("TZel_Connection.Create: AOwner: " + ownerName);
  ApplyOptions();
}

namespace {

class DirectSource final : public IConnectionSource {
 public:
  // Every Acquire opens a new engine session; this source reuses none.
  std::unique_ptr<driver::IConnection> Acquire(const driver::ConnectParams& params) override {
    return driver::OpenConnection(params);
  }
  void Release(std::unique_ptr<driver::IConnection> session) override {
    if (session) session->Close();
  }
};

}  // namespace

// A function-local static, so all connections share one instance, built on the first call.
std::shared_ptr<IConnectionSource> DirectConnectionSource() {
  static const auto source = std::make_shared<DirectSource>();
  return source;
}

TZel_Connection::~TZel_Connection() {
  Disconnect();
  // Transactions that outlive the connection must not reach back into it.
  for (TZel_Transaction* t : std::set<TZel_Transaction*>(transactions_)) t->ConnectionGone(this);
  // Both loops walk copies of the lists, so each callback may leave its list without disturbing
  // the iteration.
  for (TSqlQuery* q : std::vector<TSqlQuery*>(statements_)) q->ConnectionGone(this);
}

TSqlQuery* TZel_Connection::Statements(int index) const {
  if (index < 0 || index >= StatementCount()) {
    throw Exception("Statement index out of bounds (" + std::to_string(index) + ")");
  }
  return statements_[static_cast<size_t>(index)];
}

std::vector<TZel_Transaction*> TZel_Connection::Transactions() const {
  return {transactions_.begin(), transactions_.end()};
}

void TZel_Connection::RunHandlingErrors(const std::function<void()>& work) {
  // A nested call runs the work bare; its DriverError travels up to the outermost call, which
  // reports it once.
  if (errorScopeDepth_ > 0) {
    work();
    return;
  }
  try {
    // The guard lowers the depth even when `work` throws, so the handler below runs at depth 0 and
    // its own uses of the connection are handled again.
    struct Depth {
      int& depth;
      explicit Depth(int& d) : depth(d) { ++depth; }
      ~Depth() { --depth; }
    } depth(errorScopeDepth_);
    work();
  } catch (const driver::DriverError& e) {
    // The handler runs after the operation has unwound, so it may use this connection again.
    PassToErrorHandler(OnError, *this, e);
  }
}

driver::ConnectParams TZel_Connection::ConnectSettings() const {
  driver::ConnectParams p;
  p.provider = providerName_;
  p.server = server_;
  p.port = port_;
  p.database = database_;
  p.user = username_;
  p.password = password_;
  p.tls = tls_;
  p.pageBuffers = pageBuffers_;
  // An explicit SQLRole wins over the option; an option never set yields empty text.
  p.role = !sqlRole_.empty() ? sqlRole_ : options_.Value("InterBase.Role");
  p.watchdog = watchdog_;
  p.dialect = 3;
  // The option's text counts only as one or two digits: " 1 " trims to "1" and gives 1, while "3a"
  // or "100" leave the default 3.
  if (sqlDialect_ > 0) {
    p.dialect = sqlDialect_;
  } else {
    const std::string dialect = Trim(options_.Value("InterBase.SQLDialect"));
    if (!dialect.empty() && dialect.find_first_not_of("0123456789") == std::string::npos &&
        dialect.size() < 3) {
      p.dialect = std::stoi(dialect);
    }
  }
  return p;
}

void TZel_Connection::SetConnectionSource(std::shared_ptr<IConnectionSource> source) {
  source_ = std::move(source);
}

void TZel_Connection::Connect() {
  // When already connected, AfterConnect is not called again.
  if (session_) return;
  try {
    RunHandlingErrors([this] {
      if (!source_) source_ = DirectConnectionSource();
      session_ = source_->Acquire(ConnectSettings());
      lender_ = source_;
      // Advanced only after a successful Acquire; queries compare it with their prepare-time
      // serial and prepare again under a new session.
      ++serial_;
    });
  } catch (const std::exception& e) {
    // std::exchange clears the callback before calling it, so it reports only the first failure;
    // the exception is then rethrown unchanged.
    if (const auto report = std::exchange(firstUseFailure_, nullptr)) report(*this, e);
    throw;
  }
  // Called outside RunHandlingErrors, so a DriverError raised here does not pass through OnError.
  if (AfterConnect) AfterConnect(*this);
}

void TZel_Connection::OpenOnFirstUse(
    std::function<void(TZel_Connection& Sender, const std::exception& E)> onFailure) {
  openOnFirstUse_ = true;
  firstUseFailure_ = std::move(onFailure);
}

void TZel_Connection::Disconnect() {
  // Cleared before the session check, so Disconnect on a closed connection still ends first-use
  // mode.
  openOnFirstUse_ = false;
  firstUseFailure_ = nullptr;
  if (!session_) return;
  // Transactions are closed while the session is still held, before it is released.
  for (TZel_Transaction* t : std::set<TZel_Transaction*>(transactions_)) t->CloseOnDisconnect();
  auto session = std::move(session_);
  // The session goes back where it came from, even when the source was replaced meanwhile.
  auto lender = std::move(lender_);
  lender->Release(std::move(session));
}

driver::IConnection& TZel_Connection::Session() {
  // Connects lazily only in first-use mode; a failing Connect raises from here.
  if (!session_ && openOnFirstUse_) Connect();
  if (!session_) throw Exception("Connection to " + database_ + " is not open");
  return *session_;
}

void TZel_Connection::Loaded() { ApplyOptions(); }

void TZel_Connection::ApplyOptions() {
  if (!databaseName_.empty()) database_ = databaseName_;
  // Without a provider name, no option is written.
  if (providerName_.empty()) return;
  if (sqlDialect_ > 0) options_.SetValue("InterBase.SQLDialect", std::to_string(sqlDialect_));
  if (!sqlRole_.empty()) options_.SetValue("InterBase.Role", sqlRole_);
  if (!charSet_.empty()) options_.SetValue("InterBase.Charset", charSet_);
  SetProtocol(protocol_);
}

void TZel_Connection::SetDatabaseName(const std::string& value) {
  databaseName_ = value;
  if (!value.empty()) database_ = value;
}

void TZel_Connection::SetSQLDialect(int value) {
  sqlDialect_ = value;
  if (!providerName_.empty() && value > 0) {
    options_.SetValue("InterBase.SQLDialect", std::to_string(value));
  }
}

void TZel_Connection::SetSQLRole(const std::string& value) {
  sqlRole_ = value;
  if (!providerName_.empty() && !value.empty()) options_.SetValue("InterBase.Role", value);
}

void TZel_Connection::SetCharSet(const std::string& value) {
  charSet_ = value;
  if (!providerName_.empty() && !value.empty()) options_.SetValue("InterBase.Charset", value);
}

void TZel_Connection::SetProtocol(TProtocol value) {
  protocol_ = value;
  if (providerName_.empty()) return;
  if (value == TProtocol::cpTCP_IP) {
    options_.SetValue("InterBase.Protocol", "TCP");
  } else if (value == TProtocol::cpNetBEUI) {
    options_.SetValue("InterBase.Protocol", "NetBEUI");
  }
}

}  // namespace zel
