#pragma once

#include <sys/stat.h>

#include <string>

// The database file must be one only its user can change, as OpenSSH asks of its files. Before SQLite opens
// it, the file, its folder and the journals SQLite would read beside it are checked; what another user
// could have planted or changed is refused with EDatabaseRefused, saying why and how to mend it, and
// nothing is written.
//
// Refused: a file that is a symbolic link, belongs to another user than the current one or root, or may be
// written by other users; a folder other users may write to (with the sticky bit too: anyone may then
// create the journal beside the file); a journal or WAL file (-journal, -wal, -shm) that is a symbolic
// link, is not a plain file, belongs to another user or may be written by others. Group write is harmless
// where the group is the owner's private group. Root may also use files that belong to the owner of their
// folder, as a service's state does. Every folder on the way to the file, and every symbolic link, must
// belong to the user or root (for root also to the owner of the file's folder), and the folders may be
// written by no one else unless sticky: otherwise another user could swap a folder on the way.

// True when users other than the owner may write: world write, or group write by a group not the owner's
// private one.
bool OthersMayWrite(const struct stat& info);

// The path to open, its folder resolved so that the file itself can be opened without following a symbolic
// link; a missing file is created readable by its user only. Throws EDatabaseRefused as above. Where the
// folder cannot be read, the path is given back as it is, for SQLite's own open to report the failure.
std::string TrustedDatabasePath(const std::string& path);
