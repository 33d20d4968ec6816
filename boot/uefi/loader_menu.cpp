#include "boot/uefi/loader_menu.h"

#include <cstring>
#include <set>
#include <sstream>

#include "common/file.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/xml_packet_writer.h"

namespace Builder {
namespace {

Common::Error MenuFailure(uint64_t tag) { return Common::Error(tag, kMenuErrorCode); }

Common::Error MenuFailure(uint64_t tag, const Common::Error& reason) {
  Common::Error error(tag, kMenuErrorCode);
  error.SetReason(reason);
  return error;
}

xml_parser::tag& FirstOrNewChild(xml_parser::tag& parent, const std::string& name) {
  xml_parser::tag* found = parent.FindChild(name);
  if (found != nullptr) return *found;
  return *parent.AppendChild(std::unique_ptr<xml_parser::tag>(new xml_parser::tag(name)));
}

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t c : text) narrow.push_back(static_cast<char>(c & 0xFF));
  return narrow;
}

std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return wide;
}

bool AllZero(const uint8_t bytes[16]) {
  for (int i = 0; i < 16; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

std::vector<const xml_parser::tag*> ElementChildren(const xml_parser::tag& tag) {
  std::vector<const xml_parser::tag*> children;
  for (const std::unique_ptr<xml_parser::tag>& child : tag.children)
    if (child && child->name != "!--") children.push_back(child.get());
  return children;
}

}  // namespace

Common::Error Action::Load(const xml_parser::tag& tag) {
  element_.reset(new xml_parser::tag(tag));
  element_->parent = nullptr;
  return Common::Error();
}

Common::Error Action::Build(std::unique_ptr<xml_parser::tag>& out) {
  const Common::Error prepared = Prepare();
  if (prepared.Failed()) return MenuFailure(COMMON_LINE_TAG, prepared);
  out.reset(new xml_parser::tag(*element_));
  out->parent = nullptr;
  return Common::Error();
}

Common::Error Action::AddFileLocation(const std::string& name, const FileLocation& location) {
  if (!AllZero(location.partitionGuid)) {
    const Common::Guid guid = Common::Guid::FromBytes(location.partitionGuid);
    FirstOrNewChild(*element_, "GPT").SetAttribute("Guid", guid.ToString());
  }
  if (!location.path.empty()) {
    xml_parser::tag& child = name == "Ramdisk" || name == "Hash"
                                 ? *element_->AppendChild(std::unique_ptr<xml_parser::tag>(new xml_parser::tag(name)))
                                 : FirstOrNewChild(*element_, name);
    child.SetAttributeW("Path", location.path);
  }
  return Common::Error();
}

Common::Error LoadKernelAction::SetKernel(const FileLocation& location, const std::string& arguments) {
  const Common::Error e = AddFileLocation("Kernel", location);
  if (e.Failed()) return e;
  return SetArguments(arguments);
}

Common::Error LoadKernelAction::SetArguments(const std::string& arguments) {
  xml_parser::tag& kernel = FirstOrNewChild(MutableElement(), "Kernel");
  const std::string existing = Narrow(kernel.GetAttributeW("Arguments"));
  std::string result;
  if (existing.empty()) {
    result = arguments;
  } else if (arguments.empty()) {
    result = existing;
  } else {
    std::set<std::string> tokens;
    for (const std::string* text : {&existing, &arguments}) {
      std::istringstream words(*text);
      for (std::string word; std::getline(words, word, ' ');)
        if (!word.empty()) tokens.insert(word);
    }
    for (const std::string& token : tokens) result += (result.empty() ? "" : " ") + token;
  }
  if (result.find("quiet") == std::string::npos) result += result.empty() ? "quiet" : " quiet";
  kernel.SetAttributeW("Arguments", Widen(result));
  return Common::Error();
}

Common::Error LoadKernelAction::AddRamdisk(const FileLocation& location) { return AddFileLocation("Ramdisk", location); }

void ChainLoadAction::SetExecutable(const std::u16string& path) {
  if (!path.empty()) MutableElement().SetAttributeW("Executable", path);
}

RenameJob::RenameJob(const std::u16string& source, const std::u16string& target) : Action("Rename") {
  MutableElement().SetAttributeW("FileNameSource", source);
  MutableElement().SetAttributeW("FileNameTarget", target);
}

Common::Error MenuEntry::Build(std::unique_ptr<xml_parser::tag>& out) {
  if (!text.empty()) element.SetAttributeW("Text", text);
  if (!confirmation.empty()) element.SetAttributeW("Confirmation", confirmation);
  if (key.empty()) return MenuFailure(COMMON_LINE_TAG);
  element.SetAttributeW("Key", key);
  if (isDefault) element.SetAttribute("Default", "true");
  if (!action) return MenuFailure(COMMON_LINE_TAG);
  std::unique_ptr<xml_parser::tag> built;
  const Common::Error e = action->Build(built);
  if (e.Failed()) return MenuFailure(COMMON_LINE_TAG, e);
  element.children.clear();
  element.texts.assign(1, std::u16string());
  element.AppendChild(std::move(built));
  out.reset(new xml_parser::tag(element));
  out->parent = nullptr;
  return Common::Error();
}

Common::Error MenuAction::Load(const xml_parser::tag& tag) {
  for (const xml_parser::tag* child : ElementChildren(tag)) {
    if (child->name != "Topic") continue;
    text = child->GetAttributeW("Text");
    delay = child->GetAttributeInt("Delay", -1);
    break;
  }
  for (const xml_parser::tag* child : ElementChildren(tag)) {
    if (child->name != "Entry") continue;
    boost::shared_ptr<MenuEntry> entry(new MenuEntry());
    entry->text = child->GetAttributeW("Text");
    entry->key = child->GetAttributeW("Key");
    entry->confirmation = child->GetAttributeW("Confirmation");
    entry->isDefault = child->GetAttribute("Default") == "true";
    const std::vector<const xml_parser::tag*> inner = ElementChildren(*child);
    if (inner.size() == 1) {
      boost::shared_ptr<Action> action;
      const Common::Error e = CreateActionFromTag(*inner[0], action);
      if (!e.Failed()) entry->action = action;
    }
    entries_.push_back(entry);
  }
  return Common::Error();
}

Common::Error MenuAction::Prepare() {
  if (entries_.empty()) return MenuFailure(COMMON_LINE_TAG);
  xml_parser::tag& topic = FirstOrNewChild(MutableElement(), "Topic");
  if (!text.empty()) topic.SetAttributeW("Text", text);
  topic.SetAttributeInt("Delay", delay);
  for (const boost::shared_ptr<MenuEntry>& entry : entries_) {
    if (entry->key.empty()) return MenuFailure(COMMON_LINE_TAG);
    std::unique_ptr<xml_parser::tag> built;
    const Common::Error e = entry->Build(built);
    if (e.Failed()) return MenuFailure(COMMON_LINE_TAG, e);
    MutableElement().AppendChild(std::move(built));
  }
  return Common::Error();
}

boost::shared_ptr<MenuEntry> MenuAction::GetEntry(uint32_t index) const {
  return index < entries_.size() ? entries_[index] : boost::shared_ptr<MenuEntry>();
}

Common::Error UefiConfigurationFile::Write(o_file& file) {
  if (!main) return MenuFailure(COMMON_LINE_TAG);
  std::unique_ptr<xml_parser::tag> built;
  Common::Error e = main->Build(built);
  if (e.Failed()) return MenuFailure(COMMON_LINE_TAG, e);
  xml_parser::tag root("Config");
  root.AppendChild(std::move(built));
  if (!jobs_.empty()) {
    std::unique_ptr<xml_parser::tag> jobs(new xml_parser::tag("Jobs"));
    for (const boost::shared_ptr<Action>& job : jobs_) {
      std::unique_ptr<xml_parser::tag> element;
      e = job ? job->Build(element) : MenuFailure(COMMON_LINE_TAG);
      if (e.Failed()) return MenuFailure(COMMON_LINE_TAG, e);
      jobs->AppendChild(std::move(element));
    }
    root.AppendChild(std::move(jobs));
  }
  xml_parser::WriteDocument(&root, file, xml_parser::Indent | xml_parser::ByteOrderMark);
  // A write the file could not take is this write's failure.
  if (file.LastError().Failed()) return MenuFailure(COMMON_LINE_TAG, file.LastError());
  return Common::Error();
}

Common::Error CreateActionFromTag(const xml_parser::tag& tag, boost::shared_ptr<Action>& out) {
  boost::shared_ptr<Action> made;
  if (tag.name == "Chainload")
    made.reset(new ChainLoadAction());
  else if (tag.name == "LoadKernel")
    made.reset(new LoadKernelAction());
  else
    return Common::Error();
  out = made;
  return made->Load(tag);
}

Common::Error LoadMenu(boost::shared_ptr<MenuAction>& out, i_file& file) {
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0, column = 0;
  if (!xml_parser::ParseDocument(root, file, line, column) || !root) return MenuFailure(COMMON_LINE_TAG);
  if (root->name != "Config") return MenuFailure(COMMON_LINE_TAG);
  const std::vector<const xml_parser::tag*> children = ElementChildren(*root);
  if (children.size() != 1 || children[0]->name != "Menu") return MenuFailure(COMMON_LINE_TAG);
  boost::shared_ptr<MenuAction> menu(new MenuAction());
  const Common::Error e = menu->Load(*children[0]);
  out = menu;
  return e;
}

}  // namespace Builder
