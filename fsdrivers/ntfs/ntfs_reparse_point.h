#pragma once
// Reparse points set on a file: the $REPARSE_POINT value, the flag in
// $STANDARD_INFORMATION and in every $FILE_NAME with its index copies, and
// the file's entry in $Extend's "$R"; and the data of a junction.
#include <cstdint>
#include <string>
#include <vector>

namespace ntfs {

class NTFSFileObject;

// The mount-point data of a junction to a Windows path: "C:\dir" or
// "\??\C:\dir" (a drive, then an optional path) give the substitute name
// "\??\C:\dir" and the print name "C:\dir"; any other "\??\" target (a
// volume name) is kept as the substitute name with an empty print name.
// Relative, empty or other targets: 0x4000A.
std::vector<uint8_t> MountPointData(const std::u16string& target);

// Makes the file a reparse point with `data` (tag first), replacing the
// one it has. The value lands (and reaches the disk) before "$R" names the
// file, so a cut never leaves "$R" naming a file that is no reparse point.
// A volume before 3.0 or without "$R" is left alone. `held` as for
// FileRecords.
void SetReparsePoint(NTFSFileObject& file, const uint8_t* data, uint32_t size, bool held = false);

}  // namespace ntfs
