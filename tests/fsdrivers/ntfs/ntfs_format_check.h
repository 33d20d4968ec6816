#pragma once
// A checker of an NTFS image written from the on-disk format alone, for
// what the ntfs-3g tools do not look at: no directory index entry names a
// record that is not in use (or one of another sequence number), and no
// record in use names a cluster the volume bitmap calls free. Leaked
// clusters and records are not its business.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"

namespace NtfsCheck {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;

struct Run {
  uint64_t vcn, lcn, length;
  bool sparse;
};

// Mapping pairs from `p` up to `end`, starting at `vcn`; empty when they
// leave the attribute.
inline std::vector<Run> DecodeRuns(const uint8_t* p, const uint8_t* end, uint64_t vcn) {
  std::vector<Run> runs;
  int64_t lcn = 0;
  while (p < end && *p != 0) {
    const uint32_t lengthBytes = *p & 0x0F, offsetBytes = *p >> 4;
    if (lengthBytes == 0 || lengthBytes > 8 || offsetBytes > 8 || p + 1 + lengthBytes + offsetBytes > end) return {};
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) length |= uint64_t{p[1 + i]} << (8 * i);
    int64_t delta = 0;
    for (uint32_t i = 0; i < offsetBytes; ++i) delta |= int64_t{p[1 + lengthBytes + i]} << (8 * i);
    if (offsetBytes > 0 && offsetBytes < 8 && (p[lengthBytes + offsetBytes] & 0x80)) delta -= int64_t{1} << (8 * offsetBytes);
    lcn += delta;
    runs.push_back({vcn, static_cast<uint64_t>(lcn), length, offsetBytes == 0});
    vcn += length;
    p += 1 + lengthBytes + offsetBytes;
  }
  return runs;
}

// Undoes the update sequence of a record or index buffer in place (one
// number per 512 bytes whatever the sector size); false when a stretch's
// tail does not carry the sequence number.
inline bool Unfix(std::vector<uint8_t>& b) {
  constexpr uint32_t sector = 512;
  const uint16_t at = GetLE16(b.data() + 4), count = GetLE16(b.data() + 6);
  if (count == 0 || at + 2u * count > b.size() || (count - 1u) * sector > b.size()) return false;
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* tail = b.data() + i * sector - 2;
    if (std::memcmp(tail, b.data() + at, 2) != 0) return false;
    std::memcpy(tail, b.data() + at + 2 * i, 2);
  }
  return true;
}

class Volume {
 public:
  explicit Volume(const std::string& image) : in_(image, std::ios::binary) {
    std::vector<uint8_t> boot = Read(0, 512);
    sector_ = GetLE16(boot.data() + 0x0B);
    const uint8_t spc = boot[0x0D];
    cluster_ = sector_ * (spc > 0x80 ? 1u << (256 - spc) : spc);
    const int8_t perRecord = static_cast<int8_t>(boot[0x40]), perBuffer = static_cast<int8_t>(boot[0x44]);
    record_ = perRecord < 0 ? 1u << -perRecord : perRecord * cluster_;
    buffer_ = perBuffer < 0 ? 1u << -perBuffer : perBuffer * cluster_;
    std::vector<uint8_t> zero = Read(GetLE64(boot.data() + 0x30) * cluster_, record_);
    if (!Unfix(zero)) return;
    mft_ = Runs(zero, 0x80, u"");
    // A table grown in many pieces continues its runs in extension records
    // its attribute list names, in order of their first cluster.
    const std::vector<uint8_t> list = Value(zero, 0x20, u"");
    for (size_t at = 0; at + 26 <= list.size() && GetLE16(list.data() + at + 4) >= 26;
         at += GetLE16(list.data() + at + 4)) {
      const uint64_t ref = GetLE64(list.data() + at + 16) & 0xFFFFFFFFFFFFull;
      if (GetLE32(list.data() + at) != 0x80 || list[at + 6] != 0 || ref == 0) continue;
      const std::vector<uint8_t> piece = Record(ref);
      if (piece.empty()) continue;
      for (const uint8_t* a : Attributes(piece))
        if (GetLE32(a) == 0x80 && a[8] && a[9] == 0 && GetLE64(a + 0x10) == GetLE64(list.data() + at + 8)) {
          const std::vector<Run> more = PieceRuns(a);
          mft_.insert(mft_.end(), more.begin(), more.end());
        }
    }
    mftBitmap_ = Value(zero, 0xB0, u"");
    std::vector<uint8_t> six = Record(6);
    clusters_ = Value(six, 0x80, u"");
    good_ = !mft_.empty() && !clusters_.empty();
  }

