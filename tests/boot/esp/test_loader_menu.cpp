// The loader's XML configuration: built in memory, written with the BOM and
// CR LF, accepted by xmllint --noout and read back through ParseDocument;
// templates read by LoadMenu; the refusals write nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "boot/uefi/loader_menu.h"
#include "common/file.h"
#include "common/serialization/bxml_reader.h"
#include "mount/unixtree/memory_file.h"
#include "tests/boot/esp/esp_images.h"
#include "tests/support/process.h"

namespace {

using boost::shared_ptr;

std::string Contents(Common::MemoryFile& file) {
  const uint8_t* data = file.Data();
  return data ? std::string(reinterpret_cast<const char*>(data), size_t(file.GetSize())) : std::string();
}

std::unique_ptr<Common::MemoryFile> FileOf(const std::string& text) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  uint32_t put = 0;
  if (!text.empty()) file->Write(text.data(), uint32_t(text.size()), put);
  file->Seek(0);
  return file;
}

// An output whose writes stop short, as a full disk does.
class FullFile : public o_file {
 public:
  void Write(const void*, uint32_t, uint32_t& count) override {
    count = 0;
    SetError(Common::FileError(0, Common::kErrDiskFull));
  }
};

Builder::FileLocation At(uint8_t first, const std::u16string& path) {
  Builder::FileLocation location;
  location.partitionGuid[0] = first;
  location.partitionGuid[15] = 0xAB;
  location.path = path;
  return location;
}

class LoaderMenu : public ::testing::Test {
 protected:
  // The written text checked by xmllint and read back into a tree.
  std::unique_ptr<xml_parser::tag> Written(Common::MemoryFile& file) {
    const std::string text = Contents(file);
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_NE(text.find("\r\n"), std::string::npos);
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
      EXPECT_EQ(text[at - 1], '\r') << at;
    const std::string path = dir_ / "pelmora.xml";
    EspTest::WriteAll(path, text);
    const TestSupport::RunResult lint = TestSupport::RunProgram({"xmllint", "--noout", path});
    EXPECT_EQ(lint.status, 0) << lint.err << text;
    std::unique_ptr<xml_parser::tag> root;
    uint32_t line = 0, column = 0;
    file.Seek(0);
    EXPECT_TRUE(xml_parser::ParseDocument(root, file, line, column)) << line << ":" << column;
    return root;
  }
  TestSupport::TempDir dir_{"corvane-menu"};
};

TEST_F(LoaderMenu, AKernelActionWithJobsWritesItsTree) {
  Builder::UefiConfigurationFile config;
  shared_ptr<Builder::LoadKernelAction> kernel(new Builder::LoadKernelAction());
  ASSERT_FALSE(kernel->SetKernel(At(1, u"\\EFI\\Quorvel\\kernel"), "root=/dev/sda2 ro").Failed());
  ASSERT_FALSE(kernel->AddRamdisk(At(2, u"\\EFI\\Quorvel\\ramdisk")).Failed());
  ASSERT_FALSE(kernel->AddRamdisk(At(2, u"\\EFI\\Quorvel\\second")).Failed());
  ASSERT_FALSE(kernel->SetKernel(At(2, u"\\EFI\\Quorvel\\kernel2"), "ro splash").Failed());
  config.main = kernel;
  config.AddJob(shared_ptr<Builder::Action>(new Builder::RemoveFakeBootNextJob()));
  config.AddJob(shared_ptr<Builder::Action>(new Builder::RenameJob(u"bootx64.efi", u"boot1")));
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  ASSERT_FALSE(config.Write(*file).Failed());
  const std::unique_ptr<xml_parser::tag> root = Written(*file);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->name, "Config");
  ASSERT_EQ(root->children.size(), 2u);
  const xml_parser::tag& action = *root->children[0];
  EXPECT_EQ(action.name, "LoadKernel");
  std::vector<std::string> names;
  for (const auto& child : action.children) names.push_back(child->name);
  // One GPT (the later GUID), one Kernel reused, two Ramdisks.
  EXPECT_EQ(names, (std::vector<std::string>{"GPT", "Kernel", "Ramdisk", "Ramdisk"}));
  EXPECT_EQ(action.children[0]->GetAttribute("Guid"), "00000002-0000-0000-0000-0000000000AB");
  EXPECT_EQ(action.children[1]->GetAttribute("Path"), "\\EFI\\Quorvel\\kernel2");
  // The first call's "quiet" joins the merge in byte order.
  EXPECT_EQ(action.children[1]->GetAttribute("Arguments"), "quiet ro root=/dev/sda2 splash");
  const xml_parser::tag& jobs = *root->children[1];
  EXPECT_EQ(jobs.name, "Jobs");
  ASSERT_EQ(jobs.children.size(), 2u);
  EXPECT_EQ(jobs.children[0]->name, "RemoveFakeBootNext");
  EXPECT_EQ(jobs.children[1]->GetAttribute("FileNameSource"), "bootx64.efi");
  EXPECT_EQ(jobs.children[1]->GetAttribute("FileNameTarget"), "boot1");
}

