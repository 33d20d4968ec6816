// Property keys: their texts, modes and value types, storing an object's
// identity under a key pair, the signature text, and the secret password.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "engine/core/base/handle_registry.h"
#include "engine/core/base/log.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/property_keys.h"
#include "engine/core/value_text.h"

namespace {

using namespace Fdisk;
using NamedVars::VarContainer;
using NamedVars::VarKey;

// Flattens keys of different value types into one plain record so that they fit in a single
// vector. The constructor is a template and deliberately not explicit: the braced list below
// relies on each VarKey converting by itself.
struct KeyInfo {
  std::string name;
  uint32_t mode;
  bool secret;
  template <class T>
  KeyInfo(const VarKey<T>& key) : name(key.GetName()), mode(key.GetMode()), secret(key.IsSecret()) {}
};

TEST(PropertyKeys, TextsInDeclarationOrderAllReadWrite) {
  // The order has to match the list of texts below entry by entry, so a new key needs its text at
  // the same position there.
  const std::vector<KeyInfo> keys = {
      DiskKeys::kSize, DiskKeys::kSectorSize, DiskKeys::kAdvancedLocus, DiskKeys::kBiosNumber,
      DiskKeys::kHDInterfaceType, DiskKeys::kHDInterfaceHost, DiskKeys::kHDInterfaceBus,
      DiskKeys::kHDInterfaceTarget, DiskKeys::kModel, DiskKeys::kPhysicalName, DiskKeys::kMajor,
      DiskKeys::kMinor, DiskKeys::kDiskOrderNumber, DiskKeys::kInitialized, DiskKeys::kSignature,
      DiskKeys::kGptSignature, DiskKeys::kNTSerial, DiskKeys::kDoNotFixSignature, DiskKeys::kDiskOffline,
      DiskKeys::kDiskRemovableMedia,
      ComputerOpenKeys::kDeviceOrderNumber,
      VolumeKeys::kNoPlatformLock, VolumeKeys::kDescription, VolumeKeys::kPhysicalName,
      HeaderKeys::kPath, DM::Keys::kPlexTypeName, DM::Keys::kLayoutName, DM::Keys::kChunkSize,
      DM::Keys::kComposite, DM::Keys::kPlexStatus, DM::Keys::kVolumeStatus, DM::Keys::kSectorSize,
      ApplePT::Keys::kStart, ApplePT::Keys::kPartitionType, ApplePT::Keys::kFriendlyName,
      ApplePT::Keys::kNumberInOrder, ApplePT::Keys::kAttributes,
      OSKeys::kOnlineOSLocation, OSKeys::kOperatingSystemLocation, OSKeys::kOperatingSystemLocationList,
      AlignmentKeys::kOSRecommendedAlignmentFactory, AlignmentKeys::kOnlineOSRecommendedAlignmentFactory,
      AlignmentKeys::kForcedAlignmentFactory,
      BackupKeys::kBackupImageReader, BackupKeys::kBackupImageBuilder, BackupKeys::kSectorBySector,
      BackupKeys::kArchiveExcludeQVK, BackupKeys::kBackupExcludeSet, BackupKeys::kBackupPassword,
      HeaderKeys::kOldStart, HeaderKeys::kOldSize, HeaderKeys::kNewStart, HeaderKeys::kNewSize,
      HeaderKeys::kCopyQueryList, HeaderKeys::kFilteredNewSpacePool, HeaderKeys::kRemaindSpacePool,
      HeaderKeys::kPredictedLocationInfo, HeaderKeys::kIsCopyDiskOperation,
      ObjectKeys::kComputerID, ObjectKeys::kComputerHandle, ObjectKeys::kGroupID, ObjectKeys::kGroupHandle,
      ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, ObjectKeys::kOperatingSystemID,
      ObjectKeys::kOperatingSystemHandle,
  };
  // Two texts occur twice, PhysicalName and SectorSize, because separate key groups use the same
  // name. The tests further down show what that means for a bag holding one of them.
  const std::vector<std::string> texts = {
      "Size", "SectorSize", "AdvancedLocus", "BIOS_NUMBER", "HDInterfaceType", "HDInterfaceHost",
      "HDInterfaceBus", "HDInterfaceTarget", "Model", "PhysicalName", "Major", "Minor",
      "DiskOrderNumber", "Initialized", "Signature", "GptSignature", "NTSerial", "DoNotFixSignature",
      "DiskOffline", "DiskRemovableMedia",
      "DeviceOrderNumber",
      "NoPlatformLock", "Description", "PhysicalName",
      "Path", "PlexTypeName", "LayoutName", "ChunkSize", "Composite", "PlexStatus", "VolumeStatus",
      "SectorSize",
      "APPLE_Start", "APPLE_PartitionType", "APPLE_FriendlyName", "APPLE_NumberInOrder",
      "APPLE_Attributes",
      "OnlineOSLocation", "OperatingSystemLocation", "OperatingSystemLocationList",
      "OSRecommendedAlignmentFactory", "OnlineOSRecommendedAlignmentFactory", "ForcedAlignmentFactory",
      "BackupImageReader", "BackupImageBuilder", "SectorBySector", "ArchiveExcludeQVK",
      "BackupExcludeSet", "BackupPassword",
      "OldStart", "OldSize", "NewStart", "NewSize", "CopyQueryList", "FilteredNewSpacePool",
      "RemaindSpacePool", "PredictedLocationInfo", "IsCopyDiskOperation",
      "ComputerID", "ComputerHandle", "GroupID", "GroupHandle", "PortionID", "PortionHandle",
      "OperatingSystemID", "OperatingSystemHandle",
  };
  // This has to stop the test, since the loop uses one index for both vectors and would run past
  // the shorter one.
  ASSERT_EQ(keys.size(), texts.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].name, texts[i]);
    EXPECT_EQ(keys[i].mode, NamedVars::kReadWrite) << texts[i];
    // Exactly one text in the list may be secret, so a key marked secret by mistake fails as
    // surely as a password that lost its mark.
    EXPECT_EQ(keys[i].secret, texts[i] == "BackupPassword") << texts[i];
  }
}

