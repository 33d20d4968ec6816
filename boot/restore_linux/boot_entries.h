#pragma once
// A restored system's boot-loader configuration as the restore rewrites
// it: the file (LinuxBoot) hands out its boot entries (BootEntry), each
// holding the commands of one menu entry, so that a change to an entry is
// a change to the configuration the file is saved from.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/grub/grub_config_model.h"
#include "boot/restore_linux/grub_locations.h"
#include "common/error.h"

class i_file;
class ri_file;
class rio_dir;
class rio_file;

namespace RestoreAnywhere {

constexpr uint32_t kBootConfigFailed = 0x1D0262;
constexpr uint32_t kBootConfigSaveFailed = 0x1D032A;
constexpr uint32_t kBootEntryInvalid = 0x1D0329;
constexpr uint32_t kBootConfigFailedMessage = 4035;
constexpr uint32_t kBootInvalidEntryMessage = 4044;
constexpr uint32_t kBootMissingParameterMessage = 4045;
constexpr uint32_t kBootNoRamDiskMessage = 3764;

// One command of a menu entry and the entry's working copy of its
// arguments, read once; every rewrite changes the copy and hands it whole
// to the command.
struct CommandRecord {
  boost::shared_ptr<Grub::Command> command;
  std::vector<std::string> parameters;
};

class BootEntry {
 public:
  virtual ~BootEntry() = default;
  virtual std::u16string GetTitle() = 0;
  // Relative to the root of the partition holding it.
  virtual std::string GetKernelPath() = 0;
  virtual std::string GetInitrdPath() = 0;
  virtual GrubLocation GetRootLocation() = 0;
  virtual std::string GetRootParameter() = 0;
  virtual std::string GetResumeParameter() = 0;
  virtual bool HasKernelParameter(const std::string& prefix) = 0;
  virtual bool IsModuleKernel() = 0;
  virtual bool IsEliloEntry() = 0;
  // The setters throw the command's failure to take the new arguments.
  virtual void SetRootParameter(const std::string& value) = 0;
  virtual void SetResumeParameter(const std::string& value) = 0;
  virtual void SetRootLocation(const GrubLocation& location) = 0;
  virtual void RemoveKernelParameter(const std::string& prefix) = 0;
  // The GRUB devices written in front of the kernel and initrd paths, kept
  // there because the entry's root command names another device; each
  // once, as written.
  virtual std::vector<std::string> GetPathDevices() { return {}; }
  // Puts `to` in front of every such path that `from` stands in front of.
  virtual void SetPathDevice(const std::string& from, const std::string& to) {}
};

using BootEntryPtr = boost::shared_ptr<BootEntry>;

template <class T>
class ValuesIterator {
 public:
  virtual ~ValuesIterator() = default;
  virtual bool IsValid() = 0;
  virtual T Current() = 0;
  virtual void Next() = 0;
};

using BootEntriesIterator = ValuesIterator<BootEntryPtr>;

using DriveMap = std::map<uint32_t, UefiLocationParameters>;
using DriveMapPtr = boost::shared_ptr<DriveMap>;
using LocationParserPtr = boost::shared_ptr<GrubLocationParser>;
using ConfigPtr = boost::shared_ptr<Grub::Config>;

// The entries of one configuration in menu order.
class BootEntriesList : public std::list<BootEntryPtr> {
 public:
  virtual ~BootEntriesList() = default;
  // Every top-level menu entry, in order, through ExtractOSBootEntry.
  virtual void Load(const ConfigPtr& config);
  virtual void ExtractOSBootEntry(const boost::shared_ptr<Grub::MenuEntry>& entry) = 0;
  uint32_t ConfigKind() const { return configKind_; }

 protected:
  uint32_t configKind_ = 0;
};

class LinuxBoot {
 public:
  virtual ~LinuxBoot() = default;
  // A fresh list over the configuration at every call; 0x1D0262 over the
  // cause.
  virtual std::unique_ptr<BootEntriesIterator> GetBootEntries() = 0;
  virtual GrubLocation GetSplashImageLocation() = 0;
  virtual void SetSplashImageLocation(const GrubLocation& location) = 0;
  virtual GrubLocation GetGfxMenuLocation() = 0;
  virtual void SetGfxMenuLocation(const GrubLocation& location) = 0;
  virtual bool ReplaceUefiDevice(const GrubLocation& from, const GrubLocation& to) = 0;
  // Null when the file is up to date; 0x1D032A over the cause.
  virtual Common::Error Save() = 0;
  virtual void SetDeviceMap(std::unique_ptr<i_file>& deviceMap) = 0;
};

// Takes the file (positioned at its start); `dir` and `name` are where it
// was opened, for Save (null `dir`: the text is written over the file
// itself). 0x1D0262 over the cause when the file cannot be read whole or
// does not parse.
std::unique_ptr<LinuxBoot> CreateLinuxBoot(std::unique_ptr<rio_file>& file, rio_dir* dir, const std::u16string& name);

// The GRUB entry over the commands the extraction selected.
BootEntryPtr CreateGrubBootEntry(uint32_t configKind, const CommandRecord& title, const CommandRecord& kernel,
                                 const CommandRecord& initrd, const CommandRecord& root, const GrubLocation& location);

boost::shared_ptr<BootEntriesList> CreateGrubBootEntriesList(const LocationParserPtr& parser, const DriveMapPtr& drives);
boost::shared_ptr<BootEntriesList> CreateEliloBootEntriesList();

// The version text of a bzImage's setup header: empty for a file that is
// no boot image, "Unknown" for a protocol older than 0x1FF or a text
// without a blank. Short reads throw 0x40002.
std::string GetKernelImageVersion(ri_file& image);
// A non-empty `name` holding "xen" gives the version from the name, the
// image unread; otherwise GetKernelImageVersion.
std::string ReadKernelVersion(ri_file& image, const std::string& name);

// Both: first parameter text of a title, UTF-8 or, when it is none, each
// byte widened.
std::u16string DecodeTitle(const std::string& text);
bool StartsWith(const std::string& text, const std::string& prefix);
// Hands the record's working copy to its command; throws its failure.
void StoreParameters(CommandRecord& record);

}  // namespace RestoreAnywhere
