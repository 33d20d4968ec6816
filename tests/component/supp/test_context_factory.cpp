// The context factory: which codes and commands each version level offers,
// the fields a prefilled context carries, and the version's say over what a
// holder keeps.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/commands/commands.h"
#include "common/error.h"
#include "component/packets/volume_contexts.h"
#include "component/supp/context_factory.h"
#include "tests/support/error_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace DiskManagementEx::Supp;
using TestSupport::CodeOf;

// A fixed id with its first and last parts set, so a copy that lost either end would no longer
// compare equal. The helpers below use it to tell a filled-in id from a default one.
Guid Object() {
  Guid id;
  id.data1 = 0x0B1EC7;
  id.data4[7] = 9;
  return id;
}

// Compares the full 64-bit version: 0, 1 and 2 give level 1, 3 and 4 give themselves, and 5 or
// more gives 5. The cast is reached only for 3 and 4, so it cannot lose bits. 0x100000000 gives 5
// although its low 32 bits are zero.
int LevelOf(uint64_t version) {
  if (version >= 5) return 5;
  if (version >= 3) return static_cast<int>(version);
  return 1;
}

// The last two values have low words of 0 and 2. A factory that cut the version to 32 bits would
// treat them as level 1, while the expected level is 5.
const uint64_t kVersions[] = {0, 1, 2, 3, 4, 5, 6, 0x100000000ull, 0xFFFFFFFF00000002ull};

// The level from which a code is offered and the context it gives; level 0:
// never.
struct CodeRow {
  uint32_t code;
  int level;
  // Compared only when the code is offered, so in a level 0 row this value is never read.
  OperationCode made;
};

// A level 0 row must be refused even where its operation can be reached by another code: 5 is
// refused at each version, while the three convert probes give OPERATION_CONVERT_DISK from level
// 1. The rows for 0 and 23 sit just outside the run of plain codes 1 to 22.
const CodeRow kCodes[] = {
    {1, 1, OPERATION_DELETE_VOLUME},
    {2, 0, OPERATION_CREATE_VOLUME},
    {3, 0, OPERATION_CHANGE_VOLUME},
    {4, 4, OPERATION_COPY_VOLUME},
    {5, 0, OPERATION_CONVERT_DISK},
    {6, 0, OPERATION_COPY_DISK},
    {7, 1, OPERATION_MIGRATE_DISKS},
    {8, 1, OPERATION_CONFIGURE_OPERATING_SYSTEM},
    {9, 1, OPERATION_CHANGE_DISK},
    {10, 3, OPERATION_FORMAT_VOLUME},
    {11, 4, OPERATION_ADD_MIRROR},
    {12, 4, OPERATION_BREAK_MIRROR},
    {13, 4, OPERATION_REMOVE_MIRROR},
    {14, 4, OPERATION_SPLIT_VOLUME},
    {15, 4, OPERATION_MERGE_VOLUMES},
    {16, 4, OPERATION_OPEN_LOCAL_COMPUTER},
    {17, 0, OPERATION_CLOSE_COMPUTER},
    {18, 4, OPERATION_MOVE_VOLUME},
    {19, 0, OPERATION_CHECK_FILE_SYSTEM},
    {20, 0, OPERATION_DEFRAG_FILE_SYSTEM},
    {21, 5, OPERATION_CLEAR_DISK},
    {22, 5, OPERATION_REPAIR_COLUMN},
    {kProbeConvertToMbr, 1, OPERATION_CONVERT_DISK},
    {kProbeConvertToGpt, 1, OPERATION_CONVERT_DISK},
    {kProbeConvertToLdm, 1, OPERATION_CONVERT_DISK},
    {kProbeSetActive, 1, OPERATION_CHANGE_VOLUME},
    {kProbeSetLetter, 1, OPERATION_CHANGE_VOLUME},
    {kProbeSetLabel, 1, OPERATION_CHANGE_VOLUME},
    {kProbeUnused, 0, OPERATION_CHANGE_VOLUME},
    {kProbeFormat, 1, OPERATION_CHANGE_VOLUME},
    {0, 0, OPERATION_DELETE_VOLUME},
    {23, 0, OPERATION_DELETE_VOLUME},
    {0x80008, 0, OPERATION_DELETE_VOLUME},
};

