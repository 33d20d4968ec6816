// Partition windows over images laid out by the real partitioning tools:
// every window reads the same bytes as dd of its range, with the ranges
// taken from the tools' own listings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/byte_buffer.h"
#include "engine/platform/contiguous_disk.h"
#include "engine/platform/sector_io_codes.h"
#include "engine/platform/simple_disk_smart.h"
#include "tests/engine/platform/platform_images.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/process.h"

namespace {

using Fdisk::DiskOp;
using Fdisk::SimpleDisk;
using Fdisk::WiseObject;
using TestSupport::FileSimpleDisk;
using TestSupport::RunProgram;
using PlatformTest::MakeSparse;
using TestSupport::TempDir;

// Start and size count sectors of the image's own sector size, from the start of the image, so
// callers multiply by 512 or 4096 before they touch bytes.
struct Partition {
  std::string name;
  uint64_t start;
  uint64_t size;
  // The type is kept as the text the tool printed. The sgdisk reader and the chain walk leave it
  // empty, and IsExtended is false for an empty type.
  std::string type;
};

// FAIL returns from the enclosing function, so this belongs directly in the body of a test, where
// it also declares the variable holding the tool's path. An absent tool fails the test rather than
// skipping it.
#define REQUIRE_TOOL(var, name)                                                  \
  const std::string var = PlatformTest::SbinTool(name);                          \
  if (var.empty()) FAIL() << name << " is missing: install the Debian package " \
                          << (std::string(name) == "sgdisk" ? "gdisk" : "fdisk")

// Fills a byte range of the image with bytes no other range shares.
void FillRandom(const std::string& path, uint64_t offset, uint64_t length, uint64_t seed) {
  // Opened without O_CREAT or O_TRUNC: the image must already exist, and its length and the
  // partition table in it have to survive the fill.
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 16);
  for (uint64_t done = 0; done < length;) {
    // The 512 KiB block is drawn anew on each pass, so the content does not repeat from block to
    // block and a window shifted by whole blocks would still compare unequal.
    for (uint64_t& word : block) word = random();
    const uint64_t n = std::min<uint64_t>(length - done, block.size() * sizeof(uint64_t));
    // A fatal check returns from this helper only. The test that called it goes on with the
    // failure recorded.
    ASSERT_EQ(pwrite(fd, block.data(), n, static_cast<off_t>(offset + done)),
              static_cast<ssize_t>(n));
    done += n;
  }
  close(fd);
}

// Keeps the order of the tool's list, which CheckChain relies on. Output that is not JSON, or
// lacks one of the keys, makes property_tree throw, so a broken listing never passes for an empty
// one.
std::vector<Partition> SfdiskPartitions(const std::string& sfdisk, const std::string& image) {
  const std::string json = TestSupport::ToolOutput({sfdisk, "--json", image});
  boost::property_tree::ptree tree;
  std::istringstream in(json);
  boost::property_tree::read_json(in, tree);
  std::vector<Partition> out;
  // The dots in the path step down one object each. The elements of a JSON array become children
  // with empty keys, so only the second half of each entry matters.
  for (const auto& entry : tree.get_child("partitiontable.partitions")) {
    const auto& p = entry.second;
    out.push_back(Partition{p.get<std::string>("node"), p.get<uint64_t>("start"),
                            p.get<uint64_t>("size"), p.get<std::string>("type")});
  }
  return out;
}

Partition SgdiskPartition(const std::string& sgdisk, const std::string& image, int number) {
  const std::string info = TestSupport::ToolOutput({sgdisk, "-i", std::to_string(number), image});
  std::smatch first, size;
  // These checks cannot be ASSERT because the function returns a value. If a pattern is not found
  // its capture is empty, and stoull below throws instead of yielding a made-up number.
  EXPECT_TRUE(std::regex_search(info, first, std::regex("First sector: ([0-9]+)"))) << info;
  EXPECT_TRUE(std::regex_search(info, size, std::regex("Partition size: ([0-9]+) sectors")))
      << info;
  return Partition{std::to_string(number), std::stoull(first[1]), std::stoull(size[1]), ""};
}

