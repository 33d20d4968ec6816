// Named-variable bags: exact-type reads, read-only variables, copies and the
// errors of misuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/guid.h"
#include "common/message_table.h"
#include "engine/core/base/error.h"
#include "engine/core/base/named_vars.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ULong32;
using Fdisk::NamedVars::CopyVar;
using Fdisk::NamedVars::TypeTagOf;
using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarBase;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
using TestSupport::CodeOf;

enum class SampleKind : uint32_t { A = 1, B = 2 };
struct SampleRecord {
  int a = 0;
  // CheckPair compares values with ==, and the comparison of std::list needs it for its elements
  // too.
  bool operator==(const SampleRecord& o) const { return a == o.a; }
};

// One value of each type, for the set-as/read-as matrix. The list holds the
// bags' scalar types and a sample of the class, container and pointer types;
// the pairs the build could confuse (int/unsigned int, unsigned int/the
// 32-bit unsigned long, char/unsigned char, narrow/wide strings, a value and
// a pointer to it) are all present.
bool volatile gCancelFlag = false;
int gPointee = 0;
// Each entry needs a type of its own, because CheckPair expects success only when the two indices
// are equal. A second spelling of the same type, such as long long next to int64_t, would read
// back without an error and fail the matrix. The indices also appear in failure messages, counted
// from 0 for int.
const auto kSamples = std::make_tuple(
    int(-5), 7u, ULong32(9), uint64_t(1) << 40, 'c', static_cast<unsigned char>(200), true, 2.5,
    std::string("text"), std::u16string(u"w\u00e9"), std::vector<char>{'a', '\0', 'b'},
    SampleKind::B, &gCancelFlag, Common::GuidTemplate<true>(), SampleRecord{3},
    std::list<SampleRecord>{SampleRecord{1}}, std::set<int>{1, 2}, std::map<int, int>{{1, 2}},
    static_cast<int*>(&gPointee), static_cast<const int*>(&gPointee), int64_t(-1),
    static_cast<int16_t>(-2), static_cast<uint16_t>(2), static_cast<signed char>(-3));
// Taken from the tuple, so a new sample enlarges the matrix by itself: 24 samples give 576 pairs.
constexpr size_t kSampleCount = std::tuple_size<std::decay_t<decltype(kSamples)>>::value;

// The tuple is const; decay strips that from the tuple and from the element, leaving the plain
// type that a key is made with.
template <size_t I>
using SampleType = std::decay_t<std::tuple_element_t<I, std::decay_t<decltype(kSamples)>>>;

// Stores one sample in a fresh bag and reads it back under the same name as another type. Equal
// indices must give the value, different ones the cast error 0x100802.
template <size_t Stored, size_t Read>
void CheckPair() {
  VarContainer bag;
  const std::string name = "V";
  // A failed ASSERT returns from this helper only, so the remaining pairs of the matrix still run.
  ASSERT_FALSE(bag.Set(VarKey<SampleType<Stored>>(name), std::get<Stored>(kSamples)).Failed());
  // CodeOf gives 0 when the call throws nothing, so one variable covers both outcomes.
  const uint32_t code = CodeOf([&] { (void)bag.Get(VarKey<SampleType<Read>>(name)); });
  // This is an ordinary if, so both branches compile for every pair. That works because both sides
  // of the comparison below use the Read type, never the Stored one.
  if (Stored == Read) {
    EXPECT_EQ(code, 0u) << Stored;
    EXPECT_TRUE(bag.Get(VarKey<SampleType<Read>>(name)) == std::get<Read>(kSamples)) << Stored;
  } else {
    EXPECT_EQ(code, 0x100802u) << "stored " << Stored << " read " << Read;
  }
}

// The comma fold runs one stored type against every read type, in index order.
template <size_t Stored, size_t... Read>
void CheckRow(std::index_sequence<Read...>) {
  (CheckPair<Stored, Read>(), ...);
}

// The outer fold expands one row for each stored type; with CheckRow it covers the full square of
// samples.
template <size_t... Stored>
void CheckMatrix(std::index_sequence<Stored...>) {
  (CheckRow<Stored>(std::make_index_sequence<kSampleCount>()), ...);
}

TEST(NamedVarsTypes, EveryTypeReadsOnlyAsItself) {
  CheckMatrix(std::make_index_sequence<kSampleCount>());
}

