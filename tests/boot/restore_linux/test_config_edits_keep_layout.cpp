// A user's GRUB 2 or ELILO configuration rewritten the way the restore
// rewrites it (root location, root=, resume=, an initrd option dropped):
// diff between the file before and after names only the lines whose values
// changed, and each of those keeps its indentation and the spacing of the
// words it kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/config_text_merge.h"
#include "tests/boot/restore_linux/config_folder.h"
#include "tests/support/process.h"

namespace RestoreAnywhere {
namespace {

// One configuration, the choice of edit and the diff expected of it. The text must hold exactly
// one entry, and where a root location is set it must start at partition 0; the test asserts both.
struct LayoutRow {
  // gtest builds the test's name from this, so it must be unique among the rows and made of
  // letters, digits and underscores.
  const char* name;
  const char* file;
  const char* text;
  bool setRootLocation;
  // diff's normal output: the changed lines, old then new.
  const char* diff;
};

// Partitions count from 0 in GrubLocation and from 1 in GRUB 2's text: (hd0,1) and (hd0,msdos1)
// both read as partition 0, and setting 1 writes (hd0,2), without the old quotes or msdos prefix.
// A dropped word takes the blank before it along, so in the ELILO row the two blanks in front of
// quiet stay. That row gives two hunks, 8c8 and 10c10, because the initrd line between them is
// unchanged.
const LayoutRow kLayoutRows[] = {
    {"grub2_tabs", "grub.cfg",
     "menuentry \"Old\" {\n"
     "\tinsmod ext2\n"
     "\n"
     "\tset root=(hd0,1)\n"
     "\tlinux\t/vmlinuz-2.6.32\troot=/dev/sda2 resume=/dev/sda3 rd_NO_MD quiet   # keep\n"
     "\tinitrd\t/initrd.img\n"
     "}\n"
     "# the end\n",
     true,
     "4,5c4,5\n"
     "< \tset root=(hd0,1)\n"
     "< \tlinux\t/vmlinuz-2.6.32\troot=/dev/sda2 resume=/dev/sda3 rd_NO_MD quiet   # keep\n"
     "---\n"
     "> \tset root=(hd0,2)\n"
     "> \tlinux\t/vmlinuz-2.6.32\troot=UUID=0a1b2c3d resume=UUID=4e5f quiet   # keep\n"},
    {"grub2", "grub.cfg",
     "# grub.cfg\n"
     "set timeout=5\n"
     "\n"
     "menuentry 'Debian' --class debian {\n"
     "    # on the old disk\n"
     "    set root='(hd0,msdos1)'\n"
     "    linux   /vmlinuz root=/dev/sda2 ro   resume=/dev/sda3 rd_NO_MD\n"
     "    initrd  /initrd.img\n"
     "}\n",
     true,
     "6,7c6,7\n"
     "<     set root='(hd0,msdos1)'\n"
     "<     linux   /vmlinuz root=/dev/sda2 ro   resume=/dev/sda3 rd_NO_MD\n"
     "---\n"
     ">     set root=(hd0,2)\n"
     ">     linux   /vmlinuz root=UUID=0a1b2c3d ro   resume=UUID=4e5f\n"},
    // Blanks after a GRUB 2 value are read as GRUB reads them, and after a
    // changed last word they would join the new value.
    {"grub2_trailing_blanks", "grub.cfg",
     "menuentry 'Old' {\n"
     "\tset root=(hd0,1) \t\n"
     "\tlinux /vmlinuz root=/dev/sda2 resume=/dev/sda3 quiet rd_NO_MD \t\n"
     "}\n",
     true,
     "2,3c2,3\n"
     "< \tset root=(hd0,1) \t\n"
     "< \tlinux /vmlinuz root=/dev/sda2 resume=/dev/sda3 quiet rd_NO_MD \t\n"
     "---\n"
     "> \tset root=(hd0,2)\n"
     "> \tlinux /vmlinuz root=UUID=0a1b2c3d resume=UUID=4e5f quiet\n"},
    {"elilo", "elilo.conf",
     "# elilo.conf\n"
     "prompt\n"
     "timeout=50\n"
     "\n"
     "image=vmlinuz\n"
     "\tlabel=linux\n"
     "\t# the root file system\n"
     "\troot=/dev/sda2\n"
     "\tinitrd=initrd.img\n"
     "\tappend=\"resume=/dev/sda3 rd_NO_MD  quiet\"\n",
     false,
     "8c8\n"
     "< \troot=/dev/sda2\n"
     "---\n"
     "> \troot=UUID=0a1b2c3d\n"
     "10c10\n"
     "< \tappend=\"resume=/dev/sda3 rd_NO_MD  quiet\"\n"
     "---\n"
     "> \tappend=\"resume=UUID=4e5f  quiet\"\n"},
};

class ConfigEditsKeepLayout : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(ConfigEditsKeepLayout, DiffNamesOnlyTheChangedValues) {
  const LayoutRow& row = GetParam();
  RestoreLinuxTest::ConfigFolder folder;
  folder.Write(row.file, row.text);
  // This copy is not opened as a configuration, so it still holds the old text when diff runs.
  folder.Write("before", row.text);
  {
    std::unique_ptr<rio_file> file = folder.Open(row.file);
    ASSERT_TRUE(file);
    std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, &folder.Dir(), Common::ToUtf16(row.file));
    const std::vector<BootEntryPtr> entries = RestoreLinuxTest::Entries(*boot);
    ASSERT_EQ(entries.size(), 1u);
    if (row.setRootLocation) {
      GrubLocation location = entries[0]->GetRootLocation();
      // The edit sets partition 1, so starting from 0 makes it a real change, and the diff can
      // name (hd0,2) as the new value.
      ASSERT_EQ(location.partition, 0u);
      location.partition = 1;
      entries[0]->SetRootLocation(location);
    }
    entries[0]->SetRootParameter("UUID=0a1b2c3d");
    entries[0]->SetResumeParameter("UUID=4e5f");
    entries[0]->RemoveKernelParameter("rd_NO_MD");
    ASSERT_FALSE(boot->Save().Failed());
  }
  const TestSupport::RunResult diff =
      TestSupport::RunProgram({"diff", folder.PathOf("before"), folder.PathOf(row.file)});
  // diff exits with 0 for equal files, 1 for differing ones and 2 on trouble, so 1 rules out both
  // a save that left the file alone and a diff that could not compare.
  EXPECT_EQ(diff.status, 1) << diff.err;
  EXPECT_EQ(diff.out, row.diff);

