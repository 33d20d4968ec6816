// The partition-routed disk over an image file: runs across partition ends
// and gaps read as dd reads them and write where dd finds them, failures
// name the partition and its relative sector or the disk and the absolute
// one, a member of a volume spread over two places goes to the bare disk,
// other operations pass unchanged; the wrapping creator reaching the whole
// graph from a workspace (reads through it equal dd); and the disk slice
// iterator.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "boot/workspace/workspace_wrappers.h"
#include "common/text.h"
#include "tests/boot/scripted_partition.h"
#include "tests/support/process.h"

namespace {

// The fakes turn sector numbers into byte offsets with this size, and it must equal the bs=512
// given to dd, or the comparisons would look at different bytes.
constexpr uint64_t kWrapSector = 512;

// The one place where the fake disk and the fake partitions touch the image. Both hold a reference
// to the same object, so setting failAt on it takes effect for them at once.
struct WrapImageFile {
  std::string path;
  std::vector<std::pair<uint32_t, uint64_t>>* log;
  // At this default the range check in Io matches no sector the tests use, so nothing fails until
  // a test sets it.
  uint64_t failAt = UINT64_MAX;  // absolute sector
  // Takes absolute sectors; callers add their own start first. The log keeps the operation and the
  // length but not the position, so position is proved by comparing bytes with dd.
  Common::Error Io(uint32_t op, uint64_t absolute, void* buffer, uint64_t count) const {
    // Logged before the failure check, so refused transfers count too. The log pointer is used
    // unchecked: an image built with a null log must not be read or written.
    log->emplace_back(op, count);
    // The range is half open: a run of 30 from 340 covers 340 to 369, so failAt 350 refuses the
    // whole run before any byte moves.
    if (failAt >= absolute && failAt < absolute + count) return Common::Error(COMMON_LINE_TAG, 0x100404);
    // Opening for both input and output without truncation keeps the rest of the image when a few
    // sectors are written.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    // A file stream has one position shared by reading and writing, so this seek also places the
    // write below.
    f.seekg(static_cast<std::streamoff>(absolute * kWrapSector));
    if (op == qir::SectorOps::kRead) {
      f.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count * kWrapSector));
    } else {
      f.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(count * kWrapSector));
    }
    // A read that runs past the end of the image sets the stream's fail state and comes back as
    // the same error code as a scripted failure.
    return f ? Common::Error() : Common::Error(COMMON_LINE_TAG, 0x100404);
  }
};

// A place of a volume on a disk. The disk is held weakly because it owns the partitions, which own
// their places; a strong pointer would close a cycle and none of them would be freed.
class WrapLocation : public qir::volume_location_base {
 public:
  WrapLocation(boost::shared_ptr<qir::disk_info> disk, uint64_t start) : disk_(disk), start_(start) {}
  // Locking an empty weak pointer gives null, which is how the fixture expresses an extent on a
  // disk that is not at hand.
  boost::shared_ptr<qir::disk_info> get_disk() const override { return disk_.lock(); }
  uint64_t get_start() const override { return start_; }
  // The same length as the partitions built in the fixture.
  uint64_t get_size() const override { return 100; }

 private:
  boost::weak_ptr<qir::disk_info> disk_;
  uint64_t start_;
};

// A partition over the shared image. Its transfers take sectors relative to its own start; with a
// shift they land elsewhere, as they would for a volume that counts from another origin. The
// member at 700 with shift 1000 answers sector 5 from 1705, while sector 705 of the disk holds
// different data. A wrapper that routed disk sectors through such a member would therefore be
// caught.
class WrapRangePartition : public TestBoot::ScriptedPartition {
 public:
  WrapRangePartition(uint64_t start, uint64_t size, std::u16string name, WrapImageFile& file, uint64_t volumeShift = 0)
      : ScriptedPartition(Make(start, size)), name_(std::move(name)), file_(file), volumeShift_(volumeShift) {}
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    // A member of a spread volume counts from the volume's start.
    return file_.Io(op, get_start() + first + volumeShift_, buffer, count);
  }
  std::u16string get_display_name() const override { return name_; }
  // Membership follows from the shift, so a member cannot be made with a shift of 0.
  bool is_volume_member() const override { return volumeShift_ != 0; }
  std::list<boost::shared_ptr<qir::volume_location>> get_volume_locations() const override { return places; }
  // Filled in after construction, since only the spread member needs places.
  std::list<boost::shared_ptr<qir::volume_location>> places;

 private:
  // Static because it runs to produce the base class argument, before any member of this object
  // exists.
  static TestBoot::Scripted Make(uint64_t start, uint64_t size) {
    TestBoot::Scripted s;
    s.start = start;
    s.size = size;
    return s;
  }
  std::u16string name_;
  WrapImageFile& file_;
  uint64_t volumeShift_;
};

