// corvane_host sectors over sfdisk images (dos and gpt, 512 and 4096-byte
// sectors), the real tools the oracle: reads equal dd's bytes, writes,
// fills and copies leave the image equal (cmp) to a copy dd changed the
// same way, searches answer grep's offset, nothing is written without
// --commit, and bad requests fail as the help says.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// Both sizes are whole multiples of 512 and 4096, so each layout gets a whole number of sectors.
constexpr uint64_t kImageBytes = 32ull << 20;
// Byte offset at which partition 1 starts: sector 2048 with 512-byte sectors, sector 256 with
// 4096-byte ones.
constexpr uint64_t kVolume = 1ull << 20;

struct SectorLayout {
  const char* name;
  uint64_t ss;
  const char* label;
};
// gtest finds this by argument-dependent lookup and prints the layout's name for the parameter
// instead of its raw bytes.
void PrintTo(const SectorLayout& layout, std::ostream* out) { *out << layout.name; }

// The suffix makes a number count bytes; the tool takes a bare number as sectors.
std::string B(uint64_t bytes) { return std::to_string(bytes) + "B"; }

// Bytes of a file at a byte range, through dd.
std::string Span(const std::string& path, uint64_t at, uint64_t length) {
  // The iflag words make skip and count mean bytes; without them dd would count them in 1 MiB
  // blocks.
  return RunProgram({"dd", "if=" + path, "bs=1M", "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(at),
                     "count=" + std::to_string(length), "status=none"})
      .out;
}

// `bytes` into a file at a byte offset, through dd.
void DdWrite(const std::string& path, uint64_t at, const std::string& bytes) {
  // conv=notrunc keeps what lies behind the written bytes; without it dd would cut the image off
  // at the seek offset.
  const RunResult r = RunProgram({"dd", "of=" + path, "bs=1M", "oflag=seek_bytes", "seek=" + std::to_string(at),
                                  "conv=notrunc", "status=none"},
                                 bytes);
  ASSERT_EQ(r.status, 0) << r.err;
}

bool Same(const std::string& a, const std::string& b) { return RunProgram({"cmp", "-s", a, b}).status == 0; }

// grep's byte offset of the first match in `bytes`; empty when none.
std::string GrepOffset(const std::string& bytes, const std::string& pattern, bool ignoreCase) {
  // The C locale and -a make grep match raw bytes, and -o with -b gives the offset of the match
  // itself, not of its line.
  const RunResult r = RunProgram({"env", "LC_ALL=C", "grep", ignoreCase ? "-obUai" : "-obUaP", pattern}, bytes);
  // A match prints as "51196:CorvaneMarker", so the text before the first colon of the first line
  // is the offset.
  const size_t colon = r.out.find(':');
  return colon == std::string::npos ? std::string() : r.out.substr(0, colon);
}

class HostSectors : public ::testing::TestWithParam<SectorLayout> {
 protected:
  void SetUp() override {
    const SectorLayout& l = GetParam();
    ss_ = l.ss;
    ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kImageBytes), image_}).status, 0);
    // sfdisk writes a file's table in 512-byte units; numbers given in the
    // image's own sector size make the same table read right at 4096.
    const std::string type = std::string(l.label) == "dos" ? "83" : "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
    // The partition is 16 MiB long: start=2048, size=32768 at 512, and start=256, size=4096 at
    // 4096.
    const std::string script = "label: " + std::string(l.label) + "\nstart=" + std::to_string(kVolume / ss_) +
                               ", size=" + std::to_string((16ull << 20) / ss_) + ", type=" + type + "\n";
    const RunResult made = RunProgram({"sfdisk", "-q", "--no-reread", image_}, script);
    ASSERT_EQ(made.status, 0) << made.err;
    // The noise runs from 1 MiB to 21 MiB, past the partition's end at 17 MiB, so a read or copy
    // that is off by a few bytes shows up where zeros would hide it.
    std::string noise(20u << 20, '\0');
    // A xorshift generator with a fixed seed gives the same bytes in every run. The state must not
    // start at zero, because it would stay zero.
    uint32_t x = 2463534242u;
    for (char& c : noise) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    DdWrite(image_, kVolume, noise);
    // A known pattern across the 100-sector chunk boundary of a search
    // from byte 0 of the volume.
    DdWrite(image_, kVolume + 100 * ss_ - 4, "CorvaneMarker");
    // Copied last, so image and reference start out equal and a test only has to repeat its own
    // changes on the reference.
    ASSERT_EQ(RunProgram({"cp", image_, reference_}).status, 0);
  }

  RunResult Sectors(std::vector<std::string> args, const std::string& input = "") {
    // The number after the image's path gives the sector size, which a plain file cannot tell by
    // itself.
    std::vector<std::string> argv = {CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN,
                                     "--image", image_ + ":" + std::to_string(ss_), "sectors"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
  }

  // Must stay declared before image_ and reference_, whose initialisers use it.
  TestSupport::TempDir dir_{"corvane-sectors"};
  const std::string image_ = dir_ / "disk.img";
  const std::string reference_ = dir_ / "disk.ref";
  uint64_t ss_ = 512;
};