// A tag is identified by its address, so the test compares references to tag objects and not their
// names.
TEST(NamedVarsTypes, TagsFollowWidthAndSignNotSpelling) {
  // The 64-bit integer has one identity however it is spelled, as on the
  // 32-bit build, where uint64_t is unsigned long long.
  EXPECT_EQ(&TypeTagOf<unsigned long long>(), &TypeTagOf<uint64_t>());
  EXPECT_EQ(&TypeTagOf<long long>(), &TypeTagOf<int64_t>());
  // A const on the type does not make a new identity.
  EXPECT_EQ(&TypeTagOf<const int>(), &TypeTagOf<int>());
  // ULong32 is kept apart from unsigned int although both hold 32 bits, so the two cannot be read
  // as one another.
  EXPECT_NE(&TypeTagOf<ULong32>(), &TypeTagOf<unsigned int>());
  EXPECT_NE(&TypeTagOf<ULong32>(), &TypeTagOf<uint64_t>());
  EXPECT_NE(&TypeTagOf<unsigned int>(), &TypeTagOf<int>());
  EXPECT_NE(&TypeTagOf<char>(), &TypeTagOf<signed char>());
  EXPECT_NE(&TypeTagOf<char>(), &TypeTagOf<unsigned char>());
  EXPECT_STREQ(TypeTagOf<ULong32>().name, "ulong32");
  EXPECT_STREQ(TypeTagOf<unsigned long long>().name, "uint64");
  EXPECT_STREQ(TypeTagOf<unsigned int>().name, "uint32");

  VarContainer bag;
  bag.Set(VarKey<unsigned long long>("Size"), 0xFFFFFFFFFFFFFFFFull);
  // Stored under one spelling and read under the other: this works only because both share a tag.
  EXPECT_EQ(bag.Get(VarKey<uint64_t>("Size")), UINT64_MAX);
  bag.Set(VarKey<ULong32>("Count"), ULong32(0xFFFFFFFFu));
  EXPECT_EQ(bag.Get(VarKey<ULong32>("Count")).value, 0xFFFFFFFFu);
  EXPECT_EQ(CodeOf([&] { (void)bag.Get(VarKey<uint32_t>("Count")); }), 0x100802u);
  EXPECT_EQ(CodeOf([&] { (void)bag.Get(VarKey<uint64_t>("Count")); }), 0x100802u);
}

TEST(NamedVarsErrors, CodesKindsAndTexts) {
  VarContainer bag;
  bag.Set(VarKey<int>("N"), 1);

  try {
    (void)bag.Get(VarKey<int>("Missing"));
    // FAIL returns from the test and does not throw, so the handler below cannot hide a missing
    // exception.
    FAIL() << "no throw";
  } catch (const Fdisk::NamedVars::Error& e) {
    // An absent name gives 0x100803, while a present name of another type gives 0x100802.
    EXPECT_EQ(e.Code(), 0x100803u);
    EXPECT_EQ(e.Text(), std::u16string(Common::Msg(3146)));
  }
  try {
    (void)bag.Get(VarKey<unsigned int>("N"));
    FAIL() << "no throw";
  } catch (const Fdisk::NamedVars::Error& e) {
    EXPECT_EQ(e.Code(), 0x100802u);
    EXPECT_EQ(e.Text(), std::u16string(Common::Msg(3145)));
  }
  try {
    (void)bag.GetRequired(VarKey<int>("Missing"));
    FAIL() << "no throw";
  } catch (const Fdisk::NamedVars::Error&) {
    // Handlers are tried in order, so a NamedVars::Error lands here before the handler for
    // Fdisk::Error could accept it.
    FAIL() << "GetRequired of an absent name is a plain engine error";
  } catch (const Fdisk::Error& e) {
    EXPECT_EQ(e.Code(), 0x101C03u);
    EXPECT_EQ(e.Text(), u"Object 'Variable' cannot be found.");
    // Without a caller tag the error is a single record with no reason behind it.
    EXPECT_TRUE(e.Reason().Empty());
  }
  // GetRequired of a present name of another type is the cast error.
  EXPECT_EQ(CodeOf([&] { (void)bag.GetRequired(VarKey<bool>("N")); }), 0x100802u);
  EXPECT_EQ(bag.GetRequired(VarKey<int>("N")), 1);

  Common::Error readOnly;
  VarContainer ro;
  ro.Set(VarKey<int>("R", 1), 5);
  // Set reports a refused write through its return value, whereas the reads throw. The key here
  // has no mode of its own; the mode stored with the variable decides.
  readOnly = ro.Set(VarKey<int>("R"), 6);
  EXPECT_EQ(readOnly.Code(), 0x100801u);
  EXPECT_EQ(readOnly.Text(), std::u16string(Common::Msg(3147)));
}

