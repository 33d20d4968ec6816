#include "boot/restore_linux/boot_entries.h"

#include <algorithm>

#include "boot/restore_linux/boot_config_helpers.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "boot/restore_linux/device_texts.h"
#include "common/text.h"

namespace RestoreAnywhere {

namespace {

const char kRootPrefix[] = "root=";
const char kResumePrefix[] = "resume=";

std::string RelativePath(const std::string& reference) {
  std::string path = GetPathPart(reference);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}

class BootEntryImpl : public BootEntry {
 public:
  BootEntryImpl(uint32_t configKind, const CommandRecord& title, const CommandRecord& kernel,
                const CommandRecord& initrd, const CommandRecord& root, const GrubLocation& location)
      : configKind_(configKind), title_(title), kernel_(kernel), initrd_(initrd), root_(root), location_(location) {}

  std::u16string GetTitle() override { return DecodeTitle(title_.parameters[0]); }
  std::string GetKernelPath() override { return RelativePath(kernel_.parameters[0]); }
  std::string GetInitrdPath() override {
    if (initrd_.parameters.empty()) return std::string();
    return RelativePath(initrd_.parameters[0]);
  }

  GrubLocation GetRootLocation() override {
    GrubLocation copy = location_;
    if (Shifted(copy)) copy.partition -= 1;
    return copy;
  }

  void SetRootLocation(const GrubLocation& location) override {
    GrubLocation copy = location;
    if (Shifted(copy)) copy.partition += 1;
    root_.parameters[0] = FormatGrubDevice(copy);
    StoreParameters(root_);
    location_ = copy;
  }

  std::string GetRootParameter() override { return ValueOf(kRootPrefix); }
  std::string GetResumeParameter() override { return ValueOf(kResumePrefix); }

  bool HasKernelParameter(const std::string& prefix) override { return Find(prefix) != kernel_.parameters.end(); }
  bool IsModuleKernel() override { return kernel_.command->GetKind() == Grub::Kinds::kModule; }
  bool IsEliloEntry() override { return false; }

  void SetRootParameter(const std::string& value) override { SetValue(kRootPrefix, value); }
  void SetResumeParameter(const std::string& value) override { SetValue(kResumePrefix, value); }

  void RemoveKernelParameter(const std::string& prefix) override {
    std::vector<std::string> kept;
    for (const std::string& parameter : kernel_.parameters)
      if (!StartsWith(parameter, prefix)) kept.push_back(parameter);
    if (kept.size() == kernel_.parameters.size()) return;
    kernel_.parameters = std::move(kept);
    StoreParameters(kernel_);
  }

  std::vector<std::string> GetPathDevices() override {
    std::vector<std::string> devices;
    for (CommandRecord* record : {&kernel_, &initrd_}) {
      if (record->parameters.empty()) continue;
      const std::string device = PathDevice(record->parameters[0]);
      if (!device.empty() && std::find(devices.begin(), devices.end(), device) == devices.end())
        devices.push_back(device);
    }
    return devices;
  }

  void SetPathDevice(const std::string& from, const std::string& to) override {
    for (CommandRecord* record : {&kernel_, &initrd_}) {
      if (record->parameters.empty() || PathDevice(record->parameters[0]) != from) continue;
      record->parameters[0].replace(0, from.size(), to);
      StoreParameters(*record);
    }
  }

 private:
  // The device of "(hd0,1)/vmlinuz"; empty for a path without one.
  static std::string PathDevice(const std::string& reference) {
    const std::string device = GetDevicePart(reference);
    if (device.empty() || reference == device || reference.compare(0, device.size(), device) != 0)
      return std::string();
    return device;
  }

  // GRUB 2 counts partitions from 1; md arrays have none to count.
  bool Shifted(const GrubLocation& location) const {
    return configKind_ == Grub::kGrub2 && location.kind != kLocationMd;
  }

  std::vector<std::string>::iterator Find(const std::string& prefix) {
    for (auto it = kernel_.parameters.begin(); it != kernel_.parameters.end(); ++it)
      if (StartsWith(*it, prefix)) return it;
    return kernel_.parameters.end();
  }

  std::string ValueOf(const std::string& prefix) {
    auto it = Find(prefix);
    return it == kernel_.parameters.end() ? std::string() : it->substr(prefix.size());
  }

  void SetValue(const std::string& prefix, const std::string& value) {
    auto it = Find(prefix);
    if (it == kernel_.parameters.end()) return;
    *it = prefix + value;
    StoreParameters(kernel_);
  }

  uint32_t configKind_;
  CommandRecord title_;
  CommandRecord kernel_;
  CommandRecord initrd_;
  CommandRecord root_;
  GrubLocation location_;
};

}  // namespace

void StoreParameters(CommandRecord& record) {
  const Common::Error error = record.command->SetArguments(record.parameters);
  if (error.Failed()) ThrowError(error);
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::u16string DecodeTitle(const std::string& text) {
  std::u16string decoded;
  if (Common::Utf8ToUtf16(decoded, text)) return decoded;
  return detail::WidenText(text);
}

void BootEntriesList::Load(const ConfigPtr& config) {
  configKind_ = static_cast<uint32_t>(config->GetDialect());
  std::vector<boost::shared_ptr<Grub::MenuEntry>> menus;
  for (Grub::Position it = config->Begin(); it != config->End(); ++it) {
    if (!*it || (*it)->GetType() != Grub::kMenuEntry) continue;
    boost::shared_ptr<Grub::MenuEntry> menu = boost::dynamic_pointer_cast<Grub::MenuEntry>(*it);
    if (menu) menus.push_back(menu);
  }
  for (const auto& menu : menus) {
    std::string title;
    Grub::Position found;
    if (!menu->FindCommand(Grub::Kinds::kTitle, found).Failed()) {
      boost::shared_ptr<Grub::Command> command = boost::dynamic_pointer_cast<Grub::Command>(*found);
      std::vector<std::string> arguments;
      if (command && !command->GetArguments(arguments).Failed() && !arguments.empty()) title = arguments[0];
    }
    TraceFormatted("BootEntriesList:MenuEntry: '{0}'", detail::WidenText(title));
    ExtractOSBootEntry(menu);
  }
}

BootEntryPtr CreateGrubBootEntry(uint32_t configKind, const CommandRecord& title, const CommandRecord& kernel,
                                 const CommandRecord& initrd, const CommandRecord& root, const GrubLocation& location) {
  return BootEntryPtr(new BootEntryImpl(configKind, title, kernel, initrd, root, location));
}

}  // namespace RestoreAnywhere