// Walks its own copy of the list, so later changes to the disk's vector do not disturb a walk in
// progress. get() does not check the position; call it only while is_valid() holds.
class WrapPartitionList : public qir::partition_iterator {
 public:
  explicit WrapPartitionList(std::vector<boost::shared_ptr<qir::partition_info>> items) : items_(std::move(items)) {}
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override { ++at_; }
  boost::shared_ptr<qir::partition_info> get() const override { return items_[at_]; }

 private:
  std::vector<boost::shared_ptr<qir::partition_info>> items_;
  size_t at_ = 0;
};

// The bare disk under the wrapper. Its reads and writes go to the image by absolute sector and
// ignore the partitions, so the log tells a run sent to a partition from sectors sent here by
// their lengths.
class WrapFileDisk : public qir::disk_info_base {
 public:
  explicit WrapFileDisk(WrapImageFile& file) : file_(file) {}
  std::vector<boost::shared_ptr<qir::partition_info>> partitions;
  // Equals the count=2048 sectors that SetUp writes to the image.
  uint64_t get_size() const override { return 2048; }
  uint32_t get_disk_number() const override { return 7; }
  uint32_t get_bios_number() const override { return 0x80; }
  qir::Guid get_gpt_signature() const override { return {}; }
  uint32_t get_nt_signature() const override { return 0x1234; }
  boost::shared_ptr<qir::computer_info> get_computer() const override { return {}; }
  boost::shared_ptr<qir::partition_iterator> get_partitions() const override {
    return boost::shared_ptr<qir::partition_iterator>(new WrapPartitionList(partitions));
  }
  Common::Error transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const override {
    // Anything but read and write is counted and refused with a code of its own before the image
    // is touched, so a test can tell that the call arrived here and the log stays free of it.
    if (op != qir::SectorOps::kRead && op != qir::SectorOps::kWrite) {
      ++others;
      return Common::Error(COMMON_LINE_TAG, 0x4242);
    }
    return file_.Io(op, first, buffer, count);
  }
  uint32_t get_sector_size() const override { return kWrapSector; }
  void get_geometry(Fdisk::AdvancedLocus&) const override {}
  Common::Error write_boot_record(const qir::disk_info*, uint64_t, uint8_t*) const override { return {}; }
  boost::shared_ptr<qir::volume_location> get_volume_location_at(uint64_t) const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_identifier() const override { return identifier; }
  boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return {}; }
  boost::shared_ptr<qir::disk_identifier> get_container() const override { return container; }
  boost::shared_ptr<Fdisk::SimpleDisk> get_simple_disk() const override { return {}; }
  bool reserved_query_a() const override { return false; }
  bool reserved_query_b() const override { return false; }
  uint32_t get_scheme_type() const override { return 2; }
  std::u16string get_display_name() const override { return u"disk7"; }
  uint32_t get_bus_kind() const override { return 0; }
  uint32_t get_position_a() const override { return 0; }
  uint32_t get_position_b() const override { return 0; }
  uint32_t get_position_c() const override { return 0; }
  std::string get_name() const override { return "d"; }
  boost::shared_ptr<qir::disk_identifier> identifier;
  // Null unless a test sets it; the slice iterator test uses it to group disks.
  boost::shared_ptr<qir::disk_identifier> container;
  // Mutable because transfer_sectors is const.
  mutable uint32_t others = 0;

 private:
  WrapImageFile& file_;
};

