#pragma once
// Change notices of local directories. The kernel's notification is not
// used: one thread of the process polls the modification time of every
// armed directory in turn, one per pass, passes at least 100 ms apart, and
// tells each change once; the directory is armed again by
// RearmNotification. A directory appearing or disappearing is a change too.
#include "common/error.h"
#include "common/file.h"

class posix_dir;
struct WatchRecord;

class DirectoryWatcher {
 public:
  // `sink` arms `dir` (replacing its earlier sink); null ends its watch.
  // `watch` is the directory's record pointer, kept up to date here.
  static Common::Error Enable(posix_dir& dir, WatchRecord*& watch, i_dir::notification* sink);
  static void Rearm(WatchRecord* watch);
  // What the directory's destructor does: the record goes once no notice
  // for it is running.
  static void Withdraw(WatchRecord* watch);
};
