// The host's ramdisk builder over ramdisks made by cpio and gzip and over
// plain bytes: the original is kept byte for byte, and the real cpio lists
// and unpacks the archive after it, folders first. Refused names and sizes
// write nothing; a short read or a refused write fails the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot/activation/activation_errors.h"
#include "boot/activation/cpio_ramdisk_builder.h"
#include "boot/activation/script_writer.h"
#include "common/text.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/activation/cpio_ramdisk_check.h"
#include "tests/support/process.h"

namespace cpio_ramdisk_builder_test {

using LoaderActivator::CpioRamdiskBuilder;
using LoaderActivator::StrFileImpl;

std::string Pattern(size_t size, uint8_t seed) {
  std::string bytes(size, '\0');
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>(seed + k * 13 + k / 509);
  return bytes;
}

// A file that claims `claimed` bytes and reads `real` of them.
class ClaimingFile : public si_file {
 public:
  ClaimingFile(uint64_t claimed, uint32_t real) : claimed_(claimed), real_(real) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = std::min(size, real_ - at_);
    std::memset(buffer, 'c', count);
    at_ += count;
  }
  void Rewind() override { at_ = 0; }
  uint64_t GetSize() override { return claimed_; }

 private:
  uint64_t claimed_;
  uint32_t real_;
  uint32_t at_ = 0;
};

// An output that takes `room` bytes and refuses the rest.
class FullOutput : public o_file {
 public:
  explicit FullOutput(uint32_t room) : room_(room) {}
  void Write(const void*, uint32_t size, uint32_t& count) override {
    count = std::min(size, room_);
    room_ -= count;
    if (count < size) SetError(Common::Error(0, 0x7A0001));
  }

 private:
  uint32_t room_;
};

std::string Contents(Common::MemoryFile& file) {
  const uint64_t size = file.GetSize();
  return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(file.Data()), size);
}

class CpioRamdiskBuild : public testing::Test {
 protected:
  TestSupport::TempDir dir_{"corvane-cpio-ramdisk"};
};

