#pragma once
// The files of the loader directory: a run of consecutive logical blocks
// from a first block, read through the first copy's map. A rewrite stays
// inside the blocks the file has (the blocks after them are other files');
// with two copies it goes to the copy the boot sector does not name first,
// then the patch fields are swapped and written, then the other copy, so a
// cut at any point leaves one whole copy named first. A new content of
// another size goes the same way with each copy's size ("RPLC"); with one
// copy it goes to spare blocks and the entry is switched to them.
#include <cstdint>
#include <vector>

#include "boot/activation/loader_area_map.h"
#include "boot/activation/loader_boot_records.h"
#include "common/file.h"

namespace LoaderActivator {

struct LoaderFileState {
  uint32_t firstBlock = 0;
  uint32_t size = 0;
  uint32_t position = 0;
  LoaderBootSector bootSector;
  LoaderAreaMap first;
  LoaderAreaMap second;

  uint64_t Capacity() const;
  Common::Error Read(void* buffer, uint32_t count, uint32_t& done);
  Common::Error Write(const void* buffer, uint32_t count, uint32_t& done);
  Common::Error SetSize(uint64_t size);
  // The whole file replaced by `count` bytes: each copy gets its bytes and
  // its size before the boot sector names it first.
  Common::Error Replace(const void* buffer, uint64_t count);
  // The position a seek to `requested` leaves, or the refusal.
  Common::Error Seek(uint64_t requested);
  // Tell and SeekEnd: a seek to the position or the size plus `offset`,
  // answering the requested place.
  uint64_t SeekFrom(uint64_t origin, uint64_t offset, Common::Error& outcome);

 private:
  // Reads up to `most` whole blocks from `block` that lie side by side
  // in the first copy; `run` says how many.
  Common::Error ReadRun(uint32_t block, uint32_t most, uint8_t* out, uint32_t& run);
  // The copies in the order a write takes them.
  std::vector<LoaderAreaMap*> WriteOrder();
  Common::Error WritePass(LoaderAreaMap& map, const uint8_t* buffer, uint32_t count, uint32_t& passPosition,
                          uint32_t& done);
  // `count` bytes from `from` to each copy in turn, the patch fields
  // swapped between them; with `endsFile` each copy's size ends at the
  // last byte before it is named first. `end` is where the bytes end.
  // One copy: the content into spare blocks of the area, then the entry
  // switched to them in one sector write; refused before any write when
  // the area has no room for both.
  Common::Error ReplaceElsewhere(const uint8_t* buffer, uint32_t count);
  Common::Error WriteCopies(const uint8_t* buffer, uint32_t from, uint32_t count, bool endsFile, uint32_t& end,
                            uint32_t& done);
};

// Rewrites the size field of the file's entry in one copy.
Common::Error UpdateEntrySize(const LoaderFileState& state, uint32_t size, LoaderAreaMap& map);

// The reading side both kinds of file share.
template <class Base>
class LoaderFileOf : public Base {
 public:
  explicit LoaderFileOf(LoaderFileState state) : state_(std::move(state)) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    this->ReplaceError(state_.Read(buffer, size, count));
  }
  void Seek(uint64_t position) override { this->ReplaceError(state_.Seek(position)); }
  uint64_t Tell(int64_t offset) override { return SeekFrom(state_.position, static_cast<uint64_t>(offset)); }
  uint64_t SeekEnd(uint64_t offset) override { return SeekFrom(state_.size, offset); }
  const LoaderFileState& State() const { return state_; }

 protected:
  LoaderFileState state_;

 private:
  uint64_t SeekFrom(uint64_t origin, uint64_t offset) {
    Common::Error outcome;
    const uint64_t target = state_.SeekFrom(origin, offset, outcome);
    this->ReplaceError(outcome);
    return target;
  }
};

using LoaderRiFile = LoaderFileOf<ri_file>;

class LoaderRioFile : public LoaderFileOf<rio_file> {
 public:
  using LoaderFileOf<rio_file>::LoaderFileOf;
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    ReplaceError(state_.Write(buffer, size, count));
  }
  void SetSize(uint64_t size) override { ReplaceError(state_.SetSize(size)); }
  void Control(void* request) override;
};

}  // namespace LoaderActivator
