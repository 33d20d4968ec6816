#include "resizer/ext2/journal_block_list.h"

#include <algorithm>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

[[noreturn]] void ThrowBadIndex() { ThrowInternal(COMMON_LINE_TAG, "Internal error: invalid remap table index"); }

}  // namespace

void JournalBlockList::Clear() {
  committed_.clear();
  pending_.clear();
}

void JournalBlockList::Add(uint32_t home, uint32_t journal, uint8_t escaped) {
  const uint32_t ordinal = journal == kRevoked ? kRevoked : static_cast<uint32_t>(pending_.size());
  pending_.push_back(Entry{home, journal, escaped, ordinal});
}

void JournalBlockList::CommitPending() {
  if (pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
    return a.home != b.home ? a.home < b.home : a.ordinal < b.ordinal;
  });
  // The last entry per home block wins: a revocation (ordinal all ones)
  // beats every copy of its transaction, a later copy an earlier one.
  std::vector<Entry> compacted;
  for (size_t i = 0; i < pending_.size(); ++i)
    if (i + 1 == pending_.size() || pending_[i + 1].home != pending_[i].home) compacted.push_back(pending_[i]);
  pending_.clear();
  const size_t existing = committed_.size();
  for (const Entry& e : compacted) {
    const auto end = committed_.begin() + static_cast<std::ptrdiff_t>(existing);
    const auto at = std::lower_bound(committed_.begin(), end, e.home,
                                     [](const Entry& c, uint32_t home) { return c.home < home; });
    if (at != end && at->home == e.home) {
      at->journal = e.journal;
      at->escaped = e.escaped;
    } else if (e.journal != kRevoked && e.home != kDescriptor) {
      committed_.push_back(Entry{e.home, e.journal, e.escaped, 0});
    }
  }
  committed_.erase(std::remove_if(committed_.begin(), committed_.end(),
                                  [](const Entry& c) { return c.journal == kRevoked; }),
                   committed_.end());
  std::sort(committed_.begin(), committed_.end(), [](const Entry& a, const Entry& b) { return a.home < b.home; });
}

JournalBlockList::Found JournalBlockList::FindFrom(uint32_t block) const {
  const auto at = std::lower_bound(committed_.begin(), committed_.end(), block,
                                   [](const Entry& c, uint32_t home) { return c.home < home; });
  if (at == committed_.end()) return Found{kRevoked, kRevoked, 0};
  return Found{at->home, at->journal, at->escaped};
}

uint32_t JournalBlockList::GetHome(uint32_t i) const {
  if (i >= committed_.size()) ThrowBadIndex();
  return committed_[i].home;
}

uint32_t JournalBlockList::GetJournal(uint32_t i) const {
  if (i >= committed_.size()) ThrowBadIndex();
  return committed_[i].journal;
}

uint8_t JournalBlockList::IsEscaped(uint32_t i) const {
  if (i >= committed_.size()) ThrowBadIndex();
  return committed_[i].escaped;
}

uint32_t JournalBlockList::GetPendingJournal(uint32_t i) const {
  if (i >= pending_.size()) ThrowBadIndex();
  return pending_[i].journal;
}

void JournalBlockList::ExportHomes(NumberArray& homes) const {
  if (committed_.empty()) {
    homes.Reset(0, 0);
    return;
  }
  homes.Reset(CommittedCount(), committed_.back().home);
  for (uint32_t i = 0; i < CommittedCount(); ++i) homes.Set(i, committed_[i].home);
}

}  // namespace resizer
