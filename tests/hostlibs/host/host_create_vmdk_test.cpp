// corvane_host create-vmdk end to end, qemu-img the oracle: each kind makes
// the files it lists, qemu-img reads them as an image of the size asked
// for, all zeros (compared with a zero raw file), its checks pass where it
// has them and the descriptor names the adapter; without --commit nothing
// is made; an existing file of the image is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_bytes.h"
#include "tests/support/file_digest.h"
#include "tests/support/process.h"

namespace {

using TestSupport::RunProgram;
using TestSupport::RunResult;

// 2147483648 bytes, the same size as the "2G" the tests pass. The file lists of the split kinds
// depend on it: they name two extents, so another size may need other lists.
constexpr uint64_t kSize = 2ull << 30;

// Runs the host with `folder` as its working directory, through env -C, so the relative "d.vmdk"
// lands there and the printed names can be compared with bare file names.
RunResult Host(const std::string& folder, std::vector<std::string> args) {
  std::vector<std::string> argv = {"env", "-C", folder, CORVANE_TEST_HOST, "--lib", CORVANE_TEST_REAL_PLUGIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// The newline that ends the last line adds no empty element, and empty text gives an empty vector,
// so the result compares directly with a list of names.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sorted, because directory iteration has no specified order; subfolders are not entered.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string Contents(const std::string& path) {
  return TestSupport::FileBytes(path);
}

// One way of making the image: what to ask for, what must appear in the folder and how far
// qemu-img can judge it.
struct Kind {
  const char* name;
  std::vector<std::string> flags;
  // The files made, the descriptor (the one to open) last.
  std::vector<std::string> files;
  const char* createType;  // null: no descriptor qemu-img reads
  bool checks;             // qemu-img check applies
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as raw
// bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// `files` is compared in order with the lines the host prints. A kind with one file has it as both
// first and last entry.
const Kind kKinds[] = {
    {"sparse", {}, {"d.vmdk"}, "monolithicSparse", true},
    {"flat", {"--flat"}, {"d-f001.vmdk", "d.vmdk"}, "monolithicFlat", false},
    {"split", {"--split"}, {"d-s001.vmdk", "d-s002.vmdk", "d.vmdk"}, "twoGbMaxExtentSparse", true},
    {"splitflat", {"--split", "--flat"}, {"d-f001.vmdk", "d-f002.vmdk", "d.vmdk"}, "twoGbMaxExtentFlat", false},
    {"vmfs", {"--vmfs"}, {"d-flat.vmdk", "d.vmdk"}, "vmfs", false},
    {"esx2", {"--esx2"}, {"d.vmdk"}, nullptr, false},
};

class HostCreateVmdk : public ::testing::TestWithParam<Kind> {
 protected:
  // Each test instance gets its own folder, which the exact comparisons of folder contents rely
  // on.
  TestSupport::TempDir dir_{"corvane-create-vmdk"};
};

TEST_P(HostCreateVmdk, MakesTheListedFilesThatQemuReadsAsZerosOfTheSize) {
  const Kind& kind = GetParam();
  std::vector<std::string> args = {"create-vmdk", "d.vmdk", "--size", "2G", "--adapter", "lsilogic"};
  args.insert(args.end(), kind.flags.begin(), kind.flags.end());

  const RunResult dry = Host(dir_.Path(), args);
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Lines(dry.out), kind.files);
  EXPECT_TRUE(FolderEntries(dir_.Path()).empty()) << "made files without --commit";

  // Only --commit is added, so both runs must print the same list.
  args.push_back("--commit");
  const RunResult made = Host(dir_.Path(), args);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(Lines(made.out), kind.files);
  std::vector<std::string> sorted = kind.files;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(FolderEntries(dir_.Path()), sorted);

  const std::string image = dir_ / "d.vmdk";
  if (!kind.createType) {
    // Flat data, then the marker sector: its magic, text and data size.
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // 2147483648 bytes of data and one 512-byte sector make 2147484160.
    ASSERT_EQ(static_cast<uint64_t>(st.st_size), kSize + 512);
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kSize));
    std::string marker(512, '\0');
    in.read(&marker[0], 512);
    EXPECT_EQ(marker.substr(0, 4), std::string("\x04\x32\x56\x83", 4));
    // The text is 39 characters; the explicit length keeps the NUL after it as the 40th, which a
    // plain C string would drop.
    EXPECT_EQ(marker.substr(4, 40), std::string("This is a VMware ESX Server disk image.\0", 40));
    uint64_t data = 0;
    // The size is 8 bytes, little-endian, at offset 44, right after the magic (4) and text (40).
    // Reading from the highest byte down, 2 GiB has only marker[47] = 0x80, which three more
    // shifts turn into 0x80000000. Without the cast, a signed char would extend 0x80 into the
    // upper bits.
    for (int i = 7; i >= 0; --i) data = data << 8 | static_cast<uint8_t>(marker[44 + i]);
    EXPECT_EQ(data, kSize);
    return;
  }
  // The esx2 kind has returned by now, so its 2 GiB of flat data is never read into memory here.
  // The 4096 bytes also reach the descriptor text that the sparse kind carries inside its single
  // file.
  const std::string descriptor = Contents(image).substr(0, 4096);
  EXPECT_NE(descriptor.find("createType=\"" + std::string(kind.createType) + "\""), std::string::npos) << descriptor;
  EXPECT_NE(descriptor.find("ddb.adapterType = \"lsilogic\""), std::string::npos) << descriptor;

