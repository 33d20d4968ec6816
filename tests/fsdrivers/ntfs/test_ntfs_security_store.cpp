// $Secure through the driver: descriptors found by id and by hash, new
// ones appended to "$SDS" with their mirror copy and indexed in "$SII" and
// "$SDH", checked by ntfssecaudit, ntfsfix, a walk of "$SDS" written from
// the format, and ntfs-3g reading a file's ACL back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/mutex.h"
#include "fsdrivers/ntfs/ntfs_directory.h"
#include "fsdrivers/ntfs/ntfs_driver.h"
#include "fsdrivers/ntfs/ntfs_file.h"
#include "fsdrivers/ntfs/ntfs_index_edit.h"
#include "fsdrivers/ntfs/ntfs_security_store.h"
#include "tests/fsdrivers/ntfs/ntfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using NtfsTest::NtfsfixVerdict;
using NtfsTest::Sha256;
using TestSupport::CodeOf;
using TestSupport::RunProgram;
using TestSupport::TempDir;
using TestSupport::ToolOutput;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kChunk = 0x40000;

std::string MakeVolume(const TempDir& dir, const std::string& name, uint32_t cluster = 4096) {
  const std::string image = dir / name;
  EXPECT_EQ(RunProgram({"truncate", "-s", "16M", image}).status, 0);
  EXPECT_EQ(
      RunProgram({"mkntfs", "-F", "-Q", "-q", "-s", "512", "-c", std::to_string(cluster), image}).status, 0);
  return image;
}