// Crosses each version with each row of kCodes. At version 4, code 11 has level 4 and must be
// made, while code 21 has level 5 and must be refused; version 5 is the first in the list to offer
// both.
TEST(ContextFactory, EachVersionOffersTheCodesOfItsLevelAndRefusesTheRest) {
  for (uint64_t version : kVersions) {
    const boost::shared_ptr<ContextFactory> factory = ContextFactory::Create(version);
    for (const CodeRow& row : kCodes) {
      SCOPED_TRACE(std::to_string(version) + " code " + std::to_string(row.code));
      const bool offered = row.level != 0 && row.level <= LevelOf(version);
      boost::shared_ptr<Context> made;
      // CodeOf turns the outcome into a number, with 0 for a call that went through. The context
      // is assigned inside the lambda, so after a refusal the pointer is still null and must not
      // be read.
      const uint32_t code = CodeOf([&] { made = factory->CreateForObject(row.code, Object()); });
      if (!offered) {
        // A known code asked for at too low a level and a number outside the table must give the
        // same error, so a caller cannot tell the two apart by the code.
        EXPECT_EQ(code, 0x950031u);
        continue;
      }
      // These are ASSERTs because the opcode is read through the pointer next. A failure here
      // leaves the whole test, so the remaining codes and versions are not tried.
      ASSERT_EQ(code, 0u);
      ASSERT_TRUE(made);
      EXPECT_EQ(made->Opcode, row.made);
    }
  }
  EXPECT_FALSE(IsVersion3OrLater(2));
  EXPECT_TRUE(IsVersion3OrLater(3));
  // The low words of this value and the next are 0 and 2, both below 3, so a comparison that used
  // just 32 bits would answer false for them.
  EXPECT_TRUE(IsVersion3OrLater(0x100000000ull));
  EXPECT_TRUE(IsVersion3OrLater(0x100000002ull));
}

// The set fields of a volume context that the factory may touch.
std::string VolumeFields(const VolumeContext& c) {
  // Fields are written in a fixed order, each with a leading space, and an unset field adds
  // nothing. That is why the expected texts for volume contexts start with a space.
  std::string out;
  // A set target with some other id gets a question mark, which no expected text contains, so a
  // wrong id fails as clearly as a missing one.
  if (c.TargetSpaceId.IsInit) out += c.TargetSpaceId.Value == Object() ? " Target" : " Target?";
  if (c.Active.IsInit) out += std::string(" Active=") + (c.Active.Value ? "1" : "0");
  // Printed as a number, so a letter that is set to 0 shows as "0" instead of putting a null
  // character into the text.
  if (c.Letter.IsInit) out += " Letter=" + std::to_string(c.Letter.Value);
  // Each UTF-16 unit is narrowed to one char, which is faithful for ASCII texts such as "Default"
  // but not for wider characters.
  if (c.Label.IsInit) out += " Label=" + std::string(c.Label.Value.begin(), c.Label.Value.end());
  if (c.FileSystemType.IsInit)
    out += " FileSystemType=" + std::string(c.FileSystemType.Value.begin(), c.FileSystemType.Value.end());
  // The factory is expected to leave these unset, so one shared mark is enough to fail the
  // comparison. MbrSpecificPartitionType and SpacePerINode are not looked at here; the probe test
  // at the end checks them directly.
  if (c.Offset.IsInit || c.Size.IsInit || c.BlockSize.IsInit || c.SectorSize.IsInit || c.Space.IsInit ||
      c.PreferableSpace.IsInit || c.ExactSpace.IsInit || c.OperatingSystemID.IsInit || c.HiddenType.IsInit)
    out += " more";
  return out;
}

