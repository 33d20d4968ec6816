// Path and entry functions, file filters over directory entries, and the
// tree measurement, over memory trees.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "engine/platform/simple_disk.h"
#include "filecopy/file_filters.h"
#include "filecopy/file_openers.h"
#include "filecopy/volume_access.h"
#include "tests/fakes/fake_file_tree.h"
#include "tests/support/error_testing.h"

namespace {

using Fakes::MemoryTree;
using Fdisk::WiseObject;
using TestSupport::CodeOf;
namespace F = Fdisk::Files;

// Makes UTF-16 text printable in failure messages. Each unit from 0x80 up becomes one '?', so the
// result has as many characters as the input has units.
std::string PathText(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

TEST(PathFunctions, SplitTrimJoinAndTranslate) {
  // The functions run while the table is being built, so got already holds the result and the loop
  // below only compares.
  struct Row {
    const char* what;
    std::u16string got;
    std::u16string want;
  };
  // Only the source separator is exchanged: in a/b\c the slash turns into a backslash and the
  // backslash already there stays.
  const F::PathTranslation toWindows{F::PathStyle{u'/', 4}, F::PathStyle{u'\\', 10}};
  // Trailing separators are dropped before a path is split, so /a/b/// has the parent /a. Only one
  // separator is cut at the split itself, which is why /a//b keeps one and gives /a/. The
  // components . and .. yield an empty name. Trimming leaves one separator of a path made of
  // nothing else, so the root does not turn into the empty path. A drive is stripped only when it
  // is a letter with a colon and a separator after it, so C: and 1:\x stay whole.
  const std::vector<Row> rows = {
      {"last of /a/b/", F::GetLastComponent(u'/', u"/a/b/"), u"b"},
      {"last of /", F::GetLastComponent(u'/', u"/"), u""},
      {"last of x/..", F::GetLastComponent(u'/', u"x/.."), u""},
      {"last of .", F::GetLastComponent(u'/', u"."), u""},
      {"last of name", F::GetLastComponent(u'/', u"name"), u"name"},
      {"parent of /a/b", F::GetParentPath(u'/', u"/a/b"), u"/a"},
      {"parent of /a/b///", F::GetParentPath(u'/', u"/a/b///"), u"/a"},
      {"parent of /a", F::GetParentPath(u'/', u"/a"), u""},
      {"parent of name", F::GetParentPath(u'/', u"name"), u""},
      {"parent of ///", F::GetParentPath(u'/', u"///"), u""},
      {"parent of /a//b", F::GetParentPath(u'/', u"/a//b"), u"/a/"},
      {"trim ///", F::TrimTrailingSeparators(u"///", u'/'), u"/"},
      {"trim empty", F::TrimTrailingSeparators(u"", u'/'), u""},
      {"trim a/", F::TrimTrailingSeparators(u"a/", u'/'), u"a"},
      {"join empty", F::JoinPath(u'\\', u"", u"x"), u"x"},
      {"join dot", F::JoinPath(u'\\', u".", u"x"), u"x"},
      {"join backslash", F::JoinPath(u'\\', u"\\", u"x"), u"\\x"},
      {"join a x", F::JoinPath(u'\\', u"a", u"x"), u"a\\x"},
      {"translate", F::TranslateSeparators(toWindows, u"a/b\\c"), u"a\\b\\c"},
      {"strip C:\\x", F::StripDriveLetter(u"C:\\x"), u"\\x"},
      {"strip c:/", F::StripDriveLetter(u"c:/"), u"/"},
      {"strip C:", F::StripDriveLetter(u"C:"), u"C:"},
      {"strip 1:\\x", F::StripDriveLetter(u"1:\\x"), u"1:\\x"},
      {"widen ext2 a:b", F::WidenName(F::PathStyle{u'/', 6}, "a:b"), std::u16string{u'a', 0xE03A, u'b'}},
      {"widen ext2 a]b", F::WidenName(F::PathStyle{u'/', 6}, "a]b"), std::u16string{u'a', 0xE05D, u'b'}},
      {"widen ext2 control", F::WidenName(F::PathStyle{u'/', 6}, "\x01|"), std::u16string{0xE001, 0xE07C}},
      {"widen hfs a:b", F::WidenName(F::PathStyle{u'/', 7}, "a:b"), u"a:b"},
      {"widen hfs a]b", F::WidenName(F::PathStyle{u'/', 7}, "a]b"), u"a]b"},
      {"widen hfs e9", F::WidenName(F::PathStyle{u'/', 7}, "\xE9"), std::u16string{0xE9}},
      {"widen hfs nul", F::WidenName(F::PathStyle{u'/', 7}, std::string("a\0b", 3)), std::u16string{u'a', 0, u'b'}},
      {"widen path", F::WidenPath(F::PathStyle{u'/', 7}, "a/b//"), u"a/b"},
  };
  // The widening rows differ by kind: kind 6 moves a colon, 0x3A, to 0xE03A, while kind 7 leaves
  // it alone and keeps even a zero byte inside the name. That row gives the length 3 explicitly,
  // as a string built from the bare literal would end at the zero.
  for (const Row& row : rows) EXPECT_EQ(PathText(row.got), PathText(row.want)) << row.what;
  // After the OEM code page, every unit of the escape set and no other
  // below 0x80 moves into the private range.
  const std::u16string escaped = u"\x22*/:<>?\\]|";
  // Starts at 1 because the name goes to OemToUnicode as a C string, where a zero byte would mean
  // empty text and leave no oem[0] to read.
  for (int byte = 1; byte < 0x100; ++byte) {
    const std::string narrow(1, static_cast<char>(byte));
    std::u16string oem;
    ASSERT_TRUE(Common::OemToUnicode(oem, narrow.c_str()));
    const std::u16string got = F::WidenName(F::PathStyle{u'/', 6}, narrow);
    ASSERT_EQ(got.size(), 1u) << byte;
    const char16_t unit = oem[0];
    // The test is made on the decoded unit and not on the byte. For example ']' is 0x5D, is in the
    // set and is expected as 0xE05D, while '+' is not in the set and stays 0x2B.
    const bool escape = unit < 0x20 || (unit < 0x80 && escaped.find(unit) != std::u16string::npos);
    EXPECT_EQ(got[0], escape ? unit + 0xE000 : unit) << "byte " << byte;
  }
}

// The fuzz target's bound over random names made of the units that matter:
// no result longer than its input plus one separator.
TEST(PathFunctions, ResultsStayWithinTheirInput) {
  const std::u16string units = u"ab/\\.:]|\x01\xE9";
  // A fixed seed gives the same 3000 names on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 3000; ++round) {
    std::u16string name;
    // The shift uses the upper half of the state, since the low bits of a generator modulo 2^32
    // repeat after short periods. The result is a length from 0 to 11.
    const int length = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 12;
    for (int i = 0; i < length; ++i) name += units[((seed = seed * 1103515245u + 12345u) >> 16) % units.size()];
    // Narrowing unit by unit loses nothing here, as the largest unit in the set is 0xE9 and fits
    // in one byte.
    std::string narrow(name.begin(), name.end());
    for (const char16_t sep : {u'/', u'\\'}) {
      const std::u16string last = F::GetLastComponent(sep, name);
      const std::u16string parent = F::GetParentPath(sep, name);
      EXPECT_LE(F::TrimTrailingSeparators(name, sep).size(), name.size());
      // The separator between the two parts belongs to neither: /a/b gives /a and b, 3 units out
      // of 4. That leaves room for the one separator JoinPath may put back below.
      EXPECT_LE(parent.size() + last.size(), name.size()) << PathText(name);
      EXPECT_EQ(last.find(sep), std::u16string::npos);
      EXPECT_LE(F::JoinPath(sep, parent, last).size(), parent.size() + last.size() + 1);
      EXPECT_LE(F::StripDriveLetter(name).size(), name.size());
      for (const uint32_t kind : {6u, 7u}) EXPECT_LE(F::WidenPath(F::PathStyle{sep, kind}, narrow).size(), narrow.size() + 1);
    }
  }
}

TEST(PathFunctions, CylinderBytesOfTheLargestAddress) {
  // The first field counts sectors from 1 and the second is the highest head counted from 0, so
  // the result is 63 * (254 + 1) * 512 = 8225280. The third field, 1000 here, has no part in it.
  EXPECT_EQ(F::CylinderBytes(Fdisk::Locus{63, 254, 1000}, 512), 8225280u);
  EXPECT_EQ(F::CylinderBytes(Fdisk::Locus{63, 15, 0}, 4096), 16u * 63 * 4096);
  // 32-bit arithmetic: the high half stays zero.
  EXPECT_EQ(F::CylinderBytes(Fdisk::Locus{255, 255, 0}, 0x10000) >> 32, 0u);
}

TEST(PathFunctions, FileSystemKindsThatCountLinksFirst) {
  // Running from 0 to 16 covers both sides of each border of the set: 0, 8 and 11 to 16 must be
  // reported as outside.
  for (uint32_t kind = 0; kind <= 16; ++kind) {
    F::VolumeAccess volume;
    volume.fsType = kind;
    const bool inside = (kind >= 1 && kind <= 7) || kind == 9 || kind == 10;
    EXPECT_EQ(volume.IsFsTypeOutsideSet(), !inside) << kind;
  }
}

TEST(EntryFunctions, NamesPathsAndFailuresWrapped) {
  auto tree = std::make_shared<MemoryTree>(u'\\');
  tree->AddFile(u"dir\\pagefile.sys", 10);
  const F::VolumeAccess volume = Fakes::MemoryVolume(tree);
  const WiseObject<rio_dir> dir = F::OpenDirectory(volume, u"dir");
  // The iterator is asked from the directory by bare name, yet GetEntryPath below answers with the
  // full path from the root, leading separator included.
  const WiseObject<i_dir::iterator> it = F::GetEntryIterator(dir, u"pagefile.sys");
  EXPECT_EQ(PathText(F::GetEntryName(it)), "pagefile.sys");
  EXPECT_EQ(PathText(F::GetEntryPath(dir, it)), "\\dir\\pagefile.sys");
  // An empty iterator is reported as an error and is not dereferenced.
  EXPECT_EQ(CodeOf([&] { (void)F::GetEntryName(WiseObject<i_dir::iterator>()); }), 0x10047Fu);
  // An error left on the object comes out as 0x10047F over 0x10047F over it.
  it->SetError(Common::FileError(0, Common::kErrFileRead));
  const Common::Error error = TestSupport::ErrorOf([&] { (void)F::GetEntryName(it); });
  EXPECT_EQ(error.Code(), 0x10047Fu);
  EXPECT_EQ(error.Reason().Code(), 0x10047Fu);
  EXPECT_EQ(error.Reason().Reason().Code(), Common::kErrFileRead);
  // Reporting the error also takes it off the entry, so it does not linger there for the next
  // caller.
  EXPECT_FALSE(it->HasError());
}

TEST(Openers, OpenRuleSelfIteratorsAndQuestions) {
  auto tree = std::make_shared<MemoryTree>();
  tree->AddFile(u"x/f", 5);
  const F::VolumeAccess volume = Fakes::MemoryVolume(tree);
  // The empty path and x/.. stand on the directory before them.
  EXPECT_EQ(F::OpenEntryIterator(volume, u"")->GetFileType(), 128u);
  EXPECT_EQ(F::OpenEntryIterator(volume, u"x/..")->GetFileId(), tree->Find(u"x")->id);
  EXPECT_EQ(F::GetEntryType(volume, u"x/f"), 0);
  // The separator comes from the tree and the kind from the second argument of MemoryVolume;
  // GetPathStyle brings the two together.
  EXPECT_EQ(F::GetPathStyle(volume).separator, u'/');
  EXPECT_EQ(F::GetPathStyle(Fakes::MemoryVolume(std::make_shared<MemoryTree>(u'\\'), 10)).separator, u'\\');
  EXPECT_EQ(F::GetPathStyle(Fakes::MemoryVolume(std::make_shared<MemoryTree>(u'\\'), 10)).fsType, 10u);
  EXPECT_TRUE(F::EntryExists(volume, u"x/f"));
  EXPECT_FALSE(F::EntryExists(volume, u"x/g"));
  // Only a missing last component answers false. Here the parent y is missing too, and that is
  // thrown as an error, so callers must be ready for both outcomes.
  EXPECT_EQ(CodeOf([&] { (void)F::EntryExists(volume, u"y/g"); }), Common::kErrFileNotFound);
  EXPECT_EQ(CodeOf([&] { (void)F::OpenFileForRead(volume, u"x/g", 1); }), Common::kErrFileNotFound);
  // The entry exists but is a file, so the code is kErrFileOpen and not kErrFileNotFound.
  EXPECT_EQ(CodeOf([&] { (void)F::OpenDirectory(volume, u"x/f"); }), Common::kErrFileOpen);
  tree->capacity = 1000;
  // 1000 bytes of capacity less the 5 bytes of x/f.
  EXPECT_EQ(F::GetAvailableBytes(volume), 995u);
  // The start plus three steps: 100 + 3 * 512 = 1636.
  EXPECT_EQ(F::NthPosition(F::PositionStep{100, 512}, 3), 1636u);
  EXPECT_EQ(CodeOf([&] {
              F::CopyEntry(volume.root, WiseObject<i_dir::iterator>(), volume.root, std::u16string(), 0);
            }),
            0x10047Fu);
}

WiseObject<i_dir::iterator> EntryOf(const F::VolumeAccess& volume, const std::u16string& path) {
  return F::OpenEntryIterator(volume, path);
}

TEST(FileFilters, MatchEntriesByAttributesAndPath) {
  auto tree = std::make_shared<MemoryTree>(u'\\');
  tree->AddFile(u"pagefile.sys", 1);
  tree->AddFile(u"PAGEFILE.SYS", 1);
  tree->AddFile(u"sub\\pagefile.sys", 1);
  // 0x4800 is 0x4000 and 0x0800 together, the Windows attribute bits for encrypted and compressed,
  // so both filters match this file.
  tree->AddFile(u"both", 1)->attributes = 0x4800;
  // Every bit is set, the two tested ones included, yet neither filter may match: this value
  // stands for attributes that could not be had.
  tree->AddFile(u"none", 1)->attributes = 0xFFFFFFFFu;
  tree->AddFile(u"lost+found", 1);
  const F::VolumeAccess volume = Fakes::MemoryVolume(tree);
  // The separator of the volume decides which names are ignored: pagefile.sys in the root with a
  // backslash, lost+found with a slash. A backslash in a name on this second tree is an ordinary
  // character, so \pagefile.sys is not taken for the root's page file.
  auto posix = std::make_shared<MemoryTree>(u'/');
  posix->AddDirectory(u"lost+found");
  posix->AddFile(u"\\pagefile.sys", 1);
  const F::VolumeAccess unix = Fakes::MemoryVolume(posix);
  struct Row {
    const F::VolumeAccess* volume;
    std::u16string path;
    bool encrypted, compressed, ignored;
  };
  const std::vector<Row> rows = {
      {&volume, u"pagefile.sys", false, false, true},   {&volume, u"PAGEFILE.SYS", false, false, false},
      {&volume, u"sub\\pagefile.sys", false, false, false}, {&volume, u"both", true, true, false},
      {&volume, u"none", false, false, false},          {&volume, u"lost+found", false, false, false},
      {&unix, u"lost+found", false, false, true},       {&unix, u"\\pagefile.sys", false, false, false},
  };
  Fdisk::EncryptedFileFilter encrypted;
  Fdisk::CompressedFileFilter compressed;
  Fdisk::GlobalIgnoreFileFilter ignored;
  Fdisk::NullFileFilter none;
  Fdisk::CompoundFileFilter empty;
  for (const Row& row : rows) {
    // The filters take the parent directory beside the entry because the ignore rule depends on
    // the place: sub\pagefile.sys has the same name as an ignored file and is not ignored.
    const WiseObject<rio_dir> dir = F::OpenParentDirectory(*row.volume, row.path);
    const WiseObject<i_dir::iterator> it = EntryOf(*row.volume, row.path);
    EXPECT_EQ(encrypted.Match(dir, it), row.encrypted) << PathText(row.path);
    EXPECT_EQ(compressed.Match(dir, it), row.compressed) << PathText(row.path);
    EXPECT_EQ(ignored.Match(dir, it), row.ignored) << PathText(row.path);
    EXPECT_FALSE(none.Match(dir, it));
    // A compound without members matches nothing, the same as the null filter.
    EXPECT_FALSE(empty.Match(dir, it));
  }
  // The first member that matches decides: an encrypted and compressed file
  // lands in the encrypted list only, and twice asked, once.
  auto encryptedList = WiseObject<Fdisk::FileCollectingFilter>(new Fdisk::FileCollectingFilter(
      WiseObject<Fdisk::FileFilter>(new Fdisk::EncryptedFileFilter())));
  auto compressedList = WiseObject<Fdisk::FileCollectingFilter>(new Fdisk::FileCollectingFilter(
      WiseObject<Fdisk::FileFilter>(new Fdisk::CompressedFileFilter())));
  Fdisk::CompoundFileFilter compound;
  // The order of adding matters. With the compressed list first, the file both would land there
  // and the encrypted list would stay empty.
  compound.Add(encryptedList);
  compound.Add(compressedList);
  compound.Add(WiseObject<Fdisk::FileFilter>(new Fdisk::GlobalIgnoreFileFilter()));
  const WiseObject<rio_dir> root = volume.root;
  EXPECT_TRUE(compound.Match(root, EntryOf(volume, u"both")));
  EXPECT_TRUE(compound.Match(root, EntryOf(volume, u"both")));
  EXPECT_FALSE(compound.Match(root, EntryOf(volume, u"none")));
  // Match on a collecting filter records the path as a side effect, from the root and with its
  // leading separator. The list is a set, so the second call adds nothing.
  EXPECT_EQ(encryptedList->GetFiles(), std::set<std::u16string>{u"\\both"});
  EXPECT_TRUE(compressedList->GetFiles().empty());
}

TEST(FileFilters, CollectingFilterDropsTheDriveDesignation) {
  class DriveDirectory : public Fakes::MemoryDirectory {
   public:
    using MemoryDirectory::MemoryDirectory;
    const char16_t* GetPath() override { return u"C:\\"; }
  };
  auto tree = std::make_shared<MemoryTree>(u'\\');
  tree->AddFile(u"pagefile.sys", 1)->attributes = 0x4000;
  const WiseObject<rio_dir> dir(new DriveDirectory(tree, u""));
  const WiseObject<i_dir::iterator> it(dir->GetEntryIterator(u"pagefile.sys"));
  Fdisk::FileCollectingFilter collecting(WiseObject<Fdisk::FileFilter>(new Fdisk::EncryptedFileFilter()));
  EXPECT_TRUE(collecting.Match(dir, it));
  EXPECT_EQ(collecting.GetFiles(), std::set<std::u16string>{u"\\pagefile.sys"});
  // The ignore rule also looks past the drive; otherwise C:\pagefile.sys would not count as a file
  // in the root.
  EXPECT_TRUE(Fdisk::GlobalIgnoreFileFilter().Match(dir, it));
}

TEST(MeasureTree, CountsBytesEntriesAndLinksOnce) {
  auto tree = std::make_shared<MemoryTree>();
  tree->AddDirectory(u"empty");
  tree->AddFile(u"one/f", 4096);
  tree->AddFile(u"links/a", 3000);
  tree->AddHardLink(u"links/b", u"links/a");
  tree->AddFile(u"links/c", 100)->attributes = 0x4000;
  tree->AddSymlink(u"links/s", u"/elsewhere");
  tree->AddSymlink(u"links/dl", u"x", 150)->attributes = 0x4000;
  const F::VolumeAccess volume = Fakes::MemoryVolume(tree);
  const WiseObject<Fdisk::FileFilter> encrypted(new Fdisk::EncryptedFileFilter());
  const std::set<std::u16string> none;
  // The caller owns the registry and each walk adds to it, which is how a file met under one name
  // is known again under another.
  F::HardLinkRegistry links;
  // The null argument is the cancel flag; without one the walk runs to its end.
  const auto measure = [&](const std::u16string& path, const std::set<std::u16string>& excluded) {
    return F::MeasureTree(volume, path, encrypted, links, nullptr, excluded);
  };
  struct Row {
    std::u16string path;
    std::set<std::u16string> excluded;
    uint64_t bytes, entries;
  };
  // A directory counts as an entry itself, so one gives 2 entries with its file and 1 when the
  // file is excluded. Excluding the starting path leaves nothing at all. Excluded paths are
  // written as the walk builds them, from the volume root without a leading separator. For links
  // the 5 entries are the directory, a and b as one, c, s and dl.
  const std::vector<Row> rows = {
      {u"empty", none, 0, 1},
      {u"one", none, 4096, 2},
      {u"one", {u"one/f"}, 0, 1},
      {u"one", {u"one"}, 0, 0},
      {u"", {u""}, 0, 0},
      // a, b once; c matched: an entry without bytes; s and the directory
      // link with their bytes (none) even though the filter would match dl.
      {u"links", none, 3000, 5},
  };
  for (const Row& row : rows) {
    // Without this a hard-linked file met in an earlier row would count as seen and lose its
    // bytes.
    links.clear();
    const F::TreeSize size = measure(row.path, row.excluded);
    EXPECT_EQ(size.bytes, row.bytes) << PathText(row.path);
    EXPECT_EQ(size.entries, row.entries) << PathText(row.path);
  }
  // Reads what the last row left behind, so the row for links has to stay at the end of the table.
  // The key is the file id as a signed 64-bit number.
  const F::HardLinkRecord& record = links.at(static_cast<int64_t>(tree->Find(u"links/a")->id));
  EXPECT_EQ(record.seen, 2u);
  EXPECT_EQ(record.links, 2u);
  EXPECT_EQ(record.paths, (std::set<std::u16string>{u"links/a", u"links/b"}));
  // Only the file with two names has a record; the other entries of the walk leave none.
  EXPECT_EQ(links.size(), 1u);
  // The same registry in a later walk counts the file as met already.
  EXPECT_EQ(measure(u"links/a", none).bytes, 0u);
  // A record of seen 0 counts as absent.
  links[static_cast<int64_t>(tree->Find(u"links/a")->id)].seen = 0;
  // With seen set back to 0 the next walk counts all 3000 bytes again, although the record is
  // still in the registry.
  EXPECT_EQ(measure(u"links/a", none).bytes, 3000u);
  // Walking from the root names the children bare.
  links.clear();
  // root, empty and one; one/f left out.
  EXPECT_EQ(measure(u"", {u"links", u"one/f"}).entries, 3u);
}

TEST(MeasureTree, CancelBeforeAnyOpenAndUnknownKinds) {
  auto tree = std::make_shared<MemoryTree>();
  // 130 is a file type the walk does not know. The first call must stop before it finds that out,
  // and the second must run into it.
  tree->AddFile(u"odd", 1, 130);
  const F::VolumeAccess volume = Fakes::MemoryVolume(tree);
  F::HardLinkRegistry links;
  volatile bool cancel = true;
  const int before = tree->lookups;
  EXPECT_EQ(CodeOf([&] { (void)F::MeasureTree(volume, u"", WiseObject<Fdisk::FileFilter>(), links, &cancel, {}); }),
            0x103030u);
  // An unchanged lookup count shows that the cancel flag is tested before the volume is touched
  // for the first time.
  EXPECT_EQ(tree->lookups, before);
  // The flag is read through its pointer, so clearing it is enough to let the same call go on to
  // the odd entry.
  cancel = false;
  EXPECT_EQ(CodeOf([&] { (void)F::MeasureTree(volume, u"", WiseObject<Fdisk::FileFilter>(), links, &cancel, {}); }),
            0x100401u);
}

}  // namespace