// Identifiers compare by tag, so two separate objects with tag 5 are equal. A failed cast gives
// null, and an identifier of another class is then unequal.
class WrapDiskId : public qir::identifier_base<qir::disk_identifier> {
 public:
  explicit WrapDiskId(int tag) : tag_(tag) {}
  bool equals(const Base& other) const override {
    const WrapDiskId* same = dynamic_cast<const WrapDiskId*>(&other);
    return same && same->tag_ == tag_;
  }
  bool equals_zo2(const qir::zo2_disk_identifier&) const override { return false; }

 private:
  int tag_;
};

// Reads the image in a separate process, past the wrapper and the log, as the independent answer
// to compare with. With bs=512 both skip and count are in sectors, and a count of 0 gives an empty
// string.
std::string WrapDd(const std::string& path, uint64_t skip, uint64_t count) {
  const TestSupport::RunResult r = TestSupport::RunProgram(
      {"dd", "if=" + path, "bs=512", "skip=" + std::to_string(skip), "count=" + std::to_string(count), "status=none"});
  return r.out;
}

// Lays out the disk for the tests: P1 at 100 to 199, P2 at 300 to 399, the spread member at 700 to
// 799, and gaps elsewhere up to 2048. The raw disk stays reachable as disk_, so a test can compare
// what the wrapper answers with what lies beneath.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Random content makes sectors differ from one another, so data read from a wrong position
    // does not match by chance.
    image_.path = dir_ / "disk.img";
    image_.log = &log_;
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {"dd", "if=/dev/urandom", "of=" + image_.path, "bs=512", "count=2048", "status=none"});
    ASSERT_EQ(made.status, 0);
    disk_.reset(new WrapFileDisk(image_));
    disk_->identifier.reset(new WrapDiskId(1));
    const boost::shared_ptr<WrapRangePartition> p1(new WrapRangePartition(100, 100, u"P1", image_));
    const boost::shared_ptr<WrapRangePartition> p2(new WrapRangePartition(300, 100, u"P2", image_));
    // One extent of a volume whose other extent lies on another disk.
    const boost::shared_ptr<WrapRangePartition> member(new WrapRangePartition(700, 100, u"M", image_, 1000));
    // The first place lies on this disk at the member's own start, the second has no disk. Two
    // places make the volume spread, so its relative sectors cannot be taken for this disk's.
    member->places = {boost::shared_ptr<qir::volume_location>(new WrapLocation(disk_, 700)),
                      boost::shared_ptr<qir::volume_location>(new WrapLocation(boost::shared_ptr<qir::disk_info>(), 0))};
    disk_->partitions = {p1, p2, member};
    wrapped_ = qir::CreatePartitionedIODiskInfo(disk_);
  }
  // Reads through the wrapper into a buffer of zeros, so a sector the wrapper skipped would differ
  // from the random image. Without an error pointer a failure fails the test; with one it is
  // handed to the caller.
  std::string Read(uint64_t first, uint64_t count, Common::Error* error = nullptr) {
    std::string bytes(count * kWrapSector, '\0');
    const Common::Error e = wrapped_->transfer_sectors(qir::SectorOps::kRead, first, &bytes[0], count);
    if (error) *error = e;
    else EXPECT_FALSE(e.Failed()) << Common::ToUtf8(e.Text());
    return bytes;
  }

  // Members are destroyed in reverse order, so the order here matters: the disks go first, then
  // the image they refer to, then the log it points to, and the directory last.
  TestSupport::TempDir dir_{"corvane-wrap"};
  std::vector<std::pair<uint32_t, uint64_t>> log_;
  WrapImageFile image_;
  boost::shared_ptr<WrapFileDisk> disk_;
  boost::shared_ptr<qir::disk_info> wrapped_;
};

