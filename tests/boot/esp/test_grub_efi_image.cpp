// GRUB images for UEFI made by grub-mkimage (x86_64-efi and i386-efi) on
// an ESP: the PE fields and sections read as python3-pefile reads them,
// the prefix field is where pefile's walk of "mods" finds it, and saving
// a new prefix changes only that field's bytes (cmp -l). Patched copies
// give the short-jump form and the refusals.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "boot/grub/grub_efi_image.h"
#include "boot/grub/grub_files.h"
#include "common/file.h"
#include "common/text.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/boot/esp/pefile_oracle.h"

namespace {

using qir::Grub2::Grub2UefiImage;
using qir::Grub2::PEHeader;
using EspTest::Pefile;

class GrubEfiImage : public EspTest::EspImageTest {
 protected:
  // One ESP holding `files` (path, local file) under EFI/debian.
  void MakeEsp(const std::vector<std::pair<std::string, std::string>>& files) {
    MakeDisk("gpt", "start=2048, size=40960, type=" + std::string(EspTest::kEspType) + "\n", {EspTest::kEspStart});
    Mmd({"EFI", "EFI/debian"});
    for (const auto& file : files) PutFile(file.second, file.first);
    Open();
  }
  boost::shared_ptr<qir::partition_info> Esp() { return PartitionAt(EspTest::kEspStart); }
  // Runs `body` over the image opened read-write through the engine.
  template <class Body>
  void WithFile(const std::u16string& path, Body body) {
    qir::OwnedDirHandle handle(Esp());
    ASSERT_NE(handle.Root(), nullptr);
    const char16_t* rest = path.c_str();
    std::unique_ptr<rio_dir> parent(handle.Root()->OpenDirectoryPath(&rest));
    ASSERT_NE(parent, nullptr);
    std::unique_ptr<rio_file> file(parent->OpenFileReadWrite(rest, false));
    ASSERT_NE(file, nullptr);
    body(*file);
  }
  uint32_t CreateError(const std::u16string& path) {
    try {
      Grub2UefiImage::Create(Esp(), path);
    } catch (const Common::Error& e) {
      return e.Code();
    }
    return 0;
  }
};

TEST_F(GrubEfiImage, FieldsAndPrefixMatchPefileForBothMachinesAndSeveralPrefixes) {
  struct Row {
    const char* format;
    const char* prefix;
  };
  const Row rows[] = {{"x86_64-efi", "(hd0,gpt2)/boot/grub"},
                      {"x86_64-efi", "/boot/grub"},
                      {"i386-efi", "(,msdos1)/grub"},
                      {"i386-efi", "/EFI/a/very/long/folder/name/that/goes/on/and/on/boot/grub2"}};
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
    files.emplace_back("EFI/debian/g" + std::to_string(i) + ".efi",
                       MakeGrubImage(rows[i].format, rows[i].prefix, "g" + std::to_string(i) + ".efi"));
  MakeEsp(files);
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(rows[i].prefix);
    const std::string oracle = Pefile(files[i].second);
    std::istringstream lines(oracle);
    uint32_t machine = 0, count = 0, entry = 0;
    lines >> machine >> count >> entry;
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> sections;
    for (uint32_t s = 0; s < count; ++s) {
      std::string name;
      uint32_t raw = 0, size = 0;
      lines >> name >> raw >> size;
      sections.push_back({name, {raw, size}});
    }
    std::string word;
    uint64_t fieldOffset = 0;
    int64_t fieldSize = 0;
    lines >> word >> fieldOffset >> fieldSize;
    ASSERT_EQ(word, "prefix") << oracle;

    const std::u16string path = u"EFI/debian/g" + std::u16string(1, char16_t(u'0' + i)) + u".efi";
    WithFile(path, [&](rio_file& file) {
      const boost::shared_ptr<PEHeader> header = PEHeader::Create(file);
      EXPECT_EQ(header->GetMachine(), machine == 0x8664 ? qir::Grub2::kMachineX64 : qir::Grub2::kMachineI386);
      EXPECT_EQ(header->GetEntryPoint(), entry);
      for (const auto& section : sections) EXPECT_EQ(header->FindSection(section.first), section.second) << section.first;
      EXPECT_EQ(header->FindSection("absent"), std::make_pair(0u, 0u));
      EXPECT_EQ(qir::Grub2::LocatePrefixField(file), std::make_pair(fieldOffset, fieldSize));
    });
    const boost::shared_ptr<Grub2UefiImage> image = Grub2UefiImage::Create(Esp(), path);
    EXPECT_EQ(image->GetPrefix(), rows[i].prefix);
    EXPECT_EQ(image->GetFieldOffset(), fieldOffset);
    EXPECT_EQ(image->GetFieldSize(), fieldSize);
  }
}