// The partitions fdisk lists for an image of 4096-byte sectors.
std::vector<Partition> Fdisk4kPartitions(const std::string& fdisk, const std::string& image) {
  // An image file does not record its sector size, so fdisk has to be told it, or it would count
  // in sectors of 512 bytes. The -o list fixes the columns and their order for the extraction
  // below.
  const std::string listing = TestSupport::ToolOutput(
      {fdisk, "-b", "4096", "-l", "-o", "Device,Start,Sectors,Id", image});
  std::vector<Partition> out;
  std::istringstream lines(listing);
  bool table = false;
  for (std::string line; std::getline(lines, line);) {
    // With position 0, rfind tests whether the line starts with the word. Everything up to this
    // heading is fdisk's summary of the disk and is skipped.
    if (line.rfind("Device", 0) == 0) {
      table = true;
      continue;
    }
    if (!table || line.empty()) continue;
    std::istringstream fields(line);
    Partition p;
    // Fields are split at white space, so the image path that begins each row must contain none.
    fields >> p.name >> p.start >> p.size >> p.type;
    out.push_back(p);
  }
  return out;
}

// A read-only window over the retrying view of the image, as the model
// gives a partition.
struct Stack {
  Stack(const std::string& image, uint32_t sectorSize, bool writable = false)
      : file(new FileSimpleDisk(image, sectorSize, writable)),
        smart(new Fdisk::SimpleDiskSmart(WiseObject<SimpleDisk>(file))) {}
  // Start and size are in sectors, and sector 0 of the window is sector `start` of the image. Each
  // call makes a new window over the same shared view.
  WiseObject<SimpleDisk> Window(uint64_t start, uint64_t size) const {
    return WiseObject<SimpleDisk>(new Fdisk::ContiguousDisk(smart, start, size));
  }
  // Declared before `smart` because members are initialised in this order and the initialiser of
  // `smart` uses it. Keeping it as its own member also lets a test look at the requests that
  // reached the file.
  WiseObject<FileSimpleDisk> file;
  WiseObject<SimpleDisk> smart;
};

// Reads the whole window in runs of 1 MiB into `out`.
void DumpWindow(SimpleDisk& window, const std::string& out) {
  const uint32_t sectorSize = window.GetSectorSize();
  // GetMaxAbsSector gives the number of the last sector, not a count, hence the one added.
  const uint64_t total = window.GetMaxAbsSector() + 1;
  // That is 2048 sectors a call at 512 bytes and 256 at 4096, so a run always fits the buffer.
  const uint64_t perCall = (1u << 20) / sectorSize;
  Fdisk::AlignedBuffer buffer(1u << 20, sectorSize);
  FILE* f = std::fopen(out.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (uint64_t first = 0; first < total; first += perCall) {
    // The last run may be shorter: a window of 2050 sectors of 512 bytes is read as 2048 and then
    // 2.
    const uint64_t n = std::min(perCall, total - first);
    const Common::Error result = window.IoOp(DiskOp::Read, first, buffer.GetData(), n);
    ASSERT_FALSE(result.Failed()) << "window sector " << first;
    ASSERT_EQ(std::fwrite(buffer.GetData(), 1, n * sectorSize, f), n * sectorSize);
  }
  // Closing writes out what stdio still buffers, so cmp sees the whole dump.
  std::fclose(f);
}

// Copies the partition twice, once through the window and once with dd straight from the image,
// and compares the copies. The partition should be filled with random bytes beforehand, since in a
// sparse image a window at the wrong place would read the same zeros.
void ExpectSameAsDd(const TempDir& dir, const Stack& stack, const std::string& image,
                    const Partition& p, uint32_t sectorSize) {
  SCOPED_TRACE("partition " + p.name);
  // "/tmp/x/mbr.img1" becomes "mbr.img1". In a name without a slash, such as sgdisk's "1", rfind
  // gives npos, and adding one wraps to 0, which keeps the whole name.
  const std::string base = p.name.substr(p.name.rfind('/') + 1);
  const std::string viaWindow = dir / (base + ".window");
  const std::string viaDd = dir / (base + ".dd");
  WiseObject<SimpleDisk> window = stack.Window(p.start, p.size);
  ASSERT_EQ(window->GetMaxAbsSector(), p.size - 1);
  DumpWindow(*window, viaWindow);
  // With bs set to the sector size, skip and count take the partition's sector numbers as they
  // are: start 2048 at 512 bytes skips 1 MiB.
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + viaDd, "bs=" + std::to_string(sectorSize),
                           "skip=" + std::to_string(p.start), "count=" + std::to_string(p.size),
                           "status=none"});
  // cmp returns 0 only if both the bytes and the lengths agree, so a dump that ends early fails as
  // well.
  const TestSupport::RunResult same = RunProgram({"cmp", viaWindow, viaDd});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  unlink(viaWindow.c_str());
  unlink(viaDd.c_str());
}

