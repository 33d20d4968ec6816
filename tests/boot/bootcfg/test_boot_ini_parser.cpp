// The boot.ini parser and editor: what it reads off the scanner's edge
// cases, and what each edit leaves, byte for byte, in a directory in memory
// and on FAT and NTFS volumes the real tools made and check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/bootcfg/boot_ini_parser.h"
#include "boot/bootcfg/boot_ini_text.h"
#include "tests/boot/bootcfg/boot_ini_test_support.h"
#include "tests/fakes/fake_memory_tree.h"

namespace BootIniParserTest {

using BootIniTest::EntryAt;
using BootIniTest::EntryView;
using BootIniTest::kEdgeText;
using BootIniTest::Walk;
using BootIniTest::Replaced;



// The n-th entry, as an owned object.
struct MemoryVolume {
  // The default initializers of tree and root have already run when this body starts, so the file
  // goes into the tree that root shows.
  explicit MemoryVolume(const std::string& text) { tree->AddFile(u"boot.ini", text); }
  // Looks boot.ini up afresh on each call, because an edit may put another file under that name.
  // Where the name is gone it gives "missing", which then fails the byte comparison with a
  // readable value instead of a null dereference.
  std::string File() const {
    auto inode = tree->Find(u"boot.ini");
    return inode ? inode->Content() : "missing";
  }
  // Must stay declared before root: members are initialized in declaration order, and root is
  // built from this pointer. Tests also reach through it to make the volume refuse a step.
  std::shared_ptr<Fakes::PagedMemoryTree> tree = std::make_shared<Fakes::PagedMemoryTree>();
  Fakes::PagedDirectory root{tree, u""};
};

// Checks the text helpers without a parser or a volume, first how lines are cut and then how a
// single line is classified and split.
TEST(BootIniScanner, LinesHeadersAndKeys) {
  // Lines: the CR before a LF and a CR ending the text are no part of them.
  const struct {
    std::string text;
    uint32_t at;
    bool found;
    std::string line;
    // Offset where the following line starts, or the text's size on the last line. In "a=b\r\nc"
    // the LF is at 4, so reading from 0 gives 5; reading from 5 gives "c" and 6. Only one CR goes
    // with the LF, so "a\r\r\n" still yields "a\r".
    uint32_t next;
  } lines[] = {
      {"a=b\r\nc", 0, true, "a=b", 5}, {"a=b\r\nc", 5, true, "c", 6},  {"a=b\r\nc\r", 5, true, "c", 7},
      {"a\n\nb", 2, true, "", 3},      {"a\r\r\n", 0, true, "a\r", 4}, {"abc", 3, false, "", 0},
      {"", 0, false, "", 0},
  };
  for (const auto& c : lines) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.at));
    std::string line;
    uint32_t next = 0;
    ASSERT_EQ(qir::ReadBootIniLine(c.text, c.at, line, next), c.found);
    // Past the end there is no line, so the table's empty line and zero offset are only fillers
    // and are not compared.
    if (!c.found) continue;
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(next, c.next);
  }
  const struct {
    std::string line;
    // An empty line counts as a key line with an empty key and value. That is why a blank line
    // under the operating systems section later shows up as an entry of its own.
    qir::BootIniLineKind kind;
    // The split does not depend on the kind: the key ends at the first blank or equals sign, so
    // "[boot loader]" gives "[boot" and "loader]". One equals sign with the blanks around it is
    // consumed, so "TimeOut\t=\t=5" leaves "=5" as the value, and blanks at the end are dropped.
    std::string section, key, value;
  } parts[] = {
      {"[boot loader]", qir::BootIniLineKind::kHeader, "boot loader", "[boot", "loader]"},
      {" \t[ Operating Systems \t] x", qir::BootIniLineKind::kHeader, "Operating Systems", "[", "Operating Systems \t] x"},
      {"[operating systems", qir::BootIniLineKind::kHeader, "operating systems", "[operating", "systems"},
      {"  ; [not a header]", qir::BootIniLineKind::kComment, "not a header", ";", "[not a header]"},
      {"timeout = 30  ", qir::BootIniLineKind::kKey, "", "timeout", "30"},
      {"TimeOut\t=\t=5", qir::BootIniLineKind::kKey, "", "TimeOut", "=5"},
      {"=\"x\"", qir::BootIniLineKind::kKey, "", "", "\"x\""},
      {"C:\\=\"Previous\" /x ", qir::BootIniLineKind::kKey, "", "C:\\", "\"Previous\" /x"},
      {"", qir::BootIniLineKind::kKey, "", "", ""},
  };
  for (const auto& c : parts) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qir::ClassifyBootIniLine(c.line), c.kind);
    // A comment line with brackets yields a section name too, as "; [not a header]" shows, so a
    // caller has to classify the line first and cannot take a name as proof of a header.
    if (c.kind != qir::BootIniLineKind::kKey) EXPECT_EQ(qir::BootIniSectionName(c.line), c.section);
    std::string key, value;
    qir::SplitBootIniLine(c.line, key, value);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

