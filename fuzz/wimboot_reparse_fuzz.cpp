// The WIMBoot resolver over fuzzed reparse data of one entry, against a
// small stored archive on a second partition. Invariants: the entry opens
// as the archive's resource only for data that names the registered data
// source and the resource's hash with the pointer tag and at least 96
// bytes; otherwise as the volume's own file or with a clear error; writing
// is refused exactly for pointer data; nothing is opened for writing
// below, and the archive's partition is mounted at most once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "boot/bootcfg/wim_overlay.h"
#include "boot/bootcfg/wimboot_resolver.h"
#include "common/endian.h"
#include "common/line_tag.h"
#include "fuzz/support/memory_ri_file.h"
#include "tests/boot/scripted_partition.h"
#include "tests/fakes/fake_directory_base.h"

namespace {

// Aborts instead of using assert, so a broken rule ends the run as a crash even in a build with
// NDEBUG.
void Check(bool held) {
  if (!held) std::abort();
}

// These three values tie the fixtures together. kSource sits in the overlay record and is compared
// with the input at byte 24, kHash sits in the archive's table and is compared at byte 32, and
// kPartitionGuid sits in the overlay record and is the holder partition's GUID. Change one only
// through its constant, or no input can reach the archive.
constexpr uint64_t kSource = 1;
const uint8_t kHash[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
const uint8_t kPartitionGuid[16] = {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,
                                    0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

// A stored archive: header, the resource "hello" and a one-entry table.
std::vector<uint8_t> SmallArchive() {
  // 208 bytes of header, 5 of resource and 50 of table put the resource at 208 and the table at
  // 213, for 263 bytes in all. The literal offsets below depend on these sizes.
  std::vector<uint8_t> w(208 + 5 + 50, 0);
  std::memcpy(w.data(), "MSWIM\0\0\0", 8);
  Common::PutLE32(&w[8], 208);
  Common::PutLE16(&w[0x28], 1);
  Common::PutLE16(&w[0x2A], 1);
  Common::PutLE64(&w[0x30], 50);
  Common::PutLE64(&w[0x38], 213);
  Common::PutLE64(&w[0x40], 50);
  std::memcpy(&w[208], "hello", 5);
  uint8_t* entry = &w[213];
  // Stored and original size are both 5, since the resource is kept uncompressed. The 20 hash
  // bytes start at 30 and end at 50, which fills the single entry exactly.
  Common::PutLE64(entry, 5);
  Common::PutLE64(entry + 8, 208);
  Common::PutLE64(entry + 16, 5);
  Common::PutLE16(entry + 24, 1);
  Common::PutLE32(entry + 26, 1);
  std::memcpy(entry + 30, kHash, 20);
  return w;
}

std::vector<uint8_t> Overlay() {
  const std::u16string path = u"\\w.wim";
  // Six characters and a terminator take 14 bytes, so the length is 104 + 14 = 118 and the file is
  // 64 + 118 = 182 bytes. The terminator is never written: the zero fill supplies it.
  const uint32_t length = 0x68 + 2 * static_cast<uint32_t>(path.size() + 1);
  std::vector<uint8_t> f(64 + length, 0);
  std::memcpy(f.data(), "WoCf", 4);
  Common::PutLE32(&f[12], 1);
  Common::PutLE64(&f[24], kSource);
  Common::PutLE32(&f[24 + 8], 64);
  Common::PutLE32(&f[24 + 12], length);
  uint8_t* d = &f[64];
  Common::PutLE32(d + 8, length);
  Common::PutLE32(d + 0x18, length - 20);
  std::memcpy(d + 0x30, kPartitionGuid, 16);
  Common::PutLE32(d + 0x44, 1);
  // The stored path begins with a backslash, while the archive's volume lists the file as "w.wim".
  // OpenFile compares whole names, so it finds the archive only once the separator is gone.
  for (size_t i = 0; i < path.size(); ++i) Common::PutLE16(d + 0x68 + 2 * i, path[i]);
  return f;
}

// Shared by reference between the volumes of both partitions, so the totals cover the whole run
// and not a single mount.
struct Counts {
  int writes = 0, mounts = 0;
};

// A root of named files; "f" carries the fuzzed reparse data.
class Volume : public Fakes::StubDirectory {
 public:
  // Keeps pointers to the file contents and the reparse data and a reference to the counts. The
  // caller's objects must outlive every volume, including those OpenDirectoryPath makes.
  Volume(std::vector<std::pair<std::u16string, const std::vector<uint8_t>*>> files, const std::vector<uint8_t>* reparse,
         Counts& counts)
      : files_(std::move(files)), reparse_(reparse), counts_(counts) {}
  ri_file* OpenFile(const char16_t* name, bool) override {
    for (const auto& f : files_)
      if (f.first == name) return new FuzzSupport::MemoryRiFile(*f.second);
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
    return nullptr;
  }
  // Every directory looks like the root. The path is moved on to its last component, so "a/b"
  // leaves "b", and the new volume has the same files. A path without a slash stays as it is.
  rio_dir* OpenDirectoryPath(const char16_t** path) override {
    const std::u16string text(*path);
    const size_t cut = text.find_last_of(u'/');
    *path += cut == std::u16string::npos ? 0 : cut + 1;
    return new Volume(files_, reparse_, counts_);
  }
  using rio_dir::OpenDirectoryPath;
  // Matches the end of a listed name, because a caller that came through OpenDirectoryPath holds
  // only the last component of a file listed by its full path. Whichever file matched, the entry
  // gives the same fixed name.
  i_dir::iterator* GetEntryIterator(const char16_t* name) override {
    for (const auto& f : files_)
      if (f.first.size() >= std::char_traits<char16_t>::length(name) &&
          f.first.compare(f.first.size() - std::char_traits<char16_t>::length(name), std::u16string::npos, name) == 0)
        return new Entry();
    return Refuse<i_dir::iterator>();
  }
  void Control(void* request) override {
    auto* asked = static_cast<ReparseDataRequest*>(request);
    // A volume built with null reparse data, as the archive's partition is, refuses the request.
    if (asked->code != ControlCode('R', 'E', 'P', 'P') || !reparse_) return (void)Refuse<void>();
    // Set before the name test, so any entry other than "f" is answered with no reparse data
    // rather than with a refusal.
    asked->length = 0;
    if (std::u16string(asked->name) != u"f") return;
    const size_t n = std::min<size_t>(reparse_->size(), asked->size);
    // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
    // bytes.
    if (n != 0) std::memcpy(asked->buffer, reparse_->data(), n);
    asked->length = static_cast<uint32_t>(n);
  }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override {
    ++counts_.writes;
    return Refuse<rio_file>();
  }

 private:
  class Entry : public i_dir::iterator {
    void Next() override {}
    file_identifier* GetIdentifier() override { return nullptr; }
    const char16_t* GetName() override { return u"WimOverlay.dat"; }
    uint64_t GetSize() override { return 0; }
    uint32_t GetFileType() override { return 0; }
  };
  std::vector<std::pair<std::u16string, const std::vector<uint8_t>*>> files_;
  const std::vector<uint8_t>* reparse_;
  Counts& counts_;
};

class Partition : public TestBoot::ScriptedPartition {
 public:
  Partition(uint64_t start, qir::Guid guid, std::function<rio_dir*()> mount)
      : ScriptedPartition(Script(start)), guid_(guid), mount_(std::move(mount)) {}
  // Weak, because the disk owns its partitions; a strong pointer back would form a cycle and leak
  // on every input. Disk::computer is weak for the same reason.
  boost::weak_ptr<qir::disk_info> disk;
  boost::shared_ptr<qir::disk_info> get_disk() const override { return disk.lock(); }
  rio_dir* mount() const override { return mount_(); }
  qir::Guid get_partition_guid() const override { return guid_; }

 private:
  // Static, since it runs to build the base's argument before this object's own members exist.
  static TestBoot::Scripted Script(uint64_t start) {
    TestBoot::Scripted s;
    s.start = start;
    return s;
  }
  qir::Guid guid_;
  std::function<rio_dir*()> mount_;
};

// Iterates over its own copy of the shared pointers, so a later change to the disk or computer
// does not disturb a walk in progress. get() does not check the position: ask is_valid() first.
template <class E, class Base>
class List : public Base {
 public:
  explicit List(std::vector<boost::shared_ptr<E>> items) : items_(std::move(items)) {}
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override { ++at_; }
  boost::shared_ptr<E> get() const override { return items_[at_]; }

 private:
  std::vector<boost::shared_ptr<E>> items_;
  size_t at_ = 0;
};

class Disk : public qir::disk_info_base {
 public:
  std::vector<boost::shared_ptr<qir::partition_info>> partitions;
  boost::weak_ptr<qir::computer_info> computer;
  uint64_t get_size() const override { return 0; }
  uint32_t get_disk_number() const override { return 0; }
  uint32_t get_bios_number() const override { return 0x80; }
  qir::Guid get_gpt_signature() const override { return {}; }
  uint32_t get_nt_signature() const override { return 0x12345678; }
  boost::shared_ptr<qir::computer_info> get_computer() const override { return computer.lock(); }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override {
    return boost::shared_ptr<qir::partition_iterator>(new List<qir::partition_info, qir::partition_iterator>(partitions));
  }
  // Raw sector access fails, so file contents can be reached only through mount().
  Common::Error transfer_sectors(uint32_t, uint64_t, void*, uint64_t) const override {
    return Common::Error(COMMON_LINE_TAG, 0x600000);
  }
  uint32_t get_sector_size() const override { return 512; }
  void get_geometry(Fdisk::AdvancedLocus&) const override {}
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override {
    return Common::Error(COMMON_LINE_TAG, 0x600000);
  }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override { return {}; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return 2; }
  std::u16string get_display_name() const override { return {}; }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return {}; }
};

class Computer : public qir::computer_info_base {
 public:
  std::vector<boost::shared_ptr<qir::disk_info>> disks;
  // The filter is ignored and every disk is listed.
  boost::shared_ptr<qir::disk_iterator> get_disks_filtered(const boost::shared_ptr<qir::disk_identifier>&) const override {
    return boost::shared_ptr<qir::disk_iterator>(new List<qir::disk_info, qir::disk_iterator>(disks));
  }
  bool is_current() const override { return true; }
  bool reserved_flag_a() const override { return false; }
  bool reserved_flag_b() const override { return false; }
  bool is_offline() const override { return false; }
  uint32_t reserved_value() const override { return 0; }
  // Lookup by identifier always fails, as does the one by number below. Walking the disks and
  // their partitions is what leads to the holder.
  Common::Error find_partition(const qir::partition_identifier&, boost::shared_ptr<qir::partition_info>&) const override {
    return Common::Error(COMMON_LINE_TAG, 0x600005);
  }
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<qir::partition_info>&,
                                          boost::shared_ptr<qir::disk_info>&) const override {
    return Common::Error(COMMON_LINE_TAG, 0x600005);
  }
  boost::shared_ptr<qir::volume_location> get_volume_location(const qir::partition_identifier&) const override {
    return {};
  }
  boost::shared_ptr<qir::computer_identifier> get_identifier() const override { return {}; }
  bool reserved_flag_c() const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Longer input is left out, so the expectations below concern data within the reparse buffer's
  // size.
  if (size > qir::kReparseBufferSize) return 0;
  static const std::vector<uint8_t> archive = SmallArchive(), overlay = Overlay(), own = {'o', 'w', 'n'};
  const std::vector<uint8_t> reparse(data, data + size);
  // Declared before the partitions and the root, and so destroyed after them; the mount lambdas
  // capture it and the reparse data by reference.
  Counts counts;
  boost::shared_ptr<Computer> computer(new Computer());
  boost::shared_ptr<Disk> disk(new Disk());
  disk->computer = computer;
  boost::shared_ptr<Partition> system(new Partition(2048, qir::Guid(), [&]() -> rio_dir* {
    return new Volume({{Wim::kOverlayPath, &overlay}, {u"f", &own}}, &reparse, counts);
  }));
  // Each mount is counted here. The check at the end thus requires the second attempt to do
  // without mounting again.
  boost::shared_ptr<Partition> holder(new Partition(4096, qir::Guid::FromBytes(kPartitionGuid), [&]() -> rio_dir* {
    ++counts.mounts;
    return new Volume({{u"w.wim", &archive}}, nullptr, counts);
  }));
  system->disk = disk;
  holder->disk = disk;
  // The links must be complete before the resolver is created, and the local shared pointers keep
  // the computer and disk alive behind the weak ones.
  disk->partitions = {system, holder};
  computer->disks = {disk};

  // The size test comes first and guards the reads at bytes 0, 24 and 32 to 51. The right tag with
  // source 2 makes pointer true and served false: the open must fail and writing is still refused.
  const bool pointer = size >= qir::kWimbootReparseMinimum && Common::GetLE32(data) == qir::kWimbootReparseTag;
  const bool served = pointer && Common::GetLE64(data + 24) == kSource && std::memcmp(data + 32, kHash, 20) == 0;
  std::unique_ptr<rio_dir, void (*)(rio_dir*)> root(qir::CreateWimbootResolver(system), &qir::UnmountRoot);
  Check(root != nullptr && qir::IsWimbootResolver(root.get()));
  // The second round repeats the same requests on the same resolver, so anything it kept from the
  // first must lead to the same result.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<ri_file> file(root->OpenFile(u"f", false));
    // Collected before the write attempt, so the open and the write are each judged by their own
    // error.
    const Common::Error e = root->TakeError();
    if (!pointer || served) {
      Check(file != nullptr && !e.Failed());
      // Room for eight bytes is more than "hello" or "own" needs, so a read that runs on past the
      // end shows up as a longer result.
      std::vector<uint8_t> got(8, 0);
      uint32_t n = 0;
      file->Read(got.data(), 8, n);
      got.resize(n);
      Check(got == (served ? std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'} : own));
    } else {
      Check(file == nullptr && (e.Code() == qir::WimbootCodes::kNoLocation ||
                                e.Code() == qir::WimbootCodes::kResourceOpenFailed));
    }
    // Null is expected in both cases, since the volume below refuses writing too. The error code
    // on the next check tells the resolver's own refusal from the volume's, and it must hold in
    // both directions.
    Check(root->OpenFileReadWrite(u"f", false) == nullptr);
    Check((root->TakeError().Code() == Common::kErrReadOnly) == pointer);
  }
  // For plain data each of the two attempts must reach the volume once, giving 2; for pointer data
  // neither may, giving 0.
  Check(counts.writes == (pointer ? 0 : 2) && counts.mounts <= 1);
  return 0;
}
