/*
 * Keeps vendor acceptances on disk as JSON lines. Append writes an "accepted" line and fdatasyncs
 * it before returning; MarkWritten appends an unflushed "written" line. ReadJournalFile replays
 * the lines in order, so a mark cancels the entry before it and the last entry for a key wins.
 * Every public method takes FMutex, and the private helpers assume it is held. A failed write
 * clears FLoaded, so the next MakeReady or Append reloads and compacts the file before appending.
 * Compact leaves the file closed, so OpenForAppend must follow it.
 */
#include "msgservice/engine/acceptance_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "zelkit/core/atomic_file.h"
#include "zelkit/core/exception.h"
#include "zelkit/core/utc_time.h"
#include "zelkit/logging/zel_log_file.h"

namespace vx {
namespace {

using nlohmann::json;

// Room reserved ahead of the file's end, so that a full file system refuses the reservation
// before a post rather than the entry after it. An entry takes a few hundred bytes.
constexpr int64_t kReserveAhead = 16 * 1024;
// A file longer than this many lines, most of them marks, is compacted.
constexpr size_t kCompactAfterLines = 2048;

const char* kAccepted = "accepted";
const char* kWritten = "written";

std::string Dump(const json& line) {
  // A vendor text that is not valid UTF-8 is journalled with replacement characters rather
  // than not at all.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string AcceptedLine(const TJournalEntry& entry) {
  json line = {{"op", kAccepted},
               {"database", entry.Key.Database},
               {"table", entry.Key.Table},
               {"id", entry.Key.ID},
               {"message_id", entry.Outcome.MessageID},
               {"accepted_at", entry.AcceptedAt},
               {"stage", StageValue(entry.Outcome.Stage)}};
  // Optional fields are written only when set, and ParseLine restores them only when the key is
  // present.
  if (entry.Outcome.SentDate) line["sent_date"] = entry.Outcome.SentDate->Value();
  if (entry.Outcome.ErrorMessage) line["error_message"] = *entry.Outcome.ErrorMessage;
  return Dump(line);
}

std::string WrittenLine(const TRecordKey& key) {
  return Dump({{"op", kWritten}, {"database", key.Database}, {"table", key.Table}, {"id", key.ID}});
}

// The entry or mark of one line; false when the line is not a whole one.
bool ParseLine(const std::string& text, bool& accepted, TJournalEntry& entry) {
  // With exceptions off, malformed text yields a discarded value instead of throwing, for example
  // a line cut short by a crash.
  const json line = json::parse(text, nullptr, false);
  if (line.is_discarded() || !line.is_object()) return false;
  try {
    const std::string op = line.at("op").get<std::string>();
    entry.Key.Database = line.at("database").get<std::string>();
    entry.Key.Table = line.at("table").get<std::string>();
    entry.Key.ID = line.at("id").get<int64_t>();
    // A mark needs only the key. A missing or mistyped field of an entry throws json::exception,
    // which makes the line damaged.
    if (op == kWritten) {
      accepted = false;
      return true;
    }
    if (op != kAccepted) return false;
    accepted = true;
    entry.Outcome.MessageID = line.at("message_id").get<std::string>();
    entry.Outcome.Stage = static_cast<TMessageStage>(line.at("stage").get<int>());
    entry.AcceptedAt = line.value("accepted_at", std::string());
    if (line.contains("sent_date")) {
      entry.Outcome.SentDate = zel::TDateTime(line.at("sent_date").get<double>());
    }
    if (line.contains("error_message")) {
      entry.Outcome.ErrorMessage = line.at("error_message").get<std::string>();
    }
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

std::string NowUtc() { return zel::DateToISO8601Utc(zel::LocalToUtc(zel::TDateTime::Now())); }

[[noreturn]] void Raise(const std::string& path, const std::string& what, int error) {
  throw zel::Exception("The journal of acceptances " + path + " cannot be written (" + what + ": " +
                       std::strerror(error) + ")");
}

// Flushes the folder of `path`, so that a file just created there survives a crash.
void FlushFolder(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // An empty parent path means a bare file name in the current folder. A failure to open or flush
  // the folder is ignored.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The whole file; empty when there is none.
std::string ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing file is an empty journal; any other failure to open raises.
    if (errno == ENOENT) return {};
    Raise(path, "cannot read it", errno);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      Raise(path, "cannot read it", error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

TJournalContents ReadJournalFile(const std::string& path) {
  const std::string text = ReadWhole(path);
  TJournalContents contents;
  for (size_t start = 0, number = 1; start < text.size(); ++number) {
    const size_t end = text.find('\n', start);
    const bool whole = end != std::string::npos;
    const std::string line = text.substr(start, whole ? end - start : std::string::npos);
    start = whole ? end + 1 : text.size();
    ++contents.Lines;
    bool accepted = false;
    TJournalEntry entry;
    if (!whole || !ParseLine(line, accepted, entry)) {
      contents.DamagedLines.emplace_back(number, line.size());
      continue;
    }
    // Replay in file order: entry, mark, entry for one key leaves that key pending with the second
    // entry.
    if (accepted) {
      contents.Pending[entry.Key] = std::move(entry);
    } else {
      contents.Pending.erase(entry.Key);
    }
  }
  return contents;
}

TAcceptanceJournal::TAcceptanceJournal(std::string path) : FPath(std::move(path)) {}

TAcceptanceJournal::~TAcceptanceJournal() {
  std::lock_guard lock(FMutex);
  Close();
}

void TAcceptanceJournal::MakeReady() {
  std::lock_guard lock(FMutex);
  if (!FLoaded) Load();
  if (FFile < 0) OpenForAppend();
  // Reserve runs only here, so room ahead is reserved only when callers run MakeReady before
  // Append.
  Reserve();
}

void TAcceptanceJournal::Append(const TRecordKey& key, const TAcceptedOutcome& outcome) {
  std::lock_guard lock(FMutex);
  // Only MessageID and Stage are compared, before any load. A repeat writes nothing and raises
  // nothing.
  const auto known = FPending.find(key);
  if (known != FPending.end() && known->second.Outcome.MessageID == outcome.MessageID &&
      known->second.Outcome.Stage == outcome.Stage) {
    return;
  }
  if (!FLoaded) Load();
  if (FFile < 0) OpenForAppend();
  TJournalEntry entry{key, outcome, NowUtc()};
  WriteLine(AcceptedLine(entry), true);
  // The map changes only after WriteLine returned, so an entry that did not reach disk is never
  // pending.
  FPending[key] = std::move(entry);
}

void TAcceptanceJournal::MarkWritten(const TRecordKey& key) {
  std::lock_guard lock(FMutex);
  // The erase happens even with the file closed after a failure. The reload in the next MakeReady
  // then restores the entry from disk, because no mark was written.
  if (FPending.erase(key) == 0 || FFile < 0) return;
  try {
    WriteLine(WrittenLine(key), false);
    // With 3000 lines and 700 pending, 4*700=2800 is below 3000 and compaction runs. With 800
    // pending, 3200 exceeds 3000 and it does not.
    if (FLines > kCompactAfterLines && FLines > 4 * FPending.size()) {
      Compact();
      OpenForAppend();
    }
  } catch (const std::exception& e) {
    // The failure is logged, not raised; the failing helper has already cleared FLoaded.
    zel::ZelLogFile().WriteWarning(e.what());
  }
}

std::vector<TJournalEntry> TAcceptanceJournal::Pending(const std::string& database) const {
  std::lock_guard lock(FMutex);
  std::vector<TJournalEntry> entries;
  for (const auto& [key, entry] : FPending) {
    if (key.Database == database) entries.push_back(entry);
  }
  return entries;
}

size_t TAcceptanceJournal::PendingCount() const {
  std::lock_guard lock(FMutex);
  return FPending.size();
}

void TAcceptanceJournal::Load() {
  Close();
  TJournalContents contents = ReadJournalFile(FPath);
  for (const auto& [number, length] : contents.DamagedLines) {
    zel::ZelLogFile().WriteWarning("The journal of acceptances " + FPath + " has a damaged line " +
                                   std::to_string(number) + " (" + std::to_string(length) +
                                   " bytes that are not a whole entry): it is read without it");
  }
  FPending = std::move(contents.Pending);
  FLines = contents.Lines;
  // A file whose line count differs from its pending count holds marks or superseded entries, and
  // is rewritten.
  if (!contents.DamagedLines.empty() || FLines != FPending.size()) Compact();
  FLoaded = true;
}

void TAcceptanceJournal::Compact() {
  std::string text;
  for (const auto& [key, entry] : FPending) text += AcceptedLine(entry);
  Close();
  try {
    zel::ReplaceFileAtomically(FPath, text);
  } catch (const std::exception& e) {
    FLoaded = false;
    throw zel::Exception("The journal of acceptances " + FPath + " cannot be written (" + e.what() +
                         ")");
  }
  FLines = FPending.size();
}

void TAcceptanceJournal::OpenForAppend() {
  const bool existed = std::filesystem::exists(FPath);
  FFile = ::open(FPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FFile < 0) {
    FLoaded = false;
    Raise(FPath, "cannot open it", errno);
  }
  struct stat status {};
  if (::fstat(FFile, &status) != 0) {
    const int error = errno;
    Close();
    FLoaded = false;
    Raise(FPath, "cannot examine it", error);
  }
  FSize = status.st_size;
  FReserved = 0;
  if (!existed) FlushFolder(FPath);
}

void TAcceptanceJournal::Reserve() {
  // A new reservation is made only when less than half of the 16 KiB is left. After reserving at
  // FSize 100, FReserved is 16484; nothing more happens until FSize passes 8292.
  if (FReserveUnsupported || FReserved - FSize >= kReserveAhead / 2) return;
  // FALLOC_FL_KEEP_SIZE allocates blocks past the end without changing the file's size, so appends
  // still land at the end.
  if (::fallocate(FFile, FALLOC_FL_KEEP_SIZE, FSize, kReserveAhead) == 0) {
    FReserved = FSize + kReserveAhead;
    return;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) {
    // The file system cannot reserve room: a full disk shows only when an entry is written.
    FReserveUnsupported = true;
    return;
  }
  Raise(FPath, "no room for further entries", errno);
}

void TAcceptanceJournal::WriteLine(const std::string& line, bool flush) {
  // FSize still holds the size before this line, so truncating to it drops a partial write.
  const auto fail = [this](const std::string& what, int error) {
    // A part of the line may be in the file: it is cut off, or, when that fails too, the file
    // is loaded anew (the part is then a damaged line) before the next entry.
    if (::ftruncate(FFile, FSize) != 0) FLoaded = false;
    Close();
    FLoaded = false;
    Raise(FPath, what, error);
  };
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(FFile, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot append to it", errno);
    done += static_cast<size_t>(n);
  }
  if (flush && ::fdatasync(FFile) != 0) fail("cannot flush it to disk", errno);
  FSize += static_cast<int64_t>(line.size());
  ++FLines;
}

void TAcceptanceJournal::Close() {
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
}

}  // namespace vx