// Checks both the bytes and how they were fetched: the log shows whether a run was split at
// partition ends and joined inside them.
TEST_F(WrapperTest, RunsReadAndWriteWhereDdFindsThem) {
  struct Run {
    const char* what;
    uint64_t first, count;
    // Operation and sector count of each transfer in order; 2 is the read operation. For the first
    // run 1 + 1 + 100 + 100 + 2 gives the 204 sectors from 98 to 301.
    std::vector<std::pair<uint32_t, uint64_t>> transfers;
  };
  const std::vector<Run> runs = {
      // 98 and 99 one at a time, P1 as one run, 200 to 299 one at a time,
      // then P2's first two sectors.
      {"gap, P1, gap, into P2", 98, 204, [] {
         std::vector<std::pair<uint32_t, uint64_t>> t{{2, 1}, {2, 1}, {2, 100}};
         t.insert(t.end(), 100, {2, 1});
         t.push_back({2, 2});
         return t;
       }()},
      {"inside P1", 120, 10, {{2, 10}}},
      {"nothing", 5, 0, {}},
      {"spread volume member: the bare disk", 698, 4, {{2, 1}, {2, 1}, {2, 1}, {2, 1}}},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.what);
    // SetUp and earlier runs share this log, so it is emptied before each comparison. The dd call
    // does not add to it.
    log_.clear();
    EXPECT_EQ(Read(run.first, run.count), WrapDd(image_.path, run.first, run.count));
    EXPECT_EQ(log_, run.transfers);
  }
  // A write across P1's end and into the gap lands where dd reads it.
  std::string pattern(20 * kWrapSector, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 1);
  // Sectors 190 to 199 are the last ten of P1 and 200 to 209 lie in the gap, so one buffer is
  // split between the partition and the bare disk.
  ASSERT_FALSE(wrapped_->transfer_sectors(qir::SectorOps::kWrite, 190, &pattern[0], 20).Failed());
  EXPECT_EQ(WrapDd(image_.path, 190, 20), pattern);
  // And one over the spread member writes this disk's sectors, not the
  // volume's.
  const std::string far = WrapDd(image_.path, 1700, 4);
  // Sent through the member, this write would land at 700 + 1000 = 1700. That is why the sectors
  // there were saved first and must be unchanged afterwards.
  ASSERT_FALSE(wrapped_->transfer_sectors(qir::SectorOps::kWrite, 700, &pattern[0], 4).Failed());
  EXPECT_EQ(WrapDd(image_.path, 700, 4), pattern.substr(0, 4 * kWrapSector));
  EXPECT_EQ(WrapDd(image_.path, 1700, 4), far);
}

