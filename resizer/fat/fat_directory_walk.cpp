// The directory walk: every directory read once, nearest first from the
// last cluster read, each entry checked and each chain followed, sizes
// recorded for planning and digests made when asked.
#include <algorithm>
#include <cstring>

#include "common/crypto_library.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/framework/codecs.h"
#include "resizer/framework/errors.h"

namespace resizer {

namespace {

// An MD5 digest in progress; empty when none is running.
class Digest {
 public:
  Digest() = default;
  ~Digest() { Common::Crypto::MdCtxFree(context_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Start() {
    Common::RequireCryptoLibrary(COMMON_LINE_TAG, kInternalErrorCode, "Internal error: MD5 failed");
    if (context_ == nullptr) context_ = Common::Crypto::MdCtxNew();
    if (context_ == nullptr || Common::Crypto::DigestInitEx(context_, Common::Crypto::Md5(), nullptr) != 1)
      ThrowNotEnoughMemory();
    running_ = true;
  }
  bool Running() const { return running_; }
  void Add(const void* bytes, size_t length) {
    if (running_) Common::Crypto::DigestUpdate(context_, bytes, length);
  }
  void AddIndex(uint32_t index) {
    uint8_t bytes[4];
    Common::PutLE32(bytes, index);
    Add(bytes, sizeof bytes);
  }
  void Finish(uint8_t out[16]) {
    unsigned int length = 0;
    Common::Crypto::DigestFinalEx(context_, out, &length);
    running_ = false;
  }

 private:
  EVP_MD_CTX* context_ = nullptr;
  bool running_ = false;
};

// A run of consecutive clusters to release from a snapshot.
struct ReleaseRun {
  uint32_t first = 0;
  uint32_t length = 0;
};

}  // namespace

void FATProcessor::WalkDirectories() {
  // A walk that an error ended left its queue behind.
  while (pending_ != nullptr) pending_ = std::move(pending_->next);
  walkBuffer_.Free();
  ReadRootDirectory();
  if (fileFilter_ != nullptr && rootStart_ >= 0) MarkChainKept(rootOrdinal_);
  uint32_t position = 0;
  std::vector<uint32_t> list;
  for (;;) {
    std::unique_ptr<PendingDirectory> node = TakeNearestDirectory(position);
    if (node == nullptr) break;
    // The chain was checked when the directory was queued.
    list.clear();
    const uint32_t first = node->clusters[0];
    uint32_t ordinal = OrdinalOf(first);
    uint32_t index = first;
    for (;;) {
      list.push_back(index);
      const uint32_t code = clusterMap_.Get(ordinal);
      if (code < fat::kCodeFirstOrdinal || code - fat::kCodeFirstOrdinal >= usedClusters_) break;
      ordinal = code - fat::kCodeFirstOrdinal;
      index = ClusterOf(ordinal);
      if (list.size() > MaxChainClusters()) throw CorruptFAT(COMMON_LINE_TAG);
    }
    const uint32_t count = static_cast<uint32_t>(list.size());
    const uint64_t bytes = static_cast<uint64_t>(count) * ClusterBytes();
    if (bytes > walkBuffer_.capacity) {
      walkBuffer_.Free();
      AllocateAlignedBuffer(walkBuffer_, static_cast<uint32_t>(bytes), sectorSize_);
    }
    position = list.back();
    for (uint32_t i = 0; i < count;) {
      uint32_t k = 1;
      while (i + k < count && list[i + k] == list[i + k - 1] + 1) ++k;
      ReadSectors(ClusterSector(list[i]), k * sectorsPerBlock_,
                  walkBuffer_.data + static_cast<uint64_t>(i) * ClusterBytes());
      i += k;
    }
    ProcessDirectory(walkBuffer_.data, list.data(), count, node.get());
  }
  walkBuffer_.Free();
}

std::unique_ptr<FATProcessor::PendingDirectory> FATProcessor::TakeNearestDirectory(uint32_t position) {
  std::unique_ptr<PendingDirectory>* best = nullptr;
  uint32_t bestDistance = 0;
  for (std::unique_ptr<PendingDirectory>* at = &pending_; *at != nullptr; at = &(*at)->next) {
    const uint32_t distance = (*at)->clusters[0] - position;
    if (best == nullptr || distance < bestDistance) {
      best = at;
      bestDistance = distance;
    }
  }
  if (best == nullptr) return nullptr;
  std::unique_ptr<PendingDirectory> taken = std::move(*best);
  *best = std::move(taken->next);
  return taken;
}

void FATProcessor::ProcessDirectory(uint8_t* buffer, const uint32_t* clusters, uint32_t count, PendingDirectory* node) {
  const uint32_t entriesPerCluster = ClusterBytes() / fat::kEntryBytes;
  const uint32_t total = node != nullptr ? entriesPerCluster * count : count * (sectorSize_ / fat::kEntryBytes);
  const int32_t self = node != nullptr ? static_cast<int32_t>(node->clusters[0]) : fat::kFixedRoot;
  const bool root = self == rootStart_;
  const uint32_t used = usedClusters_;
  walkingNode_ = node;

  if (node != nullptr && (scanMode_ == kModeFull || scanMode_ == kModeDigest))
    for (uint32_t i = 0; i < count; ++i) directoryClusters_.Set(OrdinalOf(clusters[i]), true);
  if (node != nullptr && scanMode_ == kModeDigest) {
    Digest digest;
    digest.Start();
    digest.Add(buffer, static_cast<size_t>(total) * fat::kEntryBytes);
    for (uint32_t i = 0; i < count; ++i) digest.AddIndex(clusters[i]);
    uint8_t value[16];
    digest.Finish(value);
    AddDigestRecord(static_cast<uint32_t>(self), value);
  }

  uint32_t live;
  uint32_t e;
  if (root) {
    live = 1;
    e = 0;
  } else {
    const int32_t parent = node->clusters.size() >= 2 ? static_cast<int32_t>(node->clusters[1]) : fat::kFixedRoot;
    if (total < 2 || !fat::IsDotEntry(buffer, fat::dir::kDotName) || GetStartCluster(buffer) != self ||
        !fat::IsDotEntry(buffer + fat::kEntryBytes, fat::dir::kDotDotName) ||
        GetStartCluster(buffer + fat::kEntryBytes) != parent)
      throw CorruptDirectory(COMMON_LINE_TAG);
    live = 2;
    e = 2;
  }

  bool rewrite = false;
  ReleaseRun run;
  auto flushRun = [&]() {
    if (run.length != 0)
      ReleaseFromSnapshot(ClusterSector(run.first), static_cast<uint64_t>(run.length) * sectorsPerBlock_);
    run.length = 0;
  };
  const uint64_t entryBase = node != nullptr ? 0 : static_cast<uint64_t>(firstDataSector_ - count) * sectorSize_;

  for (; e < total; ++e) {
    uint8_t* entry = buffer + static_cast<uint64_t>(e) * fat::kEntryBytes;
    if (entry[0] == fat::dir::kEndMarker) break;
    if (entry[0] == fat::dir::kDeleted) continue;
    uint32_t longNames = 0;
    if (fat::IsLongNameEntry(entry)) {
      longNames = CheckLongNameEntries(entry, total - e);
      if (longNames == 0) {
        auxiliaryWord_ |= kBrokenLongNames;
        continue;
      }
      e += longNames;
      entry = buffer + static_cast<uint64_t>(e) * fat::kEntryBytes;
    }
    const uint32_t shortIndex = e;
    if (fat::IsLabelEntry(entry)) {
      if (root) {
        StoreLabel(entry);
        labelPresent_ = 1;
      } else
        live += 1 + longNames;
      continue;
    }
    const bool directory = fat::IsDirectoryEntry(entry);
    const uint32_t size = fat::EntrySize(entry);
    int32_t start = GetStartCluster(entry);
    if (!directory && size == 0 && start != fat::kNoClusters) {
      auxiliaryWord_ |= kFatRepaired;
      start = fat::kNoClusters;
    }
    if (directory && size != 0) throw CorruptDirectory(COMMON_LINE_TAG);
    uint32_t ordinal = 0;
    if (directory || size != 0) {
      if (!CheckStartCluster(start)) {
        if (scanMode_ == kModeFinish) {
          for (uint32_t k = 0; k <= longNames; ++k)
            buffer[static_cast<uint64_t>(shortIndex - k) * fat::kEntryBytes] = fat::dir::kDeleted;
          rewrite = true;
        }
        continue;
      }
      ordinal = OrdinalOf(static_cast<uint32_t>(start));
    }
    uint64_t position;
    if (node != nullptr)
      position = ClusterSector(clusters[shortIndex / entriesPerCluster]) * sectorSize_ +
                 static_cast<uint64_t>(shortIndex % entriesPerCluster) * fat::kEntryBytes;
    else
      position = entryBase + static_cast<uint64_t>(shortIndex) * fat::kEntryBytes;

    bool filtered = false;
    bool kept = true;
    if (fileFilter_ != nullptr) {
      filtered = true;
      kept = FilterEntry(buffer, shortIndex, longNames, node, root, start, position);
    }
    live += 1 + longNames;
    if (directory) {
      if (filtered) continue;
      if (root && fat::HasName(entry, "CMDCONS    ")) cmdConsStart_ = start;
      bool walk = true;
      if (scanMode_ == kModeUsedClusters) walk = excludePagefiles_ != 0 && root;
      AddDirectory(static_cast<uint32_t>(start), node, walk, 0, nullptr);
      continue;
    }

    bool skipped = false;
    if (!filtered) {
      if (excludedEntry_ != 0 && position == excludedEntry_) {
        excludedOrdinal_ = static_cast<uint32_t>(fat::kInvalidCluster);
        skipped = true;
      } else if (excludePagefiles_ != 0) {
        char name[13];
        uint32_t n = 0;
        uint32_t baseEnd = 8;
        while (baseEnd > 0 && entry[baseEnd - 1] == ' ') --baseEnd;
        uint32_t extensionEnd = 11;
        while (extensionEnd > 8 && entry[extensionEnd - 1] == ' ') --extensionEnd;
        for (uint32_t i = 0; i < baseEnd; ++i) name[n++] = static_cast<char>(entry[i]);
        if (extensionEnd > 8) {
          name[n++] = '.';
          for (uint32_t i = 8; i < extensionEnd; ++i) name[n++] = static_cast<char>(entry[i]);
        }
        name[n] = 0;
        skipped = IsUnmovableFileName(name, root);
      }
      if (skipped && size != 0) skippedFiles_.push_back(ordinal);
    }
    if (size == 0) {
      ++files_;
      continue;
    }
    // Saved boot sectors a move must patch.
    const bool oneSector = (size - 1) / sectorSize_ == 0;
    if (root && fat::HasName(entry, "BOOTSECTDOS") && oneSector)
      bootSectDosSector_ = firstDataSector_ + start_ + static_cast<uint64_t>(start) * sectorsPerBlock_;
    if (cmdConsStart_ >= 0 && self == cmdConsStart_ && fat::HasName(entry, "BOOTSECTDAT") && oneSector)
      bootSectDatSector_ = firstDataSector_ + start_ + static_cast<uint64_t>(start) * sectorsPerBlock_;

    Digest digest;
    if (scanMode_ == kModeDigest && !skipped && kept && !InDigestSkipList(position)) {
      uint8_t copy[fat::kEntryBytes];
      std::memcpy(copy, entry, sizeof copy);
      copy[fat::dir::kAccessDate] = 0;
      copy[fat::dir::kAccessDate + 1] = 0;
      digest.Start();
      digest.Add(copy, sizeof copy);
    }

    uint32_t covered = 0;
    for (;;) {
      if (visited_.Test(ordinal)) throw CorruptFAT(COMMON_LINE_TAG);
      visited_.Set(ordinal, true);
      if (filtered && kept) keptClusters_.Set(ordinal, true);
      if (scanMode_ == kModeSnapshot) {
        const uint32_t index = ClusterOf(ordinal);
        if (run.length != 0 && run.first + run.length == index) {
          ++run.length;
        } else {
          flushRun();
          run.first = index;
          run.length = 1;
        }
      }
      const uint32_t code = clusterMap_.Get(ordinal);
      const uint32_t next = covered + ClusterBytes();
      if (next < covered || next >= size) {
        covered = size;
        if (code != fat::kCodeEnd) {
          clusterMap_.Set(ordinal, fat::kCodeEnd);
          auxiliaryWord_ |= kFatRepaired;
        }
        break;
      }
      covered = next;
      if (code == fat::kCodeEnd) {
        if (fat::HasName(entry, "WIN386  SWP")) {
          auxiliaryWord_ |= kFatRepaired;
          break;
        }
        if ((auxiliaryWord_ & kFatRepaired) != 0) throw CorruptFAT(COMMON_LINE_TAG);
        throw InvalidFileSize(COMMON_LINE_TAG);
      }
      if (code < fat::kCodeFirstOrdinal || code - fat::kCodeFirstOrdinal >= used) throw CorruptFAT(COMMON_LINE_TAG);
      ordinal = code - fat::kCodeFirstOrdinal;
      if (digest.Running()) digest.AddIndex(ClusterOf(ordinal));
    }
    StoreFileSize(start, covered, false);
    if (digest.Running()) {
      uint8_t value[16];
      digest.Finish(value);
      AddDigestRecord(static_cast<uint32_t>(start), value);
    }
  }
  flushRun();
  StoreFileSize(self, live * fat::kEntryBytes, true);

  if (rewrite) {
    if (node == nullptr) {
      WriteSectors(firstDataSector_ - count, count, buffer);
    } else {
      for (uint32_t i = 0; i < count;) {
        uint32_t k = 1;
        while (i + k < count && clusters[i + k] == clusters[i + k - 1] + 1) ++k;
        WriteSectors(ClusterSector(clusters[i]), k * sectorsPerBlock_,
                     buffer + static_cast<uint64_t>(i) * ClusterBytes());
        i += k;
      }
    }
  }
  walkingNode_ = nullptr;
}

void FATProcessor::AddDirectory(uint32_t first, const PendingDirectory* parent, bool walk, uint8_t keepAll,
                                const std::u16string* path) {
  if (first >= blockCount_) throw CorruptDirectory(COMMON_LINE_TAG);
  if (!inUse_.Test(first)) throw CorruptFAT(COMMON_LINE_TAG);
  const uint32_t used = usedClusters_;
  uint32_t ordinal = OrdinalOf(first);
  uint32_t length = 0;
  bool ended = false;
  while (ordinal < used) {
    if (visited_.Test(ordinal)) break;
    if (ordinal == excludedOrdinal_) walk = true;
    visited_.Set(ordinal, true);
    ++length;
    const uint32_t code = clusterMap_.Get(ordinal);
    if (code == fat::kCodeEnd) {
      ended = true;
      break;
    }
    if (code < fat::kCodeFirstOrdinal) break;
    ordinal = code - fat::kCodeFirstOrdinal;
  }
  if (!ended || length > MaxChainClusters()) throw CorruptFAT(COMMON_LINE_TAG);
  if (!walk) {
    StoreFileSize(static_cast<int32_t>(first), length * ClusterBytes(), true);
    return;
  }
  std::unique_ptr<PendingDirectory> node(new PendingDirectory);
  node->keepAll = keepAll;
  node->clusters.push_back(first);
  if (parent != nullptr) {
    const size_t room = path != nullptr ? parent->clusters.size() : 1;
    for (size_t i = 0; i < parent->clusters.size() && i < room; ++i) node->clusters.push_back(parent->clusters[i]);
  }
  if (path != nullptr) {
    node->hasPath = true;
    node->path = *path;
  }
  node->next = std::move(pending_);
  pending_ = std::move(node);
}

void FATProcessor::StoreFileSize(int32_t first, uint32_t bytes, bool directory) {
  if (bytes == 0) ThrowInternal(COMMON_LINE_TAG, "Internal error: zero size in StoreFileSize");
  const bool rootDirectory = first == rootStart_;
  if (rootDirectory) usedRootEntries_ = bytes / fat::kEntryBytes;
  if (directory) {
    ++directories_;
  } else {
    ++files_;
    usefulInformation_ += bytes;
  }
  uint32_t sectors = (bytes - 1) / sectorSize_ + 1;
  for (uint32_t k = 0; k < kRequiredClusterSizes; ++k) {
    requiredClusters_[k] += sectors;
    sectors = sectors / 2 + (sectors & 1);
  }
  if (scanMode_ != kModeFull || rootDirectory || first < 0) return;
  uint32_t ordinal = OrdinalOf(static_cast<uint32_t>(first));
  const uint32_t s = (bytes - 1) / sectorSize_ + 1;
  if (!directory) {
    if (sectorsPerBlock_ == 1 || s <= 1) return;
    uint32_t remaining = s;
    while (remaining >= 2) {
      const uint32_t take = remaining < sectorsPerBlock_ ? remaining : sectorsPerBlock_;
      sectorUse_.Set(ordinal, take - 1);
      remaining -= take;
      const uint32_t code = clusterMap_.Get(ordinal);
      if (remaining < 2) break;
      ordinal = code >= fat::kCodeFirstOrdinal ? code - fat::kCodeFirstOrdinal : usedClusters_;
    }
    return;
  }
  if (sectorsPerBlock_ == 1) {
    for (uint32_t i = 0; i + 1 < s; ++i) {
      directorySize_.Set(ordinal, true);
      const uint32_t code = clusterMap_.Get(ordinal);
      ordinal = code >= fat::kCodeFirstOrdinal ? code - fat::kCodeFirstOrdinal : usedClusters_;
    }
    return;
  }
  uint32_t value = s - 1;
  do {
    sectorUse_.Set(ordinal, value % sectorsPerBlock_);
    value /= sectorsPerBlock_;
    if (value == 0) break;
    const uint32_t code = clusterMap_.Get(ordinal);
    ordinal = code >= fat::kCodeFirstOrdinal ? code - fat::kCodeFirstOrdinal : usedClusters_;
  } while (true);
}

bool FATProcessor::CheckStartCluster(int32_t cluster) {
  if (cluster < 0 || static_cast<uint32_t>(cluster) >= blockCount_) throw CorruptDirectory(COMMON_LINE_TAG);
  if (!inUse_.Test(static_cast<uint32_t>(cluster))) throw CorruptFAT(COMMON_LINE_TAG);
  if (filterActive_ == 0) return true;
  return static_cast<uint32_t>(cluster) < filterBitmap_.BitCount() &&
         filterBitmap_.Test(static_cast<uint32_t>(cluster));
}

void FATProcessor::MarkChainKept(uint32_t ordinal) {
  uint32_t steps = 0;
  while (ordinal < usedClusters_ && steps++ <= usedClusters_) {
    keptClusters_.Set(ordinal, true);
    const uint32_t code = clusterMap_.Get(ordinal);
    if (code < fat::kCodeFirstOrdinal) break;
    ordinal = code - fat::kCodeFirstOrdinal;
  }
}

void FATProcessor::AddDigestRecord(uint32_t first, const uint8_t digest[16]) {
  uint8_t record[20];
  Common::PutLE32(record, first);
  std::memcpy(record + 4, digest, 16);
  digestRecords_.insert(digestRecords_.end(), record, record + sizeof record);
}

bool FATProcessor::InDigestSkipList(uint64_t position) const {
  return std::binary_search(digestSkipList_.begin(), digestSkipList_.end(), position);
}

}  // namespace resizer