// The value types that decide which reads succeed.
static_assert(std::is_same<decltype(DiskKeys::kSectorSize)::ValueType, uint32_t>::value, "");
// Same text as the device's key above but twice the width, so a size stored through one can't be
// read through the other.
static_assert(std::is_same<decltype(DM::Keys::kSectorSize)::ValueType, uint64_t>::value, "");
static_assert(std::is_same<decltype(DiskKeys::kNTSerial)::ValueType, ULong32>::value, "");
static_assert(std::is_same<decltype(ApplePT::Keys::kAttributes)::ValueType, ULong32>::value, "");
static_assert(std::is_same<decltype(DiskKeys::kBiosNumber)::ValueType, int32_t>::value, "");
static_assert(std::is_same<decltype(DiskKeys::kPhysicalName)::ValueType, std::u16string>::value, "");
// Descriptions are narrow strings, unlike the path and the physical name, which are UTF-16;
// reading one as the other is a type mismatch.
static_assert(std::is_same<decltype(VolumeKeys::kDescription)::ValueType, std::string>::value, "");
static_assert(std::is_same<decltype(HeaderKeys::kPath)::ValueType, std::u16string>::value, "");
static_assert(std::is_same<decltype(BackupKeys::kBackupImageReader)::ValueType, BackupImageReader*>::value, "");

// Returns the code of a bag error, or 0 when the call goes through. Exceptions of other types are
// not caught and end the test as failures.
uint32_t BagErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const NamedVars::Error& error) {
    return error.Code();
  }
  return 0;
}

