// The fstab model over files in a folder, with findmnt reading what it
// saves, and the device-field forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/restore_linux/config_file_writer.h"
#include "boot/restore_linux/fs_spec.h"
#include "boot/restore_linux/fstab_model.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/support/file_digest.h"

namespace RestoreAnywhere {
namespace {

using RestoreLinuxTest::ConfigFolder;

// One device field with the kind and value expected for it. An empty value stands both for kinds
// that carry none and for a prefix with nothing after it, such as "LABEL=".
struct SpecRow {
  const char* spec;
  FSSpecHelper::Kind kind;
  const char* value;
};

TEST(FsSpec, EveryFormAndItsValue) {
  // Keywords are case-sensitive, so "label=x" is a mere Name, as is the unhandled PARTUUID. A
  // second '=' or ':' makes a field Unrecognized, but "UUID=ab:cd" stays a Uuid because the
  // keyword is looked at before the colon. Under /dev/disk only four folders are known, with one
  // path part below them; other paths under /dev/ are a DevicePath.
  const SpecRow rows[] = {
      {"", FSSpecHelper::Unrecognized, ""},
      {"/dev/sda1", FSSpecHelper::DevicePath, ""},
      {"/dev/mapper/vg-root", FSSpecHelper::DevicePath, ""},
      {"/dev/", FSSpecHelper::DevicePath, ""},
      {"/dev/disk/by-uuid/", FSSpecHelper::DiskByUuid, ""},
      {"/dev/disk/by-uuid/1234-ABCD", FSSpecHelper::DiskByUuid, "1234-ABCD"},
      {"/dev/disk/by-label/root", FSSpecHelper::DiskByLabel, "root"},
      {"/dev/disk/by-id/ata-X_1-part2", FSSpecHelper::DiskById, "ata-X_1-part2"},
      {"/dev/disk/by-path/pci-0000:00:1f.2-ata-1", FSSpecHelper::DiskByPath, "pci-0000:00:1f.2-ata-1"},
      {"/dev/disk/by-uuid/a/b", FSSpecHelper::Unrecognized, ""},
      {"/dev/disk/by-partuuid/x", FSSpecHelper::Unrecognized, ""},
      {"/dev/disk", FSSpecHelper::Unrecognized, ""},
      {"/dev", FSSpecHelper::Unrecognized, ""},
      {"/", FSSpecHelper::Unrecognized, ""},
      {"//dev/sda", FSSpecHelper::Unrecognized, ""},
      {"/proc", FSSpecHelper::Unrecognized, ""},
      {"/mnt/image", FSSpecHelper::Unrecognized, ""},
      {"LABEL=", FSSpecHelper::Label, ""},
      {"LABEL=boot", FSSpecHelper::Label, "boot"},
      {"label=x", FSSpecHelper::Name, ""},
      {"LABEL=a=b", FSSpecHelper::Unrecognized, ""},
      {"UUID=ab:cd", FSSpecHelper::Uuid, "ab:cd"},
      {"UUID=0a1b-2c3d", FSSpecHelper::Uuid, "0a1b-2c3d"},
      {"PARTUUID=5e6f", FSSpecHelper::Name, ""},
      {"tmpfs", FSSpecHelper::Name, ""},
      {"server:/export", FSSpecHelper::HostPath, "/export"},
      {"host:", FSSpecHelper::HostPath, ""},
      {"a:b:c", FSSpecHelper::Unrecognized, ""},
      {"x=y:z", FSSpecHelper::HostPath, "z"},
      {"a=b=c", FSSpecHelper::Unrecognized, ""},
  };
  for (const SpecRow& row : rows) {
    SCOPED_TRACE(row.spec);
    const FSSpecHelper spec(row.spec);
    EXPECT_EQ(spec.GetKind(), row.kind);
    EXPECT_EQ(spec.GetSpec(), row.spec);
    EXPECT_EQ(spec.GetValue(), row.value);
    // Two kinds share each accessor: GetUUID answers for UUID= and for by-uuid paths, GetLabel for
    // LABEL= and for by-label paths.
    const bool uuid = row.kind == FSSpecHelper::Uuid || row.kind == FSSpecHelper::DiskByUuid;
    const bool label = row.kind == FSSpecHelper::Label || row.kind == FSSpecHelper::DiskByLabel;
    if (uuid) EXPECT_EQ(spec.GetUUID(), row.value);
    if (label) EXPECT_EQ(spec.GetLabel(), row.value);
    // For any other kind the accessor has to throw. The line after the call is reached only if it
    // returned, and then fails the row.
    try {
      if (!uuid) {
        spec.GetUUID();
        ADD_FAILURE() << "GetUUID answered";
      }
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x1D0002u);
      EXPECT_EQ(Common::ToUtf8(e.Text()), "Invalid arguments for 'FSSpecHelper' are specified.");
    }
    // Same rule for labels, so a row that is neither kind, such as "tmpfs", passes through both
    // handlers.
    try {
      if (!label) {
        spec.GetLabel();
        ADD_FAILURE() << "GetLabel answered";
      }
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), 0x1D0002u);
    }
  }
}

