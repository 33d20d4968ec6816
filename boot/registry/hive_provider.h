#pragma once
// The store of one open hive file: byte reads and writes addressed by cell
// offset, cell allocation in bins, and the write-back of new bins and then
// the base block when the last key handle lets go of it.
//
// A read-write store keeps every change in memory until it is destroyed
// and then writes in an order that leaves the old or the new hive readable
// after a power cut wherever the format allows, each step behind a flush:
// new bins and the cells allocated since the open (free space of the old
// hive); the base block, whose data size takes the new bins in; then the
// changed bytes of cells the old hive already used (the links that switch
// to the new tree); the size fields of the cells freed last. A read-only
// store never writes the file.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/file.h"

namespace Common {

class hive_provider {
 public:
  ~hive_provider();
  hive_provider(const hive_provider&) = delete;
  hive_provider& operator=(const hive_provider&) = delete;

  // Opens `name` in `directory` (any directory for a read-only store, a
  // rio_dir for a read-write one). On success `rootKey` is the root key's
  // cell offset; on failure the result is null and `error` says why.
  static boost::shared_ptr<hive_provider> Open(i_dir* directory, const std::u16string& name, bool readOnly,
                                               Error& error, uint64_t& rootKey);

  // The cell's data begins 4 bytes after its offset; with `absolute` the
  // offset is a file offset as it stands. A length of 0 always succeeds.
  bool ReadCell(uint64_t cell, void* buffer, uint32_t length, bool absolute = false);
  // With `direct` the write bypasses the bins held in memory.
  bool WriteCell(uint64_t cell, const void* buffer, uint32_t length, bool absolute = false, bool direct = false);
  // A new allocated cell of at least `length` data bytes inside a bin held
  // in memory; the result points at its data, which the caller fills in
  // place. Null when nothing could be allocated.
  uint8_t* AllocateCell(uint32_t length, uint64_t& cell);
  bool FreeCell(uint64_t cell);
  uint32_t GetMinorVersion() const noexcept { return minorVersion_; }
  // The end of the hive's bytes: the file's length or the end of the last
  // bin held in memory, whichever is further.
  uint64_t GetExtent();
  bool IsReadOnly() const noexcept { return readOnly_; }
  // Writes every change made so far in the order the destructor would,
  // then flushes the file once more so the last step is on the device too.
  // False when any write or flush failed: the changes held in memory are
  // gone then, and the file is the old hive or a state the order allows.
  // A read-only store can write nothing back: false, so that a change made
  // to it in memory is never taken for a saved one.
  bool WriteBack();
  // While held, WriteBack only notes that a write is due; the last release
  // writes every change so far at once, so that several edits land as one.
  void HoldWriteBacks() noexcept { ++holds_; }
  bool ReleaseWriteBacks();
  // The file is a copy nothing reads before its writer's own barrier: the
  // write-backs keep their order but flush nothing, the barrier lands them.
  void LeaveFlushesToWriter() noexcept { writerFlushes_ = true; }

  // The names of one key's values, so that a lookup by name need not read
  // the whole list. Right only while the key node still names `list` with
  // `count` values: file_reg keeps it so on every add and drops it on any
  // other change of the list.
  struct ValueNameIndex {
    uint32_t list = 0;
    uint32_t count = 0;
    // The upper-cased name of each value stored in plain ASCII, with the
    // first position that holds it.
    std::unordered_map<std::u16string, uint32_t> ascii;
    // Positions of the values whose stored names are not plain ASCII: case
    // folding may let those match an ASCII name, so they are compared one
    // by one.
    std::vector<uint32_t> others;
    // For subkeys, the node at each position (positions follow the list).
    std::vector<uint32_t> nodes;
  };
  // The index kept for the key at `key`, or null.
  ValueNameIndex* FindValueNameIndex(uint64_t key);
  ValueNameIndex& MakeValueNameIndex(uint64_t key);
  void DropValueNameIndex(uint64_t key) { valueIndexes_.erase(key); }
  // The same for the names of a key's subkeys, kept while the key node
  // names `list` with `count` subkeys.
  ValueNameIndex* FindSubkeyNameIndex(uint64_t key);
  ValueNameIndex& MakeSubkeyNameIndex(uint64_t key);
  void DropSubkeyNameIndex(uint64_t key) { subkeyIndexes_.erase(key); }
  // Whether `cell` was allocated since the open or the last write-back, so
  // that bytes written into it land before anything points at it.
  bool IsNewCell(uint64_t cell) const;
  // The upper-cased names of key nodes read for sorting, by cell: a node's
  // name never changes, and no freed cell is taken again before the next
  // write-back, which forgets them.
  std::unordered_map<uint64_t, std::u16string>& UpperNames() { return upperNames_; }
  // Bytes asked of ReadCell, given to WriteCell and allocated since the
  // open: what an edit costs, without a clock.
  struct CellTraffic {
    uint64_t read = 0;
    uint64_t written = 0;
    uint64_t allocated = 0;
  };
  const CellTraffic& Traffic() const noexcept { return traffic_; }
  // The lh lists made since the last write-back whose names rise strictly.
  std::set<uint64_t>& RisingLists() { return risingLists_; }
  // The ri lists made since the last write-back whose leaves' names rise
  // strictly from one leaf to the next, so a new name's leaf is found by
  // halving.
  std::set<uint64_t>& RisingIndexes() { return risingIndexes_; }

