// The backup object of an entry: its records in order, the POSIX record of
// files, links and directories, extended attributes set by debugfs (in the
// inode and in the attribute block, an ACL among them, delivered in the
// standard attribute form), and the data as whole-file or sparse records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/endian.h"
#include "common/file.h"
#include "fsdrivers/extfs/extfs_driver.h"
#include "fsdrivers/framework/backup_objects.h"
#include "fsdrivers/framework/driver_objects.h"
#include "tests/fsdrivers/extfs/extfs_test_support.h"
#include "tests/support/error_testing.h"
#include "tests/support/process.h"

namespace {

using namespace ExtfsTest;
using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;

// What a backup object delivered: the kinds in order of arrival, with pieces of the same kind in a
// row counted once, and the bytes by kind.
struct Pulled {
  std::vector<uint32_t> kinds;
  std::map<uint32_t, Bytes> records;  // each kind's bytes, pieces joined
};

// Reads the object to its end and takes ownership of it. Kind 0 marks the end.
Pulled Pull(FileSystemDriver::BackupObject* object) {
  std::unique_ptr<FileSystemDriver::BackupObject> o(object);
  Pulled p;
  Bytes buffer;
  // The bound of 10000 reads keeps an object that never ends from hanging the test; the check
  // after the loop then fails, as the kind is not 0.
  for (int n = 0; o->kind != 0 && n < 10000; ++n) {
    // Saved before Read, because Read moves the object on and kind then describes the next piece.
    const uint32_t kind = o->kind;
    if (p.kinds.empty() || p.kinds.back() != kind) p.kinds.push_back(kind);
    // The spare 4096 bytes leave room to move the start forward to an aligned address, for
    // alignments up to 4096. assign may move the buffer, so the address is worked out anew for
    // each piece.
    buffer.assign(o->size + 4096, 0);
    uint8_t* at = buffer.data();
    while (reinterpret_cast<uintptr_t>(at) % o->alignment != 0) ++at;
    // Read returns how many bytes it delivered, and just those are kept, not the whole announced
    // size.
    const uint32_t done = o->Read(at);
    p.records[kind].insert(p.records[kind].end(), at, at + done);
  }
  EXPECT_EQ(o->kind, 0u);
  return p;
}

// The extended-attribute record as name -> value.
std::map<std::string, Bytes> Attributes(const Bytes& record) {
  std::map<std::string, Bytes> out;
  size_t at = 0;
  // An entry is a 2-byte name length, an 8-byte value length, the name with its end byte, then the
  // value, without padding. user.note with the value hello takes 10 + 10 + 5 = 25 bytes.
  while (at + 10 <= record.size()) {
    const uint16_t nameLength = GetLE16(&record[at]);
    const uint64_t valueLength = GetLE64(&record[at + 2]);
    // The stored length counts the terminating zero, so one is taken off for the string.
    const std::string name(reinterpret_cast<const char*>(&record[at + 10]), nameLength - 1);
    const uint8_t* value = &record[at + 10 + nameLength];
    out[name] = Bytes(value, value + valueLength);
    at += 10 + nameLength + valueLength;
  }
  // Catches leftover bytes too short for a header as well as a length that leads past the end.
  EXPECT_EQ(at, record.size());
  return out;
}

Bytes Acl() {
  // Version 2, then tag, permissions, id: owner, user 1000, group, mask, other.
  const uint32_t entries[][3] = {{1, 6, 0xFFFFFFFF}, {2, 4, 1000}, {4, 4, 0xFFFFFFFF}, {16, 4, 0xFFFFFFFF},
                                 {32, 0, 0xFFFFFFFF}};
  // A 4-byte version and five entries of 8 bytes, 44 in all. Entry 1 starts at 12: tag at 12,
  // permissions at 14, id at 16.
  Bytes b(4 + 8 * 5);
  Common::PutLE32(b.data(), 2);
  for (int i = 0; i < 5; ++i) {
    Common::PutLE16(&b[4 + 8 * i], static_cast<uint16_t>(entries[i][0]));
    Common::PutLE16(&b[6 + 8 * i], static_cast<uint16_t>(entries[i][1]));
    Common::PutLE32(&b[8 + 8 * i], entries[i][2]);
  }
  return b;
}

TEST(ExtfsBackup, RecordsOfFilesLinksAndDirectoriesWithTheirAttributes) {
  TestSupport::TempDir dir("extfs-backup");
  const std::string src = dir / "src";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/sub").c_str(), 0710);
  const Bytes content = Random(10000, 1);
  WriteAt(src + "/f", content, 0);
  // Set explicitly so that the mode checked later does not depend on the umask.
  chmod((src + "/f").c_str(), 0640);
  WriteAt(src + "/sparse", Random(4096, 2), 0);
  // 100 bytes at 40960 make the file 41060 bytes long, with blocks 1 to 9 as a hole.
  WriteAt(src + "/sparse", Random(100, 3), 10 * 4096, false);
  WriteAt(src + "/empty", {}, 0);
  symlink("abc", (src + "/link").c_str());
  const std::string image = dir / "v.img";
  Make(image, 32ull << 20, {"mkfs.ext4", "-b", "4096", "-I", "256", "-O", "^metadata_csum", "-d", src});
  // 3000 bytes cannot fit in a 256-byte inode, so this value has to go to the attribute block,
  // while short ones can stay in the inode.
  const Bytes big = Random(3000, 4);
  WriteAt(dir / "big", big, 0);
  WriteAt(dir / "acl", Acl(), 0);
  Debugfs(image, "ea_set /f user.note hello", true);
  // Setting trusted attributes on a mounted file system needs privileges; debugfs writes them into
  // the image without any.
  Debugfs(image, "ea_set /f trusted.t value-t", true);
  Debugfs(image, "ea_set -f " + (dir / "big") + " /f security.big", true);
  Debugfs(image, "ea_set -f " + (dir / "acl") + " /f system.posix_acl_access", true);
  Debugfs(image, "ea_set /sub user.d x", true);
  // Minor 300 does not fit in 8 bits, so this node needs the wider form of device number that ext
  // inodes keep apart from the old one.
  Debugfs(image, "mknod chars c 4 300", true);
  Debugfs(image, "mknod blocks b 8 1", true);
  // debugfs agrees on what is set, names and all.
  const std::string listed = Debugfs(image, "ea_list /f");
  for (const char* name : {"user.note", "trusted.t", "security.big", "system.posix_acl_access"})
    EXPECT_NE(listed.find(name), std::string::npos) << listed;

  Mounted(image, 512, [&](extfs::ExtfsDriver& d) {
    std::unique_ptr<FileSystemDriver::DirectoryObject> root(d.OpenDirectoryObject(0));
    auto entry = [&](const std::u16string& name) {
      return std::unique_ptr<FileSystemDriver::IteratorObject>(root->GetEntryIterator(name));
    };
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it = entry(u"f");
      const Pulled p = Pull(root->CreateBackupObject(it.get(), 0));
      // The data, kind 2, comes between the attributes, kind 7, and the times, kind 5. An entry
      // without attributes or data leaves out that kind altogether.
      EXPECT_EQ(p.kinds, (std::vector<uint32_t>{1, 6, 7, 2, 5, 8}));
      EXPECT_EQ(GetLE32(p.records.at(1).data()), 0u);
      const Bytes& posix = p.records.at(6);
      // The fixed part of the POSIX record is 20 bytes: its own size at 0, the entry's type at 4
      // and the mode at 16. Links and device nodes append to it.
      ASSERT_EQ(posix.size(), 20u);
      EXPECT_EQ(GetLE32(&posix[0]), 20u);
      EXPECT_EQ(GetLE32(&posix[4]), 0u);
      // The mode holds the permission bits alone, without the file type bits.
      EXPECT_EQ(GetLE32(&posix[16]), 0640u);
      const std::map<std::string, Bytes> attributes = Attributes(p.records.at(7));
      const std::map<std::string, Bytes> expected = {{"user.note", Bytes{'h', 'e', 'l', 'l', 'o'}},
                                                     {"trusted.t", Bytes{'v', 'a', 'l', 'u', 'e', '-', 't'}},
                                                     {"security.big", big},
                                                     {"system.posix_acl_access", Acl()}};
      EXPECT_EQ(attributes, expected);
      const Bytes& data = p.records.at(2);
      // A header of 20 bytes and then the contents; the length at 8 counts the contents only.
      ASSERT_EQ(data.size(), 20u + content.size());
      EXPECT_EQ(GetLE32(&data[0]), 1u);
      EXPECT_EQ(GetLE64(&data[8]), content.size());
      EXPECT_EQ(Bytes(data.begin() + 20, data.end()), content);
      EXPECT_EQ(GetLE64(&p.records.at(5)[0]), it->GetModificationTime());
      EXPECT_EQ(GetLE32(p.records.at(8).data()) & 0x80000u, 0x80000u);
      // Without data.
      EXPECT_EQ(Pull(root->CreateBackupObject(it.get(), 4)).kinds, (std::vector<uint32_t>{1, 6, 7, 5, 8}));
    }
    {
      // Two sparse blocks: block 0, then block 10 holding the tail.
      std::unique_ptr<FileSystemDriver::IteratorObject> it = entry(u"sparse");
      const Pulled p = Pull(root->CreateBackupObject(it.get(), 0));
      EXPECT_EQ(p.kinds, (std::vector<uint32_t>{1, 6, 2, 5, 8}));
      const Bytes& data = p.records.at(2);
      // Each sparse piece is a 20-byte header, an 8-byte file offset and its data: 28 + 4096 + 28
      // + 100 = 4252 bytes. The hole takes no space.
      ASSERT_EQ(data.size(), 28u + 4096 + 28 + 100);
      EXPECT_EQ(GetLE32(&data[0]), 9u);
      // Unlike in the whole-file form, the length includes the 8-byte offset in front of the data:
      // 4104 here and 108 for the second piece.
      EXPECT_EQ(GetLE64(&data[8]), 8u + 4096);
      EXPECT_EQ(GetLE64(&data[20]), 0u);
      EXPECT_EQ(Bytes(data.begin() + 28, data.begin() + 28 + 4096), Random(4096, 2));
      const uint8_t* second = &data[28 + 4096];
      EXPECT_EQ(GetLE32(second), 9u);
      EXPECT_EQ(GetLE64(second + 8), 8u + 100);
      EXPECT_EQ(GetLE64(second + 20), 10u * 4096);
      EXPECT_EQ(Bytes(second + 28, second + 128), Random(100, 3));
    }
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it = entry(u"empty");
      EXPECT_EQ(Pull(root->CreateBackupObject(it.get(), 0)).kinds, (std::vector<uint32_t>{1, 6, 5, 8}));
    }
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it = entry(u"link");
      const Pulled p = Pull(root->CreateBackupObject(it.get(), 0));
      const Bytes& posix = p.records.at(6);
      // 20 fixed bytes, a 2-byte length, three UTF-16 units for abc and a 2-byte zero make 30. The
      // length at 20 counts units, without the zero.
      ASSERT_EQ(posix.size(), 30u);
      EXPECT_EQ(GetLE32(&posix[4]), 5u);
      EXPECT_EQ(GetLE16(&posix[20]), 3u);
      EXPECT_EQ(GetLE16(&posix[22]), u'a');
      EXPECT_EQ(GetLE16(&posix[26]), u'c');
      EXPECT_EQ(GetLE16(&posix[28]), 0u);
    }
    // Device nodes: their numbers through the iterator and the POSIX record.
    for (const auto& [name, type, major, minor] :
         {std::tuple<std::u16string, uint32_t, uint32_t, uint32_t>{u"chars", 1, 4, 300},
          std::tuple<std::u16string, uint32_t, uint32_t, uint32_t>{u"blocks", 2, 8, 1}}) {
      std::unique_ptr<FileSystemDriver::IteratorObject> it = entry(name);
      EXPECT_EQ(it->GetKind(), type);
      EXPECT_EQ(it->GetDeviceMajor(), major);
      EXPECT_EQ(it->GetDeviceMinor(), minor);
      const Pulled p = Pull(root->CreateBackupObject(it.get(), 0));
      const Bytes& posix = p.records.at(6);
      // The fixed 20 bytes plus major and minor with 4 bytes each.
      ASSERT_EQ(posix.size(), 28u);
      EXPECT_EQ(GetLE32(&posix[4]), type);
      EXPECT_EQ(GetLE32(&posix[20]), major);
      EXPECT_EQ(GetLE32(&posix[24]), minor);
    }
    {
      std::unique_ptr<FileSystemDriver::IteratorObject> it = entry(u"sub");
      const Pulled p = Pull(root->CreateBackupObject(it.get(), 0));
      EXPECT_EQ(p.kinds, (std::vector<uint32_t>{1, 6, 7, 5, 8}));
      EXPECT_EQ(GetLE32(p.records.at(1).data()), 16u);
      // In the type field a directory is 128, where a regular file has 0 and a link 5.
      EXPECT_EQ(GetLE32(&p.records.at(6)[4]), 128u);
      EXPECT_EQ(GetLE32(&p.records.at(6)[16]), 0710u);
      EXPECT_EQ(Attributes(p.records.at(7)), (std::map<std::string, Bytes>{{"user.d", Bytes{'x'}}}));
    }
  });
}

}  // namespace