// The bag does not convert between integer widths: 4096 would fit in 64 bits, yet reading it
// through the 64-bit key throws kBadCast, and the reverse fails as well.
TEST(PropertyKeys, TheTwoSectorSizesReadOnlyAsTheirOwnType) {
  VarContainer disk;
  disk.Set(DiskKeys::kSectorSize, 4096u);
  EXPECT_EQ(disk.Get(DiskKeys::kSectorSize), 4096u);
  EXPECT_EQ(BagErrorCode([&] { disk.Get(DM::Keys::kSectorSize); }), NamedVars::Codes::kBadCast);

  VarContainer layout;
  layout.Set(DM::Keys::kSectorSize, uint64_t{512});
  EXPECT_EQ(layout.Get(DM::Keys::kSectorSize), 512u);
  EXPECT_EQ(BagErrorCode([&] { layout.Get(DiskKeys::kSectorSize); }), NamedVars::Codes::kBadCast);

  // Same text, same type: the device's and the volume's "PhysicalName" are
  // one variable.
  disk.Set(DiskKeys::kPhysicalName, u"/dev/sda");
  EXPECT_EQ(disk.Get(VolumeKeys::kPhysicalName), u"/dev/sda");
}

// --- identity under a key pair ------------------------------------------------

struct EngineObject : HandledObjectImpl {};

TEST(PropertyKeys, StoringAnObjectsIdentityGivesItItsIdOnce) {
  EngineObject object;
  // PeekId looks at the id without assigning one. The check has to come before SetPortionVars, or
  // the test could not show that storing the identity is what gave the object its id.
  ASSERT_FALSE(object.PeekId().IsValid());
  VarContainer bag;
  SetPortionVars(bag, object);

  const InternalID stored = bag.Get(ObjectKeys::kPortionID);
  EXPECT_TRUE(stored.IsValid());
  // Asking the object again must return the id already stored in the bag; a second, fresh id would
  // leave the bag pointing at nothing.
  EXPECT_EQ(stored, object.GetId());
  const ObjectHandle handle = bag.Get(ObjectKeys::kPortionHandle);
  EXPECT_TRUE(handle.IsValid());
  EXPECT_EQ(handle, object.GetHandle());
  // The two variables must agree with each other as well: resolving the stored handle through the
  // registry leads back to the stored id.
  EXPECT_EQ(Registry::ToInternalID(handle), stored);
}

// The keys are rebuilt here from literal texts, so a helper that wrote under another pair's names
// would be caught.
TEST(PropertyKeys, EachPairNamesItsOwnKeys) {
  EngineObject object;
  VarContainer bag;
  SetComputerVars(bag, object);
  SetGroupVars(bag, object);
  SetOperatingSystemVars(bag, object);
  for (const char* name : {"ComputerID", "GroupID", "OperatingSystemID"})
    EXPECT_EQ(bag.Get(VarKey<InternalID>(name)), object.GetId()) << name;
  for (const char* name : {"ComputerHandle", "GroupHandle", "OperatingSystemHandle"})
    EXPECT_EQ(bag.Get(VarKey<ObjectHandle>(name)), object.GetHandle()) << name;
  // Three pairs make six variables. A lower count would mean that two helpers share a key.
  EXPECT_EQ(bag.Size(), 6u);
}