// A file that did not open is only recorded as a failure here; the call goes on. The config
// receives a pointer to the folder's directory, so the tests declare the folder first and it is
// destroyed last.
std::unique_ptr<FstabConfig> Load(ConfigFolder& folder, const std::string& name) {
  std::unique_ptr<rio_file> file = folder.Open(name);
  EXPECT_TRUE(file != nullptr);
  return FstabConfig::Create(file, &folder.Dir(), Common::ToUtf16(name));
}

// Raw output without a heading: one blank between columns, a blank inside a value shown as \x20,
// and 0 for a dump or pass field the line does not have.
std::string Findmnt(const std::string& path) {
  return TestSupport::ToolOutput(
      {"findmnt", "--tab-file", path, "-rn", "-o", "SOURCE,TARGET,FSTYPE,OPTIONS,FREQ,PASSNO"});
}

// Returns the number in front of " parse error" as text. Both output streams are searched and the
// exit status is ignored, since --verify also complains about devices and folders this machine
// does not have.
std::string FindmntParseErrors(const std::string& path) {
  const TestSupport::RunResult r = TestSupport::RunProgram({"findmnt", "--verify", "--tab-file", path});
  const std::string all = r.out + r.err;
  const size_t at = all.find(" parse error");
  if (at == std::string::npos) return "no summary: " + all;
  // Steps back over the digits: in "12 parse errors" nothing else stands before them, so the
  // number starts at 0 and "12" is returned; after a line break it starts one past the break.
  size_t from = all.find_last_not_of("0123456789", at - 1);
  from = from == std::string::npos ? 0 : from + 1;
  return all.substr(from, at - from);
}