// Turns a context into a text that can be compared in one step. Volume contexts are recognised by
// class and share one format without their opcode, so a copy and a merge both read " Target". The
// others are told apart by Opcode.
std::string Prefilled(const Context& context) {
  if (const auto* volume = dynamic_cast<const VolumeContext*>(&context)) {
    std::string out = VolumeFields(*volume);
    // Split and break-mirror contexts have fields of their own. They add text only when they
    // differ from empty or zero, so a plain " Target" also proves that these were left alone.
    if (const auto* split = dynamic_cast<const SplitVolumeContext*>(&context))
      if (!split->Paths.empty() || split->TargetVolumeSize != 0) out += " split?";
    if (const auto* broken = dynamic_cast<const BreakMirrorContext*>(&context))
      if (broken->PlexIndex != 0) out += " plex?";
    return out;
  }
  // The first branch is an explicit std::string so that the conditional as a whole has that type;
  // the two literals then convert to it.
  auto id = [](const Guid& g) { return g == Object() ? std::string("object") : g == Guid() ? "zero" : "other"; };
  // The static casts below rely on Opcode naming the real class of the context. A new case must
  // keep that pairing, since nothing checks the cast at run time.
  switch (context.Opcode) {
    case OPERATION_DELETE_VOLUME:
      return "VolumeID=" + id(static_cast<const DeleteVolumeContext&>(context).VolumeID);
    case OPERATION_MIGRATE_DISKS:
      return "SourceGroupID=" + id(static_cast<const MigrateDisksContext&>(context).SourceGroupID);
    case OPERATION_CONFIGURE_OPERATING_SYSTEM:
      return "OperatingSystemID=" + id(static_cast<const ConfigureOperatingSystemContext&>(context).OperatingSystemID);
    case OPERATION_CHANGE_DISK:
      return "DiskID=" + id(static_cast<const ChangeDiskContext&>(context).DiskID);
    case OPERATION_CLEAR_DISK: {
      const auto& clear = static_cast<const ClearDiskContext&>(context);
      // The pass count is named only when it is set, so the expected "DiskID=object" also demands
      // that it is not.
      return "DiskID=" + id(clear.DiskID) + (clear.WipePassCount.IsInit ? " WipePassCount" : "");
    }
    case OPERATION_CONVERT_DISK: {
      const auto& convert = static_cast<const ConvertDiskContext&>(context);
      return "DiskID=" + id(convert.DiskID) + " PsType=" + (convert.PsType.IsInit ? std::string(convert.PsType.Value.begin(), convert.PsType.Value.end()) : "unset");
    }
    case OPERATION_OPEN_LOCAL_COMPUTER:
      return "ResultComputerID=" + id(static_cast<const OpenLocalComputerContext&>(context).ResultComputerID);
    // No expected text is "?", so an opcode without a case here fails the comparison instead of
    // passing unnoticed.
    default:
      return "?";
  }
}

TEST(ContextFactory, APrefilledContextCarriesTheObjectAndNothingElse) {
  // Holds the codes that kCodes offers at level 5. Code 16 is the exception to the object rule:
  // the id passed in must not reach ResultComputerID, which stays zero. The letter probe sets its
  // field to 0, which differs from leaving it unset.
  const std::map<uint32_t, std::string> expected = {
      {1, "VolumeID=object"},
      {4, " Target"},
      {7, "SourceGroupID=object"},
      {8, "OperatingSystemID=object"},
      {9, "DiskID=object"},
      {10, " Target"},
      {11, " Target"},
      {12, " Target"},
      {13, " Target"},
      {14, " Target"},
      {15, " Target"},
      {16, "ResultComputerID=zero"},
      {18, " Target"},
      {21, "DiskID=object"},
      {22, " Target"},
      {kProbeConvertToMbr, "DiskID=object PsType=PS_MBR"},
      {kProbeConvertToGpt, "DiskID=object PsType=PS_GPT"},
      {kProbeConvertToLdm, "DiskID=object PsType=PS_LDM"},
      {kProbeSetActive, " Target Active=1"},
      {kProbeSetLetter, " Target Letter=0"},
      {kProbeSetLabel, " Target Label=Default"},
      {kProbeFormat, " Target FileSystemType=FS_NONE"},
  };
  // Codes 21 and 22 need level 5, so a lower version would refuse part of the map.
  const boost::shared_ptr<ContextFactory> factory = ContextFactory::Create(5);
  for (const auto& [code, fields] : expected) {
    SCOPED_TRACE(code);
    // Not wrapped in CodeOf: a refusal here throws out of the body and fails the test.
    const boost::shared_ptr<Context> made = factory->CreateForObject(code, Object());
    EXPECT_EQ(Prefilled(*made), fields);
  }
  // The probe contexts come out of the holder as contexts of their own class.
  const boost::shared_ptr<Context> letter = ContextFactory::Create(1)->CreateForObject(kProbeSetLetter, Object());
  // The opcode alone would not prove the class, so the cast checks it, once for a level 1 factory
  // and once for a format made at level 5.
  EXPECT_TRUE(boost::dynamic_pointer_cast<ChangeVolumeContext>(letter));
  EXPECT_TRUE(boost::dynamic_pointer_cast<FormatVolumeContext>(factory->CreateForObject(10, Object())));
}

