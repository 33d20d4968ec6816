#pragma once
// A portion's file system mounted for the file copy: the mounter's root, and
// the walking and writing the copy needs of it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "engine/core/base/wise_ptr.h"
#include "filecopy/file_filters.h"

namespace Fdisk {

class PortionImpl;

namespace Files {

// What a mounted root offers beside its directory: a tree the copy can walk
// and change. Like every file object it keeps a sticky error: a call that
// fails answers false or null and records why.
class browse_dir : public virtual file_object {
 public:
  // The entry at `path`; false when there is none.
  virtual bool Stat(const std::u16string& path, FileEntry& entry) = 0;
  // The entries directly below the directory at `path`, with full paths.
  virtual bool List(const std::u16string& path, std::vector<FileEntry>& entries) = 0;
  virtual std::unique_ptr<ri_file> OpenRead(const std::u16string& path) = 0;
  // A new file at `path` with the attributes of `like`; missing parent
  // directories are made.
  virtual std::unique_ptr<ro_file> Create(const std::u16string& path, const FileEntry& like) = 0;
  // Another name for the file at `existing`.
  virtual bool Link(const std::u16string& existing, const std::u16string& path) = 0;
  // Removes a file or an empty directory.
  virtual bool Remove(const std::u16string& path) = 0;
  virtual uint64_t GetFreeBytes() = 0;
  // Everything written so far reaches the device.
  virtual bool Flush() = 0;
};

// What MountVolume keeps: the portion and its mounted root.
struct VolumeAccess {
  WiseObject<PortionImpl> portion;
  std::unique_ptr<rio_dir> root;
  // The root as a tree the copy can walk; null when the mounter's tree
  // offers no walking.
  browse_dir* Tree() const noexcept { return dynamic_cast<browse_dir*>(root.get()); }
};

// Mounts the portion's file system through the engine's mounter in `mode`
// (Fdisk::Mount::Modes); the mounter's failure is thrown. A tree that cannot
// be walked is refused with 0x100401 and the record stays empty.
void MountVolume(VolumeAccess& record, const WiseObject<PortionImpl>& portion, uint32_t flag, uint32_t mode);

}  // namespace Files
}  // namespace Fdisk
