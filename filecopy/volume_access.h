#pragma once
// A portion's file system mounted for the file copy: the mounter's root, the
// few figures of the file system the copy decides by, and the path and
// entry helpers every file-level walk shares.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/file_system_kinds.h"
#include "filecopy/file_filters.h"

namespace Fdisk {

class PortionImpl;
struct Locus;

namespace Files {

// One mounted volume. Copies share the root; the mount lasts while any
// copy holds it.
struct VolumeAccess {
  WiseObject<PortionImpl> portion;
  WiseObject<rio_dir> root;
  // From the portion's file-system information.
  uint32_t fsType = 0;
  uint32_t firstInfoWord = 0;
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
  // One cylinder of the portion's disk; 0 when unknown.
  uint64_t cylinderBytes = 0;

  WiseObject<rio_dir> GetRoot() const { return root; }
  uint32_t GetFsType() const noexcept { return fsType; }
  uint64_t GetCylinderBytes() const noexcept { return cylinderBytes; }
  bool HasNoFirstInfoWord() const noexcept { return firstInfoWord == 0; }
  // True unless the kind is one whose hard links a copy has to count first
  // (Reiser4, ReiserFS, JFS, ext2/3/4, HFS+, XFS, NTFS).
  bool IsFsTypeOutsideSet() const noexcept;
  // Reads the portion's file-system figures again; a record without a
  // portion throws 0x100C01.
  void Refresh();
};

// Mounts the portion's file system through the engine's mounter in `mode`
// (Fdisk::Mount::Modes); the mounter's failure is thrown.
void MountVolume(VolumeAccess& record, const WiseObject<PortionImpl>& portion, uint32_t flag, uint32_t mode);

// One cylinder of the portion's disk, (heads) x (sectors per track) x
// (sector size) of its largest address; 0 without a disk.
uint64_t CylinderBytesOf(const PortionImpl& portion);
uint64_t CylinderBytes(const Locus& most, uint32_t sectorSize);

// Switches System Restore of the volume; true when that changed its state.
// A volume that does not know the switch counts as off, and switching it
// counts as done.
bool SwitchSystemRestore(const VolumeAccess& record, bool enable);

struct PathStyle {
  char16_t separator = u'/';
  uint32_t fsType = 0;
};
struct PathTranslation {
  PathStyle from;
  PathStyle to;
};
PathStyle GetPathStyle(const VolumeAccess& record);

// Paths are relative to a volume's root in its own separator; the empty
// path is the root. Comparisons are code unit for code unit.
std::u16string TrimTrailingSeparators(const std::u16string& path, char16_t sep);
// "" for ".", ".." and a path of separators only.
std::u16string GetLastComponent(char16_t sep, const std::u16string& path);
std::u16string GetParentPath(char16_t sep, const std::u16string& path);
std::u16string JoinPath(char16_t sep, const std::u16string& directory, const std::u16string& name);
std::u16string TranslateSeparators(const PathTranslation& translation, const std::u16string& path);
// ext2 names go through the OEM code page, with the units Windows names
// cannot hold moved into the private range (':' becomes U+E03A); other
// kinds widen byte for byte.
std::u16string WidenName(const PathStyle& style, const std::string& name);
std::u16string WidenPath(const PathStyle& style, const std::string& path);
std::u16string StripDriveLetter(const std::u16string& path);

[[noreturn]] void ThrowInternalError(uint64_t lineTag);
// True when `error` or a record of its chain of reasons has `code`.
bool ErrorChainHas(Common::Error error, uint32_t code);

// Throws 0x10047F (reason 0x10047F, reason the object's error) when the
// object holds an error; the error is taken out of it.
void ThrowIfFailed(file_object& object, uint64_t lineTag);
std::u16string GetEntryName(const WiseObject<i_dir::iterator>& entry);
// The directory's path directly followed by the entry's name.
std::u16string GetEntryPath(const WiseObject<rio_dir>& directory, const WiseObject<i_dir::iterator>& entry);

}  // namespace Files
}  // namespace Fdisk
