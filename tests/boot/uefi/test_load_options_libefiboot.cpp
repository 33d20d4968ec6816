// Load options against libefiboot both ways: what it makes we read to the
// same fields, and what we write it reads back to the same text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/uefi/load_options.h"
#include "common/guid.h"
#include "common/text.h"

#ifdef CORVANE_HAVE_EFIBOOT
extern "C" {
#include <efivar/efiboot.h>
}
#endif

namespace {

using Bytes = std::vector<uint8_t>;

std::u16string Wide(const std::string& utf8) {
  std::u16string out;
  Common::Utf8ToUtf16(out, utf8);
  return out;
}

struct OptionCase {
  const char* name;
  bool gpt;
  std::string description;
  std::vector<std::string> paths;  // one file node per instance
  Bytes optional;
};

const OptionCase kCases[] = {
    {"GPT", true, "Linux", {"\\EFI\\debian\\shimx64.efi"}, {}},
    {"MBR", false, "Windows Boot Manager", {"\\EFI\\Microsoft\\Boot\\bootmgfw.efi"}, {0x57, 0x49, 0x4E, 0x44}},
    // libefivar turns three-byte UTF-8 into wrong code units and cuts a
    // non-ASCII path short when it formats it: two-byte characters in the
    // description only.
    {"long and non-ASCII", true, std::string(200, 'd') + " Gr\xC3\xBC\xC3\x9F\x65",
     {"\\EFI\\" + std::string(120, 'p') + ".efi"}, {}},
    {"two instances", true, "Two", {"\\EFI\\a.efi", "\\EFI\\b.efi"}, {1, 2, 3}},
};

const uint8_t kGuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
constexpr uint32_t kSignature = 0x1234ABCD;

#ifdef CORVANE_HAVE_EFIBOOT

Bytes MakeWithLibefiboot(const OptionCase& c) {
  Bytes dp(8192);
  ssize_t at = 0;
  uint8_t signature[16] = {};
  if (c.gpt)
    std::memcpy(signature, kGuid, 16);
  else
    std::memcpy(signature, &kSignature, 4);
  for (size_t i = 0; i < c.paths.size(); ++i) {
    if (i > 0) at += efidp_make_end_instance(dp.data() + at, dp.size() - at);
    at += efidp_make_hd(dp.data() + at, dp.size() - at, 1, 2048, 4096, signature, c.gpt ? 2 : 1, c.gpt ? 2 : 1);
    std::string path = c.paths[i];
    at += efidp_make_file(dp.data() + at, dp.size() - at, &path[0]);
  }
  at += efidp_make_end_entire(dp.data() + at, dp.size() - at);
  std::string description = c.description;
  Bytes optional = c.optional;
  const ssize_t size = efi_loadopt_create(nullptr, 0, 1, reinterpret_cast<efidp>(dp.data()), at,
                                          reinterpret_cast<unsigned char*>(&description[0]),
                                          optional.empty() ? nullptr : optional.data(), optional.size());
  EXPECT_GT(size, 0);
  Bytes out(static_cast<size_t>(size));
  efi_loadopt_create(out.data(), size, 1, reinterpret_cast<efidp>(dp.data()), at,
                     reinterpret_cast<unsigned char*>(&description[0]), optional.empty() ? nullptr : optional.data(),
                     optional.size());
  return out;
}

#endif

TEST(LoadOptionsLibefiboot, WhatItMakesWeRead) {
#ifndef CORVANE_HAVE_EFIBOOT
  GTEST_SKIP() << "libefiboot-dev is not installed: its options cannot be made";
#else
  for (const OptionCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes data = MakeWithLibefiboot(c);
    Uefi::LoadOptionsImpl option;
    Uefi::ByteReader reader(data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_FALSE(option.Parse(reader).Failed());
    EXPECT_EQ(option.attributes, 1u);
    EXPECT_EQ(option.description, Wide(c.description));
    EXPECT_EQ(Bytes(reader.Position(), reader.Position() + reader.Remaining()), c.optional);
    // Every instance's nodes, the end-of-instance nodes dropped.
    EXPECT_EQ(option.filePathList.size(), 2 * c.paths.size());
    std::u16string path;
    ASSERT_FALSE(option.GetFilePath(path).Failed());
    EXPECT_EQ(path, Wide(c.paths[0]));
    uint32_t scheme = 0, number = 0, signature = 0;
    uint64_t start = 0, size = 0;
    ASSERT_FALSE(option.GetPartitionScheme(scheme).Failed());
    EXPECT_EQ(scheme, c.gpt ? Uefi::kSchemeGpt : Uefi::kSchemeMbr);
    option.GetPartitionNumber(number);
    option.GetPartitionStart(start);
    option.GetPartitionSize(size);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(start, 2048u);
    EXPECT_EQ(size, 4096u);
    if (c.gpt) {
      uint8_t guid[16];
      ASSERT_FALSE(option.GetPartitionGuid(guid).Failed());
      EXPECT_EQ(std::memcmp(guid, kGuid, 16), 0);
    } else {
      ASSERT_FALSE(option.GetMbrSignature(signature).Failed());
      EXPECT_EQ(signature, kSignature);
    }
    EXPECT_FALSE(Uefi::CheckLoadOptions(option).Failed());
  }
#endif
}

TEST(LoadOptionsLibefiboot, WhatWeWriteItReads) {
#ifndef CORVANE_HAVE_EFIBOOT
  GTEST_SKIP() << "libefiboot-dev is not installed: it cannot read our options";
#else
  for (const OptionCase& c : kCases) {
    if (c.paths.size() != 1) continue;  // we write one instance
    SCOPED_TRACE(c.name);
    Uefi::LoadOptionsImpl option;
    option.SetDescription(Wide(c.description));
    if (c.gpt)
      option.SetPartitionGuid(kGuid);
    else
      option.SetMbrSignature(kSignature);
    option.SetPartitionNumber(1);
    option.SetPartitionStart(2048);
    option.SetPartitionSize(4096);
    option.SetFilePath(Wide(c.paths[0]));
    Bytes data;
    option.Serialize(data);
    data.insert(data.end(), c.optional.begin(), c.optional.end());
    auto* opt = reinterpret_cast<efi_load_option*>(data.data());
    const ssize_t limit = static_cast<ssize_t>(data.size());
    ASSERT_EQ(efi_loadopt_is_valid(opt, data.size()), 1);
    EXPECT_EQ(reinterpret_cast<const char*>(efi_loadopt_desc(opt, limit)), c.description);
    char text[4096];
    const uint16_t pathLength = efi_loadopt_pathlen(opt, limit);
    ASSERT_GT(efidp_format_device_path(text, sizeof text, efi_loadopt_path(opt, limit), pathLength), 0);
    std::string guid = Common::Guid::FromBytes(kGuid).ToString();
    for (char& ch : guid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string hd = c.gpt ? "HD(1,GPT," + guid + ",0x800,0x1000)" : "HD(1,MBR,0x1234abcd,0x800,0x1000)";
    EXPECT_EQ(std::string(text), hd + "/File(" + c.paths[0] + ")");
    unsigned char* optional = nullptr;
    size_t optionalLength = 0;
    ASSERT_EQ(efi_loadopt_optional_data(opt, data.size(), &optional, &optionalLength), 0);
    EXPECT_EQ(Bytes(optional, optional + optionalLength), c.optional);
  }
#endif
}

}  // namespace