// The wrapper's error carries its own code and text, and keeps the error from the image underneath
// as its reason.
TEST_F(WrapperTest, FailuresNameTheDeviceAndSector) {
  struct Case {
    const char* what;
    uint64_t failAt, first, count;
    uint32_t op;
    std::string text;
  };
  // The sector named is where the failed transfer began, not the one that failed. Reading from 340
  // enters P2 at 340 - 300 = 40, and 40 is reported although 350 is the bad one. In the gap
  // sectors go singly, so 250 is exact.
  const std::vector<Case> cases = {
      {"inside P2", 350, 340, 30, qir::SectorOps::kRead, "Failed to read sector 40 from device 'P2'."},
      {"in a gap", 250, 240, 30, qir::SectorOps::kRead, "Failed to read sector 250 from device 'disk7'."},
      {"write inside P1", 150, 150, 1, qir::SectorOps::kWrite, "Failed to write sector 50 to device 'P1'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    image_.failAt = c.failAt;
    std::string bytes(c.count * kWrapSector, '\0');
    // The outcome is taken as a value because the code, the reason and the text are checked
    // separately.
    const Common::Error error = wrapped_->transfer_sectors(c.op, c.first, &bytes[0], c.count);
    EXPECT_EQ(error.Code(), qir::kSectorTransferFailed);
    EXPECT_EQ(error.Reason().Code(), 0x100404u);
    EXPECT_EQ(Common::ToUtf8(error.Text()), c.text);
  }
  // Other operations reach the disk unchanged.
  EXPECT_EQ(wrapped_->transfer_sectors(9, 0, nullptr, 0).Code(), 0x4242u);
  // Exactly one call got through, so the wrapper neither swallowed nor repeated it.
  EXPECT_EQ(disk_->others, 1u);
}

// These comparisons are of pointers: this wrapper changes sector transfers and hands out the
// disk's own partitions and identifier, unlike the creator's wrappers tested below.
TEST_F(WrapperTest, EverythingElseIsThePlainObject) {
  EXPECT_EQ(wrapped_->get_disk_number(), 7u);
  EXPECT_EQ(wrapped_->get_identifier(), disk_->identifier);
  // Sector 150 lies within P1, the first in the list.
  EXPECT_EQ(wrapped_->find_partition_containing(150), disk_->partitions[0]);
  const boost::shared_ptr<qir::partition_iterator> partitions = wrapped_->get_partitions();
  std::vector<boost::shared_ptr<qir::partition_info>> seen;
  for (; partitions->is_valid(); partitions->next()) seen.push_back(partitions->get());
  EXPECT_EQ(seen, disk_->partitions);
}

// The disk counterpart of the partition list above, with the same rule that get() needs a valid
// position.
class WrapDiskList : public qir::disk_iterator {
 public:
  explicit WrapDiskList(std::vector<boost::shared_ptr<qir::disk_info>> items) : items_(std::move(items)) {}
  bool is_valid() const override { return at_ < items_.size(); }
  void next() override { ++at_; }
  boost::shared_ptr<qir::disk_info> get() const override { return items_[at_]; }

 private:
  std::vector<boost::shared_ptr<qir::disk_info>> items_;
  size_t at_ = 0;
};

// A computer that answers from public fields, so each test decides what a lookup finds. Some
// lookups fill their outputs and still return an error, which lets a test see what the wrapper
// does with such outputs.
class WrapComputer : public qir::computer_info_base {
 public:
  std::vector<boost::shared_ptr<qir::disk_info>> disks;
  boost::shared_ptr<qir::partition_info> found;
  boost::shared_ptr<qir::volume_location> location;
  Common::Error lookupError;
  // Records the filter last passed down, to show that it arrives as the caller's own object.
  mutable boost::shared_ptr<qir::disk_identifier> lastFilter;
  boost::shared_ptr<qir::disk_iterator> get_disks() const override {
    // Asking the wrapper for the plain list is expected to reach the filtered call with a null
    // filter; landing here fails the test.
    ADD_FAILURE() << "the wrapper asks for the filtered list";
    return {};
  }
  boost::shared_ptr<qir::disk_iterator> get_disks_filtered(
      const boost::shared_ptr<qir::disk_identifier>& filter) const override {
    lastFilter = filter;
    return boost::shared_ptr<qir::disk_iterator>(new WrapDiskList(disks));
  }
  bool is_current() const override { return true; }
  bool reserved_flag_a() const override { return false; }
  bool reserved_flag_b() const override { return true; }
  bool is_offline() const override { return true; }
  uint32_t reserved_value() const override { return 77; }
  Common::Error find_partition(const qir::partition_identifier&,
                               boost::shared_ptr<qir::partition_info>& out) const override {
    out = found;
    // The partition is set although an error is returned, so the wrapper cannot use the error to
    // decide whether to wrap.
    return Common::Error(COMMON_LINE_TAG, 0x600005);
  }
  Common::Error find_partition_by_letter(const boost::shared_ptr<qir::disk_identifier>&, char, uint32_t,
                                         boost::shared_ptr<qir::partition_info>& out) const override {
    out = found;
    return {};
  }
  std::string get_name() const override { return "pc"; }
  Common::Error lookup_partition_and_disk(uint32_t, boost::shared_ptr<qir::partition_info>& partition,
                                          boost::shared_ptr<qir::disk_info>& disk) const override {
    // Both outputs are written before the error is returned. A wrapper passing the caller's
    // variables straight down would let a failed lookup overwrite them. The disk list must not be
    // empty here.
    partition = found;
    disk = disks.front();
    return lookupError;
  }
  boost::shared_ptr<qir::volume_location> get_volume_location(const qir::partition_identifier&) const override {
    return location;
  }
  boost::shared_ptr<qir::computer_identifier> get_identifier() const override { return {}; }
  bool reserved_flag_c() const override { return false; }
};

// A list of exactly one computer; a single next() ends it, while get() keeps returning the same
// object.
class WrapComputerList : public qir::computer_iterator {
 public:
  explicit WrapComputerList(boost::shared_ptr<qir::computer_info> only) : only_(std::move(only)) {}
  bool is_valid() const override { return !done_; }
  void next() override { done_ = true; }
  boost::shared_ptr<qir::computer_info> get() const override { return only_; }

 private:
  boost::shared_ptr<qir::computer_info> only_;
  bool done_ = false;
};

class WrapWorkspace : public qir::computers_workspace_base {
 public:
  boost::shared_ptr<qir::computer_info> computer;
  // Keeps the raw pointers received, so a wrapped argument would be noticed by its different
  // address.
  std::vector<std::pair<const qir::partition_info*, uint32_t>> retained;
  boost::shared_ptr<qir::computer_iterator> get_computers() const override {
    return boost::shared_ptr<qir::computer_iterator>(new WrapComputerList(computer));
  }
  void retain_partition(const qir::partition_info* partition, uint32_t slot) override {
    retained.emplace_back(partition, slot);
  }
};

class WrapPartitionId : public qir::partition_identifier_base {
 public:
  // Equal to itself alone, which is enough as the fake lookups ignore the identifier.
  bool equals(const Base& other) const override { return &other == this; }
  bool equals_zo2(const qir::zo2_partition_identifier&) const override { return false; }
};

// Tells by dynamic type whether an object is the given wrapper. A null pointer gives false, so a
// true answer also proves the object exists and may be used.
template <class Wrapper, class Object>
bool IsWrapper(const boost::shared_ptr<Object>& object) {
  return dynamic_cast<const Wrapper*>(object.get()) != nullptr;
}

// Starts from one wrapped workspace and follows each way down to computers, disks, partitions and
// places, checking that every step hands out a wrapper and that the data read at the end is still
// the image's.
TEST_F(WrapperTest, CreatorWrapsEveryObjectReachedAndReadsEqualDd) {
  const boost::shared_ptr<WrapComputer> computer(new WrapComputer());
  computer->disks = {disk_};
  // P2 is what the fake lookups will find; the later lookup test relies on it being different from
  // P1.
  computer->found = disk_->partitions[1];
  computer->location.reset(new WrapLocation(disk_, 300));
  const boost::shared_ptr<WrapWorkspace> workspace(new WrapWorkspace());
  workspace->computer = computer;
  qir::WrapperObjectCreator creator;
  const boost::shared_ptr<qir::computers_workspace> top =
      creator.Wrap(boost::shared_ptr<qir::computers_workspace>(workspace));
  // An assertion that stops the test, since the pointer is dereferenced right after.
  ASSERT_TRUE(IsWrapper<qir::ComputersWorkspaceWrapper>(top));
  top->retain_partition(disk_->partitions[0].get(), 4);
  EXPECT_EQ(workspace->retained, (std::vector<std::pair<const qir::partition_info*, uint32_t>>{
                                     {disk_->partitions[0].get(), 4}}))
      << "arguments go in unwrapped";

  const boost::shared_ptr<qir::computer_info> pc = top->get_current_computer();
  ASSERT_TRUE(IsWrapper<qir::ComputerInfoWrapper>(pc));
  EXPECT_EQ(pc->get_name(), "pc");
  EXPECT_EQ(pc->reserved_value(), 77u);
  EXPECT_TRUE(pc->is_offline());
  const boost::shared_ptr<qir::computer_iterator> computers = top->get_computers();
  EXPECT_TRUE(IsWrapper<qir::ComputerIteratorWrapper>(computers));
  // The iterator hands out wrapped computers too, so walking the list does not lead around the
  // wrapping.
  EXPECT_TRUE(IsWrapper<qir::ComputerInfoWrapper>(computers->get()));

  const boost::shared_ptr<qir::disk_iterator> disks = pc->get_disks();
  ASSERT_TRUE(IsWrapper<qir::DiskIteratorWrapper>(disks));
  EXPECT_EQ(computer->lastFilter, nullptr);
  const boost::shared_ptr<qir::disk_info> disk = disks->get();
  ASSERT_TRUE(IsWrapper<qir::DiskInfoWrapper>(disk));
  EXPECT_EQ(disk->get_identifier(), disk_->identifier) << "identifiers are handed out unwrapped";
  EXPECT_EQ(disk->get_display_name(), u"disk7");
  EXPECT_EQ(disk->get_computer(), nullptr) << "an empty object stays empty";
  const boost::shared_ptr<qir::disk_identifier> filter(new WrapDiskId(3));
  EXPECT_TRUE(IsWrapper<qir::DiskIteratorWrapper>(pc->get_disks_filtered(filter)));
  EXPECT_EQ(computer->lastFilter, filter);

  // What is read through the wrapped partitions and places is the image's.
  const boost::shared_ptr<qir::partition_iterator> partitions = disk->get_partitions();
  ASSERT_TRUE(IsWrapper<qir::PartitionIteratorWrapper>(partitions));
  // The index keeps step with the iterator, so order is checked along with the wrapping.
  for (size_t at = 0; partitions->is_valid(); partitions->next(), ++at) {
    SCOPED_TRACE(at);
    const boost::shared_ptr<qir::partition_info> partition = partitions->get();
    ASSERT_TRUE(IsWrapper<qir::PartitionInfoWrapper>(partition));
    EXPECT_EQ(partition->get_start(), disk_->partitions[at]->get_start());
    EXPECT_EQ(partition->get_display_name(), disk_->partitions[at]->get_display_name());
    std::string bytes(3 * kWrapSector, '\0');
    // Reads relative sectors 5 to 7: 105 to 107 for P1 and 305 to 307 for P2.
    ASSERT_FALSE(partition->transfer_sectors(qir::SectorOps::kRead, 5, &bytes[0], 3).Failed());
    // Read directly, the member does use the volume's count, so its data comes from 1705 to 1707,
    // not from 705.
    const uint64_t shift = partition->is_volume_member() ? 1000 : 0;
    EXPECT_EQ(bytes, WrapDd(image_.path, partition->get_start() + shift + 5, 3));
  }
  const boost::shared_ptr<qir::partition_info> member = disk->find_partition_containing(750);
  ASSERT_TRUE(IsWrapper<qir::PartitionInfoWrapper>(member));
  const auto places = member->get_volume_locations();
  ASSERT_EQ(places.size(), 2u);
  for (const auto& place : places) EXPECT_TRUE(IsWrapper<qir::VolumeLocationWrapper>(place));
  EXPECT_EQ(places.front()->get_start(), 700u);
  // Climbs from a place back to the disk that holds it; the disk reached this way must be wrapped
  // like one from the list.
  const boost::shared_ptr<qir::disk_info> holder = places.front()->get_disk();
  ASSERT_TRUE(IsWrapper<qir::DiskInfoWrapper>(holder));
  std::string whole(4 * kWrapSector, '\0');
  // Sectors 198 to 201 cross the end of P1, so a read through this disk has to cover both a
  // partition and a gap.
  ASSERT_FALSE(holder->transfer_sectors(qir::SectorOps::kRead, 198, &whole[0], 4).Failed());
  EXPECT_EQ(whole, WrapDd(image_.path, 198, 4));
  EXPECT_EQ(places.back()->get_disk(), nullptr);
  EXPECT_TRUE(IsWrapper<qir::PartitionInfoWrapper>(disk->find_partition_by_start(300)));
  // 301 lies inside P2, but no partition starts there, and the null answer must stay null.
  EXPECT_EQ(disk->find_partition_by_start(301), nullptr);

  // Found partitions are wrapped whatever the error; a failed lookup of a
  // partition and its disk leaves the caller's outputs alone.
  const WrapPartitionId id;
  boost::shared_ptr<qir::partition_info> byId, byLetter;
  EXPECT_EQ(pc->find_partition(id, byId).Code(), 0x600005u);
  EXPECT_TRUE(IsWrapper<qir::PartitionInfoWrapper>(byId));
  EXPECT_FALSE(pc->find_partition_by_letter(nullptr, 'C', 0, byLetter).Failed());
  EXPECT_TRUE(IsWrapper<qir::PartitionInfoWrapper>(byLetter));
  EXPECT_TRUE(IsWrapper<qir::VolumeLocationWrapper>(pc->get_volume_location(id)));
  struct Lookup {
    const char* what;
    Common::Error error;
    bool set;
  };
  const std::vector<Lookup> lookups{{"success", Common::Error(), true},
                                    {"failure", Common::Error(COMMON_LINE_TAG, 0x600005), false}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.what);
    computer->lookupError = l.error;
    // Preset to the plain P1, while the lookup finds P2. After a failure the pointer must still be
    // P1 itself, neither replaced nor wrapped; the empty owner must stay empty.
    boost::shared_ptr<qir::partition_info> partition = disk_->partitions[0];
    boost::shared_ptr<qir::disk_info> owner;
    EXPECT_EQ(pc->lookup_partition_and_disk(9, partition, owner).Code(), l.error.Code());
    EXPECT_EQ(IsWrapper<qir::PartitionInfoWrapper>(partition), l.set);
    EXPECT_EQ(IsWrapper<qir::DiskInfoWrapper>(owner), l.set);
    if (!l.set) {
      EXPECT_EQ(partition, disk_->partitions[0]);
    }
  }
}

