// One boot-loader configuration file of a restored system: read whole,
// parsed, its "device" lines indexed, its entries handed out afresh at
// every request, and written back only when its rendered text changed.
#include <map>

#include "boot/grub/grub_config_file.h"
#include "boot/restore_linux/boot_config_helpers.h"
#include "boot/restore_linux/boot_entries.h"
#include "boot/restore_linux/config_file_writer.h"
#include "boot/restore_linux/config_text_merge.h"
#include "boot/restore_linux/device_texts.h"
#include "common/file.h"
#include "common/message_table.h"

namespace RestoreAnywhere {

namespace {

// Caches one file reference of the configuration. LookUp fills the command and its arguments, and
// Move later edits that same command, so a reference must be looked up before it can be moved.
struct FileReferenceRecord {
  boost::shared_ptr<Grub::Command> command;
  std::vector<std::string> parameters;
  GrubLocation location;
};

// Matches the default values of a GrubLocation, which LookUp takes as "not resolved yet".
bool IsUnknown(const GrubLocation& location) {
  return location.disk == kLocationNoNumber && location.partition == kLocationNoNumber &&
         location.kind == kLocationNone;
}

Common::Error Failure(uint64_t lineTag, uint32_t code, const Common::Error& cause) {
  Common::Error error(lineTag, code, Common::Msg(kBootConfigFailedMessage));
  if (cause.Failed()) error.SetReason(cause);
  return error;
}

// Shares ownership of the list, so the position stays valid however long the iterator outlives the
// call that made it. Current and Next may be used only while IsValid is true.
class BootEntriesIteratorImpl : public BootEntriesIterator {
 public:
  explicit BootEntriesIteratorImpl(const boost::shared_ptr<BootEntriesList>& list)
      : list_(list), position_(list->begin()) {}
  bool IsValid() override { return list_ && position_ != list_->end(); }
  BootEntryPtr Current() override { return *position_; }
  void Next() override { ++position_; }

 private:
  boost::shared_ptr<BootEntriesList> list_;
  BootEntriesList::iterator position_;
};

// The dialect picks the list type; only the GRUB list needs the parser and the drive map to
// resolve devices. A new list is loaded from the configuration at each call.
boost::shared_ptr<BootEntriesList> CreateBootEntriesList(const ConfigPtr& config, const LocationParserPtr& parser,
                                                         const DriveMapPtr& drives) {
  boost::shared_ptr<BootEntriesList> list = config->GetDialect() == Grub::kElilo
                                                ? CreateEliloBootEntriesList()
                                                : CreateGrubBootEntriesList(parser, drives);
  list->Load(config);
  return list;
}

// Holds the parsed configuration together with two texts: the file's own text and the model's
// rendering of it. Edits go into the command objects of the configuration; Save finds them by
// rendering again and comparing.
class LinuxBootImpl : public LinuxBoot {
 public:
  LinuxBootImpl(std::unique_ptr<rio_file>& file, rio_dir* dir, const std::u16string& name)
      : file_(std::move(file)), dir_(dir), name_(name) {
    // No device map is known yet, so the "device" lines below are read by the plain parser.
    // SetDeviceMap can replace it later, but does not read those lines again.
    std::unique_ptr<i_file> none;
    parser_ = CreateGrubLocationParser(none);
    const uint64_t size = file_->GetSize();
    std::string text(static_cast<size_t>(size), '\0');
    uint32_t count = 0;
    if (size != 0) file_->Read(&text[0], static_cast<uint32_t>(size), count);
    if (file_->HasError()) ThrowError(file_->TakeError());
    // A short read is an error: a truncated text could parse well and then be saved over the full
    // file.
    if (count < size) {
      file_->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      ThrowError(file_->TakeError());
    }
    Common::Error error = Grub::LoadConfigFromText(text, config_);
    if (error.Failed()) ThrowError(error);
    // Rendering the untouched model gives Save something to compare with. Comparing with the
    // file's text instead would take mere differences in layout for edits.
    error = config_->GetText(baseline_);
    if (error.Failed()) ThrowError(error);
    original_ = text;
    drives_.reset(new DriveMap());
    for (Grub::Position it = config_->Begin(); it != config_->End(); ++it) {
      if (!*it || (*it)->GetType() != Grub::kCommandEntry) continue;
      boost::shared_ptr<Grub::Command> command = boost::dynamic_pointer_cast<Grub::Command>(*it);
      std::string keyword;
      if (!command || command->GetKeyword(keyword).Failed() || keyword != "device") continue;
      uint32_t drive = 0;
      UefiLocationParameters parameters;
      // A device line that cannot be read is left out of both indexes but stays in the
      // configuration.
      if (!ParseDeviceCommand(command, *parser_, drive, parameters)) continue;
      drives_->insert(std::make_pair(drive, parameters));
      // The index shares the command objects with the configuration, so changing one through the
      // index changes the rendered text.
      devices_.insert(std::make_pair(parameters, command));
    }
  }

