#pragma once
// The root of the local drive tree: the browse tree on the Linux boot
// media, elsewhere the drive-letter tree, which registers its opener here.
#include "common/file.h"

// A new root directory, owned by the caller; null when no tree is present.
// Opened for looking (`writable` false), what it mounts stays read-only.
rio_dir* OpenDriveTreeRoot(bool writable);

// The opener of the root off the boot media (null: none).
using DriveTreeRootOpener = rio_dir* (*)(bool writable);
void SetDriveLetterTreeOpener(DriveTreeRootOpener opener);