// The argument is found by a plain, case-sensitive search for the name. Asking for "disk" in
// "rdisk(0)disk(3)" therefore hits the tail of "rdisk" and reads 0, not 3, while "multi" is not
// found in "MULTI(0)".
TEST(BootIniScanner, ArcArguments) {
  const struct {
    std::string path, name;
    // The base decides the written form as well: 16 pads to eight upper-case digits, so 0xA1
    // becomes 000000A1, while 10 writes the bare number and may change the path's length, as 2 to
    // 12 does.
    uint8_t base;
    // Reading and replacing can differ. In "rdisk(x)" there is no number to read, yet the brackets
    // are enough for a replacement; with the closing bracket absent, both fail.
    bool read;
    uint64_t value;
    uint32_t replacement;
    std::string replaced;  // empty: the replacement fails too
  } cases[] = {
      {"multi(0)disk(0)rdisk(1)partition(2)\\w", "rdisk", 10, true, 1, 0, "multi(0)disk(0)rdisk(0)partition(2)\\w"},
      {"multi(0)disk(0)rdisk(1)partition(2)\\w", "partition", 10, true, 2, 12,
       "multi(0)disk(0)rdisk(1)partition(12)\\w"},
      {"signature(8b467c12)disk(0)", "signature", 16, true, 0x8b467c12, 0xA1, "signature(000000A1)disk(0)"},
      // Only the first occurrence counts, and here it is not followed by '('.
      {"disks(0)disk(3)", "disk", 10, false, 0, 4, ""},
      {"rdisk(0)disk(3)", "disk", 10, true, 0, 4, "rdisk(4)disk(3)"},
      {"multi(0)rdisk(0", "rdisk", 10, false, 0, 1, ""},
      {"multi(0)rdisk(x)", "rdisk", 10, false, 0, 1, "multi(0)rdisk(1)"},
      {"MULTI(0)", "multi", 10, false, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.name);
    // No row expects 99, so a read that answers true without storing a number is caught below.
    uint64_t value = 99;
    EXPECT_EQ(qir::ReadArcNumber(c.path, c.name, c.base, value), c.read);
    if (c.read) EXPECT_EQ(value, c.value);
    std::string path = c.path;
    EXPECT_EQ(qir::ReplaceArcNumber(path, c.name, c.base, c.replacement), !c.replaced.empty());
    // A replacement that fails must leave the path as it was, so the original is the expected text
    // in that case.
    EXPECT_EQ(path, c.replaced.empty() ? c.path : c.replaced);
  }
}

