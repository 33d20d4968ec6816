#pragma once
// The record of one operating system as OS detection and the registry
// readers describe it; the model's operating-system objects keep one each.
#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "boot/os/windows_version.h"
#include "engine/core/base/id_object.h"

namespace Fdisk {

class OperatingSystemDescription {
 public:
  // Where the installation lives: its portion and its root folder.
  struct SystemPlace {
    InternalID partition;
    std::u16string root;
  };

  OperatingSystemDescription() = default;
  OperatingSystemDescription(const std::u16string& name, const SystemPlace& system, InternalID bootPartition,
                             uint32_t kind, const std::list<std::u16string>& aliases, bool active,
                             const std::map<uint32_t, uint32_t>& extra = {})
      : name_(name), system_(system), boot_(bootPartition), kind_(kind), aliases_(aliases), active_(active),
        extra_(extra), shownRoot_(Shown(system.root)) {
    system_.root = Lower(system_.root);
  }

  const std::u16string& GetName() const noexcept { return name_; }
  void SetName(const std::u16string& name) { name_ = name; }
  const SystemPlace& GetSystem() const noexcept { return system_; }
  SystemPlace& GetSystem() noexcept { return system_; }
  InternalID GetBootPartition() const noexcept { return boot_; }
  void SetBootPartition(InternalID id) noexcept { boot_ = id; }
  uint32_t GetKind() const noexcept { return kind_; }
  const std::list<std::u16string>& GetAliases() const noexcept { return aliases_; }
  bool IsActive() const noexcept { return active_; }
  const std::map<uint32_t, uint32_t>& GetExtra() const noexcept { return extra_; }
  // The root as the system writes it: its letter case kept, from the
  // drive's root ("\\WINDOWS"); empty when the record has none.
  const std::u16string& GetShownRoot() const noexcept { return shownRoot_; }
  // A record made again from the folded root takes the written one back.
  void SetShownRoot(const std::u16string& root) { shownRoot_ = Shown(root); }
  // The Windows version block; nothing is known of a new record.
  const WinRegistry::VersionInformation& GetVersion() const noexcept { return version_; }
  void SetVersion(const WinRegistry::VersionInformation& version) { version_ = version; }

 private:
  // Roots are folder paths of Windows: ASCII letters fold.
  static std::u16string Lower(std::u16string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; });
    return text;
  }

  static std::u16string Shown(const std::u16string& root) {
    // A root written from its drive's root (or a path of another family)
    // stays as it is.
    if (root.empty() || root[0] == u'\\' || root[0] == u'/') return root;
    return u"\\" + root;
  }

  std::u16string name_;
  SystemPlace system_;
  InternalID boot_;
  uint32_t kind_ = 0;
  std::list<std::u16string> aliases_;
  bool active_ = false;
  std::map<uint32_t, uint32_t> extra_;
  WinRegistry::VersionInformation version_;
  std::u16string shownRoot_;
};

}  // namespace Fdisk