TEST(NamedVarsErrors, GetRequiredWithCallerTag) {
  VarContainer bag;
  const uint64_t callerTag = 0x1234567800000042ull;
  try {
    (void)bag.GetRequired(VarKey<int>("Missing"), callerTag);
    FAIL() << "no throw";
  } catch (const Fdisk::Error& e) {
    // With a caller tag the thrown error has two records of the same code and text. The outer one
    // carries the caller's tag, and its reason carries the nonzero tag of the place inside
    // GetRequired.
    EXPECT_EQ(e.Code(), 0x101C03u);
    EXPECT_EQ(e.LineTag(), callerTag);
    const Common::Error reason = e.Reason();
    EXPECT_EQ(reason.Code(), 0x101C03u);
    EXPECT_NE(reason.LineTag(), callerTag);
    EXPECT_NE(reason.LineTag(), 0u);
    EXPECT_EQ(reason.Text(), e.Text());
  }
}

TEST(NamedVarsErrors, EachSiteHasItsOwnTag) {
  VarContainer bag;
  bag.Set(VarKey<int>("N"), 1);
  // Returns the tag of the error thrown by f, or 0 if nothing is thrown. Catching Common::Error
  // covers both the named-variable errors and the plain engine error.
  auto tagOf = [](auto&& f) -> uint64_t {
    try {
      f();
    } catch (const Common::Error& e) {
      return e.LineTag();
    }
    return 0;
  };
  const uint64_t absent = tagOf([&] { (void)bag.Get(VarKey<int>("X")); });
  const uint64_t cast = tagOf([&] { (void)bag.Get(VarKey<bool>("N")); });
  const uint64_t required = tagOf([&] { (void)bag.GetRequired(VarKey<int>("X")); });
  EXPECT_NE(absent, 0u);
  EXPECT_NE(absent, cast);
  EXPECT_NE(absent, required);
  EXPECT_NE(cast, required);
}

TEST(NamedVarsReads, GetOrAndHas) {
  VarContainer bag;
  EXPECT_FALSE(bag.Has(VarKey<int>("N")));
  // The default is returned only when the name is absent.
  EXPECT_EQ(bag.GetOr(VarKey<int>("N"), 42), 42);
  bag.Set(VarKey<int>("N"), 7);
  EXPECT_TRUE(bag.Has(VarKey<int>("N")));
  EXPECT_TRUE(bag.Has(VarKey<bool>("N")));  // Has asks the name only
  EXPECT_EQ(bag.GetOr(VarKey<int>("N"), 42), 7);
  // A variable of another type is an error, not a reason for the default.
  EXPECT_EQ(CodeOf([&] { (void)bag.GetOr(VarKey<bool>("N"), false); }), 0x100802u);
}

TEST(NamedVarsWrites, SetReplacesTypeAndKeepsName) {
  VarContainer bag;
  EXPECT_TRUE(bag.Set(VarKey<int>("Flag"), 1).Empty());
  EXPECT_TRUE(bag.Set(VarKey<bool>("Flag"), true).Empty());
  EXPECT_EQ(CodeOf([&] { (void)bag.Get(VarKey<int>("Flag")); }), 0x100802u);
  EXPECT_TRUE(bag.Get(VarKey<bool>("Flag")));
  // The second Set replaced the entry in place of adding one, although the type changed.
  ASSERT_EQ(bag.Size(), 1u);
  EXPECT_EQ(bag.begin()->second.GetName(), "Flag");
  // The name is kept in the entry and also in the variable object it holds; replacing the object
  // must leave both equal to the map key.
  EXPECT_EQ(bag.begin()->second.GetVar().GetName(), "Flag");
}