// The comparison is on text, so types 5 and f are listed both with and without a leading zero.
bool IsExtended(const std::string& type) {
  return type == "5" || type == "f" || type == "85" || type == "05" || type == "0f";
}

// Walks the EBR chain through a window onto the extended partition: each
// EBR's first entry is a logical partition relative to that EBR, its second
// the next EBR relative to the extended partition.
std::vector<Partition> WalkExtendedChain(const Stack& stack, const Partition& extended,
                                         uint32_t sectorSize) {
  std::vector<Partition> logical;
  WiseObject<SimpleDisk> window = stack.Window(extended.start, extended.size);
  Fdisk::AlignedBuffer sector(sectorSize, sectorSize);
  // Counted from the start of the extended partition, whose sector 0 holds the first EBR.
  uint64_t ebr = 0;
  // The bound ends the walk even if the links form a loop.
  for (int guard = 0; guard < 64; ++guard) {
    // A failed read or a missing signature ends the walk with what was found so far. The shorter
    // list then shows up in CheckChain's comparison.
    if (window->IoOp(DiskOp::Read, ebr, sector.GetData(), 1).Failed()) break;
    const uint8_t* s = sector.GetData();
    if (Common::GetLE16(s + 510) != 0xAA55) break;
    // The table starts at byte 446 with entries of 16 bytes. Within an entry the type is at byte
    // 4, the start at 8 and the sector count at 12.
    const uint8_t* entry = s + 446;
    // For the MBR image the first EBR is at 0 and its entry starts at 2048, so the logical
    // partition is at 32768 + 0 + 2048 = 34816, as the script asked.
    logical.push_back(Partition{"", extended.start + ebr + Common::GetLE32(entry + 8),
                                Common::GetLE32(entry + 12), ""});
    const uint8_t* link = entry + 16;
    // A type or start of zero means there is no further EBR. Following a start of zero would lead
    // back to the first one.
    if (link[4] == 0 || Common::GetLE32(link + 8) == 0) break;
    ebr = Common::GetLE32(link + 8);
  }
  return logical;
}

// Takes every partition listed after the extended one as logical, so a primary listed later would
// be expected in the chain too. Comparing whole vectors checks number and order as well as the
// ranges.
void CheckChain(const Stack& stack, const std::vector<Partition>& listed, uint32_t sectorSize) {
  const Partition* extended = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> expected;
  for (const Partition& p : listed) {
    if (IsExtended(p.type))
      extended = &p;
    else if (extended != nullptr)
      expected.emplace_back(p.start, p.size);
  }
  // Must be fatal, as the walk below dereferences the pointer.
  ASSERT_NE(extended, nullptr);
  std::vector<std::pair<uint64_t, uint64_t>> walked;
  for (const Partition& p : WalkExtendedChain(stack, *extended, sectorSize))
    walked.emplace_back(p.start, p.size);
  EXPECT_EQ(walked, expected);
}