TEST(BootIniParser, EntriesOfTheEdgeCaseFile) {
  MemoryVolume volume(kEdgeText);
  boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&volume.root);
  ASSERT_TRUE(parser);
  const std::vector<EntryView> entries = Walk(*parser);
  struct Expected {
    std::string key;
    // The key is in lower case, while systemRoot keeps the letters of the file: "\\windows" in the
    // key stands beside WINDOWS here. An entry for "c:\\" alone gets bootsect.dos as its boot
    // sector file; one that names a file uses that file.
    std::u16string name, systemRoot, bootSectorFile;
    bool windows, bootSector;
    // The drive is 128 plus the rdisk number, so rdisk(1) reads as 129. The 64-bit type keeps -1
    // apart from all 32-bit values, including a signature such as 0x8b467c12 with its top bit set.
    int64_t drive, partition, signature;  // -1: unset
  };
  const Expected expected[] = {
      {"multi(0)disk(0)rdisk(1)partition(2)\\windows", u"Windows XP", u"WINDOWS", u"", true, false, 129, 2, -1},
      {"signature(8b467c12)disk(0)rdisk(0)partition(2)\\winnt", u"Windows 2000", u"WINNT", u"", true, false, 128, 2,
       0x8b467c12},
      {"", u"", u"", u"", false, false, -1, -1, -1},
      {"c:\\", u"Previous Operating System on C:", u"c:\\", u"c:\\bootsect.dos", false, true, -1, -1, -1},
      {"c:\\cmdcons\\bootsect.dat", u"Recovery Console", u"c:\\cmdcons\\bootsect.dat", u"c:\\cmdcons\\bootsect.dat",
       false, true, -1, -1, -1},
  };
  ASSERT_EQ(entries.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    const EntryView& e = entries[i];
    EXPECT_EQ(e.key, expected[i].key);
    EXPECT_TRUE(e.name == expected[i].name);
    EXPECT_TRUE(e.systemRoot == expected[i].systemRoot);
    EXPECT_TRUE(e.bootSectorFile == expected[i].bootSectorFile);
    EXPECT_EQ(e.windows, expected[i].windows);
    EXPECT_EQ(e.bootSector, expected[i].bootSector);
    // A number in the device info counts only when its flag is set, so the flag is tested first
    // and an unset field becomes the table's -1.
    EXPECT_EQ(e.device.hasBiosDrive ? int64_t(e.device.biosDrive) : -1, expected[i].drive);
    EXPECT_EQ(e.device.hasPartitionNumber ? int64_t(e.device.partitionNumber) : -1, expected[i].partition);
    EXPECT_EQ(e.device.hasDiskSignature ? int64_t(e.device.diskSignature) : -1, expected[i].signature);
    EXPECT_FALSE(e.device.hasPartitionStart || e.device.hasDiskId || e.device.hasPartitionId);
  }
  const boost::shared_ptr<qir::nt_boot_entry> def = parser->GetDefaultEntry();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->GetKey(), expected[0].key);

  // What the BCD family alone does, and devices other than the system's.
  std::unique_ptr<qir::nt_boot_entry> first = EntryAt(*parser, 0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(parser->GetBootManagerEntry());
  EXPECT_FALSE(parser->SetBootSequence(*first));
  boost::shared_ptr<qir::nt_boot_entry> made;
  // The braced list runs all four calls, left to right, before the first check. None may edit the
  // file or fill in the new entry, which the checks after the loop confirm.
  for (const Common::Error& e : {parser->CreateEntry(u"x", made), parser->DeleteEntry(def),
                                 parser->PrepareRestore(1, 2), first->PrepareRestore(3)}) {
    EXPECT_EQ(e.Code(), qir::kErrBootEditNotSupported);
  }
  EXPECT_FALSE(made);
  EXPECT_FALSE(first->IsNtldrEntry());
  EXPECT_TRUE(first->HasDevice());
  EXPECT_FALSE(first->CreateDevice(qir::kOsDevice, true));
  uint32_t type = 7;
  EXPECT_FALSE(first->GetApplicationType(type));
  EXPECT_FALSE(first->SetApplicationType(qir::kUefiApplication));
  for (uint32_t index : {1u, 2u, 3u}) {
    qir::BootDeviceInfo info;
    // The flag is set beforehand to show that GetDevice clears what it is handed; otherwise a
    // caller reusing one object would take an old drive for this device's. The same goes for
    // mustLocate below.
    info.hasBiosDrive = true;
    first->GetDevice(index, info);
    EXPECT_FALSE(info.AnySet()) << index;
    qir::BcdDeviceKind kind;
    kind.mustLocate = true;
    first->GetDeviceKind(index, kind);
    EXPECT_FALSE(kind.isBootDevice || kind.mustLocate || kind.isRamDiskOnFile || kind.isLocatedRamDisk);
    info.hasBiosDrive = true;
    info.biosDrive = 130;
    // Setting one of these devices reports success although nothing is written, so success here
    // does not mean the file changed. The comparison after the loop proves that it did not.
    EXPECT_FALSE(first->SetDevice(index, info).Failed());
  }
  EXPECT_EQ(volume.File(), kEdgeText);
  EXPECT_EQ(parser->GetLoaderKind(), 3u);
}