// Builds a command by class name from a bag that is empty or holds just the group variable. The
// name must be a key of the table, or the lookup throws std::out_of_range.
boost::shared_ptr<Zoapi::CommandBase> CommandNamed(const std::string& name, bool withGroup = false) {
  namespace C = Zoapi::Commands;
  Fdisk::NamedVars::VarContainer bag;
  // The value is a default Symbol, so the rows using this flag test what the presence of the
  // variable does, not its content.
  if (withGroup) (void)bag.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol());
  // Built once, on the first call. The macro makes the key from the class name itself, so key and
  // class cannot drift apart.
  static const std::map<std::string, std::function<boost::shared_ptr<Zoapi::CommandBase>(const Fdisk::NamedVars::VarContainer&)>>
      makers = {
#define CORVANE_MAKER(Name) {#Name, [](const Fdisk::NamedVars::VarContainer& b) { return boost::make_shared<C::Name>(b); }}
          CORVANE_MAKER(Clear),        CORVANE_MAKER(ReplaceColumn),
          CORVANE_MAKER(AddMirror),    CORVANE_MAKER(BreakMirror),
          CORVANE_MAKER(RemoveMirror), CORVANE_MAKER(Split),
          CORVANE_MAKER(Merge),        CORVANE_MAKER(LoadLocalComputer),
          CORVANE_MAKER(Copy),         CORVANE_MAKER(Move),
          CORVANE_MAKER(Format),       CORVANE_MAKER(Create),
          CORVANE_MAKER(Delete),       CORVANE_MAKER(SetActive),
          CORVANE_MAKER(SetVolumeLabel), CORVANE_MAKER(SetVolumeLetter),
          CORVANE_MAKER(Hide),         CORVANE_MAKER(Show),
          CORVANE_MAKER(Change),       CORVANE_MAKER(Resize),
          CORVANE_MAKER(Convert),      CORVANE_MAKER(MigrateDisks),
          CORVANE_MAKER(CopyDisk),     CORVANE_MAKER(ChangePrimaryDynamicGroup),
          CORVANE_MAKER(ChangeDiskOnlineStatus), CORVANE_MAKER(Wipe),
          CORVANE_MAKER(SetVolumePath), CORVANE_MAKER(InitDisk),
#undef CORVANE_MAKER
      };
  return makers.at(name)(bag);
}

// The operation code of the context made for the command at each level
// (1, 3, 4, 5); 0: none.
struct CommandRow {
  const char* name;
  bool withGroup;
  // Entry i belongs to levels[i] in the test below, so the two arrays must keep the same order.
  int byLevel[4];
};

