// The two lock files of the install folder. launcher.lock says a launcher runs for
// this folder; game.lock says a launcher has started the game and waits for it.
// Each holds the holder's process id in decimal and a line feed, for the messages
// and the log. What makes a lock held is the OS lock that its holder keeps on the
// open file for as long as it holds it (see os/pid.h): the system drops that lock when
// the holder ends, however it ends, so a lock file without it is stale and taken
// over, whatever id it names and whichever process now has that id. A held lock that
// names the process that started this one (a launcher handing over to its successor
// after a self-update) is taken over too: the successor takes a fresh file.
//
// Each take and release also holds a short lock on the folder where the system has
// one. Any thread may call these; the process's own held files are kept under an
// internal mutex.
#pragma once

#include <filesystem>

#include "launcher/base/error.h"

namespace zorv {

struct LockResult {
  int holder = 0;  // 0: this process now holds the lock; above 0: the live holder
  Error err;       // neither taken nor held by another (holder is 0 then)
};

// Takes the lock file at path (see above). Errors: the file cannot be created for a
// reason other than existing, the id cannot be written, a stale file cannot be
// removed, or "cannot take %s" when two passes settled nothing.
LockResult takePidLock(const std::filesystem::path& path);
// The id written in the file; 0 when it is missing or holds no number that fits.
int lockHolder(const std::filesystem::path& path);
// Removes the file only when it holds this process's own id.
void releasePidLock(const std::filesystem::path& path);

LockResult acquireInstanceLock(const std::filesystem::path& installDir);
void releaseInstanceLock(const std::filesystem::path& installDir);

// Takes game.lock in the root folder. A live holder gives "ZORVANTIS is already
// running (launcher pid %d). Close it first, or wait for it to end."
Error acquireGameLock(const std::filesystem::path& root);
void releaseGameLock(const std::filesystem::path& root);

}  // namespace zorv
