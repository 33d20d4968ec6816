// The configuration reader over the three languages. Each GRUB 2 text is
// first put to grub-script-check, so the reader is held to what GRUB itself
// accepts (quotes, escapes, continued lines, ";" and shell keywords); the
// model is written out as one line per entry and compared whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "boot/grub/grub_config.h"
#include "tests/support/memory_si_file.h"
#include "tests/support/process.h"

namespace {

std::string Render(const Grub::Config& config) {
  std::string out;
  auto command = [](const Grub::Command& c) {
    std::vector<std::string> arguments;
    c.GetArguments(arguments);
    std::string text = c.GetKeyword() + "(" + std::to_string(c.GetCommandKind()) + ")";
    for (size_t i = 0; i < arguments.size(); ++i) text += (i ? "," : ":") + arguments[i];
    return text;
  };
  for (auto it = config.Begin(); it != config.End(); ++it) {
    switch ((*it)->GetKind()) {
      case Grub::kPlainLine:
        out += "P\n";
        break;
      case Grub::kCommandEntry:
        out += "C " + command(static_cast<const Grub::Command&>(**it)) + "\n";
        break;
      case Grub::kMenuEntry: {
        out += "E";
        for (const auto& c : static_cast<const Grub::MenuEntry&>(**it).Commands()) out += " " + command(*c);
        out += "\n";
        break;
      }
    }
  }
  return out;
}

boost::shared_ptr<Grub::Config> Load(const std::string& text) {
  TestSupport::MemorySiFile file(std::vector<uint8_t>(text.begin(), text.end()));
  boost::shared_ptr<Grub::Config> config;
  EXPECT_FALSE(Grub::LoadConfig(file, config).Failed());
  return config;
}

bool GrubAccepts(const std::string& text, std::string& verdict) {
  TestSupport::TempDir dir("corvane-grubcfg");
  const std::string path = dir / "grub.cfg";
  std::ofstream(path, std::ios::binary) << text;
  const TestSupport::RunResult r = TestSupport::RunProgram({"grub-script-check", path});
  verdict = r.out + r.err;
  return r.status == 0;
}

bool HaveScriptCheck() { return TestSupport::RunProgram({"grub-script-check", "--version"}).status == 0; }

struct Case {
  const char* name;
  Grub::ConfigType type;
  std::string text;
  std::string model;
};

TEST(GrubConfig, ReadsEachLanguageIntoEntriesCommandsAndKinds) {
  const std::vector<Case> cases = {
      {"grub2 entries and globals", Grub::kGrub2,
       "set default=0\n"
       "insmod ext2\n"
       "menuentry 'Debian GNU/Linux' --class debian {\n"
       "\tlinux /vmlinuz-6.1 root=UUID=0a1b ro quiet\n"
       "\tinitrd /initrd.img-6.1\n"
       "}\n"
       "menuentry \"Old\" { linux16 /vmlinuz root=/dev/sda2 ; initrd16 /initrd }\n",
       "C set(257):default=0\nC insmod(257):ext2\n"
       "E menuentry(5):Debian GNU/Linux,--class,debian linux(1):/vmlinuz-6.1,root=UUID=0a1b,ro,quiet "
       "initrd(2):/initrd.img-6.1\n"
       "E menuentry(5):Old linux16(260):/vmlinuz,root=/dev/sda2 initrd16(2):/initrd\n"},
      {"grub2 quoting, escapes and continued lines", Grub::kGrub2,
       "menuentry 'It'\\''s \"here\"' {\n"
       "  linux /vmlinuz \\\n      root=LABEL=my\\ root \"quiet splash\" 'a b'\\\"c\n"
       "  # root=/dev/sdz9 is a comment\n"
       "}\n",
       "E menuentry(5):It's \"here\" linux(1):/vmlinuz,root=LABEL=my root,quiet splash,a b\"c\n"},
      {"grub2 shell keywords, submenu, chainloader, xen module", Grub::kGrub2,
       "submenu 'Advanced' {\n"
       "  menuentry 'Xen' {\n"
       "    if [ x$feature_platform_search_hint = xy ]; then\n"
       "      search --no-floppy --fs-uuid --set=root 1234\n"
       "    else\n"
       "      search --no-floppy --fs-uuid --set=root 5678\n"
       "    fi\n"
       "    multiboot /xen.gz\n"
       "    module /vmlinuz root=/dev/sda3 ro\n"
       "  }\n"
       "}\n"
       "menuentry 'Windows' { insmod chain; chainloader +1 }\n"
       "menuentry 'Vars' { linux ${prefix}/vmlinuz root=$myroot }\n",
       "P\n"
       "E menuentry(5):Xen if(257):[,x$feature_platform_search_hint,=,xy,] "
       "search(4):--no-floppy,--fs-uuid,--set=root,1234 search(4):--no-floppy,--fs-uuid,--set=root,5678 "
       "fi(257) multiboot(1):/xen.gz module(8):/vmlinuz,root=/dev/sda3,ro\n"
       "P\n"
       "E menuentry(5):Windows insmod(257):chain chainloader(3):+1\n"
       "E menuentry(5):Vars linux(1):${prefix}/vmlinuz,root=$myroot\n"},
      {"grub legacy", Grub::kGrubLegacy,
       "default 0\ntimeout=5\n# a comment\n\n"
       "title  Debian GNU/Linux, kernel 2.6 \n"
       "root (hd0,0)\nkernel /vmlinuz root=/dev/hda1 ro\ninitrd /initrd.img\n"
       "title Other\r\nrootnoverify (hd0,1)\r\nchainloader +1\r\n",
       "C default(256):0\nC timeout(259):5\nP\nP\n"
       "E title(5):Debian GNU/Linux, kernel 2.6 root(6):(hd0,0) kernel(1):/vmlinuz,root=/dev/hda1,ro "
       "initrd(2):/initrd.img\n"
       "E title(5):Other rootnoverify(6):(hd0,1) chainloader(3):+1\n"},
      {"elilo", Grub::kElilo,
       "prompt\ndelay = 20\ndefault=linux\n"
       "image=vmlinuz\n  label=linux\n  root=/dev/sda2\n  append=\"console=tty0 quiet\"\n  read-only\n"
       "image = old/vmlinuz\n  label = old\n",
       "C prompt(263)\nC delay(259):20\nC default(256):linux\n"
       "E image(1):vmlinuz label(5):linux root(6):/dev/sda2 append(257):console=tty0 quiet read-only(257)\n"
       "E image(1):old/vmlinuz label(5):old\n"},
  };
  const bool check = HaveScriptCheck();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (check && c.type == Grub::kGrub2) {
      std::string verdict;
      ASSERT_TRUE(GrubAccepts(c.text, verdict)) << verdict;
    }
    const boost::shared_ptr<Grub::Config> config = Load(c.text);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->GetType(), c.type);
    EXPECT_EQ(Render(*config), c.model);
  }
  if (!check) GTEST_SKIP() << "grub-script-check is not installed: the GRUB 2 texts were not checked by GRUB";
}

