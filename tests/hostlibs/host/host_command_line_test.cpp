// The host's command-line pieces: the one flag parser every command uses,
// sizes with units read as sfdisk reads them and shown as sfdisk -l shows
// them, partition types by byte, GUID or alias, and the Linux numbering of
// a disk's partitions.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "hostlibs/host/command_line.h"
#include "hostlibs/host/partition_numbers.h"
#include "hostlibs/host/partition_types.h"
#include "hostlibs/host/sizes.h"
#include "tests/hostlibs/host/host_test_files.h"

namespace {

using HostTest::Contents;

// Calls the host's parsing and naming functions directly and checks them against tables of inputs
// with their expected results. The two flag tests share this made-up command, in which a flag with
// a null value name takes no value and at most one positional argument is accepted. Messages go to
// temporary files that are read back and compared whole. Sizes, partition types, partition numbers
// and decimals are then tested on their own, without the flag parser. Several tests preset the
// output variable, so that a refused input can be seen to leave it alone.
const Host::CommandSyntax kSyntax{"demo",
                                  "NAME --disk N [--commit]",
                                  "A command to read flags with.",
                                  {{"--disk", "N", "the disk"}, {"--commit", nullptr, "write"}, {"--a", nullptr, "a"},
                                   {"--b", "B", "b"}},
                                  0,
                                  1};

TEST(HostCommandLine, OneRuleForEveryFlag) {
  struct Case {
    std::vector<std::string> args;
    // False both for a usage error and for help; status tells them apart, 2 for the error and 0
    // for help.
    bool runs;
    int status;
    std::string err;    // the whole of stderr
    std::string disk;   // --disk's value when it runs
    bool commit;
    std::string positional;
  } cases[] = {
      {{"--disk", "3", "--commit"}, true, 0, "", "3", true, ""},
      {{"name", "--disk=4"}, true, 0, "", "4", false, "name"},
      {{"--disk", "-1"}, true, 0, "", "-1", false, ""},  // a value is taken as given, checked by its reader
      {{"--disk"}, false, 2, "corvane_host: demo: --disk needs a value (N)\n", "", false, ""},
      {{"--disk", "1", "--disk", "2"}, false, 2, "corvane_host: demo: flag given twice: --disk\n", "", false, ""},
      {{"--disk=1", "--disk", "1"}, false, 2, "corvane_host: demo: flag given twice: --disk\n", "", false, ""},
      {{"--commit", "--commit"}, false, 2, "corvane_host: demo: flag given twice: --commit\n", "", false, ""},
      {{"--commit=yes"}, false, 2, "corvane_host: demo: flag takes no value: --commit\n", "", false, ""},
      {{"--frob"}, false, 2, "corvane_host: demo: unknown flag: --frob\n", "", false, ""},
      {{"-x"}, false, 2, "corvane_host: demo: unknown flag: -x\n", "", false, ""},
      {{"one", "two"}, false, 2, "corvane_host: demo: unexpected argument: two\n", "", false, ""},
      {{"--frob", "--help"}, false, 0, "", "", false, ""},
      {{"-h"}, false, 0, "", "", false, ""},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    // The pointers lead into the strings of c.args, which outlive both the call and the reads from
    // flags below. The cast only meets the char** parameter.
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Host::ParsedFlags flags;
    // Starts at a value no case expects, so ParseFlags has to set the status itself, even when the
    // command runs.
    int status = -1;
    const bool runs =
        Host::ParseFlags(kSyntax, static_cast<int>(argv.size()), argv.data(), flags, out, err, status);
    const std::string what = c.args.empty() ? "" : c.args[0] + "...";
    EXPECT_EQ(runs, c.runs) << what;
    EXPECT_EQ(status, c.status) << what;
    EXPECT_EQ(Contents(err), c.err) << what;
    const std::string printed = Contents(out);
    // Help was asked for: the usage text goes to out and nothing to err. In the case "--frob
    // --help" help wins although an unknown flag stands before it.
    if (!c.runs && c.status == 0) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(printed.rfind("usage: corvane_host [GLOBAL FLAGS] demo NAME --disk N [--commit]\n", 0), 0u) << printed;
      EXPECT_NE(printed.find("  --disk N"), std::string::npos) << printed;
    } else {
      EXPECT_EQ(printed, "") << what;
    }
    if (c.runs) {
      EXPECT_EQ(flags.Value("--disk"), c.disk) << what;
      EXPECT_EQ(flags.Has("--commit"), c.commit) << what;
      EXPECT_EQ(flags.Positional().empty() ? "" : flags.Positional()[0], c.positional) << what;
    }
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(HostCommandLine, RequiredExclusiveAndNumberFlags) {
  std::vector<std::string> args = {"--a", "--b", "x", "--disk", "07"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  Host::ParsedFlags flags;
  int status = 0;
  // One file collects the messages of all the checks below and is read once at the end, so the
  // calls that succeed are also shown to print nothing.
  FILE* err = std::tmpfile();
  ASSERT_TRUE(Host::ParseFlags(kSyntax, static_cast<int>(argv.size()), argv.data(), flags, stdout, err, status));
  // --commit is in the list but was not given, so the message names only --a and --b, the two that
  // clash.
  EXPECT_FALSE(Host::ExclusiveFlags(kSyntax, flags, {"--commit", "--a", "--b"}, err));
  EXPECT_TRUE(Host::ExclusiveFlags(kSyntax, flags, {"--commit", "--a"}, err));
  // --a is present and passes; only the missing --commit is reported.
  EXPECT_FALSE(Host::RequireFlags(kSyntax, flags, {"--a", "--commit"}, err));
  uint64_t disk = 0;
  // "07" reads as decimal 7: a leading zero is allowed and does not mean octal.
  EXPECT_TRUE(Host::NumberFlag(kSyntax, flags, "--disk", disk, err));
  EXPECT_EQ(disk, 7u);
  // Preset to 5 to show that a value that is no number, here "x", leaves the variable as it was.
  uint64_t b = 5;
  EXPECT_FALSE(Host::NumberFlag(kSyntax, flags, "--b", b, err));
  EXPECT_EQ(b, 5u);
  uint64_t unset = 9;
  // A flag that was not given is no error and the variable keeps its value, so a caller can put
  // its default there beforehand.
  EXPECT_TRUE(Host::NumberFlag(kSyntax, flags, "--commit", unset, err));
  EXPECT_EQ(unset, 9u);
  EXPECT_EQ(Contents(err),
            "corvane_host: demo: conflicting flags: --a and --b\n"
            "corvane_host: demo: missing flag: --commit\n"
            "corvane_host: demo: --b needs a whole number, not \"x\"\n");
  std::fclose(err);
}

TEST(HostCommandLine, SizesReadAsSfdiskReadsThem) {
  struct Case {
    const char* text;
    // A bare number counts sectors whatever their size, so "2048" stays 2048 at 512 and at 4096. A
    // number with a unit counts bytes and is divided: 10MiB is 10485760 bytes, or 20480 sectors of
    // 512.
    uint64_t sectorSize;
    bool ok;
    // Rounded down to whole sectors: 1MB is 1000000 bytes, 1953.125 sectors of 512, and gives
    // 1953. K and KiB are powers of 1024, KB and its like powers of 1000. A size that rounds to
    // nothing, as 1K does on 4096-byte sectors, is refused. So is one whose bytes pass 64 bits:
    // 36028797018963968 is 2^55 sectors, and times 512 that is 2^64.
    uint64_t sectors;
  } cases[] = {
      {"2048", 512, true, 2048},         {"2048", 4096, true, 2048},      {"10MiB", 512, true, 20480},
      {"10M", 512, true, 20480},         {"1M", 4096, true, 256},         {"+100M", 512, true, 204800},
      {"1G", 512, true, 2097152},        {"1GiB", 4096, true, 262144},    {"1T", 512, true, 1ull << 31},
      {"2K", 512, true, 4},              {"1KiB", 512, true, 2},          {"1MB", 512, true, 1953},
      {"1GB", 4096, true, 244140},       {"3K", 2048, true, 1},           {"1P", 512, true, 1ull << 41},
      {"1K", 4096, false, 0},            {"0", 512, false, 0},            {"", 512, false, 0},
      {"M", 512, false, 0},              {"1.5G", 512, false, 0},         {"10X", 512, false, 0},
      {"1Mi", 512, false, 0},            {"1mib", 512, false, 0},         {"1iB", 512, false, 0},
      {"-1", 512, false, 0},             {"++1", 512, false, 0},          {"1 M", 512, false, 0},
      {"99999999999999999999", 512, false, 0}, {"16777216T", 512, false, 0}, {"36028797018963968", 512, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t sectors = 12345;
    std::string why;
    // The first flag lets the text begin with "+", the second lets it be 0. These cases read
    // sizes, so "+100M" passes and "0" does not.
    EXPECT_EQ(Host::ParseSectors(c.text, c.sectorSize, true, false, sectors, why), c.ok) << c.text << ": " << why;
    if (c.ok) {
      EXPECT_EQ(sectors, c.sectors) << c.text;
    } else {
      // The reason quotes the text as it was given, even when that is empty.
      EXPECT_NE(why.find(std::string("\"") + c.text + "\""), std::string::npos) << why;
    }
  }
  // A start may be sector 0, and takes no "+".
  uint64_t sectors = 1;
  std::string why;
  EXPECT_TRUE(Host::ParseSectors("0", 512, false, true, sectors, why));
  EXPECT_EQ(sectors, 0u);
  EXPECT_FALSE(Host::ParseSectors("+1M", 512, false, true, sectors, why));
}

// The sizes sfdisk -l printed for these byte counts.
TEST(HostCommandLine, SizesShownAsSfdiskShowsThem) {
  // The unit is the largest power of 1024 that fits, chosen before rounding to one decimal, and a
  // zero decimal is dropped. So 1048575 bytes, one short of 1M, show as 1024K, and 5120000 bytes
  // are 4.88 MiB and show as 4.9M.
  struct Case {
    uint64_t bytes;
    const char* shown;
  } cases[] = {
      {0, "0B"},          {512, "512B"},       {1023, "1023B"},      {1024, "1K"},
      {1048064, "1023.5K"}, {1048575, "1024K"}, {5120000, "4.9M"},    {10485760, "10M"},
      {15360000, "14.6M"}, {1536000, "1.5M"},   {51200000, "48.8M"},  {1610612736, "1.5G"},
      {1ull << 40, "1T"},  {(1ull << 60) + (1ull << 59), "1.5E"}, {UINT64_MAX, "16E"},
  };
  for (const Case& c : cases) EXPECT_EQ(Host::HumanSize(c.bytes), c.shown) << c.bytes;
}

TEST(HostCommandLine, PartitionTypesByByteGuidOrAlias) {
  struct Case {
    const char* label;
    // An alias is tried ahead of a hex byte: "E" on dos gives 0x05, the extended type, not 0x0E.
    // Zero is refused as a byte and as a GUID, since both tables use it to mark an unused entry.
    // "100" does not fit a byte, and "home" has a meaning on gpt only.
    const char* text;
    bool ok;
    int mbr;
    // A type fills only the field of its own label: mbr stays 0 on gpt and this stays empty on
    // dos. A GUID typed in lower case comes back in upper case.
    const char* gpt;
  } cases[] = {
      {"dos", "83", true, 0x83, ""},
      {"dos", "0x0c", true, 0x0C, ""},
      {"dos", "EF", true, 0xEF, ""},
      {"dos", "linux", true, 0x83, ""},
      {"dos", "L", true, 0x83, ""},
      {"dos", "Swap", true, 0x82, ""},
      {"dos", "uefi", true, 0xEF, ""},
      {"dos", "esp", true, 0xEF, ""},
      {"dos", "lvm", true, 0x8E, ""},
      {"dos", "raid", true, 0xFD, ""},
      {"dos", "extended", true, 0x05, ""},
      {"dos", "E", true, 0x05, ""},
      {"dos", "home", false, 0, ""},
      {"dos", "0", false, 0, ""},
      {"dos", "100", false, 0, ""},
      {"dos", "0FC63DAF-8483-4772-8E79-3D69D8477DE4", false, 0, ""},
      {"gpt", "linux", true, 0, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
      {"gpt", "esp", true, 0, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
      {"gpt", "home", true, 0, "933AC7E1-2EB4-4F13-B844-0E14E2AEF915"},
      {"gpt", "S", true, 0, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
      {"gpt", "0fc63daf-8483-4772-8e79-3d69d8477de4", true, 0, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
      {"gpt", "extended", false, 0, ""},
      {"gpt", "83", false, 0, ""},
      {"gpt", "00000000-0000-0000-0000-000000000000", false, 0, ""},
      {"gpt", "0FC63DAF-8483-4772-8E79-3D69D8477DE", false, 0, ""},
      {"gpt", "0FC63DAF-8483-4772-8E79+3D69D8477DE4", false, 0, ""},
      {"raw", "linux", false, 0, ""},
  };
  for (const Case& c : cases) {
    Host::PartitionType type;
    std::string why;
    EXPECT_EQ(Host::ParsePartitionType(c.label, c.text, type, why), c.ok) << c.label << " " << c.text << ": " << why;
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      // A refused text has no type to compare.
      continue;
    }
    EXPECT_EQ(type.mbr, c.mbr) << c.text;
    EXPECT_EQ(type.gpt, c.gpt) << c.text;
  }
  EXPECT_TRUE(Host::IsExtendedType(0x05) && Host::IsExtendedType(0x0F) && Host::IsExtendedType(0x85));
  EXPECT_FALSE(Host::IsExtendedType(0x83));
}

// Builds a partition for the numbering cases. A number of 0 means that the view carries none. Each
// size is 100 although the starts lie only 10 apart, so the extents overlap; the expected numbers
// rest on order, kind and carried number alone. An extended partition does not count as primary
// here.
Host::Extent Part(uint64_t start, const char* kind, uint32_t number) {
  Host::Extent e;
  e.start = start;
  e.size = 100;
  e.kind = kind;
  e.primary = std::string(kind) == "primary";
  e.number = number;
  return e;
}

TEST(HostCommandLine, PartitionsNumberedAsLinuxNamesThem) {
  struct Case {
    const char* what;
    const char* label;
    std::vector<Host::Extent> partitions;  // by start
    // Carried numbers are honoured first, then the rest take the lowest free ones by start,
    // logicals from 5 up. In the case with some numbers the extended partition holds 1, so the
    // primary at 10 gets 2; the logical at 40 holds 5, so the one at 30 gets 6. Where two entries
    // both carry 2, the first keeps it and the second gets 1.
    std::vector<uint32_t> numbers;         // each partition's, in that order
  } cases[] = {
      {"dos numbers the view carries: a gap among the primaries", "dos",
       {Part(10, "primary", 1), Part(20, "primary", 3), Part(30, "extended", 4), Part(40, "logical", 5),
        Part(50, "logical", 6)},
       {1, 3, 4, 5, 6}},
      {"dos logicals whose chain runs against their starts", "dos",
       {Part(10, "primary", 2), Part(30, "extended", 1), Part(40, "logical", 6), Part(50, "logical", 5)},
       {2, 1, 6, 5}},
      {"dos without numbers: by start, logicals from 5", "dos",
       {Part(10, "primary", 0), Part(20, "extended", 0), Part(30, "logical", 0), Part(40, "primary", 0),
        Part(50, "logical", 0)},
       {1, 2, 5, 3, 6}},
      {"dos with some numbers: the rest take the numbers left", "dos",
       {Part(10, "primary", 0), Part(20, "extended", 1), Part(30, "logical", 0), Part(40, "logical", 5)},
       {2, 1, 6, 5}},
      {"gpt numbered by entry", "gpt", {Part(10, "", 3), Part(20, "", 1), Part(30, "", 0)}, {3, 1, 2}},
      {"a number given twice keeps the first", "gpt", {Part(10, "", 2), Part(20, "", 2)}, {2, 1}},
  };
  for (const Case& c : cases) {
    Host::DiskListing disk;
    disk.label = c.label;
    disk.partitions = c.partitions;
    // The map points into disk.partitions, so disk must stay alive and its vector unchanged while
    // the map is in use.
    const std::map<uint32_t, const Host::Extent*> numbered = Host::NumberPartitions(disk);
    // Equal counts show that no partition was dropped, not even where two carry the same number.
    EXPECT_EQ(numbered.size(), disk.partitions.size()) << c.what;
    for (size_t i = 0; i < disk.partitions.size(); ++i) {
      const Host::Extent* found = Host::FindPartition(disk, c.numbers[i]);
      // Compares addresses, not contents: the lookup must return the listing's own element.
      EXPECT_EQ(found, &disk.partitions[i]) << c.what << ": partition at " << disk.partitions[i].start;
    }
    EXPECT_EQ(Host::FindPartition(disk, 99), nullptr) << c.what;
  }
  EXPECT_EQ(Host::PartitionDeviceName("disk.img", 5), "disk.img5");
  // A device name that ends in a digit gets a "p" before the number, or nvme0n1 and 2 would run
  // together as nvme0n12.
  EXPECT_EQ(Host::PartitionDeviceName("/dev/nvme0n1", 2), "/dev/nvme0n1p2");
  EXPECT_EQ(Host::PartitionDeviceName("/dev/sda", 12), "/dev/sda12");
}

}  // namespace

namespace {

// The rule written out plainly: digits only, and the whole number must fit.
bool DecimalByRule(const std::string& text, uint64_t& value) {
  // Checked over the whole length, so an embedded null character is refused like any other
  // non-digit. Without this "12a" would be parsed up to the letter.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  uint64_t parsed = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // from_chars reports a number beyond 64 bits as out of range; leading zeros do no harm, however
  // many there are.
  if (failed != std::errc() || end != text.data() + text.size()) return false;
  // Written only on success, the same promise that the tests ask of ParseDecimal.
  value = parsed;
  return true;
}

}  // namespace

TEST(HostCommandLine, DecimalsReadDigitsOnlyAndRefuseWhatDoesNotFit) {
  struct Case {
    // A std::string rather than a C string, so the case with a null character inside keeps its
    // full length of 3.
    std::string text;
    bool ok;
    uint64_t value;
  };
  const std::vector<Case> cases = {
      {"0", true, 0},
      {"007", true, 7},
      {"1048576", true, 1048576},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"18446744073709551620", false, 0},
      {"99999999999999999999", false, 0},
      {"000000000000000000000000018446744073709551615", true, UINT64_MAX},
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12a", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
      {std::string("1\0" "2", 3), false, 0},
      {"\xd9\xa1", false, 0},
      {"/", false, 0},
      {":", false, 0},
  };
  for (const Case& c : cases) {
    // On a refusal this value must still be here afterwards. The limit is tested from both sides:
    // 18446744073709551615 is the largest 64-bit number, and one more is refused.
    uint64_t value = 12345;
    EXPECT_EQ(Host::ParseDecimal(c.text, value), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
  // Seeded strings of digits and near-digits, long enough to overflow.
  std::mt19937_64 random(54);
  // "/" and ":" are the ASCII neighbours of "0" and "9", so a digit range that is one too wide on
  // either side would show.
  const std::string alphabet = "0123456789/:a 9";
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 23, and the largest 64-bit number has 20 digits, so the set holds
    // empty strings, numbers that fit and numbers that do not.
    std::string text(random() % 24, '0');
    // Seven characters in eight are plain digits and the rest are drawn from the alphabet, itself
    // mostly digits. That keeps many of the long strings all digits, so they reach the overflow
    // check instead of failing on a stray character.
    for (char& c : text) c = random() % 8 ? static_cast<char>('0' + random() % 10) : alphabet[random() % alphabet.size()];
    // Both start from the same value, so the comparison of got with expected also covers refusals,
    // where neither reader may write.
    uint64_t expected = 1, got = 1;
    const bool want = DecimalByRule(text, expected);
    ASSERT_EQ(Host::ParseDecimal(text, got), want) << '"' << text << '"';
    ASSERT_EQ(got, expected) << '"' << text << '"';
  }
}