// A self-relative descriptor: owner and group S-1-5-18, a DACL of
// `aces` entries allowing S-1-5-18 with masks from `seed`.
Bytes Descriptor(uint32_t aces, uint32_t seed) {
  auto sid = [](Bytes& b) {
    const uint8_t s[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    b.insert(b.end(), s, s + 12);
  };
  Bytes d(20, 0);
  d[0] = 1;
  PutLE16(d.data() + 2, 0x8004);
  PutLE32(d.data() + 4, 20);
  PutLE32(d.data() + 8, 32);
  PutLE32(d.data() + 16, 44);
  sid(d);
  sid(d);
  Bytes acl(8, 0);
  acl[0] = 2;
  PutLE16(acl.data() + 4, static_cast<uint16_t>(aces));
  for (uint32_t i = 0; i < aces; ++i) {
    Bytes ace(8, 0);
    PutLE16(ace.data() + 2, 20);
    PutLE32(ace.data() + 4, 0x00120089u + ((seed * 977 + i) & 0xFFF) * 0x10000u % 0x1F0000u);
    sid(ace);
    acl.insert(acl.end(), ace.begin(), ace.end());
  }
  PutLE16(acl.data() + 2, static_cast<uint16_t>(acl.size()));
  d.insert(d.end(), acl.begin(), acl.end());
  return d;
}

struct SdsEntry {
  uint32_t hash, id;
  uint64_t position;
  Bytes descriptor;
};

// "$SDS" walked from the format: entries at multiples of 16 in each even
// chunk, each with its copy one chunk on; a zero length ends a chunk.
// Failures name the first fault.
std::vector<SdsEntry> WalkSds(const std::string& image, std::string& fault) {
  const std::string s = ToolOutput({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", "-i", "9", image});
  std::vector<SdsEntry> out;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (uint64_t chunk = 0; chunk + kChunk < s.size(); chunk += 2 * kChunk) {
    for (uint64_t at = chunk; at + 20 <= chunk + kChunk && at + kChunk + 20 <= s.size(); at = (at + 15) / 16 * 16) {
      const uint32_t length = GetLE32(b + at + 16);
      if (length == 0) break;
      if (length < 20 || at + length > chunk + kChunk || at + kChunk + length > s.size()) {
        fault = "entry at " + std::to_string(at) + " runs past its chunk or the stream";
        return out;
      }
      if (GetLE64(b + at + 8) != at) fault = "entry at " + std::to_string(at) + " names another place";
      if (std::memcmp(b + at, b + at + kChunk, length) != 0) fault = "entry at " + std::to_string(at) + " lacks its copy";
      out.push_back({GetLE32(b + at), GetLE32(b + at + 4), at, Bytes(b + at + 20, b + at + length)});
      at += length;
    }
  }
  return out;
}

// The hash as the format defines it, computed here on its own.
uint32_t Hash(const Bytes& d) {
  uint32_t h = 0;
  for (size_t i = 0; i + 4 <= d.size(); i += 4) h = ((h << 3) | (h >> 29)) + GetLE32(&d[i]);
  return h;
}

std::string Audit(const std::string& image) {
  const auto r = RunProgram({"ntfssecaudit", "-a", image});
  const std::string all = r.out + r.err;
  if (all.find("No errors were found") == std::string::npos) return all;
  return "";
}

using Mounted = NtfsTest::MountedAt<0x82D>;

TEST(NtfsSecurityStore, FindsStoredAndAppendsNewDescriptorsOnce) {
  TempDir dir("ntfs-secure");
  const std::string image = MakeVolume(dir, "s.img");
  std::string fault;
  const std::vector<SdsEntry> made = WalkSds(image, fault);
  ASSERT_EQ(fault, "");
  ASSERT_FALSE(made.empty());
  const std::string pristine = Sha256(NtfsTest::ReadWholeFile(image));
  // Two of the same hash: another mask in the last entry, its last word
  // (the SID's RID) chosen to even the sum.
  const Bytes odd = Descriptor(3, 1);
  Bytes twin = odd;
  PutLE32(&twin[twin.size() - 16], GetLE32(&twin[twin.size() - 16]) ^ 0x100);
  PutLE32(&twin[twin.size() - 4], 0);
  PutLE32(&twin[twin.size() - 4], Hash(odd) - Hash(twin));
  ASSERT_EQ(Hash(odd), Hash(twin));
  ASSERT_NE(odd, twin);
  std::map<uint32_t, Bytes> added;
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ntfs::SecurityStore& store = m.driver->GetSecure();
    uint32_t top = 0;
    for (const SdsEntry& e : made) top = std::max(top, e.id);
    EXPECT_EQ(store.NextId(), top + 1);
    // What mkntfs stored is found, and looking writes nothing.
    for (const SdsEntry& e : made) {
      EXPECT_EQ(store.GetDescriptor(e.id), e.descriptor);
      EXPECT_EQ(store.FindOrAddDescriptor(e.descriptor.data(), static_cast<uint32_t>(e.descriptor.size())), e.id);
    }
    EXPECT_EQ(store.FindOrAddDescriptor(nullptr, 0), 0u);
    EXPECT_EQ(CodeOf([&] { store.GetDescriptor(top + 50); }), 0x40011u);
    m.driver->FlushAll();
    EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), pristine);

    for (const Bytes& d : {Descriptor(2, 7), odd, twin, ntfs::DefaultSecurityDescriptor()}) {
      const uint32_t id = store.FindOrAddDescriptor(d.data(), static_cast<uint32_t>(d.size()));
      if (added.count(id) == 0 && std::none_of(made.begin(), made.end(), [&](const SdsEntry& e) { return e.id == id; }))
        added[id] = d;
      EXPECT_EQ(store.GetDescriptor(id), d);
      EXPECT_EQ(store.FindOrAddDescriptor(d.data(), static_cast<uint32_t>(d.size())), id);
    }
    // The twins keep their own ids, each found by its own bytes.
    EXPECT_NE(store.FindOrAddDescriptor(odd.data(), static_cast<uint32_t>(odd.size())),
              store.FindOrAddDescriptor(twin.data(), static_cast<uint32_t>(twin.size())));
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Audit(image), "");
  const std::vector<SdsEntry> after = WalkSds(image, fault);
  EXPECT_EQ(fault, "");
  ASSERT_EQ(after.size(), made.size() + added.size());
  for (const SdsEntry& e : after) {
    EXPECT_EQ(e.hash, Hash(e.descriptor)) << e.id;
    if (added.count(e.id)) {
      EXPECT_EQ(e.descriptor, added[e.id]);
      EXPECT_GT(e.id, made.back().id);
    }
  }
  // A second mount hands out the id after the last one.
  Mounted again(image);
  Common::MutexGuard lock(again.driver->ObjectMutex());
  EXPECT_EQ(again.driver->GetSecure().NextId(), added.rbegin()->first + 1);
}

