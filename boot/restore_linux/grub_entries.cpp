// The boot entries of GRUB legacy and GRUB 2 menus, and the version text of
// a kernel image.
#include <cstring>
#include <iterator>

#include "boot/restore_linux/boot_config_helpers.h"
#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/detail/byte_text.h"
#include "common/endian.h"
#include "common/file.h"
#include "common/message_table.h"
#include "common/trace.h"

namespace RestoreAnywhere {

namespace {

constexpr uint32_t kNoDeviceName = 0x1D0342;
constexpr uint32_t kNoParameters = 0x1D033E;
constexpr uint32_t kParametersNotSet = 0x1D033F;
constexpr uint32_t kCommandNotMade = 0x1D0340;
constexpr uint32_t kCommandNotAdded = 0x1D0341;
const char kModuleRootPrefix[] = "root=";

bool SameLocation(const GrubLocation& a, const GrubLocation& b) {
  return a.kind == b.kind && a.disk == b.disk && a.partition == b.partition && a.vg == b.vg && a.lv == b.lv;
}

Common::Error Wrapped(uint64_t lineTag, uint32_t code, const char* text, const Common::Error& reason) {
  Common::Error error(lineTag, code, text);
  if (reason.Failed()) error.SetReason(reason);
  return error;
}

class GrubBootEntriesList : public BootEntriesList {
 public:
  GrubBootEntriesList(const LocationParserPtr& parser, const DriveMapPtr& drives) : parser_(parser), drives_(drives) {}

  void ExtractOSBootEntry(const boost::shared_ptr<Grub::MenuEntry>& menu) override {
    std::vector<boost::shared_ptr<Grub::Command>> commands;
    for (Grub::Position it = menu->Begin(); it != menu->End(); ++it) {
      if (!*it || (*it)->GetType() != Grub::kCommandEntry) continue;
      boost::shared_ptr<Grub::Command> command = boost::dynamic_pointer_cast<Grub::Command>(*it);
      if (command) commands.push_back(command);
    }
    DriveMap drives = drives_ ? *drives_ : DriveMap();
    boost::shared_ptr<Grub::Command> title, kernel, initrd, root;
    for (const auto& command : commands) {
      switch (command->GetKind()) {
        case Grub::Kinds::kTitle:
          title = command;
          break;
        case Grub::Kinds::kRoot:
          root = command;
          break;
        case Grub::Kinds::kKernel:
        case Grub::Kinds::kInitrd: {
          (command->GetKind() == Grub::Kinds::kKernel ? kernel : initrd) = command;
          const Common::Error moved = MoveDeviceToRootCommand(command, menu, root);
          if (moved.Failed()) Common::TraceError(kBootTraceDebug, moved);
          break;
        }
        case Grub::Kinds::kModule: {
          std::vector<std::string> arguments;
          if (command->GetArguments(arguments).Failed()) break;
          bool carriesRoot = false;
          for (const std::string& argument : arguments)
            if (StartsWith(argument, kModuleRootPrefix)) carriesRoot = true;
          (carriesRoot ? kernel : initrd) = command;
          break;
        }
        default:
          break;
      }
      std::string name;
      uint32_t drive = 0;
      UefiLocationParameters parameters;
      if (!command->GetKeyword(name).Failed() && name == "device" &&
          ParseDeviceCommand(command, *parser_, drive, parameters))
        drives[drive] = parameters;
    }
    std::string titleText;
    if (title && title->GetText(titleText).Failed()) titleText.clear();
    const std::u16string wideTitle = detail::WidenText(titleText);
    if (!initrd) TraceNoRamDisk(wideTitle);
    if (!title || !kernel || !root) {
      TraceFormatted("ExtractOSBootEntry: '{0}' FAIL, no info.", wideTitle);
      return;
    }
    try {
      push_back(Build(title, kernel, initrd, root, drives));
      TraceFormatted("ExtractOSBootEntry:CreateBootEntry '{0}' OK", wideTitle);
    } catch (const Common::Error& cause) {
      std::string text;
      if (title->GetText(text).Failed()) text = "Unknown title";
      Common::Error error = MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, Common::Msg(kBootInvalidEntryMessage), text);
      error.SetReason(cause);
      Common::TraceError(kBootTraceWarning, error);
      TraceFormatted("ExtractOSBootEntry:CreateBootEntry '{0}' FAIL", wideTitle);
    }
  }

