#pragma once
// The loops that move one entry's pieces between a driver's backup or
// restore object and the stream engine. Both are called with the driver's
// object mutex held and return with it held; they let go of it while the
// sinks, the source and the progress object work, and destroy everything
// they made on success and failure alike.
#include <cstdint>
#include <functional>

#include "common/mutex.h"
#include "fsdrivers/framework/backup_objects.h"
#include "filecopy/backup_stream.h"
#include "fsdrivers/framework/entry_requests.h"

// Bytes read from a recorded stream at a time.
constexpr uint32_t kRestoreBufferBytes = 0x40000;

// Pulls pieces out of `object` into sinks made by `sinks`, one sink per run
// of one kind. An object that answers 0 without changing its kind or size
// would be asked forever: that is 0x4000D.
void RunBackupLoop(FileSystemDriver::BackupObject& object, file_backup_writer& sinks,
                   backup_callback* progress, Common::Mutex& objectMutex);

// Feeds every recorded stream of `source` into the restore object that
// `create` makes, under the mutex, when the first record is known:
// `directory` when that record is an attribute word with 0x10 set. No
// record, or a first attribute record of fewer than 4 bytes, is 0x4000D.
void RunRestoreLoop(file_backup_reader& source, backup_callback* progress, Common::Mutex& objectMutex,
                    const std::function<FileSystemDriver::RestoreObject*(bool directory)>& create);