// Key edits over small texts: which lines change, byte for byte.
TEST(BootIniParser, TimeoutEditsTouchOnlyTheirValue) {
  const struct {
    const char* what;
    std::string text;
    uint32_t seconds;
    bool changed;
    // The value runs to the last character that is not a blank. Thus "30 \t" keeps its trailing
    // blanks, but "30 ; x" is replaced whole and loses the tail. A line without an equals sign is
    // not edited, and an absent key or section is not added.
    std::string after;
  } cases[] = {
      {"plain", "[boot loader]\r\ntimeout=30\r\n", 0, true, "[boot loader]\r\ntimeout=0\r\n"},
      {"empty value", "[boot loader]\ntimeout=\ndefault=x\n", 15, true, "[boot loader]\ntimeout=15\ndefault=x\n"},
      {"blanks and case kept", "[Boot Loader ]\r\nTimeOut = 30 \t\r\n", 5, true,
       "[Boot Loader ]\r\nTimeOut = 5 \t\r\n"},
      {"the whole value", "[boot loader]\ntimeout=30 ; x\n", 5, true, "[boot loader]\ntimeout=5\n"},
      {"every matching line", "[boot loader]\ntimeout=1\n;timeout=2\ntimeout=3\n[x]\ntimeout=4\n", 9, true,
       "[boot loader]\ntimeout=9\n;timeout=2\ntimeout=9\n[x]\ntimeout=4\n"},
      {"no equals sign", "[boot loader]\ntimeout 30\n", 5, false, "[boot loader]\ntimeout 30\n"},
      {"no section", "[operating systems]\ntimeout=30\n", 5, false, "[operating systems]\ntimeout=30\n"},
      {"no key", "[boot loader]\ndefault=x", 5, false, "[boot loader]\ndefault=x"},
      {"empty file", "", 5, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The parser writes through this volume's root in later calls, so the volume is declared first
    // and is destroyed after the parser.
    MemoryVolume volume(c.text);
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&volume.root);
    ASSERT_TRUE(parser);
    EXPECT_EQ(parser->SetTimeout(c.seconds), c.changed);
    EXPECT_EQ(volume.File(), c.after);
    // The text held in memory has to match the file after refused edits too, since it is what the
    // next edit starts from. The unchecked cast relies on CreateBootIniParser returning this type.
    EXPECT_EQ(static_cast<qir::bootini_parser_impl&>(*parser).Text(), c.after);
  }
}