  std::unique_ptr<BootEntriesIterator> GetBootEntries() override {
    try {
      return std::unique_ptr<BootEntriesIterator>(
          new BootEntriesIteratorImpl(CreateBootEntriesList(config_, parser_, drives_)));
    } catch (const Common::Error& cause) {
      ThrowError(Failure(COMMON_LINE_TAG, kBootConfigFailed, cause));
    }
  }

  GrubLocation GetSplashImageLocation() override { return LookUp(splash_, Grub::Kinds::kSplashImage, nullptr); }
  GrubLocation GetGfxMenuLocation() override { return LookUp(gfxMenu_, 0, "gfxmenu"); }
  void SetSplashImageLocation(const GrubLocation& location) override { Move(splash_, location); }
  void SetGfxMenuLocation(const GrubLocation& location) override { Move(gfxMenu_, location); }

  // Rewrites the device commands whose node equals the first one of the old location. The result
  // tells whether such a command was indexed, not whether its text changed.
  bool ReplaceUefiDevice(const GrubLocation& from, const GrubLocation& to) override {
    if (from.kind != kLocationUefi || to.kind != kLocationUefi) return false;
    UefiLocationParameters key;
    if (!FirstUefiLocation(from.uefi, key)) return false;
    // The index keeps the nodes read at load, so a later call still finds a rewritten command
    // under its original node.
    auto range = devices_.equal_range(key);
    if (range.first == range.second) return false;
    std::string hd;
    const bool haveText = FormatFirstUefiLocation(to.uefi, hd);
    for (auto it = range.first; it != range.second; ++it) {
      std::vector<std::string> arguments;
      // Only the two-argument form is rewritten: the disk name first, the node text second. For
      // disk 1 the first argument becomes "(hd1)".
      if (it->second->GetArguments(arguments).Failed() || arguments.size() != 2) continue;
      arguments[0] = "(hd" + std::to_string(to.disk) + ")";
      if (!haveText) continue;
      arguments[1] = hd;
      it->second->SetArguments(arguments);
    }
    return true;
  }

  Common::Error Save() override {
    try {
      std::string text;
      Common::Error error = config_->GetText(text);
      if (error.Failed()) ThrowError(error);
      // Without edits the file is not touched at all, not even to normalise its layout.
      if (text == baseline_) return Common::Error();
      // The handle is missing here after an earlier save through the directory, hence the null
      // test.
      if (file_ && file_->HasError()) ThrowError(file_->TakeError());
      const std::string written = UsersTextWithEdits(text);
      if (dir_ != nullptr) {
        // The old file goes at the rename; this handle would only read it.
        file_.reset();
        error = ReplaceFileText(*dir_, name_, written);
        if (error.Failed()) ThrowError(error);
      } else {
        if (!file_) ThrowError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotReady));
        WriteInPlace(written);
      }
      // Both texts move on only after a successful write, so after a failure the next Save still
      // sees the edits as unsaved. The rendering and the written text are kept apart because a
      // merge can make them differ.
      baseline_ = text;
      original_ = written;
      return Common::Error();
    } catch (const Common::Error& cause) {
      return Failure(COMMON_LINE_TAG, kBootConfigSaveFailed, cause);
    }
  }

  void SetDeviceMap(std::unique_ptr<i_file>& deviceMap) override {
    if (!deviceMap || deviceMap->HasError()) return;
    // A location already cached for the splash image or the graphical menu is not resolved again,
    // so the map has to be set before those are first asked for. Boot entries use the new parser
    // from the next request on.
    parser_ = CreateGrubLocationParser(deviceMap);
  }

