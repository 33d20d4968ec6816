// The shared parameter keys: one text per variable, the same type in every
// group that names it, and the older names pointing at the same keys.
#include <gtest/gtest.h>

#include "engine/core/additional_operation_params.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/parameter_keys.h"
#include "tests/support/error_testing.h"

namespace {

using namespace Fdisk;
using Fdisk::NamedVars::VarContainer;
using TestSupport::CodeOf;

// Values are set through one group's key and read through another's, which works only if text and
// type both agree. Four key uses leave two variables in the bag.
TEST(ParameterKeys, SharedTextsAddressOneVariable) {
  VarContainer bag;
  bag.Set(GptKeys::Start, uint64_t(2048));
  EXPECT_EQ(bag.Get(MbrKeys::Start), 2048u);
  bag.Set(LdmKeys::Type, ULong32(7));
  EXPECT_EQ(bag.Get(MbrKeys::Type).value, 7u);
  EXPECT_EQ(bag.Size(), 2u);
}

// Two failures are kept apart: a variable stored under another type gives 0x100802, a missing one
// gives 0x100803. GetOr turns the missing case into the fallback.
TEST(ParameterKeys, TypesAreTold) {
  VarContainer bag;
  bag.Set(NamedVars::VarKey<uint32_t>("BlockSize"), 4096u);
  EXPECT_EQ(CodeOf([&] { bag.Get(FsKeys::BlockSize); }), 0x100802u);
  bag.Set(NamedVars::VarKey<uint32_t>("FSType"), 10u);
  EXPECT_EQ(CodeOf([&] { bag.Get(FsKeys::FSType); }), 0x100802u);
  EXPECT_EQ(CodeOf([&] { bag.Get(FsKeys::FATCount); }), 0x100803u);
  EXPECT_EQ(bag.GetOr(FsKeys::FATCount, static_cast<unsigned char>(2)), 2);
}

TEST(ParameterKeys, AreWritable) {
  VarContainer bag;
  EXPECT_FALSE(bag.Set(OperationKeys::HideVolume, true).Failed());
  // The second Set matters most: a variable first stored as read-only would refuse to be
  // overwritten.
  EXPECT_FALSE(bag.Set(OperationKeys::HideVolume, false).Failed());
  EXPECT_FALSE(bag.Get(OperationKeys::HideVolume));
  for (const std::string* name : {&FsKeys::FSType.name, &MbrKeys::HiddenFlag.name, &OperationKeys::CancelFlag.name,
                                  &AnalyzeParameterKeys::AnalysisPlacement.name, &FacadeKeys::PSType.name})
    EXPECT_FALSE(name->empty());
  EXPECT_EQ(LdmKeys::portion.name, "portion");
  EXPECT_EQ(FsKeys::FSType.mode, NamedVars::kReadWrite);
}

// Addresses are compared, not contents, so the older names have to be references to the shared
// keys. A separate key with equal text would fail here.
TEST(ParameterKeys, OlderNamesAreTheSameKeys) {
  EXPECT_EQ(&OperationVars::Source, &OperationKeys::Source);
  EXPECT_EQ(&OperationVars::OpRequest, &LdmKeys::OpRequest);
  EXPECT_EQ(&OperationVars::OpRequest2, &LdmKeys::OpRequest2);
  EXPECT_EQ(&PartitionCreationKeys::kCancelFlag, &OperationKeys::CancelFlag);
  EXPECT_EQ(&PartitionCreationKeys::kHiddenFlag, &MbrKeys::HiddenFlag);
}

}  // namespace
