#pragma once
// A virtual view of an image-backed local computer (an sfdisk or an sgdisk
// image served by the device-table stand-in) with three commands queued:
// the load of the local computer, the delete of its second partition and
// a create in the free space that leaves.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "api/commands/commands.h"
#include "api/view/command_application.h"
#include "tests/api/view/commit_testing.h"
#include "tests/api/view/view_testing.h"

namespace ReplayTesting {

using boost::shared_ptr;

inline bool Shows(const Zoapi::View& view, Zoapi::Symbol symbol) {
  for (auto spaces = view.EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next())
    if (spaces.Current()->GetSymbol() == symbol) return true;
  return false;
}

struct Layout {
  const char* name;
  bool gpt;
};

inline const Layout kLayouts[] = {{"dos", false}, {"gpt", true}};

inline void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

// Where the deleted partition starts, on either layout.
constexpr uint64_t kDeletedStart = 16384;

class QueuedOnImages : public CommitTesting::ImageComputerTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    ImageTableTest::SetUp();
    const std::string path = dir_ / (std::string(GetParam().name) + ".img");
    if (GetParam().gpt)
      Serve(ViewTesting::SgdiskImage(path, 32u << 20, {"-n", "1:2048:10239", "-n", "2:16384:20479"}));
    else
      Serve(ViewTesting::SfdiskImage(path, 32u << 20,
                                     "label: dos\nlabel-id: 0x30000000\nstart=2048, size=8192, type=83\n"
                                     "start=16384, size=4096, type=7\n"));
  }

  // Loads the local computer, deletes the second partition and creates a
  // volume in the free space that leaves.
  void QueueLoadDeleteAndCreate() {
    QueueDeleteAt(kDeletedStart);
    if (HasFatalFailure()) return;
    const shared_ptr<Zoapi::BasicFreeSpace> free = CommitTesting::FreeSpaceFrom(*view_, kDeletedStart);
    ASSERT_TRUE(free);
    Zoapi::BasicVolumeCreationParams params;
    params.start = free->GetStart();
    params.size = 8192;
    const Common::Error queued = CommitTesting::ErrorOf([&] { created_ = free->CreateVolume(params)->GetSymbol(); });
    ASSERT_EQ(queued.Code(), 0u) << Fdisk::Log::ErrorToString(queued);
  }

  Zoapi::Symbol created_;
};

}  // namespace ReplayTesting