  // A GRUB device in front of C's path moves into a root command of the
  // menu entry. When the entry already names another root device, C keeps
  // its own: without it the file would be loaded from that other device.
  Common::Error MoveDeviceToRootCommand(const boost::shared_ptr<Grub::Command>& command,
                                        const boost::shared_ptr<Grub::MenuEntry>& menu,
                                        boost::shared_ptr<Grub::Command>& root) {
    std::vector<std::string> arguments;
    Common::Error error = command->GetArguments(arguments);
    if (error.Failed())
      return Wrapped(COMMON_LINE_TAG, kNoDeviceName, "Failed to extract a device name from the command parameters.",
                     Wrapped(COMMON_LINE_TAG, kNoParameters, "Failed to get the command parameters.", error));
    if (arguments.empty()) return Common::Error();
    const std::string device = GetDevicePart(arguments[0]);
    if (device.empty() || arguments[0].compare(0, device.size(), device) != 0 || arguments[0] == device)
      return Common::Error();
    // What follows the device must not start with a blank or '=': the
    // reader skips those after a command's name, so "(hd0)=x" written as
    // "kernel =x" would load x.
    if (std::strchr(" \t=", arguments[0][device.size()]) != nullptr) return Common::Error();
    GrubLocation moved;
    if (!parser_->Parse(device, moved)) return Common::Error();
    if (root) {
      std::vector<std::string> rootArguments;
      GrubLocation named;
      if (root->GetArguments(rootArguments).Failed() || rootArguments.empty() ||
          !parser_->Parse(Unquoted(rootArguments[0]), named) || !SameLocation(named, moved))
        return Common::Error();
    }
    arguments[0].erase(0, device.size());
    error = command->SetArguments(arguments);
    if (error.Failed())
      return Wrapped(COMMON_LINE_TAG, kNoDeviceName, "Failed to extract a device name from the command parameters.",
                     Wrapped(COMMON_LINE_TAG, kParametersNotSet, "Failed to set the command parameters.", error));
    if (root) return Common::Error();
    boost::shared_ptr<Grub::Command> made = Grub::CreateCommand(Grub::Kinds::kRoot, device);
    if (!made) return Common::Error(COMMON_LINE_TAG, kCommandNotMade, "Failed to create a GRUB command.");
    if (menu->Begin() == menu->End())
      return Common::Error(COMMON_LINE_TAG, kBootEntryInvalid, "The format of the configuration file is invalid.");
    const Grub::Position before = std::next(menu->Begin());
    error = menu->Insert(before, made);
    if (error.Failed())
      return Wrapped(COMMON_LINE_TAG, kCommandNotAdded, "Failed to add the GRUB command to the configuration file.",
                     error);
    root = boost::dynamic_pointer_cast<Grub::Command>(*std::prev(before));
    return Common::Error();
  }

 private:
  BootEntryPtr Build(const boost::shared_ptr<Grub::Command>& title, const boost::shared_ptr<Grub::Command>& kernel,
                     const boost::shared_ptr<Grub::Command>& initrd, const boost::shared_ptr<Grub::Command>& root,
                     const DriveMap& drives) {
    CommandRecord records[4];
    const boost::shared_ptr<Grub::Command>* commands[4] = {&title, &kernel, &initrd, &root};
    for (int i = 0; i < 4; ++i) {
      if (!*commands[i]) continue;
      records[i].command = *commands[i];
      const Common::Error error = records[i].command->GetArguments(records[i].parameters);
      if (error.Failed()) ThrowError(error);
    }
    const std::string first = records[0].parameters.empty() ? std::string() : records[0].parameters[0];
    const char16_t* missing = Common::Msg(kBootMissingParameterMessage);
    if (first.empty()) ThrowError(MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, missing, "", "Title"));
    if (records[1].parameters.size() < 2 || records[1].parameters[0].empty())
      ThrowError(MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, missing, first, "Kernel"));
    if (records[2].command && (records[2].parameters.empty() || records[2].parameters[0].empty()))
      ThrowError(MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, missing, first, "Initrd"));
    if (records[3].parameters.empty() || records[3].parameters[0].empty())
      ThrowError(MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, missing, first, "Root"));
    GrubLocation location;
    if (!parser_->ParseWithUefi(Unquoted(records[3].parameters[0]), location, drives))
      ThrowError(MakeFormattedError(COMMON_LINE_TAG, kBootEntryInvalid, missing, first, "Root"));
    return CreateGrubBootEntry(configKind_, records[0], records[1], records[2], records[3], location);
  }

  LocationParserPtr parser_;
  DriveMapPtr drives_;
};

constexpr uint32_t kHeaderBytes = 530;
constexpr uint32_t kVersionBytes = 512;

void ReadWhole(ri_file& image, uint8_t* buffer, uint32_t size) {
  uint32_t count = 0;
  image.Read(buffer, size, count);
  if (image.HasError()) ThrowError(image.TakeError());
  if (count < size) {
    image.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    ThrowError(image.TakeError());
  }
}

}  // namespace

boost::shared_ptr<BootEntriesList> CreateGrubBootEntriesList(const LocationParserPtr& parser, const DriveMapPtr& drives) {
  return boost::shared_ptr<BootEntriesList>(new GrubBootEntriesList(parser, drives));
}

std::string GetKernelImageVersion(ri_file& image) {
  uint8_t header[kHeaderBytes];
  ReadWhole(image, header, kHeaderBytes);
  if (std::string(reinterpret_cast<const char*>(header + 0x202), 4) != "HdrS" ||
      Common::GetLE16(header + 0x1FE) != 0xAA55)
    return std::string();
  if (Common::GetLE16(header + 0x206) < 0x1FF) return "Unknown";
  image.Seek(0x200 + static_cast<uint64_t>(Common::GetLE16(header + 0x20E)));
  if (image.HasError()) ThrowError(image.TakeError());
  uint8_t text[kVersionBytes];
  ReadWhole(image, text, kVersionBytes);
  for (uint32_t i = 0; i < kVersionBytes; ++i)
    if (text[i] == ' ') return std::string(reinterpret_cast<const char*>(text), i);
  return "Unknown";
}

// A Xen entry's kernel is a module whose image name carries the version:
// from the digits before its first "." to the end.
std::string ReadKernelVersion(ri_file& image, const std::string& name) {
  if (name.empty() || name.find("xen") == std::string::npos) return GetKernelImageVersion(image);
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0) return std::string();
  size_t from = dot;
  while (from > 0 && name[from - 1] >= '0' && name[from - 1] <= '9') --from;
  return name.substr(from);
}

}  // namespace RestoreAnywhere
