#pragma once
// The BIOS writer of the loader: the script pelmora.cfg the loader follows,
// and the loader area inside the container file: every loader file copied
// block by block, a root directory, a three-level block map, the area
// header sectors, the boot file's sector list and the loader boot sector
// with its patch fields. It then points sector 0 of the first BIOS disk at
// that boot sector and writes the activator header into the container's
// first block.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/activation/activator_header.h"
#include "boot/activation/loader_boot_records.h"
#include "boot/activation/loader_placement.h"
#include "common/file.h"

namespace LoaderActivator {

namespace Kinds {
constexpr uint32_t kRamdiskMember = 0;
constexpr uint32_t kBootFile = 1;
constexpr uint32_t kDataFile = 2;
constexpr uint32_t kKernel = 3;
constexpr uint32_t kRamdisk = 4;
constexpr uint32_t kProgram = 5;
constexpr uint32_t kThirdLevelMap = 6;
constexpr uint32_t kSecondLevelMap = 7;
constexpr uint32_t kSectorImage = 8;
constexpr uint32_t kConfiguration = 9;
constexpr uint32_t kRootDirectory = 10;
constexpr uint32_t kAreaHeader = 11;
constexpr uint32_t kSectorList = 12;
constexpr uint32_t kBootRecord = 13;
constexpr uint32_t kPlain = 14;
}  // namespace Kinds

// A read-only file over bytes it does not own; null data reads zeros.
class StrFileImpl : public si_file {
 public:
  StrFileImpl(const void* data, uint32_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  explicit StrFileImpl(uint32_t size) : size_(size) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override;
  void Rewind() override { position_ = 0; }
  uint64_t GetSize() override { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  uint32_t size_;
  uint32_t position_ = 0;
};

// One loader file to copy: a name in a folder, or an open file.
struct FileSource {
  uint32_t kind = Kinds::kPlain;
  std::unique_ptr<i_dir> directory;
  std::u16string name;
  std::unique_ptr<si_file> file;
  std::string options;
  std::string targetName;
  uint8_t flag = 1;
  std::u16string ramdiskPath;
  // Bytes the source file reads from, when it is kept with the source.
  std::shared_ptr<const std::vector<uint8_t>> backing;

  void Define(i_dir* dir, const std::u16string& fileName, const char* text, uint8_t flagByte);
  void Define(std::unique_ptr<si_file> open, const char* text);
  bool IsDefined() const { return (directory && !name.empty()) || static_cast<bool>(file); }
  // The open file, or the named one opened into `holder`; throws
  // "Unable to open ... file in ... folder".
  si_file* Open(std::unique_ptr<si_file>& holder);
};

// `source` defined from a directory and name, of `kind`.
void DefineSource(FileSource& source, uint32_t kind, i_dir* dir, const std::u16string& name, const char* options,
                  uint32_t flag);
// A further file of the loader folder, named `targetName` there.
std::unique_ptr<FileSource> MakeNamedSource(uint32_t kind, i_dir* dir, const std::u16string& name,
                                            const char* targetName, const char* options, uint32_t flag);

// The folders an activation used, handed out by CreateFolderIterator.
class FileIterator {
 public:
  virtual ~FileIterator() = default;
  virtual bool HasCurrent() const = 0;
  virtual void Next() = 0;
  // A new directory for the current entry, owned by the caller.
  virtual i_dir* OpenDirectory() = 0;
  virtual const std::u16string& GetPath() const = 0;
};

using FolderList = std::vector<std::pair<boost::shared_ptr<i_dir>, std::u16string>>;

class FileIteratorImpl : public FileIterator {
 public:
  explicit FileIteratorImpl(FolderList list) : list_(std::move(list)) {}
  bool HasCurrent() const override { return at_ < list_.size(); }
  void Next() override {
    if (at_ < list_.size()) ++at_;
  }
  i_dir* OpenDirectory() override;
  const std::u16string& GetPath() const override { return list_[at_].second; }

 private:
  FolderList list_;
  size_t at_ = 0;
};

// The next "file%04d.dat": a process-wide counter from 1 to 9999.
std::string NextFileName();
// The name a file of `kind` gets when it has none of its own; empty for
// the kinds that are no named files of the folder.
std::string DefaultTargetName(uint32_t kind);

struct PlacedFile {
  uint32_t kind = 0;
  std::string options;
  std::string targetName;
  uint32_t start = 0;
  uint32_t size = 0;
  uint32_t firstBlock = 0;
  // Spare room is mapped but has no directory entry.
  bool listed = true;
};

class ScriptWriter {
 public:
  ScriptWriter();

  // The script text.
  void Begin(LoaderPlacement& placement, uint32_t flags);
  void AddEchoLine(const std::string& text);
  void AddBootLine(const LoaderPlacement& placement);
  // The caller's configuration when `source` is defined, else the script
  // built so far with the placed files' directives.
  void WriteConfiguration(FileSource& source, LoaderPlacement& placement);

  // The loader area.
  void ReserveFirstBlock(LoaderPlacement& placement);
  void PlaceFile(FileSource& source, LoaderPlacement& placement, uint32_t start = 0, uint32_t size = 0);
  void PlaceDataFile(LoaderPlacement& placement);
  void PlaceDirectory(LoaderPlacement& placement);
  // One copy has nothing to fall back on: unnamed mapped blocks before the
  // directory let a later rewrite land elsewhere and switch its entry.
  void PlaceSpareBlocks(LoaderPlacement& placement);
  void PlaceMapsAndBootRecord(LoaderPlacement& placement);
  void ActivateMbr(LoaderPlacement& placement);
  void WriteHeader(LoaderPlacement& placement);
  void RebuildMapsAndBootRecord(const ActivatorHeader& header, LoaderPlacement& placement);
  void DiscardSavedSector() { savedSector_.clear(); }

  const std::vector<uint8_t>& SavedSector() const { return savedSector_; }
  const std::string& Script() const { return script_; }
  const std::list<PlacedFile>& Placed() const { return placed_; }
  const PatchFields& Fields() const { return patch_; }
  const ActivatorHeader& Header() const { return header_; }
  FolderList& Folders() { return folders_; }
  const FolderList& Folders() const { return folders_; }

 private:
  bool TwoCopies() const { return (flags_ & Flags::kTwoCopies) != 0; }
  uint32_t Copies(uint32_t kind) const { return TwoCopies() && kind != Kinds::kBootRecord ? 2 : 1; }
  // Bytes from a file's first copy to its second.
  uint32_t CopyStride(const PlacedFile& file, const LoaderPlacement& placement) const;
  uint32_t EndOfData(const LoaderPlacement& placement) const;
  void CopyInto(FileSource& source, LoaderPlacement& placement, uint32_t& start, uint32_t& size);
  // Places a file of `size` bytes at the end of data, written by patches.
  PlacedFile& PlaceAtEnd(uint32_t kind, uint32_t size, LoaderPlacement& placement);
  void PatchUnit(LoaderPlacement& placement, const PlacedFile& target, uint32_t copy, uint32_t unit,
                 uint32_t index, const std::vector<uint8_t>& data);
  uint64_t FileSector(LoaderPlacement& placement, uint32_t offset);
  void Fill(LoaderPlacement& placement, const std::vector<const PlacedFile*>& files, uint32_t targetKind,
            uint32_t unit, uint32_t copy);
  const PlacedFile* FirstOfKind(uint32_t kind) const;
  std::vector<const PlacedFile*> OfKinds(std::initializer_list<uint32_t> kinds) const;

  uint32_t flags_ = 0;
  std::string script_;
  PatchFields patch_;
  uint32_t highestBlock_ = 0;
  std::vector<uint8_t> savedSector_;
  FolderList folders_;
  ActivatorHeader header_;
  std::list<PlacedFile> placed_;
  // Keeps the bytes behind in-memory files until the run ends.
  std::vector<std::shared_ptr<std::string>> texts_;
};

// Places prev_mbr.dat and orig_mbr.dat, the copies Build kept.
void AddMbrCopies(ScriptWriter& writer, LoaderPlacement& placement);

}  // namespace LoaderActivator