// The saving and restoring forms, and a device moved under the default;
// every step's whole text is what the file holds.
TEST(BootIniParser, DeviceDefaultAndTimeoutStepsInMemory) {
  MemoryVolume volume(kEdgeText);
  boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&volume.root);
  ASSERT_TRUE(parser);
  auto& own = static_cast<qir::bootini_parser_impl&>(*parser);
  // Both entries are taken once and kept through all the steps, so each must follow its own line
  // as the edits rewrite keys and insert or remove lines around it.
  std::unique_ptr<qir::nt_boot_entry> xp = EntryAt(*parser, 0), w2k = EntryAt(*parser, 1);
  ASSERT_TRUE(xp && w2k);
  // Carries the whole expected text from step to step. Each step replaces what the one before
  // left, so the steps cannot be reordered or dropped singly.
  std::string expected = kEdgeText;
  auto check = [&](const char* step) {
    EXPECT_EQ(own.Text(), expected) << step;
    EXPECT_EQ(volume.File(), expected) << step;
  };

  qir::BootDeviceInfo device;
  device.hasBiosDrive = true;
  device.biosDrive = 128;
  device.hasPartitionNumber = true;
  device.partitionNumber = 1;
  // Drive 128 is written as rdisk(0). The line takes the entry's lower-case key, hence "windows",
  // and keeps its name and options. The default line named this entry, so it has to change in the
  // same edit or it would point at no line.
  EXPECT_FALSE(xp->SetDevice(qir::kOsDevice, device).Failed());
  expected = Replaced(expected, "multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS=\"Windows XP\" /fastdetect",
                      "multi(0)disk(0)rdisk(0)partition(1)\\windows=\"Windows XP\" /fastdetect");
  expected = Replaced(expected, "default=multi(0)disk(0)rdisk(1)partition(2)\\WINDOWS",
                      "default=multi(0)disk(0)rdisk(0)partition(1)\\windows");
  check("the default's device");
  EXPECT_EQ(xp->GetKey(), "multi(0)disk(0)rdisk(0)partition(1)\\windows");

  // A second move of the same entry finds its line again.
  device.biosDrive = 131;
  EXPECT_FALSE(xp->SetDevice(qir::kOsDevice, device).Failed());
  expected = Replaced(expected, "multi(0)disk(0)rdisk(0)partition(1)\\windows=\"Windows XP\"",
                      "multi(0)disk(0)rdisk(3)partition(1)\\windows=\"Windows XP\"");
  expected = Replaced(expected, "default=multi(0)disk(0)rdisk(0)partition(1)\\windows",
                      "default=multi(0)disk(0)rdisk(3)partition(1)\\windows");
  check("the default's device again");

  // Eight upper-case digits; an unsupported field is refused once the
  // supported ones are written.
  qir::BootDeviceInfo signature;
  signature.hasDiskSignature = true;
  signature.diskSignature = 0xA1B2C3;
  // A partition start has no place in a boot.ini path. The call fails because of it, yet the
  // signature is already in the file, so a caller must not read this error as "nothing changed".
  signature.hasPartitionStart = true;
  signature.partitionStart = 2048;
  const Common::Error refused = w2k->SetDevice(qir::kOsDevice, signature);
  EXPECT_EQ(refused.Code(), qir::kErrBootDeviceFieldNotSupported);
  EXPECT_TRUE(refused.Text() == u"The parameter is not supported by the boot loader.");
  expected = Replaced(expected, "signature(8b467c12)disk(0)rdisk(0)partition(2)\\WINNT=\"Windows 2000\"",
                      "signature(00A1B2C3)disk(0)rdisk(0)partition(2)\\winnt=\"Windows 2000\"");
  check("a signature");

  const std::string xpDefault = "default=multi(0)disk(0)rdisk(3)partition(1)\\windows\r\n";
  const std::string w2kKey = "signature(00A1B2C3)disk(0)rdisk(0)partition(2)\\winnt";
  // The old default goes into a line of its own directly below the default line, where
  // RestoreDefault later looks for it.
  EXPECT_TRUE(parser->SetDefaultSavingOld(*w2k));
  expected = Replaced(expected, xpDefault,
                      "default=" + w2kKey + "\r\nquorveldefault=multi(0)disk(0)rdisk(3)partition(1)\\windows\r\n");
  check("the default saved");
  // A fresh entry of the line has the key in lower case.
  EXPECT_EQ(parser->GetDefaultEntry()->GetKey(), "signature(00a1b2c3)disk(0)rdisk(0)partition(2)\\winnt");

  // Saving again keeps one copy: the default of before this call.
  EXPECT_TRUE(parser->SetDefaultSavingOld(*xp));
  expected = Replaced(expected, "default=" + w2kKey + "\r\nquorveldefault=multi(0)disk(0)rdisk(3)partition(1)\\windows",
                      "default=multi(0)disk(0)rdisk(3)partition(1)\\windows\r\nquorveldefault=" + w2kKey);
  check("the default saved twice");

  // Restoring moves the saved value back and removes the saved line, so it works once per save;
  // the second call finds nothing, answers false and leaves the text alone.
  EXPECT_TRUE(parser->RestoreDefault());
  expected = Replaced(expected, xpDefault + "quorveldefault=" + w2kKey + "\r\n", "default=" + w2kKey + "\r\n");
  check("the default restored");
  EXPECT_FALSE(parser->RestoreDefault());
  check("nothing to restore");

  EXPECT_TRUE(parser->SetTimeoutSavingOld(0));
  expected = Replaced(expected, "timeout=30\r\n", "timeout=0\r\nquorveltimeout=30\r\n");
  check("the time-out saved");
  EXPECT_TRUE(parser->RestoreTimeout());
  expected = Replaced(expected, "timeout=0\r\nquorveltimeout=30\r\n", "timeout=30\r\n");
  check("the time-out restored");
  EXPECT_FALSE(parser->RestoreTimeout());
  check("no time-out to restore");

  // The entries still name their lines after all the moves above.
  device.biosDrive = 128;
  // The device still carries partition 1 from the first step, and this line already has rdisk(0),
  // so only partition(2) changes. The restored default names this entry and follows it.
  EXPECT_FALSE(w2k->SetDevice(qir::kOsDevice, device).Failed());
  expected = Replaced(expected, w2kKey + "=\"Windows 2000\"",
                      "signature(00A1B2C3)disk(0)rdisk(0)partition(1)\\winnt=\"Windows 2000\"");
  expected = Replaced(expected, "default=" + w2kKey, "default=signature(00A1B2C3)disk(0)rdisk(0)partition(1)\\winnt");
  check("the last device");

  // The blank entry gains a head where it had none, and keeps its place.
  std::unique_ptr<qir::nt_boot_entry> blank = EntryAt(*parser, 2);
  ASSERT_TRUE(blank);
  // The device info is empty, so no field changes, but the line is still written out from its key
  // and name, giving =\"\" for a blank line. The second pass must find that line again and leave
  // it the same.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(blank->SetDevice(qir::kOsDevice, qir::BootDeviceInfo()).Failed());
  expected = Replaced(expected, "\r\n\r\nC:\\=", "\r\n=\"\"\r\nC:\\=");
  check("the blank entry, twice");
  EXPECT_EQ(Walk(*parser).size(), 5u);
}