TEST_P(HostSectors, ReadsEqualDdAndSearchesEqualGrep) {
  // Start of the last sector. At 512 it is 33553920, so the read from last + 10 over 502 bytes
  // ends exactly at the image's end.
  const uint64_t last = kImageBytes - ss_;
  const struct {
    const char* what;
    bool volume;
    uint64_t at, length;
  } reads[] = {
      {"inside a sector", false, 100, 50},
      {"across sectors", false, ss_ - 7, 3 * ss_ + 20},
      {"ending in the last sector", false, last + 10, ss_ - 10},
      {"a volume at its start", true, 0, 2 * ss_ + 1},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> args = {"read", "--disk", "0", "--at", B(r.at), "--length", B(r.length)};
    if (r.volume) args.insert(args.end(), {"--partition", "1"});
    const RunResult got = Sectors(args);
    ASSERT_EQ(got.status, 0) << got.err;
    // Compared inside EXPECT_TRUE so that a failure does not print the binary bytes.
    EXPECT_TRUE(got.out == Span(image_, r.at + (r.volume ? kVolume : 0), r.length));
  }
  // A plain number counts sectors.
  const RunResult inSectors = Sectors({"read", "--disk", "0", "--partition", "1", "--at", "2", "--length", "3"});
  EXPECT_TRUE(inSectors.out == Span(image_, kVolume + 2 * ss_, 3 * ss_)) << "read in sectors";

  // The marker starts 4 bytes before sector 100 of the volume, so the first search must join
  // "Corv" from one chunk with "aneMarker" from the next.
  const struct {
    const char* what;
    uint64_t at, length;
    bool ignoreCase;
  } searches[] = {
      {"across the chunk boundary", 0, 200 * ss_, false},
      {"at the range's start", 100 * ss_ - 4, ss_, false},
      {"ignoring case, code page 17", 0, 200 * ss_, true},
  };
  for (const auto& s : searches) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> args = {"search", "--disk", "0", "--partition", "1", "--at", B(s.at),
                                     "--length", B(s.length), "--text", s.ignoreCase ? "cORVANEmARKER" : "CorvaneMarker"};
    if (s.ignoreCase) args.insert(args.end(), {"--code-page", "17", "--ignore-case"});
    const RunResult got = Sectors(args);
    ASSERT_EQ(got.status, 0) << got.err;
    // The marker is 13 bytes long; the 12 extra bytes let grep see a match whole even if it starts
    // on the range's last byte.
    const std::string want = GrepOffset(Span(image_, kVolume + s.at, s.length + 12), "CorvaneMarker", s.ignoreCase);
    // Stops here when grep found nothing, since std::stoull throws on an empty string.
    ASSERT_FALSE(want.empty());
    // The tool counts from the volume's start, grep from the range's start, so s.at is added:
    // 51196 + 0 in the second case at 512.
    EXPECT_EQ(got.out, std::to_string(s.at + std::stoull(want)) + "\n");
  }
  // Finding nothing has its own status, 3, apart from the 1 and 2 of refused requests.
  const RunResult none = Sectors({"search", "--disk", "0", "--at", "0", "--length", "1", "--hex", "0102030405060708"});
  EXPECT_EQ(none.status, 3) << none.err;
  EXPECT_TRUE(none.out.empty()) << none.out;
}

