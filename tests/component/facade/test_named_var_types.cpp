// The bag with each value type the codecs store: every
// type reads back only as itself, copies are independent, a read-only
// variable keeps its value and a write may change a variable's type.
#include <gtest/gtest.h>

#include <list>
#include <set>
#include <string>

#include "api/commandbase/parameter_types.h"
#include "api/commands/symbol.h"
#include "component/mount_point.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/location.h"
#include "engine/schemes/mbr/mbr_hidden_mode.h"

namespace {

namespace NV = Fdisk::NamedVars;

Zoapi::Symbol SymbolOf(uint8_t n) {
  Common::Guid guid;
  guid.data1 = n;
  return Zoapi::Symbol(guid);
}

// A bag used as a value inside another bag; the number is all that tells two of them apart.
NV::VarContainer Nested(uint32_t n) {
  NV::VarContainer bag;
  (void)bag.Set(NV::VarKey<uint32_t>("Inner"), n);
  return bag;
}

// Lets the typed test compare nested bags with the same expression as every other type. It looks
// at "Inner" alone, and both bags must hold it, because Get throws for an absent name. It has to
// be declared before the templates that use it: it does not live in the bag's namespace, so
// argument-dependent lookup would not find it.
bool operator==(const NV::VarContainer& a, const NV::VarContainer& b) {
  return a.Get(NV::VarKey<uint32_t>("Inner")) == b.Get(NV::VarKey<uint32_t>("Inner"));
}

// Two distinct values of each type, and a parameter name it carries.
template <class T>
struct Sample;
// The preprocessor splits arguments at commas that are not inside parentheses, braces being no
// protection. Any value whose initializer contains a comma must therefore be wrapped in
// parentheses, as the mount point and request lists are.
#define SAMPLE(T, NAME, A, B)                 \
  template <>                                 \
  struct Sample<T> {                          \
    static const char* Name() { return NAME; } \
    static T First() { return A; }            \
    static T Second() { return B; }           \
  }
SAMPLE(uint32_t, "DiskSectorSize", 512u, 4096u);
// A type of its own, distinct from uint32_t, so both need a sample although they may hold the same
// numbers.
SAMPLE(Fdisk::ULong32, "BlockSize", Fdisk::ULong32(8), Fdisk::ULong32(16));
SAMPLE(uint64_t, "Size", 1ull << 40, 7u);
SAMPLE(bool, "BootVolume", true, false);
SAMPLE(std::u16string, "VolumeLabel", u"Data", u"System");
SAMPLE(std::set<Fdisk::MountPoint>, "SetMountPoints", (std::set<Fdisk::MountPoint>{Fdisk::MountPoint('D')}),
       (std::set<Fdisk::MountPoint>{Fdisk::MountPoint('E'), Fdisk::MountPoint(u"/mnt/x")}));
SAMPLE(Zoapi::LdmOpRequestList, "VmTagLdmOpRequestList", (Zoapi::LdmOpRequestList{Zoapi::LdmOpRequest{SymbolOf(1), 10, 0, 0, 0}}),
       (Zoapi::LdmOpRequestList{Zoapi::LdmOpRequest{SymbolOf(2), 20, 1, 0, 0}, Zoapi::LdmOpRequest()}));
SAMPLE(Fdisk::LdmVolType, "VolumeType", Fdisk::LdmVolType::kSpanned, Fdisk::LdmVolType::kStripe);
SAMPLE(Fdisk::Mbr::HiddenMode, "HiddenFlag", Fdisk::Mbr::HiddenMode::kNormal, Fdisk::Mbr::HiddenMode::kNT);
SAMPLE(Fdisk::fs_type, "FSType", static_cast<Fdisk::fs_type>(7), static_cast<Fdisk::fs_type>(12));
SAMPLE(Zoapi::Symbol, "VmTagPortionSymbol", SymbolOf(3), SymbolOf(4));
SAMPLE(NV::VarContainer, "Source", Nested(1), Nested(2));
SAMPLE(Fdisk::PS::Type, "PSType", Fdisk::PS::kGpt, Fdisk::PS::kLdm);
SAMPLE(Fdisk::FixHDDSignature::ID, "FixHDDSignature", Fdisk::FixHDDSignature::kCopy, Fdisk::FixHDDSignature::kLeave);
#undef SAMPLE

template <class T>
class NamedVarTypes : public ::testing::Test {};

using TableTypes = ::testing::Types<uint32_t, Fdisk::ULong32, uint64_t, bool, std::u16string,
                                    std::set<Fdisk::MountPoint>, Zoapi::LdmOpRequestList, Fdisk::LdmVolType,
                                    Fdisk::Mbr::HiddenMode, Fdisk::fs_type, Zoapi::Symbol, NV::VarContainer, Fdisk::PS::Type,
                                    Fdisk::FixHDDSignature::ID>;
// Each type in the list needs a Sample above. The primary template is only declared, so a type
// without one fails to compile.
TYPED_TEST_SUITE(NamedVarTypes, TableTypes);

// Turns the outcome of a read into a code: 0 if the value was read, otherwise the code of the
// thrown error, 0x100802 for a wrong type and 0x100803 for an absent name.
template <class T>
uint32_t ReadCode(const NV::VarContainer& bag, const char* name) {
  try {
    (void)bag.Get(NV::VarKey<T>(name));
  } catch (const NV::Error& e) {
    return e.Code();
  }
  return 0;
}

TYPED_TEST(NamedVarTypes, RoundTripsCopiesAndReadOnlyWrites) {
  using T = TypeParam;
  using S = Sample<T>;
  const NV::VarKey<T> key(S::Name());
  NV::VarContainer bag;
  EXPECT_FALSE(bag.Set(key, S::First()).Failed());
  EXPECT_TRUE(bag.Get(key) == S::First());
  // The fallback differs from the stored value, so this shows that GetOr prefers what is stored.
  // The next line shows the fallback being used for a name the bag does not hold.
  EXPECT_TRUE(bag.GetOr(key, S::Second()) == S::First());
  EXPECT_TRUE(bag.GetOr(NV::VarKey<T>("Absent"), S::Second()) == S::Second());

  // A copy is independent of its source.
  NV::VarContainer copy(bag);
  // Written through the copy and then read from both bags: shared storage would show the second
  // value in the source as well.
  EXPECT_FALSE(copy.Set(key, S::Second()).Failed());
  EXPECT_TRUE(bag.Get(key) == S::First());
  EXPECT_TRUE(copy.Get(key) == S::Second());

  // No other type of the table reads it, not even one of the same width.
  EXPECT_EQ(ReadCode<int32_t>(bag, S::Name()), 0x100802u);
  // A type reads itself successfully, which would give 0 here, so its own check is skipped. The
  // test is made at run time, and the read is still compiled for every type.
  if (!std::is_same<T, uint32_t>::value) {
    EXPECT_EQ(ReadCode<uint32_t>(bag, S::Name()), 0x100802u);
  }
  if (!std::is_same<T, uint64_t>::value) {
    EXPECT_EQ(ReadCode<uint64_t>(bag, S::Name()), 0x100802u);
  }
  if (!std::is_same<T, bool>::value) {
    EXPECT_EQ(ReadCode<bool>(bag, S::Name()), 0x100802u);
  }
  EXPECT_EQ(ReadCode<T>(bag, "Absent"), 0x100803u);

  // A read-only variable answers 0x100801 and keeps its value and mode.
  NV::VarContainer locked;
  EXPECT_FALSE(locked.Set(NV::VarKey<T>(S::Name(), NV::kReadOnly), S::First()).Failed());
  // The key used here is not read-only, but the write is still refused, because the mode stored
  // with the variable decides. Set reports this through its return value and does not throw, so a
  // caller that ignores the result would not notice.
  const Common::Error refused = locked.Set(key, S::Second());
  EXPECT_EQ(refused.Code(), 0x100801u);
  EXPECT_EQ(refused.Text(), u"There was an attempt to change a read-only named variable.");
  EXPECT_TRUE(locked.Get(key) == S::First());
  EXPECT_EQ(locked.Find(S::Name())->GetMode(), NV::kReadOnly);
}

TEST(NamedVarTypeChanges, WritesReplaceTypeAndModeAndNarrowReadsFail) {
  NV::VarContainer bag;
  (void)bag.Set(NV::VarKey<int>("PrimaryFlag"), 1);
  // Reading does not convert, so the stored 1 is not taken for true. The write that follows
  // replaces the variable's type along with its value, and after it the same name reads as a bool.
  EXPECT_EQ(ReadCode<bool>(bag, "PrimaryFlag"), 0x100802u) << "an int is no bool";
  EXPECT_FALSE(bag.Set(Fdisk::MbrKeys::PrimaryFlag, true).Failed());
  EXPECT_TRUE(bag.Get(Fdisk::MbrKeys::PrimaryFlag));
  EXPECT_EQ(bag.Find("PrimaryFlag")->GetMode(), NV::kReadWrite);

  (void)bag.Set(Fdisk::LdmKeys::StripeSize, Fdisk::ULong32(128));
  // The value 128 would fit either type; the read fails on the type alone, so a reader must use
  // the exact type that was written.
  EXPECT_EQ(ReadCode<uint64_t>(bag, "StripeSize"), 0x100802u) << "an unsigned long is no 64-bit count";
  EXPECT_EQ(ReadCode<uint32_t>(bag, "StripeSize"), 0x100802u) << "nor an unsigned int";
}

}  // namespace