// The simple creator returns the same pointer it was given, compared here by address, while the
// wrapping creator gives null for null instead of a wrapper around nothing.
TEST(WrapperObjectCreator, SimpleCreatorHandsEveryObjectOutAsItIs) {
  qir::SimpleWrapperObjectCreator simple;
  // With no path and no log this image only satisfies the disk's constructor; no sector may be
  // transferred on it.
  WrapImageFile none{"", nullptr};
  const boost::shared_ptr<qir::disk_info> disk(new WrapFileDisk(none));
  const boost::shared_ptr<qir::volume_location> place(new WrapLocation(disk, 1));
  const boost::shared_ptr<qir::computer_info> computer(new WrapComputer());
  EXPECT_EQ(simple.Wrap(disk), disk);
  EXPECT_EQ(simple.Wrap(place), place);
  EXPECT_EQ(simple.Wrap(computer), computer);
  // The empty pointer is typed so that the matching overload of Wrap is chosen.
  EXPECT_EQ(simple.Wrap(boost::shared_ptr<qir::partition_info>()), nullptr);
  qir::WrapperObjectCreator wrapping;
  EXPECT_EQ(wrapping.Wrap(boost::shared_ptr<qir::disk_iterator>()), nullptr);
  EXPECT_EQ(wrapping.Wrap(boost::shared_ptr<qir::computers_workspace>()), nullptr);
}

