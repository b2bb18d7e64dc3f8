#include "zelkit/logging/standard_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zelkit/logging/zel_log_file.h"

namespace zel {

int JournalPriority(int level) {
  switch (level) {
    case kLevelFatal:
      return 2;
    case kLevelError:
      return 3;
    case kLevelWarn:
      return 4;
    case kLevelDebug:
    case kLevelTrace:
      return 7;
    default:
      return 6;
  }
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string JournalPrefix(int level) {
  if (!StandardErrorIsJournal()) return {};
  return "<" + std::to_string(JournalPriority(level)) + ">";
}

void WriteStandardErrorLine(int level, std::string_view text) {
  try {
    const std::string prefix = JournalPrefix(level);
    std::string line = prefix;
    // The journal takes each line of a message as an entry of its own: every one carries the
    // priority, so that none is filed at another level.
    for (const char c : text) {
      line.push_back(c);
      if (c == '\n') line.append(prefix);
    }
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // standard error is gone: the line is lost
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

}  // namespace zel