TEST_F(GrubEfiImage, SaveChangesOnlyTheFieldAndSetPrefixKeepsItsBound) {
  const std::string local = MakeGrubImage("x86_64-efi", "(hd0,gpt2)/boot/grub", "grubx64.efi");
  MakeEsp({{"EFI/debian/grubx64.efi", local}});
  const boost::shared_ptr<Grub2UefiImage> image = Grub2UefiImage::Create(Esp(), u"EFI/debian/grubx64.efi");
  const int64_t size = image->GetFieldSize();
  ASSERT_GT(size, 2);
  // The longest text that fits with its NUL is taken; one more is refused
  // and the stored prefix stays.
  EXPECT_TRUE(image->SetPrefix(std::string(size_t(size - 1), 'p')));
  EXPECT_FALSE(image->SetPrefix(std::string(size_t(size), 'q')));
  EXPECT_EQ(image->GetPrefix(), std::string(size_t(size - 1), 'p'));
  image->Save();
  ASSERT_TRUE(image->SetPrefix("(,3)/g"));
  image->Save();

  bool found = false;
  const std::string after = Get("EFI/debian/grubx64.efi", &found);
  ASSERT_TRUE(found);
  const std::string copy = dir_ / "after.efi";
  EspTest::WriteAll(copy, after);
  const TestSupport::RunResult cmp = TestSupport::RunProgram({"cmp", "-l", local, copy});
  // Every differing byte lies in the field; the shorter text is followed by
  // zeros to the field's end.
  std::istringstream lines(cmp.out);
  uint64_t at = 0;
  int oldByte = 0, newByte = 0;
  size_t changed = 0;
  while (lines >> at >> oldByte >> newByte) {
    ++changed;
    EXPECT_GE(at - 1, image->GetFieldOffset());
    EXPECT_LT(at - 1, image->GetFieldOffset() + uint64_t(size));
  }
  EXPECT_GT(changed, 0u);
  const std::string field = after.substr(image->GetFieldOffset(), size_t(size));
  EXPECT_EQ(field, std::string("(,3)/g") + std::string(size_t(size) - 6, '\0'));
  EXPECT_EQ(Grub2UefiImage::Create(Esp(), u"EFI/debian/grubx64.efi")->GetPrefix(), "(,3)/g");
  EXPECT_EQ(Fsck(), "");
}

