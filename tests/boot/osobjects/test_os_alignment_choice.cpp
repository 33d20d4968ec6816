// The alignment a system asks of new partitions and the restrictions it
// judges layouts by, chosen from its kind and the version its registry gave.
#include <optional>

#include <gtest/gtest.h>

#include "boot/os/windows_version.h"
#include "engine/model/os_manager.h"
#include "engine/operations/operation_parameters.h"
#include "engine/schemes/ps_aligner.h"
#include "engine/schemes/ps_aligner_factory.h"
#include "engine/schemes/ps_os_restrictions.h"

namespace {

using Fdisk::WinRegistry::VersionInformation;
using Fdisk::WinRegistry::VersionNumber;

// Builds a system with a null pointer in the place of the computer and default ids, so kind,
// version and capabilities are the inputs that vary. Leaving out `os` stands for a registry whose
// version was not read.
Fdisk::WiseObject<Fdisk::OperatingSystemImpl> System(uint32_t kind, const std::optional<VersionNumber>& os,
                                                     std::optional<uint32_t> capabilities = std::nullopt) {
  Fdisk::OperatingSystemDescription description(u"system", {Fdisk::InternalID(), u"\\Windows"}, Fdisk::InternalID(),
                                                kind, {}, false);
  VersionInformation version;
  version.OSVersion = os;
  version.Capabilities = capabilities;
  // The version block has to be in the description before the system is constructed from it on the
  // next line.
  description.SetVersion(version);
  return Fdisk::WiseObject<Fdisk::OperatingSystemImpl>(new Fdisk::OperatingSystemImpl(nullptr, description));
}

TEST(OsAlignmentChoice, VistaTableForEveryNonWindowsAndLaterWindowsNormalForOlderOrUnread) {
  // `vista` says which of the two factory classes a row expects; the table entries are checked for
  // the Vista rows alone.
  struct Case {
    const char* what;
    uint32_t kind;
    std::optional<VersionNumber> os;
    bool vista;
  };
  // Kind 23 appears twice on purpose: with 6.1 read it gets the Vista table, with nothing read the
  // normal one. The kind alone therefore does not settle the choice for a Windows system, while
  // kinds 33 and 0 get the Vista table with no version at all.
  const Case cases[] = {
      {"Linux", 33, std::nullopt, true},
      {"an unknown kind", 0, std::nullopt, true},
      {"7 with its version read", 23, VersionNumber{6, 1, 7601}, true},
      {"10 with its version read", 26, VersionNumber{10, 0, 19045}, true},
      {"XP with its version read", 20, VersionNumber{5, 1, 2600}, false},
      {"kind 23 without a read version", 23, std::nullopt, false},
      {"kind 22 without a read version", 22, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The holder of the system is a temporary that ends with this statement, so the factory is
    // examined after that holder is gone.
    const Fdisk::WiseObject<Fdisk::PSAlignerFactory> factory = Fdisk::CreateAlignerFactoryForOs(*System(c.kind, c.os));
    ASSERT_TRUE(factory);
    const auto* vista = dynamic_cast<const Fdisk::VistaAlignerFactory*>(factory.get());
    // Both casts are checked, so a third factory class would fail here too. A normal factory has
    // no Vista table to compare, hence the `continue`.
    if (!c.vista) {
      EXPECT_EQ(vista, nullptr);
      EXPECT_NE(dynamic_cast<const Fdisk::NormalAlignerFactory*>(factory.get()), nullptr);
      continue;
    }
    ASSERT_NE(vista, nullptr);
    // One set of five values serves every Vista row: neither kind nor version changes the entries
    // once this table is chosen.
    const Fdisk::VistaAlignmentTable& table = vista->GetTable();
    EXPECT_EQ(table.SmallDisk512, 0x10000u);
    EXPECT_EQ(table.SmallDisk, 0x40000u);
    EXPECT_EQ(table.Disk4To8GiB, 0x100000u);
    EXPECT_EQ(table.Disk8To32GiB, 0x100000u);
    EXPECT_EQ(table.DiskFrom32GiB, 0x100000u);
  }
}

TEST(OsAlignmentChoice, RestrictionsJudgeByTheVersionBlockAndMediaClaimsEveryCapability) {
  const auto windows = System(23, VersionNumber{6, 1, 7601}, 0x13u);
  // Held in a local because `judged` is a plain pointer into this object and must not outlive it.
  const auto restrictions = windows->GetRestrictions();
  const auto* judged = dynamic_cast<const Fdisk::WindowsOperatingSystemRestrictions*>(restrictions.get());
  ASSERT_NE(judged, nullptr);
  // The version and the capabilities carry separate presence flags, so each is checked apart from
  // its value.
  EXPECT_EQ(judged->GetVersion().known, 1);
  EXPECT_EQ(judged->GetVersion().major, 6u);
  EXPECT_EQ(judged->GetVersion().hasCapabilities, 1);
  EXPECT_EQ(judged->GetVersion().capabilities, 0x13u);

  // Unread: nothing known, no capability flags.
  const auto unread = System(23, std::nullopt);
  const auto unreadRestrictions = unread->GetRestrictions();
  const auto* blank = dynamic_cast<const Fdisk::WindowsOperatingSystemRestrictions*>(unreadRestrictions.get());
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->GetVersion().known, 0);
  EXPECT_EQ(blank->GetVersion().hasCapabilities, 0);

  const auto linux = System(33, std::nullopt)->GetRestrictions();
  EXPECT_NE(dynamic_cast<const Fdisk::NoneOperatingSystemRestrictions*>(linux.get()), nullptr);

  // No capabilities are passed in, yet 0x3F, the six lowest bits, comes back. They follow from the
  // media kind, and the OS version still stays empty.
  const auto media = System(Fdisk::kMediaOsKind, std::nullopt);
  EXPECT_TRUE(media->IsBootableMediaEnvironment());
  EXPECT_EQ(media->GetWindowsVersion().Capabilities, std::optional<uint32_t>(0x3Fu));
  EXPECT_FALSE(media->GetWindowsVersion().OSVersion.has_value());
}

}  // namespace
