#pragma once
// The records of data moves a cut interrupted, as the host meets them in its
// state folder (--state-dir): `view` names each on the partition it belongs
// to, every changing command is refused on their disks, and `resume`
// finishes one (or drops the part files of changes cut before their record
// was complete, which left the old state whole).
//
// A record belongs to a disk of this run when its storage is the one that
// holds the disk's sectors (the device and inode of an image file, the
// device number of a block device; never the path the record names) and its
// table identity is the disk's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/resume_record.h"
#include "hostlibs/host/commands.h"
#include "hostlibs/host/view_records.h"

namespace Host {

struct PendingRecord {
  std::string path;
  Common::Resume::Record record;
};

// The complete records of the session's state folder that read whole. One
// that does not is named on standard error with the reason, left out and
// never replayed. One its disks already finished is left out too, and put
// on `finished` when given; a run given --commit also removes it, any other
// leaves it where it is.
std::vector<PendingRecord> ReadPendingRecords(Session& session, std::vector<PendingRecord>* finished = nullptr);

// "interrupted resize (step 2 of 3): run `corvane_host resume --disk 0 --partition 1`"
std::string InterruptedLine(const Common::Resume::Record& record, size_t disk, uint32_t partition);

// Puts on `disks` the line of each record that belongs to one of them: on
// the partition it names (by number, else by its old or new start), else
// on the disk.
void MarkInterrupted(Session& session, std::vector<DiskListing>& disks);

// For a changing command, the first time it reads the view: false after the
// refusal line when a disk its flags name (every disk, when they name none)
// holds an interrupted change. Reads nothing more when the state folder
// holds no record of a disk of the run.
bool ChangeAllowed(Session& session, Element view);

// After a commit that failed: the line of each record it left on a disk of
// the run (a failure after the record was complete), so the user learns
// that `resume` finishes the change.
void NameChangesLeft(Session& session);

// The disk numbers a command's arguments give --disk, --to-disk and --disks
// ("0,1,2"), as far as they read; empty when they give none.
std::vector<uint64_t> DisksNamed(int argc, char** argv);

// resume --disk N --partition P [--commit | --abandon]
int ResumeCommand(Session& session, int argc, char** argv);

}  // namespace Host
