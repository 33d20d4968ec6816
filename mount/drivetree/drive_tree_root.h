#pragma once
// The root of the local drive tree: the browse tree on the Linux boot
// media, elsewhere the drive-letter tree, which registers its opener here.
#include "common/file.h"

// A new root directory, owned by the caller; null when no tree is present.
rio_dir* OpenDriveTreeRoot();

// The opener of the root off the boot media (null: none).
using DriveTreeRootOpener = rio_dir* (*)();
void SetDriveLetterTreeOpener(DriveTreeRootOpener opener);