 private:
  // The user's file changed only where the edits changed it; the model's
  // own rendering when the merged text would read otherwise. A GRUB legacy
  // file is written as rendered: grub-menulst2cfg, which converts it for
  // GRUB 2, takes no indented command.
  std::string UsersTextWithEdits(const std::string& rendered) const {
    if (config_->GetDialect() == Grub::kGrubLegacy) return rendered;
    // The edits are the difference between the old rendering and the new one, carried over into
    // the file's own text. The merged text is then parsed and rendered again to check that it
    // still says the same as the model.
    const std::string merged = MergeConfigEdits(original_, baseline_, rendered);
    ConfigPtr reread;
    std::string again;
    if (Grub::LoadConfigFromText(merged, reread).Failed() || !reread || reread->GetText(again).Failed() ||
        !SameConfigLines(again, rendered))
      return rendered;
    return merged;
  }

  void WriteInPlace(const std::string& text) {
    // Emptying the file first keeps the tail of a longer old text from remaining behind a shorter
    // new one.
    file_->SetSize(0);
    if (file_->HasError()) ThrowError(file_->TakeError());
    file_->Rewind();
    uint32_t count = 0;
    file_->Write(text.data(), static_cast<uint32_t>(text.size()), count);
    if (file_->HasError()) ThrowError(file_->TakeError());
    // A write that reports no error but stores fewer bytes is turned into a disk-full error, so
    // that Save cannot report success.
    if (count < text.size()) {
      file_->SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrDiskFull));
      ThrowError(file_->TakeError());
    }
  }

  // Returns the cached location once it is known. A failed search leaves the record unknown, so
  // the next call searches again. A given name takes precedence over the kind.
  GrubLocation LookUp(FileReferenceRecord& record, int kind, const char* name) {
    if (!IsUnknown(record.location)) return record.location;
    Grub::Position found;
    const Common::Error error = name != nullptr ? config_->FindCommand(std::string(name), found)
                                                : config_->FindCommand(kind, found);
    if (error.Failed()) return GrubLocation();
    record.command = boost::dynamic_pointer_cast<Grub::Command>(*found);
    if (!record.command) return GrubLocation();
    record.parameters.clear();
    if (record.command->GetArguments(record.parameters).Failed() || record.parameters.empty()) return GrubLocation();
    // The result needs no check: a failed parse leaves the location unknown, and that is what is
    // returned.
    parser_->ParseWithUefi(GetDevicePart(record.parameters[0]), record.location, *drives_);
    return record.location;
  }

  // Does nothing outside GRUB legacy, before a lookup has found the command, or when the argument
  // has no slash.
  void Move(FileReferenceRecord& record, const GrubLocation& location) {
    if (config_->GetDialect() != Grub::kGrubLegacy) return;
    if (!record.command || record.parameters.empty()) return;
    const size_t slash = record.parameters[0].find('/');
    if (slash == std::string::npos) return;
    // Only the device in front of the path is replaced: in "(hd0,0)/boot/splash" the slash is at
    // 7, and "/boot/splash" is kept.
    const std::string path = record.parameters[0].substr(slash);
    record.location = location;
    record.parameters[0] = FormatGrubDevice(location) + path;
    record.command->SetArguments(record.parameters);
  }

  std::unique_ptr<rio_file> file_;
  // Not owned, so it must outlive this object. Null makes Save write through the open file instead
  // of replacing it by name.
  rio_dir* dir_;
  std::u16string name_;
  ConfigPtr config_;
  LocationParserPtr parser_;
  DriveMapPtr drives_;
  // A multimap, since several device commands may name the same node and all of them must follow a
  // replacement.
  std::multimap<UefiLocationParameters, boost::shared_ptr<Grub::Command>> devices_;
  // The model's rendering at load or at the last successful save.
  std::string baseline_;
  // The file's text as read or last written, the base for merging edits.
  std::string original_;
  FileReferenceRecord splash_;
  FileReferenceRecord gfxMenu_;
};

}  // namespace

// The constructor moves the file out of the caller's pointer, so that pointer is empty after
// success and after a reported failure alike. Errors raised while loading are wrapped, with the
// cause kept as the reason.
std::unique_ptr<LinuxBoot> CreateLinuxBoot(std::unique_ptr<rio_file>& file, rio_dir* dir, const std::u16string& name) {
  try {
    return std::unique_ptr<LinuxBoot>(new LinuxBootImpl(file, dir, name));
  } catch (const Common::Error& cause) {
    file.reset();
    ThrowError(Failure(COMMON_LINE_TAG, kBootConfigFailed, cause));
  }
}

}  // namespace RestoreAnywhere