// Descriptors that no longer fit their chunk start the next pair; the
// rest of the chunk and of its copy read as zeros.
TEST(NtfsSecurityStore, EntriesThatDoNotFitStartTheNextPair) {
  TempDir dir("ntfs-secure-chunks");
  const std::string image = MakeVolume(dir, "c.img", 512);
  std::vector<Bytes> given;
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    ntfs::SecurityStore& store = m.driver->GetSecure();
    // About 60 KiB each: the fifth no longer fits the first chunk.
    for (uint32_t i = 0; i < 6; ++i) {
      given.push_back(Descriptor(3000 + 17 * i, 100 + i));
      store.FindOrAddDescriptor(given.back().data(), static_cast<uint32_t>(given.back().size()));
    }
    for (const Bytes& d : given)
      EXPECT_NE(store.FindOrAddDescriptor(d.data(), static_cast<uint32_t>(d.size())), 0u);
  }
  std::string fault;
  const std::vector<SdsEntry> after = WalkSds(image, fault);
  EXPECT_EQ(fault, "");
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Audit(image), "");
  // Each new entry follows the one before at a multiple of 16, unless it
  // and the next head would pass the chunk's end.
  ASSERT_GE(after.size(), given.size());
  const size_t first = after.size() - given.size();
  bool moved = false;
  for (size_t i = first; i < after.size(); ++i) {
    EXPECT_EQ(after[i].descriptor, given[i - first]);
    const SdsEntry& prev = after[i - 1];
    const uint64_t end = prev.position + 20 + prev.descriptor.size();
    uint64_t expected = (end + 15) / 16 * 16;
    const uint64_t length = 20 + after[i].descriptor.size();
    if (expected % kChunk + length + 20 > kChunk) {
      expected = end / kChunk * kChunk + 2 * kChunk;
      moved = true;
    }
    EXPECT_EQ(after[i].position, expected) << i;
  }
  EXPECT_TRUE(moved);
  const std::string s = ToolOutput({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", "-i", "9", image});
  EXPECT_EQ(s.size(), after.back().position + 20 + after.back().descriptor.size() + kChunk);
}

// A file given a new descriptor through the driver: its id in
// $STANDARD_INFORMATION, and ntfs-3g reads the same ACL.
TEST(NtfsSecurityStore, ANewDescriptorOnAFileReadsBackThroughNtfs3g) {
  TempDir dir("ntfs-secure-file");
  const std::string image = MakeVolume(dir, "f.img");
  const Bytes d = Descriptor(4, 42);
  uint32_t id = 0;
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"guarded.txt"));
    auto* file = dynamic_cast<ntfs::NTFSFile*>(f.get());
    ASSERT_NE(file, nullptr);
    const uint32_t before = file->GetSecurityId();
    file->SetSecurity(d.data(), static_cast<uint32_t>(d.size()));
    id = file->GetSecurityId();
    EXPECT_NE(id, before);
    EXPECT_GE(id, 256u);
    EXPECT_EQ(file->GetSecurityDescriptor(), d);
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Audit(image), "");
  EXPECT_NE(ToolOutput({"ntfsinfo", "-F", "/guarded.txt", image}).find("Security ID:\t\t " + std::to_string(id)),
            std::string::npos)
      << ToolOutput({"ntfsinfo", "-F", "/guarded.txt", image});
  const std::string at = dir / "mnt";
  std::filesystem::create_directories(at);
  const auto mounted = RunProgram({"ntfs-3g", "-o", "ro", image, at});
  if (mounted.status != 0) GTEST_SKIP() << "ntfs-3g cannot mount here (FUSE): " << mounted.err;
  const auto acl = RunProgram({"getfattr", "--only-values", "-n", "system.ntfs_acl", at + "/guarded.txt"});
  auto un = RunProgram({"umount", at});
  if (un.status != 0) un = RunProgram({"fusermount", "-u", at});
  EXPECT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(acl.status, 0) << acl.err;
  EXPECT_EQ(acl.out, std::string(d.begin(), d.end()));
}

