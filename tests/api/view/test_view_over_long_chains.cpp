// A view over an MBR disk whose extended partition chains a thousand EBRs
// or ten thousand: the load of the local computer shows as its volumes the
// logical partitions the table reader keeps, the chain cut where the
// reader cuts it, and nothing past the cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "api/model/disk_space.h"
#include "api/view/command_application.h"
#include "api/view/executor.h"
#include "engine/schemes/mbr/mbr_partitions.h"
#include "tests/api/view/commit_testing.h"
#include "tests/engine/schemes/hostile_images.h"
#include "tests/support/file_simple_disk.h"

namespace {

using boost::shared_ptr;

class ViewOverLongChains : public CommitTesting::ImageComputerTest, public ::testing::WithParamInterface<uint32_t> {};

// The starts of the data partitions the reader keeps, read by the reader
// alone over the image.
std::set<uint64_t> ReaderStarts(const std::string& path) {
  Fdisk::WiseObject<Fdisk::SimpleDisk> disk(new TestSupport::FileSimpleDisk(path, 512, false));
  Fdisk::Mbr::Partitions set{Fdisk::WeakObject<Fdisk::SimpleDisk>(disk)};
  EXPECT_FALSE(set.Load().Failed());
  std::set<uint64_t> starts;
  for (const auto& entry : set.Entries())
    if (entry.IsData()) starts.insert(entry.GetStart());
  return starts;
}

TEST_P(ViewOverLongChains, TheViewShowsTheLogicalPartitionsTheReaderKeeps) {
  const uint32_t count = GetParam();
  const std::string path = dir_ / ("chain-" + std::to_string(count) + ".img");
  {
    const HostileImages::Image image(path, HostileImages::ChainSectors(count));
    HostileImages::PutEbrChain(image, count);
  }
  const std::set<uint64_t> kept = ReaderStarts(path);
  const uint32_t cut = Fdisk::Mbr::Partitions::kMaxTablesRead;
  ASSERT_EQ(kept.size(), std::min(count, cut));
  // The first logical sits one sector past its EBR at 2048, 64 apart.
  EXPECT_EQ(*kept.begin(), 2049u);
  EXPECT_EQ(*kept.rbegin(), 2049u + 64u * (kept.size() - 1));

  Serve(path);
  view_ = Zoapi::Executor::GetInstance()->CreateView(false);
  ASSERT_TRUE(Zoapi::EnsureLocalComputer(*view_));
  std::vector<uint64_t> shown;
  for (auto spaces = view_->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next())
    if (const auto volume = boost::dynamic_pointer_cast<Zoapi::BasicVolume>(spaces.Current()))
      shown.push_back(volume->GetStart());
  EXPECT_EQ(std::set<uint64_t>(shown.begin(), shown.end()), kept);
  EXPECT_EQ(shown.size(), kept.size()) << "each logical partition once";
}

INSTANTIATE_TEST_SUITE_P(Chains, ViewOverLongChains, ::testing::Values(1000u, 10000u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return "ebrs" + std::to_string(info.param);
                         });

}  // namespace