  const RunResult info = RunProgram({"qemu-img", "info", "--output=json", image});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("\"virtual-size\": " + std::to_string(kSize)), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("\"format\": \"vmdk\""), std::string::npos) << info.out;
  if (kind.checks) {
    const RunResult check = RunProgram({"qemu-img", "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("No errors were found"), std::string::npos) << check.out;
  }
  // Made only after the folder's contents were compared, since it would count as an extra file
  // there. truncate writes no data, so the zeros take next to no space.
  const std::string zero = dir_ / "zero.raw";
  ASSERT_EQ(RunProgram({"truncate", "-s", std::to_string(kSize), zero}).status, 0);
  const RunResult compared = RunProgram({"qemu-img", "compare", "-f", "vmdk", "-F", "raw", image, zero});
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
  EXPECT_NE(compared.out.find("Images are identical"), std::string::npos) << compared.out;
}

TEST_P(HostCreateVmdk, AnExistingFileOfTheImageIsNamedAndKept) {
  const Kind& kind = GetParam();
  // The first data file, or the one file.
  const std::string taken = dir_ / kind.files.front();
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // digest is taken.
  std::ofstream(taken, std::ios::binary) << "the user's own bytes";
  const std::string before = TestSupport::FileSha256(taken);
  std::vector<std::string> args = {"create-vmdk", "d.vmdk", "--size", "2G", "--commit"};
  args.insert(args.end(), kind.flags.begin(), kind.flags.end());
  const RunResult refused = Host(dir_.Path(), args);
  // A refusal at run time exits with 1; the usage errors tested below exit with 2.
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(refused.err.find(kind.files.front()), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("0x3C0005"), std::string::npos) << refused.err;
  EXPECT_EQ(TestSupport::FileSha256(taken), before);
  // For a kind with several files, the refusal must leave neither the other extents nor a
  // descriptor behind.
  EXPECT_EQ(FolderEntries(dir_.Path()), std::vector<std::string>{kind.files.front()}) << "made other files";
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, HostCreateVmdk, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

// Each case has a single mistake, so the flag named in the error can only come from that one. A
// missing --size is reported by name too, and of two kinds that exclude each other the later flag
// is expected.
TEST(HostCreateVmdkUsage, BadValuesAreUsageErrorsNamingTheFlag) {
  TestSupport::TempDir dir("corvane-create-vmdk-usage");
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"create-vmdk", "d.vmdk", "--size", "2G", "--adapter", "scsi"}, "--adapter"},
      {{"create-vmdk", "d.vmdk", "--size", "0"}, "--size"},
      {{"create-vmdk", "d.vmdk"}, "--size"},
      {{"create-vmdk", "d.vmdk", "--size", "2G", "--vmfs", "--esx2"}, "--esx2"},
  };
  for (const auto& c : cases) {
    const RunResult r = Host(dir.Path(), c.args);
    EXPECT_EQ(r.status, 2) << c.named << ": " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
  }
  EXPECT_TRUE(FolderEntries(dir.Path()).empty());
}

}  // namespace