TEST(NamedVarsWrites, ReadOnlyVariableKeepsValueTypeAndMode) {
  VarContainer bag;
  // The second key argument is the mode, where 1 means read-only. It takes effect when Set creates
  // the variable.
  const VarKey<int> readOnlyKey("Locked", 1);
  EXPECT_TRUE(bag.Set(readOnlyKey, 5).Empty());
  // This must stop the test on null, since the result of Find is dereferenced next.
  ASSERT_NE(bag.Find("Locked"), nullptr);
  EXPECT_EQ(bag.Find("Locked")->GetMode(), 1u);

  EXPECT_EQ(bag.Set(VarKey<int>("Locked"), 6).Code(), 0x100801u);
  EXPECT_EQ(bag.Set(VarKey<std::string>("Locked"), "x").Code(), 0x100801u);
  // The key that created the variable gives no right to change it: the write is refused whatever
  // the key's mode or type.
  EXPECT_EQ(bag.Set(readOnlyKey, 7).Code(), 0x100801u);
  EXPECT_EQ(bag.Get(VarKey<int>("Locked")), 5);
  EXPECT_EQ(bag.Find("Locked")->GetMode(), 1u);
}

TEST(NamedVarsWrites, OverwriteResetsModeToReadWrite) {
  VarContainer bag;
  bag.Set(VarKey<int>("M", 2), 1);  // any mode but 1 is writable
  EXPECT_EQ(bag.Find("M")->GetMode(), 2u);
  // The variable exists with mode 2, so the write is allowed and the mode becomes 0, not 2 or the
  // key's 1. A key's mode therefore cannot turn an existing variable read-only.
  EXPECT_TRUE(bag.Set(VarKey<int>("M", 1), 2).Empty());
  EXPECT_EQ(bag.Find("M")->GetMode(), 0u);  // neither the old nor the key's mode
  EXPECT_EQ(bag.Get(VarKey<int>("M")), 2);
}

TEST(NamedVarsOrder, NamesAreCaseSensitiveBytes) {
  VarContainer bag;
  // Inserted out of order on purpose of the check below: 'S' is 0x53, 's' is 0x73 and 'z' is 0x7A,
  // so upper case comes before lower case.
  for (const char* n : {"size", "Size", "S", "\xC3\xA9", "z", "Siz"}) bag.Set(VarKey<int>(n), 1);
  std::vector<std::string> names;
  for (const auto& entry : bag) names.push_back(entry.first);
  // Bytes compare unsigned, so 0xC3 sorts after 'z'; a prefix sorts first.
  EXPECT_EQ(names, (std::vector<std::string>{"S", "Siz", "Size", "size", "z", "\xC3\xA9"}));
  bag.Set(VarKey<int>("size"), 2);
  EXPECT_EQ(bag.Get(VarKey<int>("Size")), 1);
  EXPECT_EQ(bag.Get(VarKey<int>("size")), 2);
}

TEST(NamedVarsOrder, NoLimitOnNamesOrCount) {
  VarContainer bag;
  const std::string longName(100000, 'n');
  bag.Set(VarKey<int>(longName), 3);
  for (int i = 0; i < 5000; ++i) bag.Set(VarKey<int>("v" + std::to_string(i)), i);
  // The 5000 numbered names plus the one long name.
  EXPECT_EQ(bag.Size(), 5001u);
  EXPECT_EQ(bag.Get(VarKey<int>(longName)), 3);
  EXPECT_EQ(bag.Get(VarKey<int>("v4999")), 4999);
  // A name with a NUL byte is its own name.
  bag.Set(VarKey<int>(std::string("a\0b", 3)), 9);
  // The explicit length 3 keeps the bytes after the NUL; built from the bare literal, the name
  // would end at "a".
  EXPECT_FALSE(bag.Has(VarKey<int>("a")));
  EXPECT_EQ(bag.Get(VarKey<int>(std::string("a\0b", 3))), 9);
}

