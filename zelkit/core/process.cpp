#include "zelkit/core/process.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

namespace zel {
namespace {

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
  if (!gArgsSet) {
    gArgs = ReadProcCmdline();
    gArgsSet = true;
  }
  return gArgs;
}

std::string ExecutablePath() {
  std::string buf(1024, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace zel