// Refusals leave the file alone: the edit answers false or 0x390019, and
// what the parser holds is still what the file holds.
TEST(BootIniParser, RefusalsLeaveTheFile) {
  const std::string text = "[boot loader]\r\ntimeout=30\r\ndefault=c:\\\r\n[operating systems]\r\nc:\\=\"DOS\"\r\n"
                           "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"";
  MemoryVolume volume(text);
  boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&volume.root);
  ASSERT_TRUE(parser);
  std::unique_ptr<qir::nt_boot_entry> dos = EntryAt(*parser, 0), xp = EntryAt(*parser, 1);
  ASSERT_TRUE(dos && xp);
  const struct {
    const char* what;
    // Borrowed from dos and xp above, which outlive the table.
    qir::nt_boot_entry* entry;
    bool drive, signature, partition;
    // An rdisk number is the drive minus 128, so drive 5 has no valid form and is refused.
    uint32_t driveNumber;
  } refused[] = {
      {"no rdisk", dos.get(), true, false, false, 128},
      {"no partition", dos.get(), false, false, true, 0},
      {"no signature", xp.get(), false, true, false, 0},
      {"a drive below 128", xp.get(), true, false, false, 5},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    qir::BootDeviceInfo info;
    info.hasBiosDrive = c.drive;
    info.biosDrive = c.driveNumber;
    info.hasDiskSignature = c.signature;
    info.hasPartitionNumber = c.partition;
    EXPECT_EQ(c.entry->SetDevice(qir::kOsDevice, info).Code(), qir::kErrBootIniDevice);
    EXPECT_EQ(volume.File(), text);
  }
  // A write the volume refuses: boot.ini cannot step aside.
  volume.tree->fixedNames.insert(u"boot.ini");
  auto& own = static_cast<qir::bootini_parser_impl&>(*parser);
  qir::BootDeviceInfo info;
  info.hasPartitionNumber = true;
  info.partitionNumber = 3;
  // A failed write gives the same code as a path lacking the argument, so the code alone does not
  // tell the two apart.
  EXPECT_EQ(xp->SetDevice(qir::kOsDevice, info).Code(), qir::kErrBootIniDevice);
  EXPECT_FALSE(parser->SetTimeout(3));
  EXPECT_FALSE(parser->SetDefault(*xp));
  EXPECT_FALSE(parser->SetTimeoutSavingOld(3));
  EXPECT_EQ(volume.File(), text);
  EXPECT_EQ(own.Text(), text);
  volume.tree->fixedNames.clear();
  // The entry kept its old key, so its line is found as it is.
  EXPECT_TRUE(parser->SetDefault(*xp));
  // The default gets partition(1), not the 3 of the refused edit: the entry's key must change only
  // once the file is written.
  EXPECT_EQ(volume.File(), Replaced(text, "default=c:\\", "default=multi(0)disk(0)rdisk(0)partition(1)\\windows"));
}