// Four disks with containers none, 5, 6 and 5, so a filter has to skip disks at the front as well
// as between two matches.
TEST(DiskSliceIterator, KeepsTheDisksOfOneContainer) {
  WrapImageFile none{"", nullptr};
  std::vector<boost::shared_ptr<qir::disk_info>> disks;
  for (int container : {0, 5, 6, 5}) {
    const boost::shared_ptr<WrapFileDisk> disk(new WrapFileDisk(none));
    // 0 stands for a disk without a container and leaves the pointer null, which the iterator has
    // to cope with when filtering.
    if (container != 0) disk->container.reset(new WrapDiskId(container));
    disks.push_back(disk);
  }
  // Each walk builds a new iterator and asks is_valid() before the first get(), so the iterator
  // must already stand on a match once constructed.
  const auto walk = [&](const boost::shared_ptr<qir::disk_identifier>& filter) {
    std::vector<boost::shared_ptr<qir::disk_info>> seen;
    qir::DiskSliceIterator it(boost::shared_ptr<qir::disk_iterator>(new WrapDiskList(disks)), filter);
    for (; it.is_valid(); it.next()) seen.push_back(it.get());
    return seen;
  };
  // A null filter keeps every disk, including the one without a container.
  EXPECT_EQ(walk(nullptr), disks);
  // The filter is a new object, so disks 1 and 3 are found by the tag comparison in equals, not by
  // address.
  EXPECT_EQ(walk(boost::shared_ptr<qir::disk_identifier>(new WrapDiskId(5))),
            (std::vector<boost::shared_ptr<qir::disk_info>>{disks[1], disks[3]}));
  // With no match the iterator must be invalid from the start.
  EXPECT_TRUE(walk(boost::shared_ptr<qir::disk_identifier>(new WrapDiskId(9))).empty());
}

}  // namespace
