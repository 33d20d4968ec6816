#pragma once
// The remap table of a journal scan: home blocks and the journal blocks that
// hold their newest committed copies. Entries of the transaction being read
// wait as pending until its commit merges them in.
#include <cstdint>
#include <vector>

#include "resizer/framework/containers.h"

namespace resizer {

class JournalBlockList {
 public:
  static constexpr uint32_t kRevoked = 0xFFFFFFFF;
  // A home block of this value marks a descriptor block.
  static constexpr uint32_t kDescriptor = 0xFFFFFFFF;

  struct Found {
    uint32_t home;
    uint32_t journal;
    uint8_t escaped;
  };

  void Clear();
  void Swap(JournalBlockList& other) noexcept {
    committed_.swap(other.committed_);
    pending_.swap(other.pending_);
  }
  void Add(uint32_t home, uint32_t journal, uint8_t escaped);
  void CommitPending();
  // The first committed entry whose home block is at least `block`.
  Found FindFrom(uint32_t block) const;

  uint32_t GetHome(uint32_t i) const;
  uint32_t GetJournal(uint32_t i) const;
  uint8_t IsEscaped(uint32_t i) const;
  uint32_t GetPendingJournal(uint32_t i) const;
  uint32_t CommittedCount() const { return static_cast<uint32_t>(committed_.size()); }
  uint32_t PendingCount() const { return static_cast<uint32_t>(pending_.size()); }
  void ExportHomes(NumberArray& homes) const;

 private:
  struct Entry {
    uint32_t home;
    uint32_t journal;
    uint8_t escaped;
    uint32_t ordinal;
  };

  std::vector<Entry> committed_;
  std::vector<Entry> pending_;
};

}  // namespace resizer