TEST(NamedVarsCopies, DeepCopiesToAnyDepth) {
  // Three levels are built from the inside out, because Set stores a copy of the bag as it is at
  // that moment.
  VarContainer inner;
  inner.Set(VarKey<std::string>("Label"), "old");
  VarContainer deeper;
  deeper.Set(VarKey<int>("Depth"), 2);
  inner.Set(VarKey<VarContainer>("Deeper"), deeper);
  VarContainer outer;
  outer.Set(VarKey<VarContainer>("Inner"), inner);
  outer.Set(VarKey<int>("Ro", 1), 1);

  VarContainer copy(outer);
  // This is a local copy, so changes to it do not reach the bag it came from until it is set back.
  VarContainer nested = copy.Get(VarKey<VarContainer>("Inner"));
  nested.Set(VarKey<std::string>("Label"), "new");
  VarContainer nestedDeeper = nested.Get(VarKey<VarContainer>("Deeper"));
  nestedDeeper.Set(VarKey<int>("Depth"), 3);
  // The write-back goes from the innermost bag outwards. If nested were stored in copy first, copy
  // would keep the old depth of 2.
  nested.Set(VarKey<VarContainer>("Deeper"), nestedDeeper);
  copy.Set(VarKey<VarContainer>("Inner"), nested);

  const VarContainer original = outer.Get(VarKey<VarContainer>("Inner"));
  EXPECT_EQ(original.Get(VarKey<std::string>("Label")), "old");
  EXPECT_EQ(original.Get(VarKey<VarContainer>("Deeper")).Get(VarKey<int>("Depth")), 2);
  const VarContainer changed = copy.Get(VarKey<VarContainer>("Inner"));
  EXPECT_EQ(changed.Get(VarKey<std::string>("Label")), "new");
  EXPECT_EQ(changed.Get(VarKey<VarContainer>("Deeper")).Get(VarKey<int>("Depth")), 3);

  // The copy shares no variable objects and keeps modes.
  EXPECT_NE(&copy.Find("Inner")->GetVar(), &outer.Find("Inner")->GetVar());
  EXPECT_EQ(copy.Find("Ro")->GetMode(), 1u);
  // A copied read-only variable still refuses writes, so copying a bag is no way to unlock it.
  EXPECT_EQ(copy.Set(VarKey<int>("Ro"), 2).Code(), 0x100801u);
}

TEST(NamedVarsCopies, AssignmentReplacesAndSelfAssignmentKeeps) {
  VarContainer a;
  a.Set(VarKey<int>("A"), 1);
  VarContainer b;
  b.Set(VarKey<int>("B", 1), 2);
  // Assignment replaces the contents as a whole and does not go through the read-only check that
  // Set makes.
  b = a;
  EXPECT_FALSE(b.Has(VarKey<int>("B")));  // even a read-only variable goes
  EXPECT_EQ(b.Get(VarKey<int>("A")), 1);
  // The address of the variable object is the evidence for the rest of the test: a clone would
  // have another address, a kept or moved object has the same one.
  const VarBase* held = &a.Find("A")->GetVar();
  VarContainer& self = a;
  a = self;
  // An assignment that cleared the bag before copying would lose the variable here, and one that
  // cloned it would change the address.
  EXPECT_EQ(&a.Find("A")->GetVar(), held);
  EXPECT_EQ(a.Get(VarKey<int>("A")), 1);

  // A move hands the variables over as they are.
  VarContainer moved(std::move(a));
  // The object changed owner without being cloned, so held stays valid. The moved-from bag is not
  // read again.
  EXPECT_EQ(&moved.Find("A")->GetVar(), held);
  VarContainer target;
  target.Set(VarKey<int>("T"), 1);
  target = std::move(moved);
  EXPECT_EQ(&target.Find("A")->GetVar(), held);
  EXPECT_FALSE(target.Has(VarKey<int>("T")));
}

TEST(NamedVarsCopies, HandlesGainReferencesAndPointersStayPointers) {
  auto shared = std::make_shared<int>(1);
  int target = 5;
  VarContainer bag;
  bag.Set(VarKey<std::shared_ptr<int>>("Shared"), shared);
  bag.Set(VarKey<int*>("Raw"), &target);
  // One reference belongs to the local handle and one to the bag. Copying the bag raises the count
  // to 3, the end of the block brings it back to 2, and Clear leaves 1.
  EXPECT_EQ(shared.use_count(), 2);
  {
    VarContainer copy(bag);
    EXPECT_EQ(shared.use_count(), 3);
    // For a raw pointer only the address is copied, so both bags point at the same int and its
    // lifetime stays with the caller.
    EXPECT_EQ(copy.Get(VarKey<int*>("Raw")), &target);
  }
  EXPECT_EQ(shared.use_count(), 2);
  bag.Clear();
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(target, 5);  // the bag never owned it
}

