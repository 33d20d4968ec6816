// The creation defaults of the Apple driver.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "engine/core/property_keys.h"
#include "engine/schemes/apple/apple_defaults.h"

namespace {

namespace APT = Fdisk::ApplePT;

// Eight threads make the first call together, so the test covers the filling of the bag as well as
// the address handed out. The later call on the main thread must give that same address again.
TEST(AppleCreateDefaults, OneBagOfThreeWritableVariablesForEveryCaller) {
  // First use from several threads at once: one bag, filled once.
  std::vector<const Fdisk::NamedVars::VarContainer*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes its own element of a vector that was sized beforehand, so the threads need
  // no lock among themselves.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &APT::GetAppleCreateDefaults(); });
  for (std::thread& t : threads) t.join();
  // Eight equal addresses collapse to a single element in the set.
  EXPECT_EQ(std::set<const Fdisk::NamedVars::VarContainer*>(seen.begin(), seen.end()).size(), 1u);

  const Fdisk::NamedVars::VarContainer& bag = APT::GetAppleCreateDefaults();
  EXPECT_EQ(&bag, seen[0]);
  ASSERT_EQ(bag.Size(), 3u);
  EXPECT_STREQ(bag.Get(APT::Keys::kPartitionType).name, "Apple_HFS");
  EXPECT_EQ(bag.Get(APT::Keys::kFriendlyName), "");
  EXPECT_EQ(bag.Get(APT::Keys::kAttributes).value, 0u);
  for (const auto& var : bag) EXPECT_FALSE(var.second.GetVar().IsReadOnly()) << var.first;
}

}  // namespace