// Lines the reader must take whole and keep, with what findmnt lists
// after a save that changed one entry.
TEST(FstabModel, ReadsEveryLineFormAndSavesWhatFindmntReads) {
  // The two option fields have 1109 and 9009 characters, so their lines do not fit a buffer of 1
  // KiB or 8 KiB and must be put together from pieces.
  const std::string longOptions = "defaults," + std::string(1100, 'x');
  const std::string hugeOptions = "defaults," + std::string(9000, 'y');
  // Mixes line ends, tabs, leading blanks, an octal escape and a last line without a line end. In
  // the literal, "/\text4" is a slash, a tab and then ext4.
  const std::string text =
      "# /etc/fstab\r\n"
      "UUID=0a1b-2c3d /\text4  defaults 1 1\r\n"
      "/dev/sda3 /mnt/my\\040disk ext4 rw,noatime 0 2 # data\r\n"
      "LABEL=swap none swap sw\r\n"
      "   /dev/sdb1\t\t/srv  xfs " + longOptions + " 0 0\n"
      "/dev/sdc1 /big ext4 " + hugeOptions + " 0 0\n"
      "\n"
      "proc /proc proc defaults 0 0";
  ConfigFolder folder;
  folder.Write("fstab", text);
  std::unique_ptr<FstabConfig> fstab = Load(folder, "fstab");
  // Six lines name a device but five are entries: the swap line has no dump and pass fields, so
  // the model keeps it as text and does not number it. Entry 2 is therefore /dev/sdb1.
  ASSERT_EQ(fstab->GetEntryCount(), 5u);
  const FstabEntry first = fstab->GetEntry(0);
  EXPECT_EQ(first.device, "UUID=0a1b-2c3d");
  EXPECT_EQ(first.mountPoint, "/");
  EXPECT_EQ(first.type, "ext4");
  EXPECT_EQ(first.options, "defaults");
  EXPECT_EQ(first.dump, 1u);
  EXPECT_EQ(first.pass, 1u);
  const FstabEntry spaced = fstab->GetEntry(1);
  // The model hands out the mount point decoded; the \040 comes back when the line is written.
  EXPECT_EQ(spaced.mountPoint, "/mnt/my disk");
  EXPECT_EQ(spaced.options, "rw,noatime");
  EXPECT_EQ(spaced.pass, 2u);
  EXPECT_EQ(fstab->GetEntry(2).options, longOptions);
  EXPECT_EQ(fstab->GetEntry(3).options, hugeOptions);
  EXPECT_EQ(fstab->GetEntry(4).device, "proc");

  // A copy with one field changed, so the other fields show what rebuilding a line from its parts
  // keeps.
  FstabEntry moved = spaced;
  moved.device = "UUID=9f8e-7d6c";
  fstab->SetEntry(1, moved);
  ASSERT_FALSE(fstab->Save().Failed());
  const std::string saved = folder.Read("fstab");
  // Only the changed line is rebuilt: single blanks, one blank at its end, and its "# data" remark
  // gone. Untouched lines keep their tabs and leading blanks, but each line now ends in a bare
  // line feed, the last one included.
  EXPECT_EQ(saved,
            "# /etc/fstab\n"
            "UUID=0a1b-2c3d /\text4  defaults 1 1\n"
            "UUID=9f8e-7d6c /mnt/my\\040disk ext4 rw,noatime 0 2 \n"
            "LABEL=swap none swap sw\n"
            "   /dev/sdb1\t\t/srv  xfs " + longOptions + " 0 0\n"
            "/dev/sdc1 /big ext4 " + hugeOptions + " 0 0\n"
            "\n"
            "proc /proc proc defaults 0 0\n");
  // findmnt does list the four-field swap line, so it shows six rows where the model counts five
  // entries.
  EXPECT_EQ(Findmnt(folder.PathOf("fstab")),
            "UUID=0a1b-2c3d / ext4 defaults 1 1\n"
            "UUID=9f8e-7d6c /mnt/my\\x20disk ext4 rw,noatime 0 2\n"
            "LABEL=swap none swap sw 0 0\n"
            "/dev/sdb1 /srv xfs " + longOptions + " 0 0\n"
            "/dev/sdc1 /big ext4 " + hugeOptions + " 0 0\n"
            "proc /proc proc defaults 0 0\n");
  EXPECT_EQ(FindmntParseErrors(folder.PathOf("fstab")), "0");
  // Nothing is left beside the file.
  EXPECT_EQ(folder.Read("fstab" + Common::ToUtf8(NewTextName(u""))), "");
}