TEST_F(LoaderMenu, ArgumentsMergeAndAlwaysEndQuiet) {
  struct Row {
    std::string existing, added, result;
  };
  const Row rows[] = {
      {"", "", "quiet"},
      {"quiet", "", "quiet"},
      {"", "ro", "ro quiet"},
      {"root=/dev/sda2 ro", "ro splash", "ro root=/dev/sda2 splash quiet"},
      {"a  b", " b c ", "a b c quiet"},
      {"quietly", "x", "quietly x"},
  };
  for (const Row& row : rows) {
    Builder::LoadKernelAction action;
    if (!row.existing.empty()) {
      xml_parser::tag element("LoadKernel");
      element.AppendChild(std::unique_ptr<xml_parser::tag>(new xml_parser::tag("Kernel")))
          ->SetAttribute("Arguments", row.existing);
      ASSERT_FALSE(action.Load(element).Failed());
    }
    ASSERT_FALSE(action.SetArguments(row.added).Failed());
    EXPECT_EQ(action.Element().FindChild("Kernel")->GetAttribute("Arguments"), row.result) << row.existing;
  }
}

TEST_F(LoaderMenu, TemplatesAreReadAndTheirMenusWritten) {
  const std::string menu =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Config><Menu>"
      "<Entry Key=\"1\" Text=\"Linux\" Default=\"true\"><LoadKernel Extra=\"x\"><Ramdisk Path=\"old\"/>"
      "<Kernel Arguments=\"ro\"/></LoadKernel></Entry>"
      "<Entry Key=\"2\" Text=\"Other\" Default=\"True\" Confirmation=\"Sure?\"><Chainload/></Entry>"
      "</Menu></Config>\n";
  shared_ptr<Builder::MenuAction> loaded;
  ASSERT_FALSE(Builder::LoadMenu(loaded, *FileOf(menu)).Failed());
  ASSERT_EQ(loaded->GetEntryCount(), 2u);
  EXPECT_EQ(loaded->delay, -1);
  EXPECT_TRUE(loaded->GetEntry(0)->isDefault);
  EXPECT_FALSE(loaded->GetEntry(1)->isDefault);
  EXPECT_EQ(loaded->GetEntry(2), nullptr);
  auto kernel = boost::dynamic_pointer_cast<Builder::LoadKernelAction>(loaded->GetEntry(0)->action);
  ASSERT_NE(kernel, nullptr);
  ASSERT_FALSE(kernel->SetKernel(At(3, u"k"), "splash").Failed());
  ASSERT_FALSE(kernel->AddRamdisk(At(3, u"r")).Failed());
  auto chain = boost::dynamic_pointer_cast<Builder::ChainLoadAction>(loaded->GetEntry(1)->action);
  ASSERT_NE(chain, nullptr);
  chain->SetExecutable(u"\\EFI\\Boot\\boot1");
  Builder::UefiConfigurationFile config;
  config.main = loaded;
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  ASSERT_FALSE(config.Write(*file).Failed());
  const std::unique_ptr<xml_parser::tag> root = Written(*file);
  ASSERT_NE(root, nullptr);
  const xml_parser::tag* written = root->FindChild("Menu");
  ASSERT_NE(written, nullptr);
  ASSERT_EQ(written->children.size(), 3u);
  EXPECT_EQ(written->children[0]->name, "Topic");
  EXPECT_EQ(written->children[0]->GetAttribute("Delay"), "-1");
  const xml_parser::tag& first = *written->children[1];
  EXPECT_EQ(first.GetAttribute("Default"), "true");
  const xml_parser::tag& load = *first.children.at(0);
  EXPECT_EQ(load.GetAttribute("Extra"), "x");
  std::vector<std::string> names;
  for (const auto& child : load.children) names.push_back(child->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ramdisk", "Kernel", "GPT", "Ramdisk"}));
  EXPECT_EQ(load.FindChild("Kernel")->GetAttribute("Arguments"), "ro splash quiet");
  EXPECT_FALSE(written->children[2]->HasAttribute("Default"));
  EXPECT_EQ(written->children[2]->GetAttribute("Confirmation"), "Sure?");
  EXPECT_EQ(written->children[2]->children.at(0)->GetAttribute("Executable"), "\\EFI\\Boot\\boot1");
}

TEST_F(LoaderMenu, RefusalsGiveTheirCodeAndWriteNothing) {
  struct Row {
    const char* name;
    std::string text;
  };
  const Row templates[] = {
      {"not Config", "<Menu><Entry Key=\"1\"/></Menu>"},
      {"two children", "<Config><Menu/><Menu/></Config>"},
      {"no Menu", "<Config><Topic/></Config>"},
      {"empty", ""},
      {"not XML", "<Config><Menu>"},
  };
  for (const Row& row : templates) {
    shared_ptr<Builder::MenuAction> out;
    EXPECT_EQ(Builder::LoadMenu(out, *FileOf(row.text)).Code(), 0x180017u) << row.name;
    EXPECT_EQ(out, nullptr) << row.name;
  }
  // Menus that cannot be written: no entries, an entry without action (its
  // only child neither action), two children, no key.
  const Row menus[] = {
      {"no entries", "<Config><Menu><Topic Delay=\"3\"/></Menu></Config>"},
      {"other action", "<Config><Menu><Entry Key=\"1\"><Boot/></Entry></Menu></Config>"},
      {"two actions", "<Config><Menu><Entry Key=\"1\"><Chainload/><Chainload/></Entry></Menu></Config>"},
      {"no key", "<Config><Menu><Entry><Chainload/></Entry></Menu></Config>"},
  };
  for (const Row& row : menus) {
    shared_ptr<Builder::MenuAction> loaded;
    ASSERT_FALSE(Builder::LoadMenu(loaded, *FileOf(row.text)).Failed()) << row.name;
    Builder::UefiConfigurationFile config;
    config.main = loaded;
    std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
    EXPECT_EQ(config.Write(*file).Code(), 0x180017u) << row.name;
    EXPECT_EQ(file->GetSize(), 0u) << row.name;
  }
  Builder::UefiConfigurationFile none;
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  EXPECT_EQ(none.Write(*file).Code(), 0x180017u);
  // A file that cannot take the text fails the write with its error.
  Builder::UefiConfigurationFile config;
  config.main.reset(new Builder::ChainLoadAction());
  FullFile full;
  const Common::Error failed = config.Write(full);
  EXPECT_EQ(failed.Code(), 0x180017u);
  EXPECT_EQ(failed.Reason().Code(), Common::kErrDiskFull);
}

}  // namespace
