#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "msgservice/engine/kept_acceptances.h"

// The journal of acceptances: every order the vendor accepted is written to a file of the
// service's state folder, and flushed to disk, before its record is written into the practice's
// database. A process that dies between the vendor's answer and the commit (SIGKILL, an OOM kill,
// a forced stop, a power cut) leaves the acceptance in the journal, and the next run writes it
// into the record instead of posting the order again.
//
// The file holds one JSON object per line: "accepted" entries (database, table, record id, vendor
// id, the time of the acceptance and the values the record gets) and "written" marks for entries
// whose record holds them. A line that cannot be read (the half-written last line of a crash) is
// dropped with a WARNING; the lines before and after it are read. The file is compacted (only the
// entries still to be written are kept) when it is loaded and whenever it has grown long.
//
// Usage (the engine owns one journal and shares it with every exchanger it makes):
//   auto journal = std::make_shared<TAcceptanceJournal>(folder + "/" + kAcceptanceJournalFile);
//   journal->MakeReady();                 // before each post: raises when it cannot be written
//   journal->Append(key, outcome);        // the vendor accepted: on disk before the record
//   ... write the record ...
//   journal->MarkWritten(key);
//
// Thread-safe: every operation may be called from any thread; one mutex guards the entries and
// the file, so appends of concurrent workers are written (and flushed) one after the other.
namespace vx {

// The journal's file name in the state folder.
inline constexpr const char* kAcceptanceJournalFile = "acceptances.journal";

// One acceptance whose record does not hold it yet.
struct TJournalEntry {
  TRecordKey Key;
  TAcceptedOutcome Outcome;
  // When the vendor's answer was journalled, "yyyy-mm-ddThh:nn:ss.zzzZ" (UTC).
  std::string AcceptedAt;
};

// What a journal file holds, read without changing it.
struct TJournalContents {
  // The acceptances whose records do not hold them yet, by record.
  std::map<TRecordKey, TJournalEntry> Pending;
  // The lines that are not a whole entry or mark (skipped): line number and length in bytes.
  std::vector<std::pair<size_t, size_t>> DamagedLines;
  size_t Lines = 0;
};

// Reads the journal file `path` without writing to it or taking a lock, so that a reader beside
// the running service (the status command) disturbs nothing: a missing file holds nothing.
// Raises zel::Exception naming the file and the system's reason when it cannot be read.
TJournalContents ReadJournalFile(const std::string& path);

class TAcceptanceJournal {
 public:
  // The journal kept in the file `path` (created with mode 0600 when missing; its folder must
  // exist). Touches nothing until MakeReady.
  explicit TAcceptanceJournal(std::string path);
  ~TAcceptanceJournal();
  TAcceptanceJournal(const TAcceptanceJournal&) = delete;
  TAcceptanceJournal& operator=(const TAcceptanceJournal&) = delete;

  const std::string& Path() const { return FPath; }

  // Makes sure the next acceptance can be journalled: the file is loaded (the first time, and
  // again after a write failed: damaged lines logged at WARNING and dropped, the file compacted),
  // open for appending, and room for the next entries is reserved on its file system (where the
  // file system can reserve room). Raises zel::Exception naming the file and the reason when it
  // cannot be (disk full, permissions, a folder that is gone): no order may be posted then.
  void MakeReady();
  // Journals the vendor's acceptance of `key`: appended and flushed to disk (fdatasync) before
  // it returns. Nothing is written when the same acceptance is journalled already (a kept or
  // journalled outcome written once more). Raises zel::Exception naming the file and the reason
  // when it cannot; the entry is then not journalled, and the next MakeReady loads the file anew.
  void Append(const TRecordKey& key, const TAcceptedOutcome& outcome);
  // The record `key` holds its acceptance now: the entry is marked written (not flushed: a mark
  // lost with a crash only makes the next run find the record written). Never raises; a mark
  // that cannot be written makes the next MakeReady load the file anew.
  void MarkWritten(const TRecordKey& key);

  // The entries of database `database` (DatabaseIdentity) whose records do not hold them yet.
  std::vector<TJournalEntry> Pending(const std::string& database) const;
  // Every such entry, of every database.
  size_t PendingCount() const;

 private:
  void Load();                                          // FMutex held
  void Compact();                                       // FMutex held
  void OpenForAppend();                                 // FMutex held
  void Reserve();                                       // FMutex held
  void WriteLine(const std::string& line, bool flush);  // FMutex held
  void Close();                                         // FMutex held

  const std::string FPath;
  mutable std::mutex FMutex;
  std::map<TRecordKey, TJournalEntry> FPending;  // guarded by FMutex
  int FFile = -1;                                // guarded by FMutex
  bool FLoaded = false;                          // guarded by FMutex
  int64_t FSize = 0;                             // bytes in the file (guarded by FMutex)
  int64_t FReserved = 0;             // the file's room reserved up to this size (guarded by FMutex)
  bool FReserveUnsupported = false;  // the file system cannot reserve room (guarded by FMutex)
  size_t FLines = 0;                 // lines in the file (guarded by FMutex)
};

}  // namespace vx