TEST(FstabModel, ChangeIdSavedLinesAndAddedEntries) {
  ConfigFolder folder;
  folder.Write("fstab",
               "# header one\n# header two\n\n/dev/sda1 / ext4 defaults 1 1\n/dev/sda2 /home ext4 defaults 1 2\n"
               "# trailing comment\n");
  std::unique_ptr<FstabConfig> fstab = Load(folder, "fstab");
  EXPECT_EQ(fstab->GetChangeId(), "");
  fstab->SetChangeId("FIRST");
  EXPECT_EQ(fstab->GetChangeId(), "FIRST");
  // A second id replaces the first; the saved file below holds one change id line.
  fstab->SetChangeId("SECOND-ID");
  EXPECT_EQ(fstab->GetChangeId(), "SECOND-ID");
  // Puts a commented copy above the entry. The copy is no entry, so the indexes after it stay as
  // they were, which the next two checks show.
  fstab->SaveEntryLine(0);
  EXPECT_EQ(fstab->GetEntry(0).device, "/dev/sda1");
  EXPECT_EQ(fstab->GetEntry(1).device, "/dev/sda2");
  FstabEntry added;
  added.device = "LABEL=data";
  added.mountPoint = "/mnt/a b";
  added.type = "vfat";
  added.options = "umask=022";
  added.dump = 0;
  added.pass = 0;
  // The new entry goes after the last line, behind the trailing comment, and takes the next free
  // index, 2.
  fstab->AddEntry(added);
  ASSERT_EQ(fstab->GetEntryCount(), 3u);
  EXPECT_EQ(fstab->GetEntry(2).mountPoint, "/mnt/a b");
  ASSERT_FALSE(fstab->Save().Failed());
  // The change id goes below the header comments and their blank line, just above the first entry
  // and its saved copy. The blank in "/mnt/a b" is written as \040, since a bare one would end the
  // field.
  EXPECT_EQ(folder.Read("fstab"),
            "# header one\n# header two\n\n"
            "# Bootability restore: Change id = SECOND-ID\n"
            "# /dev/sda1 / ext4 defaults 1 1 # [auto saved line]\n"
            "/dev/sda1 / ext4 defaults 1 1\n/dev/sda2 /home ext4 defaults 1 2\n# trailing comment\n"
            "LABEL=data /mnt/a\\040b vfat umask=022 0 0 \n");
  EXPECT_EQ(Findmnt(folder.PathOf("fstab")),
            "/dev/sda1 / ext4 defaults 1 1\n/dev/sda2 /home ext4 defaults 1 2\n"
            "LABEL=data /mnt/a\\x20b vfat umask=022 0 0\n");
  // A second save after a further change writes again.
  fstab->SetChangeId("THIRD");
  ASSERT_FALSE(fstab->Save().Failed());
  EXPECT_NE(folder.Read("fstab").find("Change id = THIRD\n"), std::string::npos);

  // An empty file takes the change id as its one line.
  folder.Write("empty", "");
  std::unique_ptr<FstabConfig> empty = Load(folder, "empty");
  EXPECT_EQ(empty->GetEntryCount(), 0u);
  empty->SetChangeId("X");
  ASSERT_FALSE(empty->Save().Failed());
  EXPECT_EQ(folder.Read("empty"), "# Bootability restore: Change id = X\n");
}

TEST(FstabModel, WordInPassFieldFailsEveryCallAndSaveKeepsTheFile) {
  ConfigFolder folder;
  const std::string text = "/dev/sda1 / ext4 defaults 1 1\n/dev/sda2 /home ext4 defaults 1 two\n";
  folder.Write("fstab", text);
  const std::string before = TestSupport::FileSha256(folder.PathOf("fstab"));
  // Loading does not report the bad line. The file is parsed at the first call that needs the
  // entries, and the error comes from there.
  std::unique_ptr<FstabConfig> fstab = Load(folder, "fstab");
  // The second round shows that a failed parse is not remembered as a finished one: the same error
  // comes again, not a count of zero.
  for (int call = 0; call < 2; ++call) {
    try {
      fstab->GetEntryCount();
      ADD_FAILURE() << "no failure at call " << call;
    } catch (const FstabInvalidFileFormatError& e) {
      EXPECT_EQ(e.Code(), 0x1D02BDu);
      EXPECT_EQ(Common::ToUtf8(e.Text()), "The FSTAB file is invalid.");
      EXPECT_EQ(e.Reason().Code(), 0x1D02BCu);
    }
  }
  EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("fstab")), before);
}

// A read error left pending on the file: Save reports it and the file is
// not touched.
TEST(FstabModel, PendingReadErrorStopsSaveBeforeAnyWrite) {
  ConfigFolder folder;
  folder.Write("fstab", "/dev/sda1 / ext4 defaults 1 1\n");
  const std::string before = TestSupport::FileSha256(folder.PathOf("fstab"));
  std::unique_ptr<rio_file> file = folder.Open("fstab");
  // Set before the model sees the file, so its first read already meets the error. The file is
  // opened by hand here because Load leaves no place to do this.
  file->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
  std::unique_ptr<FstabConfig> fstab = FstabConfig::Create(file, &folder.Dir(), u"fstab");
  // Unlike a malformed line, a read error does not throw here: the model looks empty. Save has to
  // report it, or a file with only the change id would replace the real one.
  EXPECT_EQ(fstab->GetEntryCount(), 0u);
  fstab->SetChangeId("ID");
  const Common::Error error = fstab->Save();
  EXPECT_EQ(error.Code(), Common::kErrFileRead);
  EXPECT_EQ(TestSupport::FileSha256(folder.PathOf("fstab")), before);
}

