#pragma once

#include <cstdio>
#include <string>

namespace zel {

// Makes sure `path` is a folder that no user but this process's (effective) user can change,
// creating the folders that are missing with mode 0700, so that what this process later reads
// from it (libraries, configuration, its own files) cannot have been planted by someone else.
//
// Accepted: no symbolic link anywhere on the path; every existing folder above it owned by root
// or by this user and, when others may write to it, sticky (as /tmp is); the folder itself owned
// by this user and writable by nobody else. A folder of ours that others may read or enter is
// tightened to 0700. Otherwise raises zel::Exception naming the folder and what is wrong, and
// changes nothing (in particular nothing inside the folder is read or written). A relative path
// is taken from the current folder.
void EnsurePrivateFolder(const std::string& path);

// Opens `path` for appending, creating it with mode 0600 when missing; never follows a symbolic
// link in place of the file (the open fails with ELOOP). Returns nullptr with errno set on
// failure. The caller closes the stream.
std::FILE* OpenPrivateFileForAppend(const std::string& path);

}  // namespace zel