// A directory sets its entries' descriptors, files and directories alike;
// bytes that are no self-relative descriptor and the system files are
// refused before anything is written.
TEST(NtfsSecurityStore, DirectoriesSetTheirEntriesDescriptors) {
  TempDir dir("ntfs-secure-dir");
  const std::string image = MakeVolume(dir, "d.img");
  const Bytes d = Descriptor(3, 7);
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    delete root->CreateFile(u"file.txt");
    root->CreateDirectory(u"sub");
    m.driver->FlushAll();
  }
  const std::string sha = Sha256(NtfsTest::ReadWholeFile(image));
  auto cut = [](Bytes b, size_t size) {
    b.resize(size);
    return b;
  };
  auto with = [](Bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
  };
  struct Refusal {
    const char* what;
    std::u16string leaf;
    Bytes bytes;
    uint32_t code;
  } refusals[] = {
      {"shorter than its head", u"file.txt", cut(d, 19), 0x4000D},
      {"an ACL past the end", u"file.txt", cut(d, d.size() - 1), 0x4000D},
      {"not self-relative", u"file.txt", with(d, 3, 0x00), 0x4000D},
      {"revision 2", u"file.txt", with(d, 0, 2), 0x4000D},
      {"an owner offset past the end", u"file.txt", with(d, 4, 0xF0), 0x4000D},
      {"a SID of 16 sub-authorities", u"file.txt", with(d, 21, 16), 0x4000D},
      {"an ACE longer than its ACL", u"file.txt", with(d, 44 + 8 + 2, 0xF0), 0x4000D},
      {"a system file", u"$MFT", d, 0x40014},
      {"no such entry", u"absent", d, 0x40011},
  };
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    for (const Refusal& r : refusals)
      EXPECT_EQ(CodeOf([&] { root->SetSecurity(r.leaf, r.bytes.data(), static_cast<uint32_t>(r.bytes.size())); }),
                r.code)
          << r.what;
    m.driver->FlushAll();
  }
  EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), sha) << "refusals write nothing";
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    // A directory open while its descriptor changes keeps the new id
    // through its own later changes.
    auto* sub = m.driver->GetDirectoryObject(u"/sub");
    DirectoryUse subUse(sub);
    root->SetSecurity(u"file.txt", d.data(), static_cast<uint32_t>(d.size()));
    root->SetSecurity(u"sub", d.data(), static_cast<uint32_t>(d.size()));
    delete sub->CreateFile(u"later.txt");
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_EQ(Audit(image), "");
  std::string fault;
  const std::vector<SdsEntry> entries = WalkSds(image, fault);
  EXPECT_EQ(fault, "");
  uint32_t id = 0;
  for (const SdsEntry& e : entries)
    if (e.descriptor == d) id = e.id;
  ASSERT_GE(id, 256u) << "the descriptor is stored once with an id of its own";
  for (const char* path : {"/file.txt", "/sub"}) {
    const std::string info = ToolOutput({"ntfsinfo", "-F", path, image});
    EXPECT_NE(info.find("Security ID:\t\t " + std::to_string(id)), std::string::npos) << path << "\n" << info;
  }
}

// An empty "$SII" hands out 256 first.
TEST(NtfsSecurityStore, AnEmptyIdIndexStartsAt256) {
  TempDir dir("ntfs-secure-empty");
  const std::string image = MakeVolume(dir, "e.img");
  Mounted m(image);
  Common::MutexGuard lock(m.driver->ObjectMutex());
  {
    ntfs::IndexEdit<ntfs::SecurityIdOrder> ids(m.driver->Table(), 9, u"$SII");
    for (const Bytes& e : ids.Entries()) ids.Delete(e.data() + 16, 4);
    ASSERT_TRUE(ids.Entries().empty());
    ntfs::IndexEdit<ntfs::SecurityHashOrder> hashes(m.driver->Table(), 9, u"$SDH");
    for (const Bytes& e : hashes.Entries()) hashes.Delete(e.data() + 16, 8);
  }
  ntfs::SecurityStore store(*m.driver);
  EXPECT_EQ(store.NextId(), 256u);
  const Bytes d = Descriptor(1, 5);
  EXPECT_EQ(store.FindOrAddDescriptor(d.data(), static_cast<uint32_t>(d.size())), 256u);
  EXPECT_EQ(store.GetDescriptor(256), d);
  // Bytes past the last whole word leave the hash but not the comparison.
  Bytes odd = d, other = d;
  odd.push_back(0x11);
  other.push_back(0x22);
  ASSERT_EQ(Hash(odd), Hash(other));
  EXPECT_EQ(store.FindOrAddDescriptor(odd.data(), static_cast<uint32_t>(odd.size())), 257u);
  EXPECT_EQ(store.FindOrAddDescriptor(other.data(), static_cast<uint32_t>(other.size())), 258u);
  EXPECT_EQ(store.FindOrAddDescriptor(odd.data(), static_cast<uint32_t>(odd.size())), 257u);
  EXPECT_EQ(store.GetDescriptor(258), other);
  EXPECT_EQ(NtfsfixVerdict(image), "");
}