  // Read again, the file gives the edited values and a second save writes
  // nothing.
  std::unique_ptr<rio_file> file = folder.Open(row.file);
  ASSERT_TRUE(file);
  std::unique_ptr<LinuxBoot> boot = CreateLinuxBoot(file, &folder.Dir(), Common::ToUtf16(row.file));
  const std::vector<BootEntryPtr> entries = RestoreLinuxTest::Entries(*boot);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]->GetRootParameter(), "UUID=0a1b2c3d");
  EXPECT_EQ(entries[0]->GetResumeParameter(), "UUID=4e5f");
  EXPECT_FALSE(entries[0]->HasKernelParameter("rd_NO_MD"));
  if (row.setRootLocation) {
    const GrubLocation location = entries[0]->GetRootLocation();
    EXPECT_EQ(location.kind, kLocationBios);
    EXPECT_EQ(location.disk, 0u);
    // The edit touched the partition and not the disk: the written (hd0,2) reads back as disk 0,
    // partition 1.
    EXPECT_EQ(location.partition, 1u);
  }
  // Taken before the second save, so the file is compared with what the first save left; no edit
  // is made in between.
  const std::string saved = folder.Read(row.file);
  ASSERT_FALSE(boot->Save().Failed());
  EXPECT_EQ(folder.Read(row.file), saved);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConfigEditsKeepLayout, ::testing::ValuesIn(kLayoutRows),
                         [](const ::testing::TestParamInfo<LayoutRow>& info) { return info.param.name; });

// The merge on its own: lines the model renders otherwise stay the user's,
// a line the edit adds takes the indentation before it, a dropped line goes.
struct MergeRow {
  const char* name;
  // The user's text, next to the model's rendering of it before and after the edit. Where the two
  // renderings agree on a line, the merged text has the user's own version of it.
  const char* original;
  const char* before;
  const char* after;
  const char* merged;
};

// In the first row both renderings have "title A ", so the user's "title  A" with two blanks
// stays; the kernel line differs, so it takes the new word b but keeps its tab, which the new
// rendering lacks. Renderings here end without a newline, and the merged text ends with one just
// where the original does. In the CRLF rows the edited line comes without its CR and gets it back
// from the original.
const MergeRow kMergeRows[] = {
    {"unchanged_render_differs_in_blanks", "title  A\n\tkernel /k a\n", "title A \n\tkernel /k a", "title A \nkernel /k b",
     "title  A\n\tkernel /k b\n"},
    {"added_line_indented_as_before", "image=k\n\tlabel=l\n", "image=k\n\tlabel=l", "image=k\n\tlabel=l\nroot=/dev/x",
     "image=k\n\tlabel=l\n\troot=/dev/x\n"},
    {"dropped_line", "a\n  b\n  c\n", "a\n  b\n  c", "a\n  c", "a\n  c\n"},
    {"no_final_newline_kept", "x 1\n  y 2", "x 1\n  y 2", "x 1\ny 3", "x 1\n  y 3"},
    {"first_word_replaced_keeps_indent", "\t\told\targ\n", "\t\told\targ", "new arg", "\t\tnew\targ\n"},
    {"changed_last_word_drops_trailing_blanks", "set root=md/1 \t\n", "set root=md/1", "set root=(md/1)",
     "set root=(md/1)\n"},
    {"kept_last_word_keeps_trailing_blanks", "  a x  \n", "a x", "b x", "  b x  \n"},
    {"crlf_after_blanks_keeps_the_cr", "a\r\n  b 1 \r\n", "a\r\n  b 1\r", "a\r\nb 2", "a\r\n  b 2\r\n"},
    {"crlf_line_keeps_its_end", "a\r\n  b 1\r\n", "a\r\n  b 1\r", "a\r\nb 2", "a\r\n  b 2\r\n"},
};

class ConfigTextMerge : public ::testing::TestWithParam<MergeRow> {};

TEST_P(ConfigTextMerge, KeepsTheUsersLines) {
  const MergeRow& row = GetParam();
  EXPECT_EQ(MergeConfigEdits(row.original, row.before, row.after), row.merged);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigTextMerge, ::testing::ValuesIn(kMergeRows),
                         [](const ::testing::TestParamInfo<MergeRow>& info) { return info.param.name; });

}  // namespace
}  // namespace RestoreAnywhere