TEST(PartitionImages, MbrWithAnExtendedChain) {
  REQUIRE_TOOL(sfdisk, "sfdisk");
  TempDir dir;
  const std::string image = dir / "mbr.img";
  // 8 GiB, so that the later logical partitions lie past 4 GiB.
  MakeSparse(image, 8ull << 30);
  // Starts and sizes are in sectors of 512 bytes: 9000000 * 512 is 4608000000, beyond the
  // 4294967296 bytes of 4 GiB. The extended partition gives no size and so takes the room that is
  // left, which has to hold the logical ones.
  const std::string script =
      "label: dos\nunit: sectors\n\n"
      "start=2048, size=20480, type=83\n"
      "start=22528, size=10240, type=7\n"
      "start=32768, type=5\n"
      "start=34816, size=8192, type=83\n"
      "start=9000000, size=8192, type=b\n"
      "start=12000000, size=4096, type=82\n";
  const TestSupport::RunResult made = RunProgram({sfdisk, "-q", image}, script);
  ASSERT_EQ(made.status, 0) << made.err;

  const std::vector<Partition> listed = SfdiskPartitions(sfdisk, image);
  ASSERT_EQ(listed.size(), 6u);
  // The extended partition is not filled, since that would overwrite the EBRs inside it. A new
  // seed for each partition keeps their contents different.
  uint64_t seed = 1;
  for (const Partition& p : listed)
    if (!IsExtended(p.type)) FillRandom(image, p.start * 512, p.size * 512, seed++);

  Stack stack(image, 512);
  for (const Partition& p : listed)
    if (!IsExtended(p.type)) ExpectSameAsDd(dir, stack, image, p, 512);
  // The extended partition's window holds the chain sfdisk wrote.
  CheckChain(stack, listed, 512);
}

TEST(PartitionImages, GptBySgdisk) {
  REQUIRE_TOOL(sgdisk, "sgdisk");
  TempDir dir;
  const std::string image = dir / "gpt.img";
  MakeSparse(image, 64ull << 20);
  // In sgdisk's ranges a zero stands for the default start or end, so partition 3 takes the space
  // that is left after the first two.
  const TestSupport::RunResult made =
      RunProgram({sgdisk, "-o", "-n", "1:2048:+10M", "-t", "1:8300", "-n", "2:0:+5M", "-t",
                  "2:0700", "-n", "3:0:0", "-t", "3:8200", image});
  ASSERT_EQ(made.status, 0) << made.err;

  std::vector<Partition> listed;
  for (int n = 1; n <= 3; ++n) listed.push_back(SgdiskPartition(sgdisk, image, n));
  uint64_t seed = 100;
  for (const Partition& p : listed) FillRandom(image, p.start * 512, p.size * 512, seed++);

  Stack stack(image, 512);
  for (const Partition& p : listed) ExpectSameAsDd(dir, stack, image, p, 512);
  // A window onto the table area sees the header at its sector 1.
  WiseObject<SimpleDisk> head = stack.Window(0, 34);
  // The window's 34 sectors are the protective MBR, the header, and 128 entries of 128 bytes,
  // which fill 32 sectors.
  uint8_t header[512];
  ASSERT_FALSE(head->IoOp(DiskOp::Read, 1, header, 1).Failed());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 8), "EFI PART");
  // Bytes 72 to 79 of a GPT header hold the sector where the partition entries begin, in
  // little-endian order.
  EXPECT_EQ(Common::GetLE64(header + 72), 2u) << "entries follow the header";
}

TEST(PartitionImages, FourKilobyteSectorsByFdisk) {
  REQUIRE_TOOL(fdisk, "fdisk");
  TempDir dir;
  const std::string image = dir / "4k.img";
  MakeSparse(image, 64ull << 20);
  // A primary, an extended partition and two logical ones in it.
  const std::string keys = "o\nn\np\n1\n\n+8M\nn\ne\n2\n\n\nn\nl\n\n+4M\nn\nl\n\n\nw\n";
  // Blank answers accept fdisk's defaults, and nothing reaches the image until the final w. The
  // sector size has to match the one used for the listing and the stack, or every start would be
  // scaled wrongly.
  const TestSupport::RunResult made = RunProgram({fdisk, "-b", "4096", image}, keys);
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  const std::vector<Partition> listed = Fdisk4kPartitions(fdisk, image);
  ASSERT_EQ(listed.size(), 4u) << made.out;
  uint64_t seed = 200;
  for (const Partition& p : listed)
    if (!IsExtended(p.type)) FillRandom(image, p.start * 4096, p.size * 4096, seed++);

  Stack stack(image, 4096);
  EXPECT_EQ(stack.smart->GetSectorSize(), 4096u);
  // 64 MiB hold 16384 sectors of 4096 bytes, so the last one is 16383.
  EXPECT_EQ(stack.smart->GetMaxAbsSector(), (64u << 20) / 4096 - 1);
  for (const Partition& p : listed)
    if (!IsExtended(p.type)) ExpectSameAsDd(dir, stack, image, p, 4096);
  // The partition table of an EBR stays in bytes 446 to 511 even when the sector is 4096 bytes
  // long, so the same walk works here.
  CheckChain(stack, listed, 4096);
}