// Empties $Secure of a mkntfs image, written from the format: every
// record's $STANDARD_INFORMATION security id becomes 0 (the mirror's copies
// too), "$SII" and "$SDH" become roots holding the end entry alone, and
// "$SDS" holds no bytes. Record fixups are undone before and redone after.
void EmptySecureStore(const std::string& image) {
  Bytes v = NtfsTest::ReadWholeFile(image);
  const uint32_t sector = Common::GetLE16(v.data() + 11), cluster = sector * v[13];
  const int8_t perRecord = static_cast<int8_t>(v[0x40]);
  const uint32_t record = perRecord > 0 ? perRecord * cluster : 1u << -perRecord;
  const uint64_t mft = GetLE64(v.data() + 0x30) * cluster, mirror = GetLE64(v.data() + 0x38) * cluster;
  auto unfix = [&](Bytes& r) {
    const uint16_t usa = Common::GetLE16(r.data() + 4), count = Common::GetLE16(r.data() + 6);
    for (uint16_t i = 1; i < count; ++i) std::memcpy(&r[i * sector - 2], &r[usa + 2 * i], 2);
  };
  auto fix = [&](Bytes& r) {
    const uint16_t usa = Common::GetLE16(r.data() + 4), count = Common::GetLE16(r.data() + 6);
    const uint16_t next = static_cast<uint16_t>(Common::GetLE16(r.data() + usa) + 1);
    const uint16_t usn = next ? next : 1;
    PutLE16(&r[usa], usn);
    for (uint16_t i = 1; i < count; ++i) {
      std::memcpy(&r[usa + 2 * i], &r[i * sector - 2], 2);
      PutLE16(&r[i * sector - 2], usn);
    }
  };
  // The $MFT's own data size bounds the records looked at.
  Bytes zero(v.begin() + static_cast<std::ptrdiff_t>(mft), v.begin() + static_cast<std::ptrdiff_t>(mft + record));
  unfix(zero);
  uint64_t records = 0;
  for (uint32_t at = Common::GetLE16(zero.data() + 0x14); GetLE32(zero.data() + at) != 0xFFFFFFFFu;
       at += GetLE32(zero.data() + at + 4))
    if (GetLE32(zero.data() + at) == 0x80) records = GetLE64(zero.data() + at + 0x30) / record;
  ASSERT_GT(records, 9u);
  for (uint64_t n = 0; n < records; ++n) {
    Bytes r(v.begin() + static_cast<std::ptrdiff_t>(mft + n * record),
            v.begin() + static_cast<std::ptrdiff_t>(mft + (n + 1) * record));
    if (std::memcmp(r.data(), "FILE", 4) != 0 || !(Common::GetLE16(r.data() + 0x16) & 1)) continue;
    unfix(r);
    const uint32_t first = Common::GetLE16(r.data() + 0x14);
    Bytes attributes;
    for (uint32_t at = first; GetLE32(r.data() + at) != 0xFFFFFFFFu; at += GetLE32(r.data() + at + 4)) {
      Bytes a(r.begin() + at, r.begin() + at + GetLE32(r.data() + at + 4));
      const uint32_t type = GetLE32(a.data());
      const uint16_t valueAt = Common::GetLE16(a.data() + 0x14);
      if (type == 0x10 && a[8] == 0 && GetLE32(a.data() + 0x10) >= 72) PutLE32(&a[valueAt + 52], 0);
      if (n == 9 && type == 0x90) {
        // Root header kept; node header: entries at 16, 32 bytes used and
        // allocated, a leaf; then the end entry.
        a.resize(valueAt + 48);
        std::fill(a.begin() + valueAt + 16, a.end(), 0);
        PutLE32(&a[valueAt + 16], 16);
        PutLE32(&a[valueAt + 20], 32);
        PutLE32(&a[valueAt + 24], 32);
        PutLE16(&a[valueAt + 32 + 8], 16);
        PutLE16(&a[valueAt + 32 + 12], 2);
        PutLE32(&a[0x10], 48);
        a.resize((a.size() + 7) / 8 * 8, 0);
        PutLE32(&a[4], static_cast<uint32_t>(a.size()));
      }
      if (n == 9 && type == 0x80 && a[8] == 1) {
        std::fill(a.begin() + 0x30, a.begin() + 0x40, 0);
      }
      attributes.insert(attributes.end(), a.begin(), a.end());
    }
    for (uint8_t b : {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}) attributes.push_back(b);
    ASSERT_LE(first + attributes.size(), record);
    std::fill(r.begin() + first, r.end(), 0);
    std::copy(attributes.begin(), attributes.end(), r.begin() + first);
    PutLE32(&r[0x18], static_cast<uint32_t>(first + attributes.size() - 4));
    fix(r);
    std::copy(r.begin(), r.end(), v.begin() + static_cast<std::ptrdiff_t>(mft + n * record));
    if (n < 4) std::copy(r.begin(), r.end(), v.begin() + static_cast<std::ptrdiff_t>(mirror + n * record));
  }
  NtfsTest::WriteWholeFile(image, v);
}