// Copies of a real image patched at the PE fields and in "mods".
TEST_F(GrubEfiImage, PatchedImagesGiveTheJumpFieldTheSectionNamesAndTheRefusals) {
  const std::string local = MakeGrubImage("x86_64-efi", "/boot/grub", "base.efi");
  const std::string oracle = Pefile(local);
  const std::string bytes = EspTest::ReadAll(local);
  // Offsets of the section table and of "mods" in the base image.
  const uint32_t table = 0x98 + uint8_t(bytes[0x94]) + 256u * uint8_t(bytes[0x95]);
  const uint16_t count = uint8_t(bytes[0x86]);
  uint32_t text = 0, mods = 0, modsRecord = 0;
  for (uint16_t s = 0; s < count; ++s) {
    const std::string name = bytes.substr(table + 40u * s, 8);
    const uint32_t raw = uint32_t(uint8_t(bytes[table + 40u * s + 20])) |
                         uint32_t(uint8_t(bytes[table + 40u * s + 21])) << 8 |
                         uint32_t(uint8_t(bytes[table + 40u * s + 22])) << 16;
    if (name.compare(0, 5, ".text") == 0) text = raw;
    if (name.compare(0, 4, "mods") == 0) mods = raw, modsRecord = table + 40u * s;
  }
  ASSERT_NE(text, 0u);
  ASSERT_NE(mods, 0u);
  uint64_t field = 0;
  size_t fieldSize = 0;
  {
    const size_t at = oracle.find("prefix ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream words(oracle.substr(at + 7));
    words >> field >> fieldSize;
  }
  struct Row {
    const char* name;
    uint64_t offset;
    std::string bytes;
    uint32_t code;
  };
  const std::string jump = std::string("\xEB\x4E", 2) + std::string(6, '\0') + "(hd1,2)/jumped" + std::string(58, '\0');
  const std::vector<Row> rows = {
      {"jump", text, jump, 0},
      {"machine 0x1C0", 0x84, EspTest::Le16(0x1C0), 0x4000E},
      {"no sections", 0x86, EspTest::Le16(0), 0x4000D},
      {"magic 0x107", 0x98, EspTest::Le16(0x107), 0x4000E},
      {"no mimg", mods, "mimh", 0x4000E},
      {"no mods section", modsRecord, "mods2\0\0\0", 0x4000E},
      {"no prefix module", field - 8, EspTest::Le32(9), 0x4000E},
      {"field not ending in 0", field, std::string(fieldSize, 'z'), 0x4000D},
      {"mods past the file", modsRecord + 16, EspTest::Le32(0x7FFFFFFF), 0x40002},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string copy = dir_ / ("p" + std::to_string(i) + ".efi");
    std::string patched = bytes;
    const std::string& put = rows[i].bytes;
    patched.replace(size_t(rows[i].offset), put.size(), put);
    EspTest::WriteAll(copy, patched);
    files.emplace_back("EFI/debian/p" + std::to_string(i) + ".efi", copy);
  }
  MakeEsp(files);
  const std::string before = TestSupport::FileSha256(images[0]);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::u16string path = u"EFI/debian/p" + Common::ToUtf16(std::to_string(i)) + u".efi";
    EXPECT_EQ(CreateError(path), rows[i].code);
    if (rows[i].code == 0) {
      const boost::shared_ptr<Grub2UefiImage> image = Grub2UefiImage::Create(Esp(), path);
      EXPECT_EQ(image->GetPrefix(), "(hd1,2)/jumped");
      EXPECT_EQ(image->GetFieldOffset(), text + 8u);
      EXPECT_EQ(image->GetFieldSize(), 72);
    }
  }
  EXPECT_EQ(TestSupport::FileSha256(images[0]), before);

  // Section names: exactly 8 characters (no NUL) are found by 8; an empty
  // or a 10-character name is refused.
  WithFile(u"EFI/debian/p0.efi", [&](rio_file& file) {
    const boost::shared_ptr<PEHeader> header = PEHeader::Create(file);
    for (const char* bad : {"", "abcdefghij"}) {
      try {
        header->FindSection(bad);
        ADD_FAILURE() << bad;
      } catch (const Common::Error& e) {
        EXPECT_EQ(e.Code(), 0x4000Eu) << bad;
      }
    }
  });
  const std::string eight = dir_ / "eight.efi";
  std::string renamed = bytes;
  renamed.replace(modsRecord, 8, "modsmods");
  EspTest::WriteAll(eight, renamed);
  PutFile(eight, "EFI/debian/eight.efi");
  WithFile(u"EFI/debian/eight.efi", [&](rio_file& file) {
    const boost::shared_ptr<PEHeader> header = PEHeader::Create(file);
    EXPECT_EQ(header->FindSection("modsmods").first, mods);
    EXPECT_EQ(header->FindSection("mods").first, 0u);
  });
}

}  // namespace