TEST(PartitionImages, WritesStayInsideTheirWindow) {
  REQUIRE_TOOL(sfdisk, "sfdisk");
  TempDir dir;
  const std::string image = dir / "write.img";
  MakeSparse(image, 16ull << 20);
  // The three partitions touch, at sectors 2048 to 6143, 6144 to 10239 and 10240 to 14335, so a
  // write that strays by one sector lands in a neighbour's random bytes.
  ASSERT_EQ(RunProgram({sfdisk, "-q", image},
                       "label: dos\nunit: sectors\n\nstart=2048, size=4096, type=83\n"
                       "start=6144, size=4096, type=83\nstart=10240, size=4096, type=83\n")
                .status,
            0);
  const std::vector<Partition> listed = SfdiskPartitions(sfdisk, image);
  ASSERT_EQ(listed.size(), 3u);
  for (const Partition& p : listed) FillRandom(image, p.start * 512, p.size * 512, p.start);
  // The copy has to be taken after the fill and before the write, so that the write is the only
  // difference between the two images.
  const std::string before = dir / "before.img";
  TestSupport::ToolOutput({"cp", "--sparse=always", image, before});

  {
    Stack stack(image, 512, true);
    const Partition& middle = listed[1];
    WiseObject<SimpleDisk> window = stack.Window(middle.start, middle.size);
    std::vector<uint8_t> data(middle.size * 512, 0xE7);
    ASSERT_FALSE(window->IoOp(DiskOp::Write, 0, data.data(), middle.size).Failed());
    // One sector more than the window holds is refused whole.
    stack.file->ClearRequests();
    // The window has sectors 0 to 4095. Starting at 1 with a count of 4096 would reach sector
    // 4096, the first of the next partition.
    EXPECT_EQ(window->IoOp(DiskOp::Write, 1, data.data(), middle.size).Code(),
              Fdisk::SectorIo::Codes::kInvalidIo);
    // The first write was recorded too, so the list was cleared before this attempt. Still empty,
    // it shows that not even the part that fits was sent to the file.
    EXPECT_TRUE(stack.file->Requests().empty());
  }

  // Only the middle partition's bytes changed, all of them to the pattern.
  const TestSupport::RunResult diff = RunProgram({"cmp", "-l", before, image});
  // cmp -l prints one line for each differing byte, beginning with its position counted from 1,
  // hence the subtraction below.
  std::istringstream lines(diff.out);
  uint64_t changed = 0, outside = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    uint64_t position = 0;
    fields >> position;
    const uint64_t offset = position - 1;
    if (offset < listed[1].start * 512 || offset >= (listed[1].start + listed[1].size) * 512)
      ++outside;
    ++changed;
  }
  EXPECT_EQ(outside, 0u);
  // About one random byte in 256 already equals 0xE7 and is not listed, roughly 8192 of the
  // 2097152 here. The bound of 99 percent leaves room for that.
  EXPECT_GT(changed, listed[1].size * 512 * 99 / 100);
  // The list of differences cannot show what the bytes became, so the partition is read back with
  // dd and compared with the full pattern.
  const std::string middle = dir / "middle.dd";
  TestSupport::ToolOutput({"dd", "if=" + image, "of=" + middle, "bs=512",
                           "skip=" + std::to_string(listed[1].start),
                           "count=" + std::to_string(listed[1].size), "status=none"});
  std::vector<uint8_t> pattern(listed[1].size * 512, 0xE7);
  FILE* f = std::fopen(middle.c_str(), "rb");
  std::vector<uint8_t> got(pattern.size());
  ASSERT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
  std::fclose(f);
  EXPECT_TRUE(got == pattern);
}

}  // namespace