// A stored variable's mode decides whether it can be replaced, not its type: a writable int gives
// way to an InternalID, a read-only int survives.
TEST(PropertyKeys, AnIdOfAnotherTypeIsReplacedButAReadOnlyOneStays) {
  EngineObject object;
  {
    VarContainer bag;
    bag.Set(VarKey<int>("PortionID"), 7);
    SetPortionVars(bag, object);
    EXPECT_EQ(bag.Get(ObjectKeys::kPortionID), object.GetId());
    // The replacement takes the mode of the new key, so the variable can be written again later.
    EXPECT_EQ(bag.Find("PortionID")->GetMode(), NamedVars::kReadWrite);
  }
  {
    VarContainer bag;
    // The id is refused here without an error reaching the caller, and the handle is stored
    // regardless. Callers can therefore end up with a handle next to a value that is no id.
    bag.Set(VarKey<int>("PortionID", NamedVars::kReadOnly), 7);
    SetPortionVars(bag, object);
    EXPECT_EQ(bag.Get(VarKey<int>("PortionID")), 7);
    EXPECT_EQ(bag.Get(ObjectKeys::kPortionHandle), object.GetHandle());
  }
  {
    // The handle key read-only: the id is still stored.
    VarContainer bag;
    bag.Set(VarKey<int>("GroupHandle", NamedVars::kReadOnly), 1);
    // The mirrored case goes through the general helper with the keys named explicitly, to show
    // that a refused handle does not undo the id.
    SetHandleVars(bag, ObjectKeys::kGroupID, ObjectKeys::kGroupHandle, object.GetHandle());
    EXPECT_EQ(bag.Get(ObjectKeys::kGroupID), object.GetId());
    EXPECT_EQ(bag.Get(VarKey<int>("GroupHandle")), 1);
  }
}

// Only the handle is passed in, so the helper has to work out the id from it.
TEST(PropertyKeys, HandleVarsStoreTheHandleAndTheIdItStandsFor) {
  EngineObject object;
  const ObjectHandle handle = object.GetHandle();
  VarContainer bag;
  SetHandleVars(bag, ObjectKeys::kPortionID, ObjectKeys::kPortionHandle, handle);
  EXPECT_EQ(bag.Get(ObjectKeys::kPortionID), object.GetId());
  EXPECT_EQ(bag.Get(ObjectKeys::kPortionHandle), handle);

  VarContainer empty;
  // An empty handle still creates both variables: id 0 and an invalid handle. Get throws for a
  // missing variable, so these reads also prove that they exist.
  SetHandleVars(empty, ObjectKeys::kGroupID, ObjectKeys::kGroupHandle, ObjectHandle());
  EXPECT_EQ(empty.Get(ObjectKeys::kGroupID), InternalID(0));
  EXPECT_FALSE(empty.Get(ObjectKeys::kGroupHandle).IsValid());
}

// --- signature text -----------------------------------------------------------------