  bool Good() const { return good_; }
  uint32_t RecordSize() const { return record_; }
  uint64_t Records() const { return uint64_t{mftBitmap_.size()} * 8; }
  bool RecordBit(uint64_t n) const { return n / 8 < mftBitmap_.size() && (mftBitmap_[n / 8] >> (n % 8) & 1); }
  bool ClusterBit(uint64_t c) const { return c / 8 < clusters_.size() && (clusters_[c / 8] >> (c % 8) & 1); }

  std::vector<uint8_t> Read(uint64_t offset, uint64_t size) {
    std::vector<uint8_t> b(size, 0);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(size));
    return b;
  }

  // Bytes of a value mapped by `runs`, `size` of them.
  std::vector<uint8_t> ReadRuns(const std::vector<Run>& runs, uint64_t size) {
    std::vector<uint8_t> out(size, 0);
    for (const Run& r : runs) {
      if (r.sparse) continue;
      for (uint64_t i = 0; i < r.length; ++i) {
        const uint64_t at = (r.vcn + i) * cluster_;
        if (at >= size) break;
        const std::vector<uint8_t> c = Read((r.lcn + i) * cluster_, cluster_);
        std::memcpy(out.data() + at, c.data(), std::min<uint64_t>(cluster_, size - at));
      }
    }
    return out;
  }

  // Record n, fixed up; empty when it cannot be read.
  std::vector<uint8_t> Record(uint64_t n) {
    // Cluster by cluster: with clusters smaller than records a record may
    // straddle two runs.
    std::vector<uint8_t> b(record_, 0);
    for (uint64_t done = 0; done < record_;) {
      const uint64_t at = n * record_ + done, vcn = at / cluster_, within = at % cluster_;
      const uint64_t size = std::min<uint64_t>(cluster_ - within, record_ - done);
      bool mapped = false;
      for (const Run& r : mft_)
        if (!r.sparse && vcn >= r.vcn && vcn < r.vcn + r.length) {
          const std::vector<uint8_t> piece = Read((r.lcn + vcn - r.vcn) * cluster_ + within, size);
          std::memcpy(b.data() + done, piece.data(), size);
          mapped = true;
        }
      if (!mapped) return {};
      done += size;
    }
    if (b.size() < 48 || GetLE32(b.data()) != 0x454C4946 || !Unfix(b)) return {};
    return b;
  }

  // Headers of a record's attributes in order.
  static std::vector<const uint8_t*> Attributes(const std::vector<uint8_t>& r) {
    std::vector<const uint8_t*> out;
    uint32_t at = GetLE16(r.data() + 0x14);
    while (at + 16 <= r.size() && GetLE32(r.data() + at) != 0xFFFFFFFF) {
      const uint32_t length = GetLE32(r.data() + at + 4);
      if (length < 16 || at + length > r.size()) break;
      out.push_back(r.data() + at);
      at += length;
    }
    return out;
  }

  static std::u16string Name(const uint8_t* a) {
    std::u16string n;
    for (uint32_t i = 0; i < a[9]; ++i) n.push_back(static_cast<char16_t>(GetLE16(a + GetLE16(a + 10) + 2 * i)));
    return n;
  }

  static std::vector<Run> PieceRuns(const uint8_t* a) {
    return DecodeRuns(a + GetLE16(a + 0x20), a + GetLE32(a + 4), GetLE64(a + 0x10));
  }

 private:
  std::vector<Run> Runs(const std::vector<uint8_t>& r, uint32_t type, const std::u16string& name) {
    for (const uint8_t* a : Attributes(r))
      if (GetLE32(a) == type && a[8] && Name(a) == name) return PieceRuns(a);
    return {};
  }
  std::vector<uint8_t> Value(const std::vector<uint8_t>& r, uint32_t type, const std::u16string& name) {
    for (const uint8_t* a : Attributes(r)) {
      if (GetLE32(a) != type || Name(a) != name) continue;
      if (!a[8]) return std::vector<uint8_t>(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
      return ReadRuns(PieceRuns(a), GetLE64(a + 0x30));
    }
    return {};
  }

  std::ifstream in_;
  uint32_t sector_ = 512, cluster_ = 4096, record_ = 1024, buffer_ = 4096;
  std::vector<Run> mft_;
  std::vector<uint8_t> mftBitmap_, clusters_;
  bool good_ = false;

 public:
  uint32_t BufferSize() const { return buffer_; }
  uint32_t ClusterSize() const { return cluster_; }

  // Whether record n (read as `r`, in use) is part of a file: a base
  // record, or an extension record whose base record is in use and names
  // it, sequence number and all, in its attribute list. One no list names
  // holds nothing of any file: a leaked record, as a cut between the
  // extension record's write and its base record's leaves behind.
  bool PartOfAFile(uint64_t n, const std::vector<uint8_t>& r) {
    const uint64_t base = GetLE64(r.data() + 0x20) & 0xFFFFFFFFFFFFull;
    if (base == 0) return true;
    auto it = listed_.find(base);
    if (it == listed_.end()) {
      std::set<uint64_t> refs;
      const std::vector<uint8_t> b = RecordBit(base) ? Record(base) : std::vector<uint8_t>{};
      if (!b.empty() && (GetLE16(b.data() + 0x16) & 1) && (GetLE64(b.data() + 0x20) & 0xFFFFFFFFFFFFull) == 0) {
        const std::vector<uint8_t> list = Value(b, 0x20, u"");
        for (size_t at = 0; at + 26 <= list.size() && GetLE16(list.data() + at + 4) >= 26;
             at += GetLE16(list.data() + at + 4))
          refs.insert(GetLE64(list.data() + at + 16));
      }
      it = listed_.emplace(base, std::move(refs)).first;
    }
    return it->second.count(n | uint64_t{GetLE16(r.data() + 0x10)} << 48) != 0;
  }

 private:
  std::map<uint64_t, std::set<uint64_t>> listed_;
};

