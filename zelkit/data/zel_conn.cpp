#include "zelkit/data/zel_conn.h"

#include "zelkit/core/exception.h"
#include "zelkit/core/text.h"
#include "zelkit/logging/zel_log_file.h"

namespace zel {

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

TZel_Connection::~TZel_Connection() { Disconnect(); }

driver::ConnectParams TZel_Connection::ConnectSettings() const {
  driver::ConnectParams p;
  p.provider = providerName_;
  p.server = server_;
  p.port = port_;
  p.database = database_;
  p.user = username_;
  p.password = password_;
  p.role = options_.Value("InterBase.Role");
  const std::string dialect = options_.Value("InterBase.SQLDialect");
  p.dialect = dialect.empty() ? 3 : std::stoi(dialect);
  return p;
}

void TZel_Connection::Connect() {
  if (session_) return;
  session_ = driver::OpenConnection(ConnectSettings());
}

void TZel_Connection::Disconnect() {
  if (!session_) return;
  session_->Close();
  session_.reset();
}

driver::IConnection& TZel_Connection::Session() {
  if (!session_) throw Exception("Connection to " + database_ + " is not open");
  return *session_;
}

void TZel_Connection::Loaded() { ApplyOptions(); }

void TZel_Connection::ApplyOptions() {
  if (!databaseName_.empty()) database_ = databaseName_;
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