// The array keeps the NULs inside the text; its last byte is the terminator, which is why the
// table passes the size less one. A string built from the bare pointer would stop after "timeout".
const char kNulKeys[] = "[boot loader]\ntimeout\0=3\n[operating systems]\n\0=\"\0\"\n";

// Only a null root or an absent boot.ini gives no parser. Unusable text still gives one, whose
// edits answer false and leave the file as it was.
TEST(BootIniParser, CreationAndBadInput) {
  EXPECT_FALSE(qir::CreateBootIniParser(nullptr));
  {
    Fakes::PagedDirectory root(std::make_shared<Fakes::PagedMemoryTree>(), u"");
    EXPECT_FALSE(qir::CreateBootIniParser(&root));
  }
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"NUL bytes", std::string(4096, '\0')},
      {"no sections", "timeout=3\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\r\n"},
      {"1,000,001 bytes", std::string(1000001, 'x')},
      {"a header only", "[operating systems"},
      {"NUL inside the keys", std::string(kNulKeys, sizeof kNulKeys - 1)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    MemoryVolume volume(c.text);
    boost::shared_ptr<qir::nt_boot_parser> parser = qir::CreateBootIniParser(&volume.root);
    ASSERT_TRUE(parser);
    EXPECT_FALSE(parser->GetDefaultEntry());
    // In the last row the section exists, but the key is "timeout" plus a NUL. It must be compared
    // at its full length, since a C string comparison would take it for the time-out and edit it.
    EXPECT_FALSE(parser->SetTimeout(1));
    EXPECT_FALSE(parser->SetTimeoutSavingOld(1));
    EXPECT_FALSE(parser->RestoreDefault());
    // Bad text may still yield entries, such as the NUL key under operating systems, but none may
    // pass for Windows or carry a device.
    for (const EntryView& e : Walk(*parser)) {
      EXPECT_FALSE(e.windows);
      EXPECT_FALSE(e.device.AnySet());
    }
    // Compared as a bool, so a failure does not print the million-byte text.
    EXPECT_TRUE(volume.File() == c.text);
  }
}

}  // namespace BootIniParserTest
