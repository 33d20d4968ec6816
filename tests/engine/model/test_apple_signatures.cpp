// Apple map disk signatures on the local computer over images served by the
// device-table stand-in: of two dd-cloned maps the refresh renews one, in
// every entry of its image, and a second refresh changes nothing; a copy
// served read-only is never written.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "engine/core/property_keys.h"
#include "engine/model/disk.h"
#include "tests/engine/model/local_computer_rig.h"
#include "tests/support/process.h"

namespace {

using Fdisk::WiseObject;
namespace DiskKeys = Fdisk::DiskKeys;

// Builds Apple partition map images with parted, stamps a chosen signature into each entry, and
// reads the signatures back from the raw bytes with od. The tests list the images in a manifest,
// which must be set before the local computer is opened, then compare the model's signature
// property with the bytes on disk. Reading through od keeps the check independent of the engine's
// own parser.
class AppleSignatures : public PlatformTest::LocalComputerTest<> {
 protected:
  // The map's entry count and each entry's signature, as `od` reads them.
  static std::vector<uint32_t> Signatures(const std::string& path) {
    // The first map entry starts at byte 512 and holds the entry count at offset 4. A count of 3
    // gives reads at 648, 1160 and 1672; the cap stops a corrupt count from starting more than 63
    // od runs.
    std::vector<uint32_t> out;
    const uint32_t count = Word(path, 512 + 4);
    for (uint32_t e = 1; e <= count && e < 64; ++e) out.push_back(Word(path, e * 512 + 136));
    return out;
  }
  static uint32_t Word(const std::string& path, uint64_t offset) {
    const std::string text = TestSupport::ToolOutput(
        {"od", "-A", "n", "-t", "u4", "--endian=big", "-j", std::to_string(offset), "-N", "4", path});
    return static_cast<uint32_t>(std::stoul(text));
  }
  std::string MapImage(const std::string& name, uint32_t signature) {
    const std::string path = dir_ / name;
    PlatformTest::MakeSparse(path, 16 << 20);
    const TestSupport::RunResult made = TestSupport::RunProgram(
        {PlatformTest::SbinTool("parted"), "-s", path, "mklabel", "mac", "mkpart", "a", "hfs+", "1MiB", "4MiB"}, "");
    EXPECT_EQ(made.status, 0) << made.err;
    const size_t entries = Signatures(path).size();
    for (size_t e = 1; e <= entries; ++e) {
      // Big-endian, to match how Word reads it back. The explicit length of 4 below keeps zero
      // bytes, which signature 0 consists of, and conv=notrunc keeps the image from being cut off
      // after the patch.
      uint8_t bytes[4];
      Common::PutBE32(bytes, signature);
      const TestSupport::RunResult patched = TestSupport::RunProgram(
          {"dd", "of=" + path, "bs=1", "seek=" + std::to_string(e * 512 + 136), "conv=notrunc", "status=none"},
          std::string(reinterpret_cast<const char*>(bytes), 4));
      EXPECT_EQ(patched.status, 0) << patched.err;
    }
    return path;
  }
  // A byte-for-byte copy, so both images carry the same signature.
  std::string Clone(const std::string& from, const std::string& name) {
    const std::string path = dir_ / name;
    const TestSupport::RunResult cloned = TestSupport::RunProgram({"dd", "if=" + from, "of=" + path, "bs=1M", "status=none"}, "");
    EXPECT_EQ(cloned.status, 0) << cloned.err;
    return path;
  }
  static bool AllEqual(const std::vector<uint32_t>& values) {
    // An empty list fails too, so callers may index the first element once this has been asserted.
    return !values.empty() && std::set<uint32_t>(values.begin(), values.end()).size() == 1;
  }
};

TEST_F(AppleSignatures, TheRefreshRenewsOneOfTwoClonesInEveryEntryOfItsImage) {
  const std::string first = MapImage("first.img", 0x1234ABCD);
  const std::string second = Clone(first, "second.img");
  SetManifest({first + " 512", second + " 512"});

  OpenLocalComputer();

  const Fdisk::ComputerImpl::DiskIdMap disks = local_->GetDisks();
  ASSERT_EQ(disks.size(), 2u);
  // Held across the later refresh, so the same disk object is asked again at the end.
  const WiseObject<Fdisk::DiskImpl> lower = disks.begin()->second.Lock();
  const WiseObject<Fdisk::DiskImpl> higher = disks.rbegin()->second.Lock();
  ASSERT_TRUE(lower && higher);
  // The property is decimal text: 0x1234ABCD reads "305441741".
  const std::string kept = std::to_string(0x1234ABCDu);
  EXPECT_EQ(higher->GetProperties().GetOr(DiskKeys::kSignature, std::string()), kept);
  const std::string renewed = lower->GetProperties().GetOr(DiskKeys::kSignature, std::string());
  EXPECT_NE(renewed, kept);
  EXPECT_FALSE(renewed.empty());

  const std::vector<uint32_t> a = Signatures(first), b = Signatures(second);
  ASSERT_TRUE(AllEqual(a) && AllEqual(b)) << "the signature sits in every entry";
  // Exactly one image may keep the old value. Which file belongs to the lower disk id is not
  // assumed, so the changed one is picked by value.
  ASSERT_EQ((a[0] == 0x1234ABCD) + (b[0] == 0x1234ABCD), 1) << a[0] << " " << b[0];
  const uint32_t changed = a[0] == 0x1234ABCD ? b[0] : a[0];
  EXPECT_EQ(std::to_string(changed), renewed);
  EXPECT_EQ(TestSupport::RunProgram({PlatformTest::SbinTool("parted"), "-s", "-m", first, "print"}, "").status, 0);

  // The signatures now differ, so nothing is left to renew.
  local_->Refresh(nullptr);
  EXPECT_EQ(Signatures(first), a);
  EXPECT_EQ(Signatures(second), b);
  EXPECT_EQ(lower->GetProperties().GetOr(DiskKeys::kSignature, std::string()), renewed);
}

TEST_F(AppleSignatures, ACopyServedReadOnlyIsNeverWritten) {
  const std::string first = MapImage("first.img", 0x1234ABCD);
  const std::string second = Clone(first, "second.img");
  const std::string fresh = MapImage("zero.img", 0);
  // sha256sum prints the file name after the digest; only the 64 hex digits are compared.
  const std::string kept = TestSupport::ToolOutput({"sha256sum", second}).substr(0, 64);
  SetManifest({first + " 512", second + " 512 flags=16", fresh + " 512"});

  OpenLocalComputer();
  local_->Refresh(nullptr);

  EXPECT_EQ(TestSupport::ToolOutput({"sha256sum", second}).substr(0, 64), kept);
  // A parted map carries signature 0, renewed at load on a writable image.
  const std::vector<uint32_t> renewed = Signatures(fresh);
  ASSERT_TRUE(AllEqual(renewed));
  EXPECT_NE(renewed[0], 0u);
}

}  // namespace