// Reads and writes of a file in memory, counted: the work of a load and a
// save grows with the lines, not with their square.
class CountingFile : public rio_file {
 public:
  explicit CountingFile(std::string text) : text_(std::move(text)) {}
  // Hands out at most what is left, so a read at the end gives a count of 0 and no error.
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    ++reads;
    const uint64_t left = position_ < text_.size() ? text_.size() - position_ : 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(left, size));
    bytesRead += count;
    std::memcpy(buffer, text_.data() + position_, count);
    position_ += count;
  }
  // Output is gathered apart from text_ and the position does not move, so a save cannot change
  // what later reads would return.
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    written.append(static_cast<const char*>(buffer), size);
    count = size;
  }
  void Rewind() override { position_ = 0; }
  uint64_t GetSize() override { return text_.size(); }
  void Seek(uint64_t position) override { position_ = position; }
  // Moves by a signed distance and returns the new position; Tell(0) only asks for it.
  uint64_t Tell(int64_t offset) override {
    position_ = static_cast<uint64_t>(static_cast<int64_t>(position_) + offset);
    return position_;
  }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = text_.size() - offset; }
  // Whatever size is asked for, the output so far is dropped, so `written` holds what came after
  // the last call.
  void SetSize(uint64_t) override { written.clear(); }

  uint64_t reads = 0;
  uint64_t bytesRead = 0;
  std::string written;

 private:
  std::string text_;
  uint64_t position_ = 0;
};

// What one run cost: calls to Read, bytes they returned, and bytes left in the saved output.
struct Work {
  uint64_t reads;
  uint64_t bytesRead;
  size_t written;
};

// Loads, changes and saves a table of `lines` entries, then returns the counters. Needs at least
// one line, since it touches entry 0 and entry lines - 1.
Work LoadIndexSave(uint32_t lines) {
  std::string text;
  // Lines of one length, so that twice the lines is exactly twice the bytes.
  char line[64];
  for (uint32_t i = 0; i < lines; ++i) {
    // Each line has 44 bytes as long as the number fits six digits: 50000 lines are 2200000 bytes
    // and 100000 are 4400000.
    std::snprintf(line, sizeof line, "/dev/sd%06u /mnt/%06u ext4 defaults 0 2\n", i, i);
    text += line;
  }
  // The plain pointer owns nothing; it is kept to read the counters once the file has been handed
  // over as an rio_file.
  auto* counting = new CountingFile(text);
  std::unique_ptr<rio_file> file(counting);
  // With no directory and no name there is no second file to write, so the save lands in the
  // counting file itself.
  std::unique_ptr<FstabConfig> fstab = FstabConfig::Create(file, nullptr, u"");
  EXPECT_EQ(fstab->GetEntryCount(), lines);
  fstab->SetChangeId("ID");
  fstab->SetEntry(lines - 1, fstab->GetEntry(0));
  EXPECT_FALSE(fstab->Save().Failed());
  // Looks up 51 entries for 50000 lines and 101 for 100000. This runs before the counters are
  // read, so a lookup that went back to the file would show in them.
  for (uint32_t i = 0; i < lines; i += 997) EXPECT_EQ(fstab->GetEntry(i).type, "ext4");
  EXPECT_GT(counting->written.size(), text.size());
  return Work{counting->reads, counting->bytesRead, counting->written.size()};
}

TEST(FstabModel, HundredThousandLinesCostTwiceFiftyThousand) {
  const Work half = LoadIndexSave(50000);
  const Work full = LoadIndexSave(100000);
  // Twice the lines may cost twice the calls plus a small constant. Work that grew with the square
  // would come to four times and fail; the slack in the next two checks is a constant too.
  EXPECT_LE(full.reads, half.reads * 2 + 2);
  EXPECT_LE(full.bytesRead, half.bytesRead * 2 + 16384);
  EXPECT_LE(full.written, half.written * 2 + 256);
  // At least one call a line is expected, which also shows that the counter was really in use.
  EXPECT_GE(full.reads, 100000u);
}

}  // namespace
}  // namespace RestoreAnywhere
