// Load options: the bytes we write, what we read back, and the check
// before an entry is written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "boot/uefi/load_options.h"
#include "boot/uefi/uefi_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Serialized(Uefi::LoadOptionsImpl& option) {
  Bytes out;
  EXPECT_FALSE(option.Serialize(out).Failed());
  return out;
}

void Append16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Attributes 1, the description "A", then the given path list.
Bytes OptionBytes(uint16_t pathLength, const Bytes& path) {
  Bytes b = {1, 0, 0, 0};
  Append16(b, pathLength);
  b.insert(b.end(), {'A', 0, 0, 0});
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

Bytes HardDriveNode(uint16_t length, uint8_t signatureType) {
  Bytes n(42, 0);
  n[0] = 4;
  n[1] = 1;
  n[2] = static_cast<uint8_t>(length);
  n[3] = static_cast<uint8_t>(length >> 8);
  n[4] = 3;                       // partition 3
  n[8] = 0x00, n[9] = 0x08;       // start 2048
  n[16] = 0x00, n[17] = 0x10;     // size 4096
  for (int i = 0; i < 16; ++i) n[24 + i] = static_cast<uint8_t>(0xA0 + i);
  n[40] = signatureType == 1 ? 1 : 2;
  n[41] = signatureType;
  return n;
}

Bytes FileNode(const std::u16string& path) {
  Bytes n = {4, 4};
  Append16(n, static_cast<uint16_t>(2 * path.size() + 6));
  Uefi::AppendString(n, path);
  return n;
}

const Bytes kEnd = {0x7F, 0xFF, 4, 0};

TEST(LoadOptions, NewOptionAndLengthsWritten) {
  Uefi::LoadOptionsImpl fresh;
  EXPECT_EQ(Serialized(fresh), (Bytes{1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 4, 0}));
  EXPECT_EQ(fresh.filePathListLength, 4);

  // A 125-character path gets Length 256 (00 01); list length 42 + 256 + 4.
  Uefi::LoadOptionsImpl option;
  option.SetPartitionNumber(1);
  option.SetFilePath(std::u16string(125, u'x'));
  const Bytes out = Serialized(option);
  EXPECT_EQ(option.filePathListLength, 42 + 256 + 4);
  EXPECT_EQ(out[8 + 42 + 2], 0x00);
  EXPECT_EQ(out[8 + 42 + 3], 0x01);
  EXPECT_EQ(Bytes(out.end() - 4, out.end()), kEnd);

  // SetFilePath before any partition setter: the file node comes first.
  Uefi::LoadOptionsImpl fileFirst;
  fileFirst.SetFilePath(u"\\EFI\\a.efi");
  fileFirst.SetMbrSignature(0x11223344);
  const Bytes first = Serialized(fileFirst);
  EXPECT_EQ(first[8], 4);
  EXPECT_EQ(first[9], 4);
  uint32_t scheme = 0;
  EXPECT_FALSE(fileFirst.GetPartitionScheme(scheme).Failed());
  EXPECT_EQ(scheme, Uefi::kSchemeMbr);
}

TEST(LoadOptions, ParseEdgeCasesAsTable) {
  Bytes twoInstances = HardDriveNode(42, 2);
  const Bytes file = FileNode(u"\\EFI\\x.efi");
  twoInstances.insert(twoInstances.end(), file.begin(), file.end());
  twoInstances.insert(twoInstances.end(), {0x7F, 0x01, 4, 0});
  const Bytes other = {1, 1, 6, 0, 0xAB, 0xCD};  // a PCI node
  twoInstances.insert(twoInstances.end(), other.begin(), other.end());
  twoInstances.insert(twoInstances.end(), kEnd.begin(), kEnd.end());

  Bytes long46 = HardDriveNode(46, 2);
  long46.insert(long46.end(), {9, 9, 9, 9});
  long46.insert(long46.end(), kEnd.begin(), kEnd.end());

  const Bytes hardDrive = HardDriveNode(42, 2);
  Bytes tooShortList = hardDrive;
  tooShortList.insert(tooShortList.end(), kEnd.begin(), kEnd.end());

  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    size_t nodes;
    size_t optional;  // bytes left for the entry
  } cases[] = {
      {"no path list", OptionBytes(0, {7, 7}), true, 0, 2},
      {"two instances read whole", OptionBytes(static_cast<uint16_t>(twoInstances.size()), twoInstances), true, 3, 0},
      {"hard drive of length 46", OptionBytes(46 + 4, long46), true, 1, 0},
      {"lengths past the list", OptionBytes(20, tooShortList), false, 0, 0},
      {"cut inside the description", Bytes{1, 0, 0, 0, 4, 0, 'A'}, false, 0, 0},
      {"cut in the header", Bytes{1, 0, 0}, false, 0, 0},
      {"node length 0", OptionBytes(8, Bytes{1, 1, 0, 0, 0x7F, 0xFF, 4, 0}), false, 0, 0},
      {"node length 3", OptionBytes(8, Bytes{1, 1, 3, 0, 0x7F, 0xFF, 4, 0}), false, 0, 0},
      {"path without NUL", OptionBytes(12, Bytes{4, 4, 8, 0, 'a', 0, 'b', 0}), false, 0, 0},
      {"list past the data", OptionBytes(200, FileNode(u"a")), false, 0, 0},
      {"hard drive cut short", OptionBytes(46, Bytes(hardDrive.begin(), hardDrive.begin() + 30)), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uefi::LoadOptionsImpl option;
    Uefi::ByteReader reader(c.data.data(), static_cast<uint32_t>(c.data.size()));
    const Common::Error error = option.Parse(reader);
    ASSERT_EQ(!error.Failed(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error.Code(), Uefi::kErrNoNode);
      EXPECT_EQ(error.Text(), u"Incorrect boot path.");
      continue;
    }
    EXPECT_EQ(option.filePathList.size(), c.nodes);
    EXPECT_EQ(reader.Remaining(), c.optional);
    EXPECT_EQ(option.description, u"A");
  }

  // Written back: one end node after all nodes, the 46-byte node's tail zero.
  {
    Uefi::LoadOptionsImpl option;
    const Bytes data = OptionBytes(static_cast<uint16_t>(twoInstances.size()), twoInstances);
    Uefi::ByteReader reader(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_FALSE(option.Parse(reader).Failed());
    Bytes expected = HardDriveNode(42, 2);
    expected.insert(expected.end(), file.begin(), file.end());
    expected.insert(expected.end(), other.begin(), other.end());
    expected.insert(expected.end(), kEnd.begin(), kEnd.end());
    EXPECT_EQ(Serialized(option), OptionBytes(static_cast<uint16_t>(expected.size()), expected));
  }
  {
    Uefi::LoadOptionsImpl option;
    const Bytes data = OptionBytes(50, long46);
    Uefi::ByteReader reader(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_FALSE(option.Parse(reader).Failed());
    Bytes expected = HardDriveNode(46, 2);
    expected.insert(expected.end(), {0, 0, 0, 0});
    expected.insert(expected.end(), kEnd.begin(), kEnd.end());
    EXPECT_EQ(Serialized(option), OptionBytes(50, expected));
  }
}

TEST(LoadOptions, GettersSettersAndCopy) {
  // SetPartitionStart makes a GPT node; the MBR signature then stays GPT.
  Uefi::LoadOptionsImpl gpt;
  gpt.SetPartitionStart(2048);
  gpt.SetMbrSignature(0xDEADBEEF);
  uint32_t scheme = 0, signature = 0;
  EXPECT_FALSE(gpt.GetPartitionScheme(scheme).Failed());
  EXPECT_EQ(scheme, Uefi::kSchemeGpt);
  EXPECT_EQ(gpt.GetMbrSignature(signature).Code(), Uefi::kErrWrongScheme);

  // Signature type 0: neither scheme; no hard drive: no node.
  Uefi::LoadOptionsImpl neither;
  const Bytes node = HardDriveNode(42, 0);
  const Bytes data = OptionBytes(46, [&] {
    Bytes b = node;
    b.insert(b.end(), kEnd.begin(), kEnd.end());
    return b;
  }());
  Uefi::ByteReader reader(data.data(), static_cast<uint32_t>(data.size()));
  ASSERT_FALSE(neither.Parse(reader).Failed());
  EXPECT_FALSE(neither.GetPartitionScheme(scheme).Failed());
  EXPECT_EQ(scheme, Uefi::kSchemeNeither);
  uint8_t guid[16];
  EXPECT_EQ(neither.GetPartitionGuid(guid).Code(), Uefi::kErrWrongScheme);
  Uefi::LoadOptionsImpl empty;
  std::u16string path = u"unchanged";
  EXPECT_EQ(empty.GetFilePath(path).Code(), Uefi::kErrNoNode);
  EXPECT_EQ(path, u"unchanged");
  EXPECT_EQ(empty.GetPartitionScheme(scheme).Code(), Uefi::kErrNoNode);

  // CopyHardDrivePath: [hard drive, file] becomes [file, copy]; the copy is
  // its own node.
  boost::shared_ptr<Uefi::LoadOptions> source;
  Uefi::LoadOptions::Create(source);
  source->SetPartitionNumber(7);
  boost::shared_ptr<Uefi::LoadOptions> none;
  Uefi::LoadOptions::Create(none);
  Uefi::LoadOptionsImpl target;
  target.SetPartitionNumber(1);
  target.SetFilePath(u"\\f");
  EXPECT_EQ(target.CopyHardDrivePath(none).Code(), Uefi::kErrNoNode);
  ASSERT_EQ(target.filePathList.size(), 2u);
  ASSERT_FALSE(target.CopyHardDrivePath(source).Failed());
  ASSERT_EQ(target.filePathList.size(), 2u);
  EXPECT_EQ(target.filePathList[0]->subType, Uefi::kFilePathSubType);
  EXPECT_EQ(target.filePathList[1]->subType, Uefi::kHardDriveSubType);
  source->SetPartitionNumber(9);
  uint32_t number = 0;
  target.GetPartitionNumber(number);
  EXPECT_EQ(number, 7u);

  // A copied option shares its nodes.
  Uefi::LoadOptionsImpl shared(target);
  shared.SetFilePath(u"\\g");
  target.GetFilePath(path);
  EXPECT_EQ(path, u"\\g");
}

TEST(LoadOptions, CheckStepsAsTable) {
  const uint8_t guid[16] = {1, 2, 3};
  const uint8_t zero[16] = {};
  struct Case {
    const char* name;
    std::function<void(Uefi::LoadOptionsImpl&)> build;
    bool ok;
    uint32_t reason;  // 0: the empty reason
  } cases[] = {
      {"description, no nodes", [](Uefi::LoadOptionsImpl& o) { o.SetDescription(u"d"); }, true, 0},
      {"empty description", [](Uefi::LoadOptionsImpl&) {}, false, 0},
      {"hard drive, no file", [](Uefi::LoadOptionsImpl& o) {
         o.SetDescription(u"d");
         o.SetPartitionNumber(1);
       }, true, 0},
      {"empty path", [](Uefi::LoadOptionsImpl& o) {
         o.SetDescription(u"d");
         o.SetPartitionNumber(1);
         o.SetFilePath(u"");
       }, false, 0},
      {"GPT with a GUID", [&](Uefi::LoadOptionsImpl& o) {
         o.SetDescription(u"d");
         o.SetPartitionGuid(guid);
         o.SetFilePath(u"\\a");
       }, true, 0},
      {"GPT with a zero GUID", [&](Uefi::LoadOptionsImpl& o) {
         o.SetDescription(u"d");
         o.SetPartitionGuid(zero);
         o.SetFilePath(u"\\a");
       }, false, Uefi::kErrWrongScheme},
      {"MBR with signature 0", [](Uefi::LoadOptionsImpl& o) {
         o.SetDescription(u"d");
         o.SetMbrSignature(0);
         o.SetFilePath(u"\\a");
       }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Uefi::LoadOptionsImpl option;
    c.build(option);
    const Common::Error error = Uefi::CheckLoadOptions(option);
    ASSERT_EQ(!error.Failed(), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(error.Code(), Uefi::kErrIncomplete);
    EXPECT_EQ(error.Reason().Code(), c.reason);
  }
}

}  // namespace
