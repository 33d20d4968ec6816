// A load option pointed at partitions of fake disks, written out and read
// by efibootdump -f: HD(number,GPT|MBR,signature,start,size) and the file
// path the option already had; failures leave what was written before.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "boot/restore_linux/load_option_target.h"
#include "tests/boot/fake_workspace.h"
#include "tests/support/process.h"

namespace LoadOptionTarget {

using namespace TestBoot;

// Written in upper case on purpose of the comparison: the GPT row expects the same digits in lower
// case, as efibootdump prints them.
constexpr char kGuid[] = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

// Builds a computer with one disk and one partition and returns that partition. The default start
// 411648 is the 0x64800 of the expected nodes, and the size 40960 is their 0xa000. A null `guid`
// leaves the partition GUID at its default, which the row without a GUID needs.
boost::shared_ptr<qir::partition_info> PartitionOn(uint32_t scheme, const char* guid, uint32_t number,
                                                   uint64_t start = 411648) {
  FakeComputerPlan c;
  c.id = 1;
  FakeDiskPlan d;
  d.id = 11;
  d.scheme = scheme;
  // The MBR row expects this value as 0xa0b0c0d, since the dump drops the leading zero.
  d.ntSignature = 0x0A0B0C0D;
  FakePartitionPlan p;
  p.id = 101;
  p.start = start;
  p.size = 40960;
  p.number = number;
  if (guid != nullptr) qir::Guid::FromString(p.partitionGuid, guid);
  d.partitions.push_back(p);
  c.disks.push_back(d);
  return MakeFakeDisk(Share(c), 0)->get_partitions()->get();
}

std::string Dump(Uefi::LoadOptions& option, const TestSupport::TempDir& dir) {
  std::vector<uint8_t> bytes;
  // Serialize is called on the implementation class, so the option is cast down first. On a null
  // result the helper returns an empty text, and the caller's searches fail instead of the test
  // crashing.
  auto* made = dynamic_cast<Uefi::LoadOptionsImpl*>(&option);
  EXPECT_NE(made, nullptr);
  if (made == nullptr) return "";
  EXPECT_FALSE(made->Serialize(bytes).Failed());
  const std::string file = dir / "Boot0001";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before efibootdump opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const TestSupport::RunResult run = TestSupport::RunProgram({"efibootdump", "-f", file});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(LoadOptionTarget, TheHardDriveNodeNamesThePartition) {
  TestSupport::TempDir dir("corvane-load-option");
  const struct {
    const char* what;
    uint32_t scheme;
    const char* guid;
    // Error codes from the outermost to the innermost reason, so {0x39000C, 0x39000B} is 0x39000C
    // caused by 0x39000B. An empty list means success.
    std::vector<uint32_t> codes;
    std::string node;  // in efibootdump's text, "" when none is written
  } rows[] = {
      {"a GPT partition", 8, kGuid, {}, "HD(3,GPT,a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d,0x64800,0xa000)"},
      {"an MBR partition", 2, nullptr, {}, "HD(3,MBR,0xa0b0c0d,0x64800,0xa000)"},
      {"a GPT partition without GUID", 8, nullptr, {0x39000C}, ""},
      {"a disk of another scheme", 4, kGuid, {0x39000C, 0x39000B}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    boost::shared_ptr<Uefi::LoadOptions> option;
    const Common::Error pointed = qir::RetargetLoadOption(PartitionOn(row.scheme, row.guid, 3), option);
    std::vector<uint32_t> codes;
    for (Common::Error at = pointed; !at.Empty(); at = at.Reason()) codes.push_back(at.Code());
    EXPECT_EQ(codes, row.codes);
    // Holds for the failing rows too: the call leaves an option object even when it returns an
    // error.
    ASSERT_TRUE(option);
    if (row.node.empty()) {
      uint32_t scheme = 0;
      // Either answer shows that no partition was named: the query fails, or it reports scheme 0.
      EXPECT_TRUE(option->GetPartitionScheme(scheme).Failed() || scheme == 0);
      continue;
    }
    // Set after the first retarget, so that the second one below has a description and a file path
    // to preserve.
    ASSERT_FALSE(option->SetDescription(u"Windows Boot Manager").Failed());
    ASSERT_FALSE(option->SetFilePath(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi").Failed());
    const std::string text = Dump(*option, dir);
    EXPECT_NE(text.find("Windows Boot Manager"), std::string::npos) << text;
    EXPECT_NE(text.find(row.node + "/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)"), std::string::npos) << text;
    // Pointed again at the partition moved to another number and start:
    // the node follows, the description and the file stay.
    EXPECT_FALSE(qir::RetargetLoadOption(PartitionOn(row.scheme, row.guid, 1, 0xC9000), option).Failed());
    std::string again = row.node;
    // Index 3 is the partition number, just after the three characters "HD(". The next line swaps
    // the seven characters of the start, so the MBR node becomes
    // HD(1,MBR,0xa0b0c0d,0xc9000,0xa000), with signature and size as before.
    again.replace(3, 1, "1");
    again.replace(again.find("0x64800"), 7, "0xc9000");
    const std::string moved = Dump(*option, dir);
    EXPECT_NE(moved.find("Windows Boot Manager " + again + "/File(\\EFI\\Microsoft\\Boot\\bootmgfw.efi)"),
              std::string::npos)
        << moved;
  }
}

}  // namespace LoadOptionTarget