TEST(ContextFactory, EachLevelKnowsTheCommandsOfItsVersion) {
  // Two commands do not map to one fixed number. Format gives 3 at level 1, the same as Change and
  // SetActive, and 10 from level 3. MigrateDisks gives 7 when the bag holds a group and 8 when it
  // does not.
  const CommandRow rows[] = {
      {"Clear", false, {0, 0, 0, 21}},
      {"ReplaceColumn", false, {0, 0, 0, 22}},
      {"AddMirror", false, {0, 0, 11, 11}},
      {"BreakMirror", false, {0, 0, 12, 12}},
      {"RemoveMirror", false, {0, 0, 13, 13}},
      {"Split", false, {0, 0, 14, 14}},
      {"Merge", false, {0, 0, 15, 15}},
      {"LoadLocalComputer", false, {0, 0, 16, 16}},
      {"Copy", false, {0, 0, 4, 4}},
      {"Move", false, {0, 0, 18, 18}},
      {"Format", false, {3, 10, 10, 10}},
      {"Create", false, {2, 2, 2, 2}},
      {"Delete", false, {1, 1, 1, 1}},
      {"SetActive", false, {3, 3, 3, 3}},
      {"SetVolumeLabel", false, {3, 3, 3, 3}},
      {"SetVolumeLetter", false, {3, 3, 3, 3}},
      {"Hide", false, {3, 3, 3, 3}},
      {"Show", false, {3, 3, 3, 3}},
      {"Change", false, {3, 3, 3, 3}},
      {"Resize", false, {3, 3, 3, 3}},
      {"Convert", false, {5, 5, 5, 5}},
      {"MigrateDisks", true, {7, 7, 7, 7}},
      {"MigrateDisks", false, {8, 8, 8, 8}},
      {"CopyDisk", false, {6, 6, 6, 6}},
      {"ChangePrimaryDynamicGroup", false, {8, 8, 8, 8}},
      {"ChangeDiskOnlineStatus", false, {9, 9, 9, 9}},
      {"Wipe", false, {0, 0, 0, 0}},
      {"SetVolumePath", false, {0, 0, 0, 0}},
      {"InitDisk", false, {0, 0, 0, 0}},
  };
  // One version for each column: 2 stands for level 1, and 0x100000000 for level 5, which would
  // fall back to level 1 if its upper half were dropped.
  const uint64_t levels[] = {2, 3, 4, 0x100000000ull};
  for (const CommandRow& row : rows) {
    const boost::shared_ptr<Zoapi::CommandBase> command = CommandNamed(row.name, row.withGroup);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(std::string(row.name) + (row.withGroup ? " with group" : "") + " at " + std::to_string(levels[i]));
      // A command without a context gives a null pointer, unlike CreateForObject, which refuses an
      // unoffered code with an error. The next line turns null into 0 before comparing.
      const boost::shared_ptr<Context> made = ContextFactory::Create(levels[i])->CreateForCommand(*command);
      EXPECT_EQ(made ? static_cast<int>(made->Opcode) : 0, row.byLevel[i]);
    }
  }
}

TEST(ContextFactory, AProbeThroughAHolderKeepsOnlyWhatTheVersionKnows) {
  // An old host's format probe stays a change; its file-system type is set.
  const boost::shared_ptr<Context> format = ContextFactory::Create(0)->CreateForObject(kProbeFormat, Object());
  EXPECT_EQ(format->Opcode, OPERATION_CHANGE_VOLUME);
  EXPECT_EQ(Prefilled(*format), " Target FileSystemType=FS_NONE");
  // Every other field of a probe context is unset.
  for (uint64_t version : kVersions) {
    // The letter probe is offered from level 1, so it exists at each version in the list,
    // including 0. The cast yields null for a context of another kind, which the ASSERT catches
    // before the fields are read.
    const auto made = boost::dynamic_pointer_cast<VolumeContext>(
        ContextFactory::Create(version)->CreateForObject(kProbeSetLetter, Object()));
    ASSERT_TRUE(made);
    // VolumeFields does not report this field or the next, so they need checks of their own.
    EXPECT_FALSE(made->MbrSpecificPartitionType.IsInit);
    EXPECT_FALSE(made->SpacePerINode.IsInit);
    EXPECT_EQ(Prefilled(*made), " Target Letter=0");
  }
}

}  // namespace
