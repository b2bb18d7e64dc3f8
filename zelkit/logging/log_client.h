#pragma once

#include <optional>
#include <string>

// The client a log line names (SetCorvaneID), per worker thread. The writers of this folder keep
// one client each for the whole process; a thread inside a TThreadLogClient scope (a worker of
// the service cycle, around the practices it serves) has its own instead: its SetCorvaneID calls
// set the client of the lines that thread writes, and leave the writers' client and every other
// thread's alone. A worker's lines may also carry the thread's id, so that the lines of practices
// served at the same time can be told apart: the client field then reads "client@tid" (the
// thread's id as ps -L and top -H show it). Before the thread names a client, its lines name the
// writer's.
namespace zel {

class TThreadLogClient {
 public:
  // Gives the calling thread a client of its own, none at first; `withThreadId` adds its id.
  explicit TThreadLogClient(bool withThreadId);
  // Gives the thread back what it had before (scopes nest).
  ~TThreadLogClient();
  TThreadLogClient(const TThreadLogClient&) = delete;
  TThreadLogClient& operator=(const TThreadLogClient&) = delete;

 private:
  bool own_;
  bool withThreadId_;
  std::optional<std::string> client_;
};

// For the writers' SetCorvaneID: when the calling thread has a client of its own, `n` becomes it
// and the result is true (the writer's own client stays as it is); false otherwise.
bool SetThreadLogClient(int n);

// The client of the lines the calling thread writes through a writer whose own client is
// `writerClient`: the thread's client when it has one, else `writerClient` (for file names).
std::string ThreadLogClient(const std::string& writerClient);
// The same with the thread's id when its scope adds one (for the client field of a line).
std::string ThreadLogClientField(const std::string& writerClient);

}  // namespace zel
