#pragma once
// The mock computer: a described machine whose disks are the entries of two
// list files beside the library's own file, "<library>.mock.txt" (images
// kept unchanged behind a scratch overlay) and "<library>.mock.persistent.txt"
// (images changed in place). "&N" makes N / 512 sectors of zeros kept in
// memory, "~N" the same with writes to a scratch image. The reader watches
// the library's folder and tells its observers when a list file changes.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "engine/platform/foreign_computer_reader.h"
#include "engine/platform/local_directory.h"

namespace Fdisk {
namespace Platform {

// One token of a list file; volatile is 1 for the volatile list file.
struct MockEntry {
  std::u16string text;
  uint32_t isVolatile;
};

class MockForeignComputerReader : public ForeignComputerReader, public DirectoryWatchReceiver {
 public:
  // Over the list files of the library's own file. With entries the reader
  // is active: it watches the library's folder and keeps a scratch folder
  // in /tmp; 0x103809 when either cannot be had.
  MockForeignComputerReader();
  // The same over the list files named after `modulePath`.
  explicit MockForeignComputerReader(const std::string& modulePath);
  // Stops the watch, then removes the scratch folder with everything in it.
  ~MockForeignComputerReader() override;

  std::string GetId() const override;
  // Re-reads both list files: entries that are still there keep their disks
  // (the oldest first for a repeated text), new ones get new disks, and an
  // entry whose disk cannot be made is logged and left out. Ordered by
  // entry text.
  std::list<WiseObject<ForeignDisk>> ReadDisks() override;
  std::list<std::string> GetAuxiliaryItems() const override { return {}; }
  void AddObserver(ForeignComputerReaderObserver* observer) override;
  // Removes the last entry of the observer; an unknown one changes nothing.
  void RemoveObserver(ForeignComputerReaderObserver* observer) override;

  // Only a changed time of a list file reaches the observers; the watch is
  // continued in every case.
  void OnDirectoryChanged(WatchedDirectory& directory) override;

  const std::string& GetVolatileListPath() const noexcept { return volatileList_; }
  const std::string& GetPersistentListPath() const noexcept { return persistentList_; }
  // Empty while the reader is inactive.
  const std::shared_ptr<LocalDirectory>& GetScratchDirectory() const noexcept { return scratch_; }

  // The entries of both list files, the volatile file's first.
  std::vector<MockEntry> ReadEntries() const;
  // The kept tokens of one list file, each byte one code unit.
  static std::vector<std::u16string> ReadTokens(const std::string& path);

 private:
  using DiskMap = std::map<std::u16string, std::list<WiseObject<ForeignDisk>>>;

  WiseObject<ForeignDisk> MakeDisk(const MockEntry& entry) const;
  static uint64_t ListTime(const std::string& path);

  std::string volatileList_;
  std::string persistentList_;
  std::shared_ptr<LocalDirectory> module_;
  std::shared_ptr<LocalDirectory> scratch_;
  std::list<ForeignComputerReaderObserver*> observers_;
  uint64_t volatileTime_ = 0;
  uint64_t persistentTime_ = 0;
  mutable Common::Mutex mutex_;
  DiskMap disks_;
  std::unique_ptr<DirectoryWatch> watch_;
};

}  // namespace Platform
}  // namespace Fdisk
