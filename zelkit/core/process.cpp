/*
 * Answers questions about the running process and its host. The arguments live in one vector
 * guarded by a mutex. SetProcessArguments fills it, and ProcessArguments fills it lazily from
 * /proc/self/cmdline when nothing was set, so CommandLineValue works either way. ExecutablePath
 * reads the /proc/self/exe link, and ExeFileName and ModuleFolder derive their answers from that
 * path. LocalIPAddress resolves the name that ComputerName gives.
 */
#include "zelkit/core/process.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "zelkit/core/text.h"

namespace zel {
namespace fs = std::filesystem;

namespace {

// One mutex covers both the vector and the flag, so a reader never sees the flag set while the
// vector is still being filled.
std::mutex gArgsMutex;
std::vector<std::string> gArgs;  // GUARDED_BY(gArgsMutex)
bool gArgsSet = false;           // GUARDED_BY(gArgsMutex)

std::vector<std::string> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a final argument that has no NUL after it; when the content ends in NUL, start equals
  // the size and nothing is added, so "a\0b\0" gives {"a","b"} with no empty third argument.
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

}  // namespace

void SetProcessArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  SetProcessArguments(std::move(args));
}

void SetProcessArguments(std::vector<std::string> args) {
  std::lock_guard lock(gArgsMutex);
  gArgs = std::move(args);
  gArgsSet = true;
}

const std::vector<std::string>& ProcessArguments() {
  std::lock_guard lock(gArgsMutex);
  // Only the first call made without a prior Set reads /proc; every later call returns the vector
  // already held.
  if (!gArgsSet) {
    gArgs = ReadProcCmdline();
    gArgsSet = true;
  }
  return gArgs;
}

std::string CommandLineValue(const std::string& name) {
  const auto& args = ProcessArguments();
  const std::string prefix = name + "=";
  // Starts at 1 so the program name never matches; "id=7" matches the name "ID" because StartsText
  // ignores ASCII case.
  for (size_t i = 1; i < args.size(); ++i) {
    if (StartsText(prefix, args[i])) {
      return Trim(Utf8Left(args[i].substr(prefix.size()), 255));
    }
  }
  return {};
}

std::string ExecutablePath() {
  std::string buf(1024, '\0');
  while (true) {
    // readlink writes no terminating NUL and silently truncates, so a length that fills the whole
    // buffer may be cut short; the loop doubles the buffer (1024, 2048, ...) until the length
    // comes back smaller than it.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string ExeFileName() {
  const std::string name = fs::path(ExecutablePath()).filename().string();
  // has_extension looks at the last dot of the file name only, so a name such as "app.v2" is kept
  // as it is.
  return fs::path(name).has_extension() ? name : name + ".exe";
}

std::string ModuleFolder() {
  const std::string folder = fs::path(ExecutablePath()).parent_path().string();
  // An empty folder, which the empty path of a failed readlink gives, is answered as "/".
  return folder.empty() ? "/" : folder;
}

std::string ComputerName() {
  char host[256] = {};
  // Passing one byte less than the buffer keeps the zeroed last byte, so the text stays
  // NUL-terminated even when a long name is truncated.
  if (::gethostname(host, sizeof(host) - 1) != 0) return {};
  return host;
}

std::string LocalIPAddress() {
  const std::string host = ComputerName();
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return {};
  std::string result;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    // Each converted address overwrites the one before it, so the last IPv4 entry of the list is
    // returned.
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) result = text;
  }
  ::freeaddrinfo(list);
  return result;
}

}  // namespace zel