 private:
  uint32_t holds_ = 0;
  bool writerFlushes_ = false;
  bool writeDue_ = false;
  struct Bin {
    uint64_t fileOffset = 0;
    std::vector<uint8_t> bytes;
    // The bytes as the file held them when the bin was loaded; empty for a
    // bin made since the open.
    std::vector<uint8_t> original;
    // No free cell that may be taken here is larger: allocation passes over
    // the bin for larger cells. Only ever lowered while the bin is held.
    uint32_t roomAtMost = 0xFFFFFFFFu;
  };
  // One write of the flush: file offset and bytes.
  struct PlannedWrite {
    uint64_t offset;
    std::vector<uint8_t> bytes;
  };

  hive_provider() = default;
  bool Validate(uint64_t& rootKey);
  bool ReadAt(uint64_t offset, void* buffer, uint32_t length);
  bool ReadDirect(uint64_t offset, void* buffer, uint32_t length);
  bool ReadFromFile(uint64_t offset, void* buffer, uint32_t length, uint32_t& count);
  bool ReadCached(uint64_t offset, void* buffer, uint32_t length);
  bool WriteAt(uint64_t offset, const void* buffer, uint32_t length);
  bool WriteDirect(uint64_t offset, const void* buffer, uint32_t length);
  bool WriteFile(uint64_t offset, const void* buffer, uint32_t length);
  Bin* FindBin(uint64_t offset);
  void AddBin(Bin&& bin);
  void DropBins();
  bool LoadLastBin(uint64_t fileOffset);
  void MakeBin(uint32_t length, uint64_t binOffset);
  bool Flush();
  bool FlushFile();
  int WritePhase(uint64_t offset) const;
  void PlanRuns(uint64_t offset, const uint8_t* now, const uint8_t* before, size_t length,
                std::vector<PlannedWrite> (&phases)[3]) const;
  bool WritePlanned(const std::vector<PlannedWrite>& writes);

  std::unique_ptr<ri_dir> directory_;
  std::unique_ptr<ri_file> readFile_;
  rio_file* writeFile_ = nullptr;  // the same object as readFile_ when read-write
  uint32_t minorVersion_ = 0;
  bool readOnly_ = true;
  std::list<Bin> bins_;
  // The bins held by file offset, and the end of the furthest one, so that
  // finding a cell's bytes does not walk every bin.
  std::map<uint64_t, Bin*> binAt_;
  // The bins in the order allocation tries them, and for each group of
  // kBinsPerGroup of them the largest roomAtMost among its bins.
  static constexpr size_t kBinsPerGroup = 64;
  std::vector<Bin*> binOrder_;
  std::vector<uint32_t> groupRoom_;
  uint64_t binsEnd_ = 0;
  // The file's length as last asked; asked again after each write.
  uint64_t fileSize_ = 0;
  bool fileSizeKnown_ = false;
  // Bytes written to bins not held in memory, by file offset (the runs do
  // not overlap), kept until the flush so that they land in order.
  std::map<uint64_t, std::vector<uint8_t>> pending_;
  // File ranges [first, end) of the cells allocated since the open, and the
  // file offsets of the size fields of the cells freed.
  std::map<uint64_t, uint64_t> allocated_;
  std::set<uint64_t> freed_;
  // The file changes only through this store's own writes: the pages read
  // since the last one, each read once, so a walk of many keys costs no
  // call per cell. Never more than the file holds.
  std::unordered_map<uint64_t, std::vector<uint8_t>> pages_;
  std::unordered_map<uint64_t, ValueNameIndex> valueIndexes_;
  std::unordered_map<uint64_t, ValueNameIndex> subkeyIndexes_;
  std::unordered_map<uint64_t, std::u16string> upperNames_;
  std::set<uint64_t> risingLists_;
  std::set<uint64_t> risingIndexes_;
  CellTraffic traffic_;
};

}  // namespace Common