TEST(GrubConfig, CommandLookupsAndTexts) {
  const boost::shared_ptr<Grub::Config> config =
      Load("menuentry 'A' {\n  linux16 /k root=/dev/sda1\n  initrd16 /i\n}\nmenuentry 'B' {\n  chainloader +1\n}\n");
  ASSERT_TRUE(config);
  std::vector<boost::shared_ptr<Grub::MenuEntry>> entries;
  for (auto it = config->Begin(); it != config->End(); ++it)
    if ((*it)->GetKind() == Grub::kMenuEntry) entries.push_back(boost::static_pointer_cast<Grub::MenuEntry>(*it));
  ASSERT_EQ(entries.size(), 2u);
  // A kernel-line search takes "linux16".
  boost::shared_ptr<Grub::Command> found;
  ASSERT_FALSE(entries[0]->FindCommand(Grub::Kinds::kKernel, found).Failed());
  EXPECT_EQ(found->GetKeyword(), "linux16");
  std::string value;
  EXPECT_EQ(found->GetValue(value).Code(), Grub::Codes::kNotOneArgument);
  std::string text;
  entries[0]->GetText(text);
  EXPECT_EQ(text, "menuentry 'A' {\n  linux16 /k root=/dev/sda1\n  initrd16 /i\n}");
  found->GetText(text);
  EXPECT_EQ(text, "linux16 /k root=/dev/sda1");
  EXPECT_EQ(entries[1]->FindCommand(Grub::Kinds::kKernel, found).Code(), Grub::Codes::kNotFound);
  EXPECT_EQ(entries[1]->FindCommand(Grub::Kinds::kModule, found).Code(), Grub::Codes::kNotFound);
  ASSERT_FALSE(entries[1]->FindCommand(Grub::Kinds::kChainloader, found).Failed());
  ASSERT_FALSE(found->GetValue(value).Failed());
  EXPECT_EQ(value, "+1");
}

TEST(GrubConfig, HostileTextsReadInBoundedTime) {
  const std::vector<std::string> texts = {
      std::string(1u << 20, '{'),
      std::string(1u << 20, '}'),
      std::string(1u << 20, '\0'),
      "menuentry 'x' " + std::string(1u << 20, '{'),
      "menuentry 'x' {\n linux /k root=" + std::string(4000, 'a') + "\n",
      std::string(1u << 19, '"'),
      "menuentry 'open {\n" + std::string(1u << 20, '\\'),
      // Quotes and escapes the text ends inside.
      "title x\nkernel /k root=L '/\n",
      "set a='x",
      "menuentry \"a\" {\n linux /k \"root=/dev/sda1",
      "linux /k \\",
  };
  for (const std::string& text : texts) {
    const auto start = std::chrono::steady_clock::now();
    const boost::shared_ptr<Grub::Config> config = Load(text);
    ASSERT_TRUE(config);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    size_t entries = 0;
    for (auto it = config->Begin(); it != config->End(); ++it) {
      ++entries;
      // Every entry's text is a piece of the input.
      std::string piece;
      (*it)->GetText(piece);
      ASSERT_NE(text.find(piece), std::string::npos) << piece.size();
    }
    // Unmatched braces on one line make no more than one entry a brace.
    EXPECT_LE(entries, text.size() + 1);
  }
  // An entry the file never closes ends with the file.
  const boost::shared_ptr<Grub::Config> open = Load("menuentry 'x' {\n linux /k root=/dev/sda1\n");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->End() - open->Begin(), 1);
  EXPECT_EQ((*open->Begin())->GetKind(), Grub::kMenuEntry);
}

}  // namespace