// On a volume whose store is truly empty (made so from the format; ntfsfix
// takes it, ntfsinfo shows both indexes holding their end entry alone and
// "$SDS" no bytes) the first descriptor gets id 256, the next one 257: ntfsinfo shows
// the ids, ntfssecaudit finds every key in every list, each entry and its
// copy one chunk on, and no error. (ntfssecaudit reads an index's end
// entry as one more entry, so it faults the empty store itself.)
TEST(NtfsSecurityStore, ATrulyEmptyStoreHandsOut256AsTheToolsRead) {
  TempDir dir("ntfs-secure-truly-empty");
  const std::string image = MakeVolume(dir, "t.img");
  EmptySecureStore(image);
  ASSERT_EQ(NtfsfixVerdict(image), "");
  const std::string empty = ToolOutput({"ntfsinfo", "-i", "9", image});
  const std::regex lone("Index entries total:\\s+1\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(empty.begin(), empty.end(), lone), std::sregex_iterator()), 2) << empty;
  EXPECT_NE(empty.find("Security ID:\t\t 0 (0x0)"), std::string::npos) << empty;
  EXPECT_EQ(ToolOutput({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", "-i", "9", image}), "");
  const Bytes first = Descriptor(2, 7), second = Descriptor(3, 8);
  {
    Mounted m(image);
    Common::MutexGuard lock(m.driver->ObjectMutex());
    auto* root = m.driver->GetDirectoryObject(u"/");
    DirectoryUse use(root);
    std::unique_ptr<FileSystemDriver::FileObject> f(root->CreateFile(u"first.txt"));
    f.reset();
    root->CreateDirectory(u"second");
    root->SetSecurity(u"first.txt", first.data(), static_cast<uint32_t>(first.size()));
    root->SetSecurity(u"second", second.data(), static_cast<uint32_t>(second.size()));
    m.driver->FlushAll();
  }
  EXPECT_EQ(NtfsfixVerdict(image), "");
  EXPECT_NE(ToolOutput({"ntfsinfo", "-F", "/first.txt", image}).find("Security ID:\t\t 256 (0x100)"), std::string::npos);
  EXPECT_NE(ToolOutput({"ntfsinfo", "-F", "/second", image}).find("Security ID:\t\t 257 (0x101)"), std::string::npos);
  const auto audit = RunProgram({"ntfssecaudit", "-a", image});
  EXPECT_NE(audit.out.find("No errors were found"), std::string::npos) << audit.out << audit.err;
  EXPECT_NE(audit.out.find("All keys are present in all lists"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("Valid entry at 0x0 for key 0x100"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("Valid entry at 0x40000 for key 0x100"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("2 valid entries in $SII"), std::string::npos) << audit.out;
  std::string fault;
  const std::vector<SdsEntry> entries = WalkSds(image, fault);
  EXPECT_EQ(fault, "");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 256u);
  EXPECT_EQ(entries[0].descriptor, first);
  EXPECT_EQ(entries[0].hash, Hash(first));
  EXPECT_EQ(entries[1].id, 257u);
  EXPECT_EQ(entries[1].descriptor, second);
}

// Index entries whose head says less than a head, or a place past the
// stream, or a head that differs from the stream's: 0x4000D, nothing
// written.
TEST(NtfsSecurityStore, DamagedHeadsAreCorruption) {
  struct Case {
    const char* name;
    uint32_t length;
    uint64_t position;  // ~0: keep
  } cases[] = {{"length below a head", 10, ~0ull}, {"place past the stream", 0, 1ull << 40},
               {"head differs from the stream", 0, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("ntfs-secure-bad");
    const std::string image = MakeVolume(dir, "b.img");
    std::string fault;
    const SdsEntry victim = WalkSds(image, fault).front();
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      for (uint32_t which : {0u, 1u}) {
        ntfs::IndexEdit<ntfs::SecurityIdOrder> ids(m.driver->Table(), 9, u"$SII");
        ntfs::IndexEdit<ntfs::SecurityHashOrder> hashes(m.driver->Table(), 9, u"$SDH");
        ntfs::IndexEditBase& edit = which == 0 ? static_cast<ntfs::IndexEditBase&>(ids) : hashes;
        for (Bytes e : edit.Entries()) {
          if (GetLE32(e.data() + 16 + (which == 0 ? 0 : 4)) != victim.id) continue;
          edit.Delete(e.data() + 16, which == 0 ? 4 : 8);
          uint8_t* head = e.data() + Common::GetLE16(e.data());
          if (c.length) PutLE32(head + 16, c.length);
          if (c.position != ~0ull) Common::PutLE64(head + 8, c.position);
          edit.Insert(e);
        }
      }
      m.driver->FlushAll();
    }
    const std::string before = Sha256(NtfsTest::ReadWholeFile(image));
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      ntfs::SecurityStore& store = m.driver->GetSecure();
      EXPECT_EQ(CodeOf([&] { store.GetDescriptor(victim.id); }), 0x4000Du);
      EXPECT_EQ(CodeOf([&] {
                  store.FindOrAddDescriptor(victim.descriptor.data(), static_cast<uint32_t>(victim.descriptor.size()));
                }),
                0x4000Du);
    }
    EXPECT_EQ(Sha256(NtfsTest::ReadWholeFile(image)), before);
  }
}

}  // namespace

namespace {

// A file with a descriptor of its own (wimapply gives each one) keeps it
// there: a longer one grows the attribute, a shorter one shrinks it, and
// $Secure is left alone.
TEST(NtfsSecurityStore, AnOwnDescriptorIsRewrittenInPlace) {
  TempDir dir("ntfs-secure-own");
  const std::string image = NtfsTest::MakeSmallTree(dir.Path(), "own", false);
  const uint64_t n = NtfsTest::InodeOf(image, "small.txt");
  const std::string sds = ToolOutput({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", "-i", "9", image});
  for (uint32_t aces : {30u, 1u}) {
    SCOPED_TRACE(aces);
    const Bytes d = Descriptor(aces, aces);
    {
      Mounted m(image);
      Common::MutexGuard lock(m.driver->ObjectMutex());
      auto* root = m.driver->GetDirectoryObject(u"/");
      DirectoryUse use(root);
      std::unique_ptr<FileSystemDriver::FileObject> f(root->OpenFile(u"small.txt"));
      auto* file = dynamic_cast<ntfs::NTFSFile*>(f.get());
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(file->GetSecurityId(), 0u);
      file->SetSecurity(d.data(), static_cast<uint32_t>(d.size()));
      EXPECT_EQ(file->GetSecurityDescriptor(), d);
    }
    EXPECT_EQ(NtfsfixVerdict(image), "");
    const std::string own = ToolOutput({"ntfscat", "-f", "-a", "0x50", "-i", std::to_string(n), image});
    EXPECT_EQ(own, std::string(d.begin(), d.end()));
    EXPECT_EQ(ToolOutput({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", "-i", "9", image}), sds);
    EXPECT_EQ(ToolOutput({"ntfscat", "-f", image, "/small.txt"}), "old");
  }
}

}  // namespace
