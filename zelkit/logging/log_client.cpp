/*
 * Keeps each thread's client in a thread_local record. A TThreadLogClient saves that record when
 * it is constructed and restores it when it is destroyed, so nested scopes unwind in order.
 */
#include "zelkit/logging/log_client.h"

#include <unistd.h>

namespace zel {
namespace {

struct TThreadClient {
  bool own = false;
  bool withThreadId = false;
  std::optional<std::string> client;  // none until the thread names one
};

thread_local TThreadClient tClient;

}  // namespace

TThreadLogClient::TThreadLogClient(bool withThreadId)
    : own_(tClient.own), withThreadId_(tClient.withThreadId), client_(tClient.client) {
  // The client starts empty, so the thread's lines use the writer's client until SetCorvaneID
  // names one.
  tClient = TThreadClient{true, withThreadId, std::nullopt};
}

TThreadLogClient::~TThreadLogClient() {
  tClient = TThreadClient{own_, withThreadId_, std::move(client_)};
}

bool SetThreadLogClient(int n) {
  if (!tClient.own) return false;
  tClient.client = std::to_string(n);
  return true;
}

std::string ThreadLogClient(const std::string& writerClient) {
  if (!tClient.own) return writerClient;
  return tClient.client.value_or(writerClient);
}

std::string ThreadLogClientField(const std::string& writerClient) {
  std::string field = ThreadLogClient(writerClient);
  // Example: client "42" on thread 1234 gives "42@1234".
  if (tClient.own && tClient.withThreadId) field += "@" + std::to_string(::gettid());
  return field;
}

}  // namespace zel
