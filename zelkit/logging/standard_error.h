#pragma once

#include <string>
#include <string_view>

// Lines for standard error, which systemd hands to its journal: the syslog priority prefix the
// journal reads, and one-call writes that never mix with another thread's line.
namespace zel {

// The syslog priority of a log level (1 FATAL to 6 TRACE): FATAL 2 (critical), ERROR 3, WARN 4,
// INFO 6, DEBUG and TRACE 7; any other number 6.
int JournalPriority(int level);

// True when standard error is systemd's journal: $JOURNAL_STREAM ("device:inode", set by systemd
// for a service whose output goes to the journal) names the file standard error is now.
bool StandardErrorIsJournal();

// "<N>" (N = JournalPriority(level)) when standard error is the journal, so that the journal
// files the line at its level ("journalctl -p err"); empty text otherwise.
std::string JournalPrefix(int level);

// Writes JournalPrefix(level) + `text` + a line feed to standard error in one write (retried
// after an interruption); a line feed inside `text` is followed by the prefix again. A line that
// cannot be written is lost. Never raises; any thread.
void WriteStandardErrorLine(int level, std::string_view text);

}  // namespace zel
