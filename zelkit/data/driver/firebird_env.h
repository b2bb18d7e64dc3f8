#pragma once

#include <string>

namespace zel::driver {

// The Firebird root the embedded engine runs under. Every process that opens the same database
// file embedded must use the same lock folder (the engines share their lock tables there), so the
// default location is fixed per user and matches scripts/firebird-env.sh.
struct FirebirdEnvironment {
  std::string root;        // FIREBIRD: folder with firebird.conf and links to the system's files
  std::string lockFolder;  // FIREBIRD_LOCK
};

// The folder used when FIREBIRD is unset: $VX_FIREBIRD_ROOT, else /tmp/vx-firebird-<uid>. The
// default is fixed per user rather than per process, since every process of the user that opens
// a database file embedded must find the same lock folder; CreateFirebirdRoot refuses it when
// another user got there first.
std::string DefaultFirebirdRoot();

// Writes a private Firebird root into `root` (created when missing, see EnsurePrivateFolder): a
// firebird.conf with ServerMode = Classic (several processes may open one file) and the providers
// Remote, Engine12 and Loopback, links to the system's plugins, intl, UDF, firebird.msg,
// plugins.conf and lib, and a lock folder `root`/lock. Existing links and a firebird.conf with the
// same text are kept. Raises zel::Exception when the folder is not private to this user (another
// user's, writable by others, a symbolic link on its path: the engine would load libraries through
// it), when it cannot be written or when the system's Firebird files are missing. Thread-safe with
// respect to other calls of this file.
FirebirdEnvironment CreateFirebirdRoot(const std::string& root);

// Makes sure the embedded engine finds a usable root before the first attach of the process:
// when FIREBIRD is unset, creates the default root (CreateFirebirdRoot) and sets FIREBIRD and
// FIREBIRD_LOCK; when FIREBIRD is set and FIREBIRD_LOCK is not, sets FIREBIRD_LOCK to
// $FIREBIRD/lock when that folder exists or can be made. Runs its work once per process (later
// calls return the first result). Call before other threads start or before the first Firebird
// call; OpenConnection calls it. Raises zel::Exception as CreateFirebirdRoot.
FirebirdEnvironment PrepareFirebirdEnvironment();

}  // namespace zel::driver