// The references of the entries of one index node at `header`, `limit`
// bytes of node in all.
inline void NodeReferences(const uint8_t* header, uint32_t limit, std::vector<uint64_t>& out) {
  uint32_t at = GetLE32(header);
  const uint32_t used = std::min(GetLE32(header + 4), limit);
  while (at + 16 <= used) {
    const uint8_t* e = header + at;
    const uint16_t length = GetLE16(e + 8), flags = GetLE16(e + 12);
    if (flags & 2) break;
    out.push_back(GetLE64(e));
    if (length < 16) break;
    at += length;
  }
}

// Every dangling reference, one line each; empty for a sound image.
inline std::vector<std::string> DanglingReferences(const std::string& image) {
  Volume v(image);
  if (!v.Good()) return {"the table cannot be read"};
  std::vector<std::string> problems;
  struct Directory {
    std::vector<uint8_t> root;
    std::vector<Run> allocation;
    uint64_t allocationSize = 0;
    std::vector<uint8_t> bitmap;
  };
  std::map<uint64_t, Directory> directories;
  std::map<uint64_t, uint16_t> sequences;
  for (uint64_t n = 0; n < v.Records(); ++n) {
    if (!v.RecordBit(n)) continue;
    const std::vector<uint8_t> r = v.Record(n);
    if (r.empty() || !(GetLE16(r.data() + 0x16) & 1) || !v.PartOfAFile(n, r)) continue;
    const uint64_t base = GetLE64(r.data() + 0x20) & 0xFFFFFFFFFFFFull;
    if (base == 0) sequences[n] = GetLE16(r.data() + 0x10);
    for (const uint8_t* a : Volume::Attributes(r)) {
      const uint32_t type = GetLE32(a);
      if (a[8]) {
        for (const Run& run : Volume::PieceRuns(a))
          for (uint64_t c = 0; !run.sparse && c < run.length; ++c)
            if (!v.ClusterBit(run.lcn + c)) {
              problems.push_back("record " + std::to_string(n) + " names free cluster " + std::to_string(run.lcn + c));
              break;
            }
      }
      if (Volume::Name(a) != u"$I30") continue;
      Directory& d = directories[base == 0 ? n : base];
      if (type == 0x90 && !a[8]) d.root.assign(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
      if (type == 0xA0 && a[8]) {
        const std::vector<Run> runs = Volume::PieceRuns(a);
        d.allocation.insert(d.allocation.end(), runs.begin(), runs.end());
        if (GetLE64(a + 0x10) == 0) d.allocationSize = GetLE64(a + 0x30);
      }
      if (type == 0xB0) {
        if (!a[8])
          d.bitmap.assign(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
        else
          d.bitmap = v.ReadRuns(Volume::PieceRuns(a), GetLE64(a + 0x30));
      }
    }
  }
  for (const auto& [n, d] : directories) {
    std::vector<uint64_t> references;
    if (d.root.size() >= 32) NodeReferences(d.root.data() + 16, static_cast<uint32_t>(d.root.size() - 16), references);
    const std::vector<uint8_t> all = v.ReadRuns(d.allocation, d.allocationSize);
    for (uint64_t i = 0; (i + 1) * v.BufferSize() <= all.size(); ++i) {
      if (i / 8 >= d.bitmap.size() || !(d.bitmap[i / 8] >> (i % 8) & 1)) continue;
      std::vector<uint8_t> b(all.begin() + static_cast<std::ptrdiff_t>(i * v.BufferSize()),
                             all.begin() + static_cast<std::ptrdiff_t>((i + 1) * v.BufferSize()));
      if (GetLE32(b.data()) != 0x58444E49 || !Unfix(b)) {
        problems.push_back("directory " + std::to_string(n) + " buffer " + std::to_string(i) + " in use but unreadable");
        continue;
      }
      NodeReferences(b.data() + 0x18, v.BufferSize() - 0x18, references);
    }
    for (uint64_t ref : references) {
      const uint64_t target = ref & 0xFFFFFFFFFFFFull;
      const auto it = sequences.find(target);
      if (it == sequences.end() || it->second != static_cast<uint16_t>(ref >> 48))
        problems.push_back("directory " + std::to_string(n) + " names record " + std::to_string(target) +
                           " not in use");
    }
  }
  return problems;
}

// Where the cluster bitmap `bits` (as ntfscat -i 6 gives it) and the
// records in use disagree, one line each: a set bit no piece maps (a
// leak), a cluster two pieces map, a mapped cluster left free. Empty when
// the set bits are exactly the owned clusters.
inline std::vector<std::string> ClusterOwnership(const std::string& image, const std::string& bits) {
  Volume v(image);
  if (!v.Good()) return {"the table cannot be read"};
  const std::vector<uint8_t> boot = v.Read(0, 512);
  const uint8_t spc = boot[0x0D];
  const uint64_t perCluster = spc > 0x80 ? uint64_t{1} << (256 - spc) : spc;
  const uint64_t clusters = GetLE64(boot.data() + 0x28) / perCluster;
  std::vector<uint64_t> owner(clusters, ~uint64_t{0});
  std::vector<std::string> problems;
  for (uint64_t n = 0; n < v.Records(); ++n) {
    if (!v.RecordBit(n)) continue;
    const std::vector<uint8_t> r = v.Record(n);
    if (r.empty() || !(GetLE16(r.data() + 0x16) & 1) || !v.PartOfAFile(n, r)) continue;
    for (const uint8_t* a : Volume::Attributes(r)) {
      if (!a[8]) continue;
      for (const Run& run : Volume::PieceRuns(a))
        for (uint64_t c = run.lcn; !run.sparse && c < run.lcn + run.length; ++c) {
          if (c >= clusters) {
            problems.push_back("record " + std::to_string(n) + " maps cluster " + std::to_string(c) + " past the volume");
            break;
          }
          if (owner[c] != ~uint64_t{0})
            problems.push_back("cluster " + std::to_string(c) + " mapped by records " + std::to_string(owner[c]) +
                               " and " + std::to_string(n));
          owner[c] = n;
        }
    }
  }
  for (uint64_t c = 0; c < clusters; ++c) {
    const bool set = c / 8 < bits.size() && (static_cast<uint8_t>(bits[c / 8]) >> (c % 8) & 1);
    if (set && owner[c] == ~uint64_t{0}) problems.push_back("cluster " + std::to_string(c) + " set but owned by none");
    if (!set && owner[c] != ~uint64_t{0})
      problems.push_back("cluster " + std::to_string(c) + " of record " + std::to_string(owner[c]) + " free");
  }
  return problems;
}

// Records in use, base and extension alike.
inline std::set<uint64_t> RecordsInUse(const std::string& image) {
  Volume v(image);
  std::set<uint64_t> out;
  for (uint64_t n = 0; v.Good() && n < v.Records(); ++n) {
    if (!v.RecordBit(n)) continue;
    const std::vector<uint8_t> r = v.Record(n);
    if (!r.empty() && (GetLE16(r.data() + 0x16) & 1)) out.insert(n);
  }
  return out;
}

// The length of the "$I30" root's value in record `n`; 0 when there is none.
inline uint32_t DirectoryRootLength(const std::string& image, uint64_t n) {
  Volume v(image);
  if (!v.Good()) return 0;
  const std::vector<uint8_t> r = v.Record(n);
  if (r.empty()) return 0;
  for (const uint8_t* a : Volume::Attributes(r))
    if (GetLE32(a) == 0x90 && !a[8] && Volume::Name(a) == u"$I30") return GetLE32(a + 0x10);
  return 0;
}

// What one directory's "$I30" buffers hold, from record `n`: how many the
// allocation has, which ones its bitmap marks, which ones the tree names
// (from the root down) and which ones are whole buffers of their own VCN.
struct IndexBuffers {
  uint64_t count = 0;
  std::set<uint64_t> marked, named, wellFormed;
  bool readable = false;
};

inline IndexBuffers DirectoryBuffers(const std::string& image, uint64_t n) {
  IndexBuffers out;
  Volume v(image);
  if (!v.Good()) return out;
  const std::vector<uint8_t> r = v.Record(n);
  if (r.empty()) return out;
  std::vector<uint8_t> root, bitmap;
  std::vector<Run> allocation;
  uint64_t size = 0;
  for (const uint8_t* a : Volume::Attributes(r)) {
    if (Volume::Name(a) != u"$I30") continue;
    const uint32_t type = GetLE32(a);
    if (type == 0x90 && !a[8]) root.assign(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
    if (type == 0xA0 && a[8] && GetLE64(a + 0x10) == 0) {
      allocation = Volume::PieceRuns(a);
      size = GetLE64(a + 0x30);
    }
    if (type == 0xB0 && !a[8]) bitmap.assign(a + GetLE16(a + 0x14), a + GetLE16(a + 0x14) + GetLE32(a + 0x10));
    if (type == 0xB0 && a[8]) bitmap = v.ReadRuns(Volume::PieceRuns(a), GetLE64(a + 0x30));
  }
  if (root.size() < 32) return out;
  const uint32_t buffer = v.BufferSize();
  const uint32_t unit = buffer >= v.ClusterSize() ? v.ClusterSize() : 512;
  const std::vector<uint8_t> all = v.ReadRuns(allocation, size);
  out.count = all.size() / buffer;
  for (uint64_t i = 0; i < out.count; ++i) {
    if (i / 8 < bitmap.size() && (bitmap[i / 8] >> (i % 8) & 1)) out.marked.insert(i);
    std::vector<uint8_t> b(all.begin() + static_cast<std::ptrdiff_t>(i * buffer),
                           all.begin() + static_cast<std::ptrdiff_t>((i + 1) * buffer));
    if (GetLE32(b.data()) == 0x58444E49 && Unfix(b) && GetLE64(b.data() + 0x10) * unit == i * buffer &&
        GetLE32(b.data() + 0x18) >= 16 && GetLE32(b.data() + 0x1C) <= buffer - 0x18)
      out.wellFormed.insert(i);
  }
  // Children of one node: the VCN in the last 8 bytes of each entry that
  // has one.
  const auto children = [](const uint8_t* header, uint32_t limit, std::vector<uint64_t>& into) {
    uint32_t at = GetLE32(header);
    const uint32_t used = std::min(GetLE32(header + 4), limit);
    while (at + 16 <= used) {
      const uint8_t* e = header + at;
      const uint16_t length = GetLE16(e + 8), flags = GetLE16(e + 12);
      if (length < 16 || at + length > used) break;
      if (flags & 1) into.push_back(GetLE64(e + length - 8));
      if (flags & 2) break;
      at += length;
    }
  };
  std::vector<uint64_t> pending;
  children(root.data() + 16, static_cast<uint32_t>(root.size() - 16), pending);
  while (!pending.empty()) {
    const uint64_t i = pending.back() * unit / buffer;
    pending.pop_back();
    if (i >= out.count || !out.wellFormed.count(i) || !out.named.insert(i).second) return out;
    std::vector<uint8_t> b(all.begin() + static_cast<std::ptrdiff_t>(i * buffer),
                           all.begin() + static_cast<std::ptrdiff_t>((i + 1) * buffer));
    Unfix(b);
    children(b.data() + 0x18, buffer - 0x18, pending);
  }
  out.readable = true;
  return out;
}

}  // namespace NtfsCheck