TEST_P(HostSectors, WritesFillsAndCopiesMakeTheChangeDdMakes) {
  const std::string data = dir_ / "data";
  std::string bytes(700, '\0');
  // 700 bytes at 5000000 fit no sector edge: at 512 they start 320 bytes into one sector and end
  // 508 bytes into the next, so the bytes around them must survive.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  std::ofstream(data, std::ios::binary) << bytes;

  // Without --commit nothing changes.
  const std::string before = TestSupport::FileSha256(image_);
  EXPECT_EQ(Sectors({"write", "--disk", "0", "--at", "5000000B", "--from", data}).status, 0);
  EXPECT_EQ(Sectors({"fill", "--disk", "0", "--at", "0", "--length", "10", "--byte", "00"}).status, 0);
  EXPECT_EQ(TestSupport::FileSha256(image_), before) << "changed without --commit";

  RunResult r = Sectors({"write", "--disk", "0", "--at", "5000000B", "--from", data, "--commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  DdWrite(reference_, 5000000, bytes);
  // Mixes units: the start is 7 bytes, the length 250 sectors, which is more than two chunks of
  // 100.
  r = Sectors({"fill", "--disk", "0", "--partition", "1", "--at", "7B", "--length", "250", "--byte", "e5", "--commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  DdWrite(reference_, kVolume + 7, std::string(250 * ss_, '\xe5'));
  EXPECT_TRUE(Same(image_, reference_)) << "write or fill differs from dd";

  // Source and target overlap in each case. With the target above, copying upwards would overwrite
  // source bytes not yet read; with it below, copying downwards would. The first two cases reach
  // the same bytes once through the disk and once through the partition.
  const struct {
    const char* what;
    bool fromVolume;
    uint64_t from;
    bool toVolume;
    uint64_t to, length;
  } copies[] = {
      {"disk to its volume, overlapping above", false, kVolume - 1000, true, 0, 150 * ss_},
      {"volume to its disk, overlapping below", true, 100, false, kVolume - 3 * ss_, 120 * ss_ + 9},
      {"within the disk, target above", false, 3u << 20, false, (3u << 20) + ss_ + 17, 300 * ss_},
      {"within the disk, target below", false, (4u << 20) + 77, false, 4u << 20, 300 * ss_},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"copy", "--disk", "0"};
    if (c.fromVolume) args.insert(args.end(), {"--partition", "1"});
    args.insert(args.end(), {"--at", B(c.from), "--length", B(c.length), "--to-disk", "0"});
    if (c.toVolume) args.insert(args.end(), {"--to-partition", "1"});
    args.insert(args.end(), {"--to-at", B(c.to), "--commit"});
    r = Sectors(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Span has read the whole source into memory before DdWrite changes anything, so overlap
    // cannot affect the reference. The copies build on one another, so both images must go through
    // them in the same order.
    DdWrite(reference_, c.to + (c.toVolume ? kVolume : 0), Span(reference_, c.from + (c.fromVolume ? kVolume : 0), c.length));
    EXPECT_TRUE(Same(image_, reference_)) << "differs from dd";
  }
}

TEST_P(HostSectors, BadRequestsFailAsTheHelpSaysAndWriteNothing) {
  const std::string before = TestSupport::FileSha256(image_);
  // Only the last of the 11 bytes lies past the end. The request must be refused whole, not cut to
  // the 10 bytes that fit.
  const RunResult past =
      Sectors({"fill", "--disk", "0", "--at", B(kImageBytes - 10), "--length", "11B", "--byte", "01", "--commit"});
  EXPECT_EQ(past.status, 1) << past.err;
  EXPECT_NE(past.err.find(image_), std::string::npos) << past.err;
  EXPECT_NE(past.err.find("Invalid parameters were specified."), std::string::npos) << past.err;
  // The image is disk 0 and has one partition, so disk 3 and partition 9 do not exist; the message
  // must name the flag at fault.
  const struct {
    std::vector<std::string> args;
    const char* flag;
  } usage[] = {
      {{"read", "--disk", "3", "--at", "0", "--length", "1"}, "--disk"},
      {{"read", "--disk", "0", "--partition", "9", "--at", "0", "--length", "1"}, "--partition"},
  };
  for (const auto& u : usage) {
    const RunResult r = Sectors(u.args);
    EXPECT_EQ(r.status, 2) << u.flag << ": " << r.err;
    EXPECT_NE(r.err.find(u.flag), std::string::npos) << r.err;
  }
  EXPECT_EQ(TestSupport::FileSha256(image_), before) << "a refused request wrote";
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
// GPT is run at 512 only: its header belongs in sector 1, which sfdisk puts at byte 512 of a file,
// not at 4096.
INSTANTIATE_TEST_SUITE_P(Layouts, HostSectors,
                         ::testing::Values(SectorLayout{"dos512", 512, "dos"}, SectorLayout{"gpt512", 512, "gpt"},
                                           SectorLayout{"dos4096", 4096, "dos"}),
                         [](const ::testing::TestParamInfo<SectorLayout>& info) { return std::string(info.param.name); });

}  // namespace
