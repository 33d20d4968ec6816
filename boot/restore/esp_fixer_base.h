#pragma once
// Repairs of an EFI system partition for one loader: whether the loader is
// there, a firmware boot entry for it, and the removable-media fallback
// \EFI\Boot\bootx64.efi when that is missing. Files the repair writes go
// under a name of their own first and take the final name only once
// flushed, so a cut leaves the old file or the new one whole.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_model.h"
#include "common/error.h"

class i_dir;
class ri_file;
class rio_dir;
namespace Grub {
class FileBatch;
}  // namespace Grub

namespace qir {

class nt_boot_parser;

extern const char16_t kEspFallbackPath[];      // \EFI\Boot\bootx64.efi
extern const char16_t kEspFallbackName[];      // bootx64.efi
extern const char16_t kWindowsBootManagerDescription[];

// \EFI\Microsoft\Boot\bootmgfw.efi
std::u16string BuildWindowsBootManagerPath();
// The path without its leading separators and with '/' between its
// components, as the directories take it.
std::u16string EspRelativePath(const std::u16string& path);

// A mounted root that is unmounted ("DMNT") and destroyed when it goes.
struct EspRootRelease {
  void operator()(rio_dir* root) const;
};
using EspRoot = std::unique_ptr<rio_dir, EspRootRelease>;

class ESPFixer {
 public:
  virtual Common::Error Fix() = 0;
  virtual Common::Error Applies(bool& applies) = 0;
  virtual ~ESPFixer() = default;
};

class ESPFixerBase : public ESPFixer {
 public:
  explicit ESPFixerBase(const boost::shared_ptr<partition_info>& esp) : esp_(esp) {}
  Common::Error Fix() override;
  virtual Common::Error AddBootEntry() = 0;
  virtual Common::Error InstallFallbackLoader() = 0;

  boost::shared_ptr<partition_info> GetPartition() const { return esp_; }
  // Null when the ESP does not mount.
  EspRoot OpenRootDirectory() const;
  // \EFI\Boot below `root`, made when "EFI" is there and "Boot" is not.
  static Common::Error OpenOrCreateEfiBootDirectory(rio_dir& root, std::unique_ptr<rio_dir>& boot);
  Common::Error IsFallbackLoaderMissing(bool& missing) const;

 private:
  boost::shared_ptr<partition_info> esp_;
};

// The Windows Boot Manager's repair.
class WinESPFixer : public ESPFixerBase {
 public:
  using ESPFixerBase::ESPFixerBase;
  Common::Error Applies(bool& applies) override;
  Common::Error AddBootEntry() override;
  Common::Error InstallFallbackLoader() override;
};

// Runs the first of its fixers that applies.
class FirstAvailableESPFixerComposite : public ESPFixer {
 public:
  void Add(const boost::shared_ptr<ESPFixer>& fixer) { fixers_.push_back(fixer); }
  Common::Error Fix() override;
  Common::Error Applies(bool& applies) override;
  // `found` is left as it was when none applies or one fails.
  Common::Error FindFirstApplicable(boost::shared_ptr<ESPFixer>& found);

 private:
  std::list<boost::shared_ptr<ESPFixer>> fixers_;
};

class boot_restore;
Common::Error RunWindowsEspRepair(const boot_restore* restorer, const boost::shared_ptr<partition_info>& esp);

// A boot-entry failure that only means the firmware variables could not be
// written (0x12F000E, 0x12F000B anywhere in the chain) is traced as a
// warning and dropped; any other is kept.
Common::Error TolerateBootVariableFailure(const Common::Error& error);

// Copies `sourcePath` (from the root) into `folder` as `name`: the source
// is opened before anything is made, the copy goes under a name of its own
// and replaces `name` only once flushed. 0x39000E when the source does not
// open.
Common::Error InstallEspFile(i_dir& root, const std::u16string& sourcePath, rio_dir& folder,
                             const std::u16string& name);
Common::Error InstallEspFile(ri_file& source, rio_dir& folder, const std::u16string& name);

// Copies the store `source` into `folder` as `name` with `fix` run over
// the copy first: the copy is fixed under a name of its own and takes
// `name` in one step only once flushed, so a cut leaves the old store (or
// none) or the fixed one, never the copy still naming the installation's
// devices. The copy takes the name as the fix left it, whatever the fix
// answered (an entry already right answers so); that answer is the
// caller's to keep.
using StoreCopyFix = std::function<Common::Error(const boost::shared_ptr<nt_boot_parser>& copy)>;
Common::Error InstallFixedStore(ri_file& source, rio_dir& folder, const std::u16string& name, const StoreCopyFix& fix);
// The same copy, fixed and left waiting in `batch` (over `folder`) for the
// caller's commit. A copy whose edits did not all land is not left waiting.
Common::Error AddFixedStore(ri_file& source, rio_dir& folder, Grub::FileBatch& batch, const std::u16string& name,
                            const StoreCopyFix& fix);

}  // namespace qir
