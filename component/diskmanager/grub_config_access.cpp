// The disk manager's GRUB configuration files: the host's grub-config over
// the configuration model, reading and writing through the file-system
// driver of the mounted partition.
#include <sstream>

#include "boot/grub/grub_config.h"
#include "boot/grub/grub_config_store.h"
#include "common/line_tag.h"
#include "component/diskmanager/disk_manager_local.h"

namespace DiskManagementEx {

using ComponentManagement::GrubConfigEdit;
using ComponentManagement::GrubConfigLine;
using ComponentManagement::GrubConfigRecord;

namespace {

std::vector<std::string> GrubWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string JoinedArguments(Grub::Command& command) {
  std::vector<std::string> arguments;
  command.GetArguments(arguments);
  std::string text;
  for (const std::string& a : arguments) text += (text.empty() ? "" : " ") + a;
  return text;
}

void DescribeGrubEntry(Grub::MenuEntry& menu, GrubConfigLine& line) {
  Grub::Position found;
  if (!menu.FindCommand(Grub::Kinds::kTitle, found).Failed()) {
    std::vector<std::string> arguments;
    static_cast<Grub::Command&>(**found).GetArguments(arguments);
    if (!arguments.empty()) line.title = arguments.front();
  }
  const struct {
    int kind;
    std::string* text;
    bool* has;
  } rows[] = {{Grub::Kinds::kKernel, &line.kernel, &line.hasKernel},
              {Grub::Kinds::kInitrd, &line.initrd, &line.hasInitrd},
              {Grub::Kinds::kRoot, &line.root, &line.hasRoot}};
  for (const auto& row : rows) {
    if (menu.FindCommand(row.kind, found).Failed()) continue;
    *row.has = true;
    *row.text = JoinedArguments(static_cast<Grub::Command&>(**found));
  }
}

Common::Error ApplyGrubEdit(Grub::Config& config, const GrubConfigEdit& edit) {
  uint32_t index = 0;
  Grub::Position at = config.Begin();
  for (; at != config.End(); ++at) {
    if ((*at)->GetType() != Grub::kMenuEntry) continue;
    if (index++ == edit.entry) break;
  }
  if (at == config.End()) return Common::Error(COMMON_LINE_TAG, Grub::Codes::kNotFound);
  Grub::MenuEntry& menu = static_cast<Grub::MenuEntry&>(**at);
  if (edit.what == GrubConfigEdit::kAddRoot)
    return menu.Insert(Grub::FirstBodyPosition(menu), Grub::CreateCommand(Grub::Kinds::kRoot, edit.value));
  const int kind = edit.what == GrubConfigEdit::kSetKernel   ? Grub::Kinds::kKernel
                   : edit.what == GrubConfigEdit::kSetInitrd ? Grub::Kinds::kInitrd
                                                             : Grub::Kinds::kRoot;
  Grub::Position found;
  const Common::Error missing = menu.FindCommand(kind, found);
  if (missing.Failed()) return missing;
  Grub::Command& command = static_cast<Grub::Command&>(**found);
  if (kind == Grub::Kinds::kRoot) return command.SetArgument(edit.value);
  return command.SetArguments(GrubWords(edit.value));
}

}  // namespace

Common::Error DiskManagerLocal::LoadGrubConfig(rio_dir& directory, const std::u16string& name,
                                               const std::vector<GrubConfigEdit>& edits, GrubConfigRecord& out) {
  out = GrubConfigRecord();
  std::string text;
  // Without a write the names stay as they are; the text is read from where
  // a cut left it.
  Common::Error e = Grub::ReadConfigFile(directory, name, false, text, &out.recovered);
  if (e.Failed()) return e;
  boost::shared_ptr<Grub::Config> config;
  e = Grub::LoadConfigFromText(text, config);
  if (e.Failed()) return e;
  for (const GrubConfigEdit& edit : edits) {
    e = ApplyGrubEdit(*config, edit);
    if (e.Failed()) return e;
  }
  out.dialect = config->GetDialect();
  const Grub::FactoryPtr& factory = static_cast<Grub::ConfigImpl&>(*config).Factory();
  out.lineEnding = factory ? factory->GetLineEnding() : 1;
  for (Grub::Position it = config->Begin(); it != config->End(); ++it) {
    GrubConfigLine line;
    line.type = (*it)->GetType();
    if (line.type == Grub::kCommandEntry) {
      Grub::CommandImpl& command = static_cast<Grub::CommandImpl&>(**it);
      line.kind = command.RawKind();
      command.GetKeyword(line.keyword);
      command.GetArguments(line.arguments);
    } else if (line.type == Grub::kMenuEntry) {
      DescribeGrubEntry(static_cast<Grub::MenuEntry&>(**it), line);
    }
    out.lines.push_back(std::move(line));
  }
  out.textError = config->GetText(out.text);
  return Common::Error();
}

Common::Error DiskManagerLocal::WriteGrubConfig(rio_dir& directory, const std::u16string& name,
                                                const std::string& text) {
  std::string old;
  // A replacement a cut left half done is finished before the next one.
  const Common::Error e = Grub::ReadConfigFile(directory, name, true, old);
  if (e.Failed()) return e;
  return Grub::ReplaceConfigFile(directory, name, text);
}

}  // namespace DiskManagementEx