TEST(PropertyKeys, ParseDecimal) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // Anything but digits gives 0, signs and surrounding blanks included, and so does empty text; a
  // result of 0 thus can't tell bad text from a real zero. Leading zeros are harmless: 0042 gives
  // 42. Values past 32 bits are reduced modulo 2^32, so 4294967297 gives 1.
  const Case cases[] = {
      {"", 0},           {"0", 0},           {"0042", 42},          {"12a", 0},
      {"a12", 0},        {" 1", 0},          {"1 ", 0},             {"-1", 0},
      {"+1", 0},         {"4294967295", 0xFFFFFFFFu},
      {"4294967296", 0},  // wraps like the 32-bit arithmetic it is
      {"4294967297", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << '"' << c.text << '"';
  // The explicit length of 3 keeps the NUL inside the string, which must count as a non-digit and
  // not as the end, or the result would be 1. The literal is split because \02 would be read as a
  // single octal escape.
  EXPECT_EQ(ParseDecimal(std::string("1\0" "2", 3)), 0u);
}

// The signature is kept in the bag as decimal text, so 0x12345678 travels as 305419896. The
// largest value, 4294967295, is the last one that ParseDecimal returns without wrapping.
TEST(PropertyKeys, SignatureRoundTripsThroughItsText) {
  for (uint32_t signature : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    VarContainer bag;
    bag.Set(DiskKeys::kSignature, ToStringULong(ULong32(signature)));
    EXPECT_EQ(ParseDecimal(bag.Get(DiskKeys::kSignature)), signature);
  }
}

// --- the secret password ----------------------------------------------------------------

TEST(PropertyKeys, PasswordIsSecretUnderEveryDeclarationOfItsName) {
  EXPECT_TRUE(BackupKeys::kBackupPassword.IsSecret());
  EXPECT_EQ(BackupKeys::kBackupPassword.GetMode(), NamedVars::kReadWrite);
  EXPECT_TRUE(NamedVars::IsSecretName("BackupPassword"));
  // The name is matched with its exact case, so a differently cased spelling is not hidden.
  EXPECT_FALSE(NamedVars::IsSecretName("backuppassword"));
  EXPECT_FALSE(NamedVars::IsSecretName("SectorBySector"));

  // A plain key of the same text, as another layer might declare it.
  const VarKey<std::string> plain("BackupPassword");
  // The key does not know that its name is secret. Hiding therefore has to go by the variable's
  // name when the text is made, which is what the log text below checks.
  EXPECT_FALSE(plain.IsSecret());
  VarContainer bag;
  bag.Set(plain, "hunter2-secret");
  bag.Set(BackupKeys::kSectorBySector, true);
  bag.Set(DiskKeys::kModel, "Disk Model 9");
  // 2^40 needs more than 32 bits and has to print in full, as 1099511627776.
  bag.Set(DiskKeys::kSize, uint64_t{1} << 40);
  bag.Set(DiskKeys::kPhysicalName, u"/dev/sdb");

  const std::string text = VarsToLogText(bag);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  // Variables come out sorted by name, not in the order they were set: SectorBySector was set
  // second but is printed fourth. The wide PhysicalName is printed as narrow text.
  EXPECT_EQ(text,
            "BackupPassword=(hidden), Model=Disk Model 9, PhysicalName=/dev/sdb, "
            "SectorBySector=true, Size=1099511627776");
  // The bag itself keeps the value: a command text still needs it.
  EXPECT_EQ(bag.Get(BackupKeys::kBackupPassword), "hunter2-secret");
}

TEST(PropertyKeys, PasswordIsHiddenWhateverItsStoredType) {
  VarContainer bag;
  bag.Set(VarKey<std::u16string>("BackupPassword"), u"wide-secret");
  EXPECT_EQ(VarsToLogText(bag), "BackupPassword=(hidden)");
  // This replaces the wide string under the same name with an int, so the formatter must decide on
  // hiding before it looks at the value's type.
  bag.Set(VarKey<int>("BackupPassword"), 1234);
  EXPECT_EQ(VarsToLogText(bag), "BackupPassword=(hidden)");
}

TEST(PropertyKeys, LogTextOfOtherValues) {
  EngineObject object;
  VarContainer bag;
  bag.Set(VarKey<int32_t>("Neg"), -5);
  // The most negative value has no positive counterpart in int64_t, so formatting by negating it
  // first would overflow.
  bag.Set(VarKey<int64_t>("Big"), INT64_MIN);
  bag.Set(ObjectKeys::kPortionID, InternalID(77));
  bag.Set(ObjectKeys::kPortionHandle, ObjectHandle());
  bag.Set(BackupKeys::kBackupExcludeSet, std::set<ObjectHandle>());
  // A type with no text form, such as the set of handles, shows only that it is present. An empty
  // handle prints as number 0, and an empty bag gives empty text.
  EXPECT_EQ(VarsToLogText(bag),
            "BackupExcludeSet=<value>, Big=-9223372036854775808, Neg=-5, PortionHandle=handle 0, "
            "PortionID=77");
  EXPECT_EQ(VarsToLogText(VarContainer()), "");
}

TEST(PropertyKeys, ALogLineOfABagCarriesNoPassword) {
  VarContainer bag;
  bag.Set(BackupKeys::kBackupPassword, "p@ss-w0rd");
  Log::Wrn::Out line;
  line << "backup parameters: " << VarsToLogText(bag);
  EXPECT_EQ(line.GetText().find("p@ss-w0rd"), std::string::npos);
  // The name has to stay visible, so that a reader of the log can tell a password was given
  // without seeing it.
  EXPECT_NE(line.GetText().find("BackupPassword=(hidden)"), std::string::npos);
}

}  // namespace