TEST_F(CpioRamdiskBuild, KeepsTheRamdiskAndAppendsAnArchiveTheRealCpioUnpacks) {
  const std::map<std::string, std::string> own = {{"init", "#!/bin/sh\necho own init\n"},
                                                 {"etc/fstab", "none / tmpfs\n"}};
  const std::string netConf = "dhcp eth0\n";
  const std::string blob = Pattern(70001, 3);
  struct Row {
    const char* name;
    std::string ramdisk;
    bool archive, gzip;
    std::vector<std::pair<std::string, std::string>> added;  // path, bytes
    std::string listed;                                      // cpio -t of the appended part
  };
  const std::string cpio = CpioCheck::MakeArchive(dir_.Path(), own, false);
  const std::string gz = CpioCheck::MakeArchive(dir_.Path(), own, true);
  ASSERT_EQ(cpio.compare(0, 6, "070701"), 0) << cpio.substr(0, 40);
  ASSERT_EQ(gz.compare(0, 2, "\x1F\x8B"), 0);
  const Row rows[] = {
      {"a cpio ramdisk, one file at the root's folder", cpio, true, false, {{"/etc/net.conf", netConf}},
       "etc\netc/net.conf\n"},
      {"a gzip'd ramdisk, nested folders shared, a name without a slash", gz, true, true,
       {{"/usr/lib/a/one.bin", blob}, {"usr/lib/b/two", "2"}, {"top", ""}},
       "usr\nusr/lib\nusr/lib/a\nusr/lib/a/one.bin\nusr/lib/b\nusr/lib/b/two\ntop\n"},
      {"plain bytes of an odd size, the same path twice, a name above U+00FF", Pattern(4097, 9), false, false,
       {{"/etc/config", "first"}, {"/etc/config", "second"}, {"/etc/\xD0\x96\xE2\x82\xAC.txt", "wide"}},
       "etc\netc/config\netc/config\netc/\xD0\x96\xE2\x82\xAC.txt\n"},
      {"an empty ramdisk", std::string(), false, false, {{"/etc/config", netConf}}, "etc\netc/config\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StrFileImpl ramdisk(row.ramdisk.data(), static_cast<uint32_t>(row.ramdisk.size()));
    std::vector<std::unique_ptr<StrFileImpl>> held;
    std::vector<std::pair<si_file*, std::string>> files;
    std::map<std::string, std::string> expected;
    for (const auto& added : row.added) {
      held.emplace_back(new StrFileImpl(added.second.data(), static_cast<uint32_t>(added.second.size())));
      files.emplace_back(held.back().get(), added.first);
      expected[added.first.substr(added.first.find_first_not_of('/'))] = added.second;
    }
    std::unique_ptr<Common::MemoryFile> out(CreateMemoryFile());
    CpioRamdiskBuilder builder;
    const Common::Error built = builder.Append(*out, ramdisk, files);
    ASSERT_FALSE(built.Failed()) << Common::ToUtf8(built.Text());
    const CpioCheck::Parts parts = CpioCheck::TakeApart(dir_.Path(), row.ramdisk, Contents(*out), row.archive, row.gzip);
    ASSERT_EQ(parts.why, "");
    EXPECT_EQ(parts.listed, row.listed);
    EXPECT_EQ(parts.unpacked, expected);
    if (row.archive) {
      EXPECT_EQ(parts.originalListed, "etc\netc/fstab\ninit\n");
    }
  }
}

TEST_F(CpioRamdiskBuild, NothingQueuedCopiesTheRamdiskAlone) {
  const std::string bytes = Pattern(5003, 1);
  StrFileImpl ramdisk(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::unique_ptr<Common::MemoryFile> out(CreateMemoryFile());
  ASSERT_FALSE(CpioRamdiskBuilder().Append(*out, ramdisk, {}).Failed());
  EXPECT_EQ(Contents(*out), bytes);
}

TEST_F(CpioRamdiskBuild, RefusedNamesSizesReadsAndWritesFail) {
  const std::string bytes = Pattern(3000, 2);
  struct Row {
    const char* name;
    std::string path;
    uint64_t claimed;
    uint32_t real;
    uint32_t room;       // output bytes taken; UINT32_MAX: all
    uint32_t code;       // of the build's error
    bool nothingWritten;
  };
  const Row rows[] = {
      {"a path of slashes only", "///", 4, 4, UINT32_MAX, LoaderActivator::Codes::kInvalidSource, true},
      {"a .. part", "/etc/../x", 4, 4, UINT32_MAX, LoaderActivator::Codes::kInvalidSource, true},
      {"a . part", "/etc/./x", 4, 4, UINT32_MAX, LoaderActivator::Codes::kInvalidSource, true},
      {"an empty part", "/etc//x", 4, 4, UINT32_MAX, LoaderActivator::Codes::kInvalidSource, true},
      {"a trailing slash", "/etc/x/", 4, 4, UINT32_MAX, LoaderActivator::Codes::kInvalidSource, true},
      {"4 GiB", "/big", uint64_t(1) << 32, 0, UINT32_MAX, LoaderActivator::Codes::kFileTooLarge, true},
      {"a file shorter than its size", "/short", 100000, 70000, UINT32_MAX, LoaderActivator::Codes::kUnknownFileError,
       false},
      {"an output that fills inside the archive", "/etc/x", 4, 4, 3100, 0x7A0001, false},
      {"an output that fills inside the ramdisk", "/etc/x", 4, 4, 1000, 0x7A0001, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StrFileImpl ramdisk(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ClaimingFile file(row.claimed, row.real);
    const std::vector<std::pair<si_file*, std::string>> files = {{&file, row.path}};
    Common::Error built;
    if (row.room == UINT32_MAX) {
      std::unique_ptr<Common::MemoryFile> out(CreateMemoryFile());
      built = CpioRamdiskBuilder().Append(*out, ramdisk, files);
      if (row.nothingWritten) {
        EXPECT_EQ(out->GetSize(), 0u);
      }
    } else {
      FullOutput out(row.room);
      built = CpioRamdiskBuilder().Append(out, ramdisk, files);
    }
    EXPECT_EQ(built.Code(), row.code) << Common::ToUtf8(built.Text());
  }
}

TEST(CpioMemberName, TakesTheLeadingSlashesOffAndRefusesOddParts) {
  const std::pair<const char*, const char*> rows[] = {
      {"/etc/config", "etc/config"}, {"//a/b", "a/b"}, {"a", "a"},    {"a/..b", "a/..b"}, {"/...", "..."},
      {"", ""},                      {"/", ""},        {"a/", ""},    {"a/../b", ""},     {"./a", ""},
      {"a//b", ""},                  {"/..", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(LoaderActivator::CpioMemberName(row.first), row.second) << row.first;
}

}  // namespace cpio_ramdisk_builder_test