// The two read-only cases differ: a missing source removes even a read-only target, but a present
// source does not overwrite one.
TEST(NamedVarsCopyVar, FollowsTheSource) {
  const VarKey<int> key("K");
  VarContainer source;
  VarContainer target;

  // Neither has it: nothing happens.
  CopyVar(target, source, key);
  EXPECT_TRUE(target.Empty());

  // The source lacks it: the target's goes, read-only or not.
  target.Set(VarKey<int>("K", 1), 3);
  CopyVar(target, source, key);
  EXPECT_FALSE(target.Has(key));

  // The source has it: the target follows.
  source.Set(key, 8);
  CopyVar(target, source, key);
  EXPECT_EQ(target.Get(key), 8);

  // A read-only target keeps its value.
  VarContainer guarded;
  guarded.Set(VarKey<int>("K", 1), 1);
  // The refused write raises no exception; the caller sees only that the value is still 1.
  CopyVar(guarded, source, key);
  EXPECT_EQ(guarded.Get(key), 1);

  // A source of another type is the cast error; the target is untouched.
  VarContainer other;
  other.Set(VarKey<bool>("K"), true);
  EXPECT_EQ(CodeOf([&] { CopyVar(target, other, key); }), 0x100802u);
  // The value 8 from the earlier copy survives, so a failed read of the source must come before
  // any change to the target.
  EXPECT_EQ(target.Get(key), 8);
}

TEST(NamedVarsVar, DefaultCopyAndReset) {
  Var v;
  EXPECT_EQ(v.GetName(), "");
  EXPECT_EQ(v.GetMode(), 0u);
  // A default Var is not empty: it holds an int of 0 with no name and mode 0, so reading it as
  // another type is the usual cast error.
  EXPECT_EQ(v.Get<int>(), 0);
  EXPECT_EQ(&v.GetTypeInfo(), &TypeTagOf<int>());
  EXPECT_EQ(CodeOf([&] { (void)v.Get<unsigned int>(); }), 0x100802u);

  // Reset hands this object over to v, so the test must not delete it. Freeing the old object on
  // the second Reset would leave v holding a dead pointer.
  auto* held = new FdiskNamedVarsVarT<std::string>("S", 1, "value");
  v.Reset(held);
  v.Reset(held);  // the same object: nothing happens, nothing is freed
  EXPECT_EQ(&v.GetVar(), held);
  EXPECT_EQ(v.Get<std::string>(), "value");

  Var copy(v);
  // Copying a Var clones the held object, so each Var frees its own; name, mode and value go with
  // the clone.
  EXPECT_NE(&copy.GetVar(), held);
  EXPECT_EQ(copy.GetName(), "S");
  EXPECT_EQ(copy.GetMode(), 1u);
  EXPECT_EQ(copy.Get<std::string>(), "value");
}

TEST(NamedVarsVar, VarTClonesArePlainVariables) {
  Fdisk::NamedVars::VarT<std::u16string> registryValue("Name", 0, u"abc");
  // Clone returns a raw pointer that the caller owns, so it is wrapped at once.
  std::unique_ptr<VarBase> clone(registryValue.Clone());
  // The null result shows that the clone is not a VarT. The next cast alone would not settle that,
  // since it would also accept a derived class.
  EXPECT_EQ(dynamic_cast<Fdisk::NamedVars::VarT<std::u16string>*>(clone.get()), nullptr);
  ASSERT_NE(dynamic_cast<FdiskNamedVarsVarT<std::u16string>*>(clone.get()), nullptr);
  // The two classes share one type tag for the same value type, so a clone reads exactly like its
  // source.
  EXPECT_EQ(&clone->GetTypeInfo(), &registryValue.GetTypeInfo());

  // The type check follows the value type and not the holding class: the entry reads as ULong32
  // and is refused as unsigned int.
  Var entry(new Fdisk::NamedVars::VarT<ULong32>("Count", 0, ULong32(4)));
  EXPECT_EQ(entry.Get<ULong32>().value, 4u);
  EXPECT_EQ(CodeOf([&] { (void)entry.Get<unsigned int>(); }), 0x100802u);
}

}  // namespace
