// The configuration model, its dialects and the file reader: texts in,
// entries with their kinds and arguments, and texts out. GRUB 2 texts written
// back are put to grub-script-check; GRUB legacy and ELILO, which have no
// checker, go through one written here from their grammar.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/grub/grub2_dialect.h"
#include "boot/grub/grub_config.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "mount/unixtree/memory_file.h"
#include "tests/support/process.h"

namespace {

using Grub::Codes::kNotFound;

std::string Args(Grub::Command& c) {
  std::vector<std::string> arguments;
  c.GetArguments(arguments);
  std::string text;
  for (size_t i = 0; i < arguments.size(); ++i) text += (i ? "," : ":") + arguments[i];
  return text;
}

// One line per entry: "C kind keyword:args", "P", or "E" and the children.
std::string Dump(Grub::Position begin, Grub::Position end) {
  std::string out;
  for (Grub::Position it = begin; it != end; ++it) {
    switch ((*it)->GetType()) {
      case Grub::kPlainLine:
        out += "P|";
        break;
      case Grub::kCommandEntry: {
        Grub::CommandImpl& c = static_cast<Grub::CommandImpl&>(**it);
        std::string keyword;
        c.GetKeyword(keyword);
        out += "C" + std::to_string(c.RawKind()) + " " + keyword + Args(c) + "|";
        break;
      }
      case Grub::kMenuEntry: {
        Grub::MenuEntry& m = static_cast<Grub::MenuEntry&>(**it);
        out += "E[" + Dump(m.Begin(), m.End()) + "]|";
        break;
      }
    }
  }
  return out;
}

boost::shared_ptr<Grub::Config> Load(const std::string& text, Common::Error* error = nullptr) {
  boost::shared_ptr<Grub::Config> config;
  const Common::Error e = Grub::LoadConfigFromText(text, config);
  if (error) *error = e;
  else EXPECT_FALSE(e.Failed()) << std::hex << e.Code();
  return config;
}

// The text parsed in one dialect, without detection.
boost::shared_ptr<Grub::Config> LoadAs(const std::string& text, int dialect) {
  std::unique_ptr<Common::MemoryFile> file(CreateMemoryFile());
  uint32_t put = 0;
  file->Write(text.data(), static_cast<uint32_t>(text.size()), put);
  boost::shared_ptr<Grub::ConfigImpl> config(new Grub::ConfigImpl());
  EXPECT_FALSE(Grub::ParseConfig(*file, dialect, *config).Failed());
  return config;
}

std::string Text(Grub::Config& config, Common::Error* error = nullptr) {
  std::string text;
  const Common::Error e = config.GetText(text);
  if (error) *error = e;
  else EXPECT_FALSE(e.Failed()) << std::hex << e.Code();
  return text;
}

std::vector<Grub::Position> MenuEntries(Grub::Config& config) {
  std::vector<Grub::Position> found;
  for (Grub::Position it = config.Begin(); it != config.End(); ++it)
    if ((*it)->GetType() == Grub::kMenuEntry) found.push_back(it);
  return found;
}

Grub::MenuEntry& Menu(Grub::Position p) { return static_cast<Grub::MenuEntry&>(**p); }
Grub::Command& Cmd(Grub::Position p) { return static_cast<Grub::Command&>(**p); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HaveScriptCheck() { return TestSupport::RunProgram({"grub-script-check", "--version"}).status == 0; }

bool GrubAccepts(const std::string& text, std::string& verdict) {
  TestSupport::TempDir dir("corvane-grubcfg");
  const std::string path = dir / "grub.cfg";
  std::ofstream(path, std::ios::binary) << text;
  const TestSupport::RunResult r = TestSupport::RunProgram({"grub-script-check", path});
  verdict = r.out + r.err;
  return r.status == 0;
}

// ---- the model ----

TEST(GrubConfigModel, CommandsRenderAsReadUntilEditedThenFromTheirDialect) {
  struct Case {
    const char* name;
    std::string text;
    int kind;
    std::vector<std::string> edit;
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"legacy kernel", "title x\n\tkernel   /vmlinuz  ro # tail\n", Grub::Kinds::kKernel, {"/new", "quiet"},
       "\tkernel   /vmlinuz  ro # tail", "kernel /new quiet"},
      {"rootnoverify becomes root", "title x\nrootnoverify (hd0,1)\n", Grub::Kinds::kRoot, {"(hd1,0)"},
       "rootnoverify (hd0,1)", "root (hd1,0)"},
      {"grub2 root assignment", "menuentry 'x' {\n\tset root='(hd0,msdos1)'\n}\n", Grub::Kinds::kRoot, {"(hd1)"},
       "\tset root='(hd0,msdos1)'", "set root=(hd1)"},
      {"grub2 linux16 answers the kernel search", "menuentry 'x' {\n  linux16 /memtest\n}\n",
       Grub::Kinds::kKernel, {"/k", "a"}, "  linux16 /memtest", "linux16 /k a"},
      {"elilo append keeps its key", "image=k\n\tlabel=l\n\tappend=\"a b\"\n", Grub::Kinds::kKernel, {"x"},
       "image=k", "image x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Load(c.text);
    const auto menus = MenuEntries(*config);
    ASSERT_EQ(menus.size(), 1u);
    Grub::Position found;
    ASSERT_FALSE(Menu(menus[0]).FindCommand(c.kind, found).Failed());
    std::string text;
    ASSERT_FALSE(Cmd(found).GetText(text).Failed());
    EXPECT_EQ(text, c.before);
    Cmd(found).SetArguments(c.edit);
    ASSERT_FALSE(Cmd(found).GetText(text).Failed());
    EXPECT_EQ(text, c.after);
  }
}

TEST(GrubConfigModel, KindsSearchesCopiesAndEndMarkers) {
  const auto config = Load("default 0\ntimeout 5\ntitle A\nrootnoverify (hd0,1)\nkernel /k a b\n");
  ASSERT_EQ(config->GetDialect(), Grub::kGrubLegacy);
  Grub::Position found;
  // Configuration-wide kinds answer 0 but keep their values.
  ASSERT_FALSE(config->FindCommand(Grub::Kinds::kTimeout, found).Failed());
  EXPECT_EQ(Cmd(found).GetKind(), 0);
  EXPECT_EQ(Args(Cmd(found)), ":5");
  ASSERT_FALSE(config->FindCommand(Grub::Kinds::kDefault, found).Failed());
  EXPECT_EQ(Cmd(found).GetKind(), 0);
  Grub::MenuEntry& menu = Menu(MenuEntries(*config)[0]);
  // Keywords compare as the dialect names the kind.
  EXPECT_EQ(menu.FindCommand(std::string("rootnoverify"), found).Code(), kNotFound);
  EXPECT_EQ(found, menu.End());
  ASSERT_FALSE(menu.FindCommand(std::string("root"), found).Failed());
  EXPECT_EQ(Cmd(found).GetKind(), Grub::Kinds::kRoot);
  ASSERT_FALSE(menu.FindCommand(Grub::Kinds::kKernel, found).Failed());
  std::string value = "kept";
  EXPECT_EQ(Cmd(found).GetArgument(value).Code(), Grub::Codes::kNotOneArgument);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(menu.FindCommand(Grub::Kinds::kChainloader, found).Code(), kNotFound);

  // Inserting one object twice gives two copies.
  const boost::shared_ptr<Grub::Command> root = Grub::CreateCommand(Grub::Kinds::kRoot, "(hd0,0)");
  ASSERT_FALSE(menu.Insert(std::next(menu.Begin()), root).Failed());
  ASSERT_FALSE(menu.Insert(std::next(menu.Begin()), root).Failed());
  Cmd(std::next(menu.Begin())).SetArgument("(hd9,9)");
  std::string text;
  ASSERT_FALSE(menu.GetText(text).Failed());
  ASSERT_FALSE(menu.GetText(text).Failed());
  EXPECT_EQ(text, "title A \nroot (hd9,9)\nroot (hd0,0)\nrootnoverify (hd0,1)\nkernel /k a b\n");
  // One end marker, however often it renders.
  EXPECT_EQ(Dump(menu.Begin(), menu.End()), "C5 title:A,\",|C6 root:(hd9,9)|C6 root:(hd0,0)|C6 root:(hd0,1)|"
                                             "C1 kernel:/k,a,b|C258 |");
  EXPECT_EQ(Args(*root), ":(hd0,0)");

  // Not a model entry: refused.
  struct Foreign : Grub::StringEntry {
    Common::Error GetText(std::string&) override { return Common::Error(); }
    int GetType() const override { return Grub::kPlainLine; }
  };
  EXPECT_EQ(config->Insert(config->End(), Grub::EntryPtr(new Foreign())).Code(), Grub::Codes::kNotOfThisKind);
  EXPECT_EQ(config->SetDialect(3).Code(), Grub::Codes::kBadDialect);
  EXPECT_EQ(config->GetDialect(), Grub::kGrubLegacy);
}

TEST(GrubConfigModel, CreationFunctionsAndEmptyConfigurations) {
  struct Case {
    std::string first, second, third, arguments;
  };
  for (const Case& c : std::vector<Case>{{"a", "b", "c", ":a,b,c"}, {"", "b", "c", ""}, {"a", "", "c", ":a"}}) {
    EXPECT_EQ(Args(*Grub::CreateCommand(Grub::Kinds::kRoot, c.first, c.second, c.third)), c.arguments);
  }
  boost::shared_ptr<Grub::Config> config(new Grub::ConfigImpl());
  std::string text = "x";
  EXPECT_EQ(config->GetText(text).Code(), Grub::Codes::kNoFactory);
  ASSERT_FALSE(config->SetDialect(Grub::kGrub2).Failed());
  EXPECT_EQ(Text(*config), "");
  ASSERT_FALSE(config->Insert(config->End(), Grub::CreateStringEntryFromText("one")).Failed());
  EXPECT_EQ(Text(*config), "one");
  // A menu entry made by a caller, placed before other entries.
  ASSERT_FALSE(config->Insert(config->Begin(), Grub::CreateQuotedTitledMenuEntry("T")).Failed());
  EXPECT_EQ(Text(*config), "menuentry \"T\" {\n}\n\none");
  const boost::shared_ptr<Grub::MenuEntry> kernelOnly = Grub::CreateKernelMenuEntry("image=k", "k");
  EXPECT_EQ(Grub::RequireMenuTitle(*kernelOnly).Code(), Grub::Codes::kNoTitle);
  // Text of an entry without a factory.
  EXPECT_EQ(kernelOnly->GetText(text).Code(), Grub::Codes::kNoFactory);
}

// ---- the framework ----

TEST(GrubDialectFramework, LinesReadByTheCommonGrammar) {
  struct Case {
    const char* line;
    std::string dump;
  };
  const std::vector<Case> cases = {
      {"hiddenmenu", "P|"},
      {"initrd ", "C2 initrd|"},
      {"map (hd0) (hd1)", "P|"},
      {"timeout=5", "C259 timeout:5|"},
      {"timeout = 5", "C259 timeout:5|"},
      {"timeout 5", "C259 timeout:5|"},
      {"# boot entries", "P|"},
      {"#default 0", "P|"},
      {"  initrd \t a\t\t b   ", "C2 initrd:a,b|"},
      {"module a=b c", "C8 module:a=b,c|"},
      {"=x", "C258 :x|"},
      {"TITLE Linux", "P|"},
      {"title", "P|"},
      {"", "P|"},
      {"   ", "P|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto config = LoadAs(std::string(c.line) + "\n", Grub::kGrubLegacy);
    EXPECT_EQ(Dump(config->Begin(), config->End()), c.dump);
    // Each stored text is its own line.
    EXPECT_EQ(Text(*config), c.line);
  }
  Grub::FactoryPtr factory;
  ASSERT_FALSE(Grub::CreateFactory(Grub::kGrubLegacy, factory).Failed());
  const Grub::FactoryPtr kept = factory;
  EXPECT_EQ(Grub::CreateFactory(3, factory).Code(), Grub::Codes::kBadDialect);
  EXPECT_EQ(factory, kept);
  Grub::CommandImpl initrd("", Grub::Kinds::kInitrd, {"a", "b"});
  initrd.SetFactory(factory);
  std::string text;
  ASSERT_FALSE(factory->FormatCommand(initrd, text).Failed());
  EXPECT_EQ(text, "initrd a b");
  std::string keyword;
  ASSERT_FALSE(factory->CommonFactory::KindToKeyword(Grub::Kinds::kTimeout, keyword).Failed());
  EXPECT_EQ(keyword, "timeout");
  EXPECT_EQ(factory->CommonFactory::KindToKeyword(Grub::Kinds::kKernel, keyword).Code(), Grub::Codes::kNoKeyword);
}

TEST(GrubDialectFramework, Tokenizer) {
  Grub::Tokenizer t("  ab \t=cd  ");
  std::string token;
  ASSERT_FALSE(t.NextToken(Grub::Lexical::kSeparators, token).Failed());
  EXPECT_EQ(token, "ab");
  EXPECT_EQ(t.NextToken(Grub::Lexical::kBlanks, token).Failed(), false);
  EXPECT_EQ(token, "cd");
  EXPECT_EQ(t.Rest(token).Code(), kNotFound);
  EXPECT_EQ(t.NextToken(Grub::Lexical::kBlanks, token).Code(), kNotFound);
  EXPECT_EQ(token, "");
  Grub::Tokenizer quoted("x 'a' {");
  ASSERT_FALSE(quoted.ReadUntil("'", token).Failed());
  EXPECT_EQ(token, "x ");
  ASSERT_FALSE(quoted.ReadUntil("'", token).Failed());
  EXPECT_EQ(token, "a");
  EXPECT_EQ(quoted.ReadUntil("}", token).Code(), kNotFound);
  EXPECT_EQ(token, " {");
}

// ---- the reader ----

// A file that fails after `good` bytes.
class FailingFile : public ri_file {
 public:
  FailingFile(std::string bytes, uint64_t good) : bytes_(std::move(bytes)), good_(good) {}
  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (position_ + size > good_) {
      SetError(Common::Error(COMMON_LINE_TAG, Common::kErrFileRead));
      return;
    }
    count = static_cast<uint32_t>(std::min<uint64_t>(size, bytes_.size() - std::min<uint64_t>(position_, bytes_.size())));
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
  }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ += static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override { return position_ = bytes_.size() + offset; }

 private:
  std::string bytes_;
  uint64_t good_;
  uint64_t position_ = 0;
};

TEST(GrubConfigFile, LinesLineEndsAndReadErrors) {
  const std::string longLine(10000, 'k');
  const std::string noEnd = "# " + std::string(5000, 'x') + "\r\nlinux /k\r\n";
  struct Case {
    const char* name;
    std::string in, dump, out;
  };
  const std::vector<Case> cases = {
      {"first line CR LF", "default 0\r\ntimeout 5\ntitle A\r\nkernel /k\n",
       "C256 default:0|C259 timeout:5|E[C5 title:A,\",|C1 kernel:/k|]|",
       "default 0\r\ntimeout 5\r\ntitle A \r\nkernel /k\r\n"},
      {"first line LF", "default 0\ntimeout 5\r\n", "C256 default:0|C259 timeout:5|", "default 0\ntimeout 5"},
      {"no line end in 4096 bytes", noEnd, "P|C1 linux:/k|", "# " + std::string(5000, 'x') + "\nlinux /k"},
      {"a 10,000-byte line", "initrd " + longLine + "\n", "C2 initrd:" + longLine + "|", "initrd " + longLine},
      {"a lone CR", "initrd a\rb\n", "C2 initrd:a\rb|", "initrd a\rb"},
      {"only a line end", "\n", "P|", ""},
      {"no end on the last line", "initrd a\ninitrd b", "C2 initrd:a|C2 initrd:b|", "initrd a\ninitrd b"},
      {"empty", "", "", ""},
      // The CR is the last byte of the first read, its LF the first of the
      // next: the CR stays in the line (and the first 4096 bytes hold a
      // CR LF).
      {"CR and LF split between two reads", std::string(4094, 'x') + "\r\ninitrd a\n", "P|C2 initrd:a|",
       std::string(4094, 'x') + "\r\r\ninitrd a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Load(c.in);
    EXPECT_EQ(Dump(config->Begin(), config->End()), c.dump);
    EXPECT_EQ(Text(*config), c.out);
    // A file read through its Read calls gives the same as one in memory.
    FailingFile file(c.in, c.in.size() + (1u << 20));
    boost::shared_ptr<Grub::Config> read;
    ASSERT_FALSE(Grub::LoadConfig(file, read).Failed());
    EXPECT_EQ(Dump(read->Begin(), read->End()), c.dump);
    EXPECT_EQ(Text(*read), c.out);
  }
  EXPECT_EQ(Load("")->GetDialect(), Grub::kGrubLegacy);

  // A read that fails midway fails the load: a restore would drop the tail.
  std::string menu;
  for (int i = 0; i < 400; ++i) menu += "title T" + std::to_string(i) + "\nkernel /k root=/dev/sda1\n";
  for (uint64_t good : {uint64_t(0), uint64_t(100), uint64_t(5000), uint64_t(menu.size() - 20)}) {
    SCOPED_TRACE(good);
    FailingFile file(menu, good);
    boost::shared_ptr<Grub::Config> config;
    EXPECT_EQ(Grub::LoadConfig(file, config).Code(), Common::kErrFileRead);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->Begin(), config->End());
  }
  FailingFile whole(menu, menu.size() + 4096);
  boost::shared_ptr<Grub::Config> config;
  ASSERT_FALSE(Grub::LoadConfig(whole, config).Failed());
  EXPECT_EQ(MenuEntries(*config).size(), 400u);
}

TEST(GrubConfigFile, DialectDetection) {
  struct Case {
    const char* name;
    std::string text;
    int dialect;
  };
  const std::vector<Case> cases = {
      {"one grub2 entry among unknown lines", "foo bar\nbaz qux\nmenuentry 'x' {\n}\nquux a\n", Grub::kGrub2},
      {"a tie goes to grub legacy", "initrd a\nfoo\n", Grub::kGrubLegacy},
      {"empty", "", Grub::kGrubLegacy},
      {"grub legacy title", "timeout 5\ntitle L\nkernel /k\n", Grub::kGrubLegacy},
      {"elilo image", "prompt\nimage=/k\n\tlabel=l\n", Grub::kElilo},
      {"fewest unrecognised: elilo options", "append=\"x\"\nread-only=yes\n", Grub::kElilo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Load(c.text)->GetDialect(), c.dialect);
  }
}

// ---- the three dialects ----

TEST(GrubDialects, ExampleFilesWrittenBack) {
  struct Case {
    const char* name;
    std::string in, dump, out, again;
  };
  const std::vector<Case> cases = {
      {"grub legacy",
       "default 0\ntimeout 5\ntitle Linux\n\troot (hd0,0)\n\tkernel /vmlinuz ro\ntitle Other\n\trootnoverify "
       "(hd0,1)\n\tchainloader +1\n",
       "C256 default:0|C259 timeout:5|E[C5 title:Linux,\",|C6 root:(hd0,0)|C1 kernel:/vmlinuz,ro|C258 |]|"
       "E[C5 title:Other,\",|C6 root:(hd0,1)|C3 chainloader:+1|]|",
       "default 0\ntimeout 5\ntitle Linux \n\troot (hd0,0)\n\tkernel /vmlinuz ro\n\ntitle Other \n\trootnoverify "
       "(hd0,1)\n\tchainloader +1\n",
       // Each load and save adds a blank after the title.
       "default 0\ntimeout 5\ntitle Linux  \n\troot (hd0,0)\n\tkernel /vmlinuz ro\n\ntitle Other  \n\trootnoverify "
       "(hd0,1)\n\tchainloader +1\n"},
      {"grub 2",
       "set default=\"0\"\ninsmod part_msdos\nmenuentry 'Linux' --class gnu-linux --class os {\n\trecordfail\n"
       "\tset root='(hd0,msdos1)'\n\tlinux\t/boot/vmlinuz root=/dev/sda1 ro quiet\n\tinitrd\t/boot/initrd.img\n}\n",
       "C0 default:\"0\"|P|E[C5 menuentry:Linux,', --class gnu-linux --class os |P|C6 root:'(hd0,msdos1)'|"
       "C1 linux:/boot/vmlinuz,root=/dev/sda1,ro,quiet|C2 initrd:/boot/initrd.img|C258 }\n|]|",
       "set default=\"0\"\ninsmod part_msdos\nmenuentry 'Linux'  --class gnu-linux --class os {\n\trecordfail\n"
       "\tset root='(hd0,msdos1)'\n\tlinux\t/boot/vmlinuz root=/dev/sda1 ro quiet\n\tinitrd\t/boot/initrd.img\n}",
       "set default=\"0\"\ninsmod part_msdos\nmenuentry 'Linux'   --class gnu-linux --class os {\n\trecordfail\n"
       "\tset root='(hd0,msdos1)'\n\tlinux\t/boot/vmlinuz root=/dev/sda1 ro quiet\n\tinitrd\t/boot/initrd.img\n}"},
      {"elilo",
       "prompt\ntimeout=50\ndefault=linux\n\nimage=vmlinuz-2.6.32\n\tlabel=linux\n\tinitrd=initrd-2.6.32.img\n"
       "\tread-only\n\tappend=\"root=/dev/sda2 quiet\"",
       "P|C259 delay:50|C256 default:linux|P|E[C1 image:vmlinuz-2.6.32|C5 label:linux|C2 initrd:initrd-2.6.32.img|P|"
       "C257 append:\"root=/dev/sda2 quiet\"|]|",
       "prompt\ntimeout=50\ndefault=linux\n\nimage=vmlinuz-2.6.32\n\tlabel=linux\n\tinitrd=initrd-2.6.32.img\n"
       "\tread-only\n\tappend=\"root=/dev/sda2 quiet\"\n",
       "prompt\ntimeout=50\ndefault=linux\n\nimage=vmlinuz-2.6.32\n\tlabel=linux\n\tinitrd=initrd-2.6.32.img\n"
       "\tread-only\n\tappend=\"root=/dev/sda2 quiet\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Load(c.in);
    EXPECT_EQ(Dump(config->Begin(), config->End()), c.dump);
    const std::string out = Text(*config);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(Text(*Load(out)), c.again);
  }
}

TEST(GrubDialects, EdgeLinesOfEachDialect) {
  struct Case {
    const char* name;
    std::string in, dump, out;
  };
  const std::vector<Case> cases = {
      {"legacy: blanks line stays in the entry, comment belongs to it", "title A\n  \n# c\nkernel /k\n",
       "E[C5 title:A,\",|P|P|C1 kernel:/k|]|", "title A \n  \n# c\nkernel /k\n"},
      {"legacy: title alone is a plain line", "title\nkernel /k\n", "P|C1 kernel:/k|", "title\nkernel /k"},
      {"legacy: entry closed by an empty line", "title A\nkernel /k\n\ninitrd x\n",
       "E[C5 title:A,\",|C1 kernel:/k|C258 |]|C2 initrd:x|", "title A \nkernel /k\n\ninitrd x"},
      {"grub2: no closing quote is a top-level command", "menuentry 'x {\nlinux /k\n",
       "C5 menuentry:'x,{|C1 linux:/k|", "menuentry 'x {\nlinux /k"},
      {"grub2: brace indented closes, brace with comment does not",
       "menuentry 'a' {\n  } # not\n\t}\nlinux /k\n", "E[C5 menuentry:a,', |P|C258 }\n|]|C1 linux:/k|",
       "menuentry 'a'  {\n  } # not\n}\nlinux /k"},
      {"grub2: nested entry takes the next brace", "menuentry 'a' {\nmenuentry 'b' {\n}\n}\n",
       "E[C5 menuentry:a,', |E[C5 menuentry:b,', |C258 }\n|]|C258 }\n|]|", "menuentry 'a'  {\nmenuentry 'b'  {\n}\n}"},
      {"grub2: set alone, empty value, blanks around =", "set\nset timeout=\nset a = b\n",
       "P|C0 timeout:|C0 a : b|", "set\nset timeout=\nset a = b"},
      {"grub2: double-quoted title written in single quotes", "menuentry \"Memory test\" {\n}\n",
       "E[C5 menuentry:Memory test,', |C258 }\n|]|", "menuentry 'Memory test'  {\n}"},
      {"grub2: an entry open to the end", "menuentry 'x' {\nlinux /k\n",
       "E[C5 menuentry:x,', |C1 linux:/k|]|", "menuentry 'x'  {\nlinux /k\n}\n"},
      {"elilo: flags alone and with a blank", "prompt\nprompt \nimage=k\n\tlabel=l\nimage=j\n\tlabel=m\n",
       "P|C263 prompt:|E[C1 image:k|C5 label:l|C258 |]|E[C1 image:j|C5 label:m|]|",
       "prompt\nprompt \nimage=k\n\tlabel=l\n\nimage=j\n\tlabel=m\n"},
      {"elilo: image alone, blanks around =", "image\nlabel = x  \n", "P|C5 label:x  |", "image\nlabel = x  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = Load(c.in);
    EXPECT_EQ(Dump(config->Begin(), config->End()), c.dump);
    EXPECT_EQ(Text(*config), c.out);
  }
  // Timeout edited in ELILO takes the dialect's first keyword of its kind.
  const auto elilo = Load("timeout=5\ndelay=3\nimage=k\n\tlabel=l\n");
  for (Grub::Position it = elilo->Begin(); it != elilo->End(); ++it)
    if ((*it)->GetType() == Grub::kCommandEntry) Cmd(it).SetArgument("9");
  EXPECT_EQ(Text(*elilo), "delay=9\ndelay=9\nimage=k\n\tlabel=l\n");
  // A section without a label renders nothing, and the first failure is
  // the configuration's.
  Common::Error e;
  const auto unlabelled = Load("image=a\n\tlabel=x\n\nimage=b\n\troot=/dev/sda1\n");
  const std::string text = Text(*unlabelled, &e);
  EXPECT_EQ(e.Code(), Grub::Codes::kNoTitle);
  EXPECT_EQ(text, "image=a\n\tlabel=x\n\n");
}

TEST(GrubDialects, BadInputGivesItsCodesAndNoCrash) {
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += "menuentry 'n' {\n";
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 131) & 0xFF));
  struct Case {
    const char* name;
    std::string text;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"binary", binary, 0},
      {"NUL bytes", std::string("title A\0B\nkernel /k\0x\n", 22), 0},
      {"a 1 MiB line", "initrd " + std::string(1u << 20, 'q') + "\n", 0},
      {"title and blanks", "title A\ntitle   \n", kNotFound},
      {"set without =", "menuentry 'a' {\n}\nset x\n", kNotFound},
      {"menuentry without quotes", "menuentry x {\n}\n", kNotFound},
      {"image without a value", "image= \t\n", kNotFound},
      {"100,000 nested menuentry lines", nested, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Common::Error e;
    const auto config = Load(c.text, &e);
    EXPECT_EQ(e.Code(), c.code);
    ASSERT_TRUE(config);
    if (!e.Failed()) {
      std::string text;
      config->GetText(text);
      EXPECT_LE(text.size(), c.text.size() * 2 + 64);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  // NUL ends the line's text for the parsers.
  const auto nul = Load(std::string("initrd a\0b\n", 11));
  EXPECT_EQ(Dump(nul->Begin(), nul->End()), "C2 initrd:a|");
  // Nesting stops at a bounded depth: the deep menuentry lines are plain.
  const auto deep = Load(nested);
  size_t depth = 0;
  for (Grub::MenuEntry* m = &Menu(deep->Begin()); m; ++depth) {
    Grub::MenuEntry* inner = nullptr;
    for (Grub::Position it = m->Begin(); it != m->End(); ++it)
      if ((*it)->GetType() == Grub::kMenuEntry) inner = &Menu(it);
    m = inner;
  }
  EXPECT_EQ(depth, Grub::Grub2Factory::kMaxDepth);
}

TEST(GrubDialects, LongMenusLoadInLinearTime) {
  // n entries, each followed directly by the next title: a quadratic reader
  // would take minutes here.
  std::string legacy, elilo;
  for (int i = 0; i < 20000; ++i) {
    legacy += "title T" + std::to_string(i) + "\nkernel /k\n";
    elilo += "image=k" + std::to_string(i) + "\n\tlabel=l" + std::to_string(i) + "\n";
  }
  for (const std::string* text : {&legacy, &elilo}) {
    const auto start = std::chrono::steady_clock::now();
    const auto config = Load(*text);
    EXPECT_EQ(MenuEntries(*config).size(), 20000u);
    Text(*config);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// ---- GRUB 2 against grub-script-check ----

const char kDebianConfig[] =
    "#\n# DO NOT EDIT THIS FILE\n#\n"
    "### BEGIN /etc/grub.d/00_header ###\n"
    "if [ -s $prefix/grubenv ]; then\n  set have_grubenv=true\n  load_env\nfi\n"
    "if [ \"${next_entry}\" ] ; then\n   set default=\"${next_entry}\"\n   set next_entry=\n   save_env next_entry\n"
    "   set boot_once=true\nelse\n   set default=\"0\"\nfi\n\n"
    "if [ x\"${feature_menuentry_id}\" = xy ]; then\n  menuentry_id_option=\"--id\"\nelse\n"
    "  menuentry_id_option=\"\"\nfi\n\nexport menuentry_id_option\n\n"
    "function savedefault {\n  if [ -z \"${boot_once}\" ]; then\n    saved_entry=\"${chosen}\"\n"
    "    save_env saved_entry\n  fi\n}\n"
    "function load_video {\n  if [ x$feature_all_video_module = xy ]; then\n    insmod all_video\n  else\n"
    "    insmod efi_gop\n    insmod vbe\n  fi\n}\n\n"
    "set timeout=5\n### END /etc/grub.d/00_header ###\n\n"
    "### BEGIN /etc/grub.d/10_linux ###\n"
    "function gfxmode {\n\tset gfxpayload=\"${1}\"\n}\n"
    "menuentry 'Debian GNU/Linux' --class debian --class gnu-linux --class gnu --class os $menuentry_id_option "
    "'gnulinux-simple-1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b' {\n"
    "\tload_video\n\tinsmod gzio\n\tif [ x$grub_platform = xxen ]; then insmod xzio; insmod lzopio; fi\n"
    "\tinsmod part_msdos\n\tinsmod ext2\n\tset root='hd0,msdos1'\n"
    "\tif [ x$feature_platform_search_hint = xy ]; then\n"
    "\t  search --no-floppy --fs-uuid --set=root --hint-bios=hd0,msdos1 --hint-efi=hd0,msdos1 "
    "--hint-baremetal=ahci0,msdos1  1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b\n"
    "\telse\n\t  search --no-floppy --fs-uuid --set=root 1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b\n\tfi\n"
    "\techo\t'Loading Linux 6.1.0-13-amd64 ...'\n"
    "\tlinux\t/boot/vmlinuz-6.1.0-13-amd64 root=UUID=1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b ro  quiet\n"
    "\techo\t'Loading initial ramdisk ...'\n\tinitrd\t/boot/initrd.img-6.1.0-13-amd64\n}\n"
    "submenu 'Advanced options for Debian GNU/Linux' $menuentry_id_option "
    "'gnulinux-advanced-1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b' {\n"
    "\tmenuentry 'Debian GNU/Linux, with Linux 6.1.0-13-amd64 (recovery mode)' --class debian --class gnu-linux "
    "--class gnu --class os $menuentry_id_option 'gnulinux-6.1.0-13-amd64-recovery-1b2c' {\n"
    "\t\tload_video\n\t\tinsmod gzio\n\t\tset root='hd0,msdos1'\n"
    "\t\tsearch --no-floppy --fs-uuid --set=root 1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b\n"
    "\t\tlinux\t/boot/vmlinuz-6.1.0-13-amd64 root=UUID=1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b ro single\n"
    "\t\tinitrd\t/boot/initrd.img-6.1.0-13-amd64\n\t}\n}\n\n"
    "### END /etc/grub.d/10_linux ###\n"
    "menuentry \"Memory test (memtest86+x64.bin)\" {\n\tinsmod part_msdos\n\tlinux16\t/boot/memtest86+x64.bin\n}\n"
    "menuentry 'Bob'\\''s rescue' --class os {\n\tlinux /boot/rescue root=/dev/sda2\n}\n"
    "menuentry --unrestricted 'Unrestricted' {\n\tlinux /boot/vmlinuz root=/dev/sda1\n}\n"
    "menuentry 'Brace below' --class os \\\n{\n\tlinux /boot/vmlinuz root=/dev/sda3\n}\n"
    "### BEGIN /etc/grub.d/41_custom ###\n"
    "if [ -f  ${config_directory}/custom.cfg ]; then\n  source ${config_directory}/custom.cfg\nfi\n";

// The lines of `after` not in `before`, as a multiset difference.
std::vector<std::string> Changed(const std::string& before, const std::string& after) {
  std::vector<std::string> old = Lines(before), changed;
  for (const std::string& line : Lines(after)) {
    auto it = std::find(old.begin(), old.end(), line);
    if (it == old.end()) changed.push_back(line);
    else old.erase(it);
  }
  return changed;
}

TEST(GrubDialects, Grub2FilesInTheGeneratorsShapePassTheRealChecker) {
  if (!HaveScriptCheck()) GTEST_SKIP() << "grub-script-check is not installed";
  std::string verdict;
  ASSERT_TRUE(GrubAccepts(kDebianConfig, verdict)) << verdict;
  const auto config = Load(kDebianConfig);
  ASSERT_EQ(config->GetDialect(), Grub::kGrub2);
  const auto menus = MenuEntries(*config);
  ASSERT_EQ(menus.size(), 6u);
  const std::string unedited = Text(*config);
  ASSERT_TRUE(GrubAccepts(unedited, verdict)) << verdict << unedited;
  // Only the rebuilt menuentry lines change, and a closing brace loses its
  // indentation; the irregular title lines (a quote in the title, options
  // before it, the brace below) stay.
  for (const std::string& line : Changed(kDebianConfig, unedited))
    EXPECT_TRUE(line == "}" || line.compare(0, 11, "menuentry '") == 0) << line;
  EXPECT_EQ(Changed(kDebianConfig, unedited).size(), 4u);
  for (const char* kept : {"menuentry 'Bob'\\''s rescue' --class os {", "menuentry --unrestricted 'Unrestricted' {",
                           "menuentry 'Brace below' --class os \\"})
    EXPECT_NE(unedited.find(std::string(kept) + "\n"), std::string::npos) << kept;

  struct Edit {
    const char* name;
    int kind;
    std::vector<std::string> value;
    std::string line;
  };
  const std::vector<Edit> edits = {
      {"kernel", Grub::Kinds::kKernel, {"/boot/vmlinuz-new", "root=/dev/sdb1", "ro"}, "linux"},
      {"initrd", Grub::Kinds::kInitrd, {"/boot/initrd.img-new"}, "initrd /boot/initrd.img-new"},
      {"root", Grub::Kinds::kRoot, {"'hd1,gpt2'"}, "set root='hd1,gpt2'"},
  };
  for (size_t m = 0; m < menus.size(); ++m) {
    for (const Edit& edit : edits) {
      SCOPED_TRACE(std::string(edit.name) + " of entry " + std::to_string(m));
      auto edited = Load(kDebianConfig);
      Grub::MenuEntry& menu = Menu(MenuEntries(*edited)[m]);
      Grub::Position found;
      if (menu.FindCommand(edit.kind, found).Failed()) continue;
      Cmd(found).SetArguments(edit.value);
      const std::string text = Text(*edited);
      EXPECT_TRUE(GrubAccepts(text, verdict)) << verdict;
      std::string line;
      ASSERT_FALSE(Cmd(found).GetText(line).Failed());
      EXPECT_EQ(line.compare(0, edit.line.size(), edit.line), 0) << line;
      EXPECT_EQ(Changed(unedited, text), std::vector<std::string>{line});
    }
    SCOPED_TRACE("root added to entry " + std::to_string(m));
    auto added = Load(kDebianConfig);
    Grub::MenuEntry& menu = Menu(MenuEntries(*added)[m]);
    ASSERT_FALSE(menu.Insert(Grub::FirstBodyPosition(menu), Grub::CreateCommand(Grub::Kinds::kRoot, "(hd0,1)")).Failed());
    const std::string text = Text(*added);
    EXPECT_TRUE(GrubAccepts(text, verdict)) << verdict;
    EXPECT_EQ(Changed(unedited, text), std::vector<std::string>{"root (hd0,1)"});
  }
}

// GRUB legacy and ELILO have no checker: this one holds a written text to
// the grammar the dialects read. An entry is its title (or image) line,
// then its lines as read, then one empty line when another entry follows.
void CheckFlatWriteBack(const std::string& read, const std::string& written, const char* entryWord) {
  const std::vector<std::string> in = Lines(read), out = Lines(written);
  auto starts = [&](const std::string& line) {
    const size_t first = line.find_first_not_of(" \t");
    return first != std::string::npos && line.compare(first, std::strlen(entryWord), entryWord) == 0;
  };
  size_t i = 0, o = 0;
  bool inEntry = false;
  while (i < in.size()) {
    ASSERT_LT(o, out.size()) << "written text ends early at read line " << i;
    if (starts(in[i])) {
      if (inEntry && (i == 0 || !in[i - 1].empty())) {
        // The end marker added before the next entry.
        ASSERT_EQ(out[o], "") << o;
        ++o;
      }
      inEntry = true;
      // GRUB legacy's title line gains one blank; ELILO's stays.
      const std::string expected = std::strcmp(entryWord, "title") == 0 ? in[i] + " " : in[i];
      EXPECT_EQ(out[o], expected) << o;
    } else {
      if (in[i].empty()) inEntry = false;
      EXPECT_EQ(out[o], in[i]) << o;
    }
    ++i;
    ++o;
  }
  EXPECT_EQ(o, out.size());
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
}

TEST(GrubDialects, LegacyAndEliloWriteBackHoldToTheirGrammar) {
  const std::string legacy =
      "# menu.lst\ndefault 0\ntimeout 5\nsplashimage=(hd0,0)/grub/splash.xpm.gz\nhiddenmenu\n\n"
      "title Debian GNU/Linux, kernel 2.6.32-5-686\n\troot\t\t(hd0,0)\n\tkernel\t\t/boot/vmlinuz root=/dev/sda1 ro\n"
      "\tinitrd\t\t/boot/initrd.img\n\n"
      "title Debian (single-user)\n\troot (hd0,0)\n\tkernel /boot/vmlinuz root=/dev/sda1 ro single\n"
      "title Windows\n\trootnoverify (hd0,1)\n\tmakeactive\n\tchainloader +1\n"
      "title Memtest\n\tkernel /memtest86+.bin";
  const std::string elilo =
      "boot=/dev/sda1\ndelay=20\ndefault=linux\nprompt\n\n"
      "image=/vmlinuz\n\tlabel=linux\n\tinitrd=/initrd.img\n\tread-only\n\tappend=\"root=/dev/sda2 quiet\"\n"
      "image=/vmlinuz.old\n\tlabel=old\n\troot=/dev/sda2\n\n"
      "image = /vmlinuz.rescue\n\tlabel = rescue\n";
  struct Case {
    const std::string* text;
    int dialect;
    const char* word;
    int menus;
  };
  for (const Case& c : {Case{&legacy, Grub::kGrubLegacy, "title", 4}, Case{&elilo, Grub::kElilo, "image", 3}}) {
    SCOPED_TRACE(c.word);
    const auto config = Load(*c.text);
    ASSERT_EQ(config->GetDialect(), c.dialect);
    EXPECT_EQ(MenuEntries(*config).size(), static_cast<size_t>(c.menus));
    const std::string written = Text(*config);
    CheckFlatWriteBack(*c.text, written, c.word);
    // Read back, the same entries and kinds.
    const auto again = Load(written);
    EXPECT_EQ(MenuEntries(*again).size(), static_cast<size_t>(c.menus));
  }
}

}  // namespace
