// The md and LVM device texts beside GRUB's (hdN,M) names, and the line
// reader of text files read start to end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/grub/grub_device_names.h"
#include "boot/grub/grub_device_texts.h"
#include "common/file.h"
#include "mount/unixtree/memory_file.h"

namespace {

// The write is skipped for empty text, leaving a file of length zero. The seek back to 0 matters
// because the reader starts at the file's current position. Ownership passes to the returned
// pointer.
std::unique_ptr<i_file> TextFile(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  uint32_t count = 0;
  if (!text.empty()) file->Write(text.data(), static_cast<uint32_t>(text.size()), count);
  file->Seek(0);
  return std::unique_ptr<i_file>(file.release());
}

}  // namespace

TEST(GrubDeviceTexts, LinuxNamesOfGrubDevices) {
  // An empty `linux` means the text names no md or LVM device. A bare name passes as LVM with one
  // hyphen, as "(vg0-root)" does, while "(a-b-c)" does not.
  struct Case {
    const char* text;
    const char* linux;
  } cases[] = {{"(md/0)", "md0"},
               {"(md//1)", "md1"},
               {"(lvm/vg0-root)", "mapper/vg0-root"},
               {"(vg0-root)", "mapper/vg0-root"},
               {"(a-b-c)", ""},
               {"(hd0,1)", ""},
               {"(hd0,msdos1)", ""},
               {"(,2)", ""},
               {"(sda)", ""},
               {"(md/0", ""},
               {"(/dev/x-y)", ""},
               {")", ""},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(qir::GrubDeviceToLinuxName(c.text), c.linux) << c.text;
}

TEST(GrubDeviceTexts, WrittenTextsParseBack) {
  EXPECT_EQ(qir::FormatGrubMdDevice(127), "(md/127)");
  EXPECT_EQ(qir::GrubDeviceToLinuxName(qir::FormatGrubMdDevice(127)), "md127");
  // The "lvm/" form carries the mapper name through unchanged, doubled hyphen included.
  EXPECT_EQ(qir::FormatGrubLvmDevice("vg--a-root"), "(lvm/vg--a-root)");
  EXPECT_EQ(qir::GrubDeviceToLinuxName(qir::FormatGrubLvmDevice("vg--a-root")), "mapper/vg--a-root");
  // The disk forms stay with ParseGrubDevice and MakeGrubDevice.
  uint64_t disk = 0, partition = 0;
  ASSERT_TRUE(qir::ParseGrubDevice(qir::MakeGrubDevice(0, 1), disk, partition));
  EXPECT_EQ(disk, 0u);
  EXPECT_EQ(partition, 1u);
}

TEST(GrubDeviceTexts, LineReaderEndsAndLengths) {
  // Long enough that no read of 4096 bytes can hold the whole line. The 4095 'y' case puts CR at
  // byte 4095 and LF at byte 4096, on either side of such a read's end.
  const std::string longLine(10000, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty file", "", {}},
      {"LF and CR LF", "a\nb\r\nc", {"a", "b", "c"}},
      {"a lone CR stays", "a\rb\n", {"a\rb"}},
      {"blank lines", "\n\r\n\n", {"", "", ""}},
      {"a line across reads", longLine + "\r\nend\n", {longLine, "end"}},
      {"a CR LF split by a read", std::string(4095, 'y') + "\r\nz", {std::string(4095, 'y'), "z"}},
      {"NUL bytes kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  // The blank-lines case expects three lines, not four: a final LF ends the last line and opens no
  // further one.
  for (const Case& c : cases) {
    std::unique_ptr<i_file> file = TextFile(c.text);
    qir::ConfigLineReader reader(*file);
    std::vector<std::string> got;
    std::string line;
    while (reader.Next(line)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.name;
    // A further call after the end must answer false again.
    EXPECT_FALSE(reader.Next(line)) << c.name << ": stays at the end";
  }
}
