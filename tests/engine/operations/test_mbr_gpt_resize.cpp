// The MBR and GPT resizes on a virtual stage over sfdisk images, where a
// recording file-system holder stands behind the resized portion: a file
// system that ends up k sectors past the requested start gives an entry k
// later and k shorter; the growth of an NTFS volume at its end goes to the
// platform's volume resize only on a Windows platform (the probe's seam)
// and only when nothing else about the request stops it; the creation and
// change bags carry what the table needs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/base/log.h"
#include "engine/core/file_system_kinds.h"
#include "engine/core/parameter_keys.h"
#include "engine/model/portion.h"
#include "engine/operations/mbr_gpt_resize.h"
#include "engine/schemes/plain_default_parameters.h"
#include "tests/engine/operations/resize_image_rig.h"
#include "tests/fakes/fake_fs_policy.h"
#include "tests/fakes/fake_volume.h"
#include "tests/support/error_testing.h"

namespace {

using Fdisk::ObjectHandle;
using Fdisk::WiseObject;
using ResizeTesting::Bag;
using TestSupport::CodeOf;
namespace Ops = Fdisk::Operations;

// A volume that takes resize requests and records their sizes.
class GrowingVolume : public Fakes::ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  // The request picks the Visit overload for its concrete type through Accept. The visitor lives
  // for this one call and writes into the volume that owns the list.
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    Sizes sizes(*this);
    return request.Accept(sizes);
  }
  // New sizes in the order the requests came, one element for each request.
  std::vector<uint64_t> resized;

 private:
  class Sizes : public Fdisk::VolumeIoctl::VisitorStub {
   public:
    explicit Sizes(GrowingVolume& owner) : owner_(owner) {}
    Common::Error Visit(Fdisk::ResizeVolume& request) override {
      owner_.resized.push_back(request.GetNewSize());
      return Common::Error();
    }
    // Dismounting succeeds without leaving a trace, so the list holds resize requests only.
    Common::Error Visit(Fdisk::DismountVolume&) override { return Common::Error(); }

   private:
    GrowingVolume& owner_;
  };
};

// The probe is a plain function pointer and can capture nothing, so the platform it reports sits
// in a global. The value outlives a single test, so a test that depends on the platform must set
// it before resizing.
Ops::WindowsPlatform g_windows;
Ops::WindowsPlatform ScriptedWindows() { return g_windows; }

// An entry's place in sectors, counted from the start of the disk and not from the old partition.
struct Placed {
  uint64_t start = 0;
  uint64_t size = 0;
};

// Adds the scripted platform probe and the recording of case names to the image rig. Both are
// process-wide hooks, so they go in after the base set-up and come out before the base tear-down.
class ResizeOverHolders : public ResizeTesting::ResizeImageTest {
 protected:
  void SetUp() override {
    ResizeImageTest::SetUp();
    ResizeTesting::CaseNames::Start();
    (void)Ops::SetWindowsVersionProbe(&ScriptedWindows);
  }
  void TearDown() override {
    (void)Ops::SetWindowsVersionProbe(nullptr);
    ResizeTesting::CaseNames::Stop();
    ResizeImageTest::TearDown();
  }
  // A virtual copy of the computer over one image whose first partition's
  // holder records, its file system of `kind` filling the partition.
  WiseObject<Fdisk::ComputerImpl> OpenWithHolder(const std::string& label, uint32_t kind) {
    // The first partition ends at 2048 + 8192 = 10240 and the second begins at 32768. The gap of
    // 22528 sectors lets the first grow in place to 16384, ending at 18432.
    OpenImages(label, {"start=2048, size=8192, type=L\nstart=32768, size=4096, type=L\n"});
    Open();
    const WiseObject<Fdisk::ComputerImpl> copy = OpenVirtual();
    EXPECT_TRUE(copy);
    if (!copy) return copy;
    // The portion must come from the virtual copy, since that is the model the planning stage
    // changes.
    portion = PortionAt(*copy, 2048);
    EXPECT_TRUE(portion);
    holder = new Fakes::FakeFsHolder();
    // The answer must agree with itself: 1024 blocks of 8 sectors make 8192, the whole partition.
    // With 512 blocks free, 4096 sectors are in use, so shrinking to 6144 still leaves room for
    // the contents.
    Fdisk::FS::Information& answer = holder->policy->answer;
    answer.level = Fdisk::FS::Levels::kChecked;
    answer.info.FSType = kind;
    answer.info.BlockSize = 8;
    // File system positions count from the start of the partition, so 0 here means disk sector
    // 2048.
    answer.info.Start = 0;
    answer.info.Size = 8192;
    answer.info.SectorSize = 512;
    answer.info.FSSize = 8192;
    answer.info.BlockCount = 1024;
    answer.info.FreeBlockCount = 512;
    portion->SetFsHolder(WiseObject<Fdisk::FS::Holder>(holder));
    return copy;
  }
  // Looks the portion up again by the id the resize answered and reads its first extent. A missing
  // portion fails the test and gives zeros, so the caller's comparisons fail as well instead of
  // crashing.
  Placed Result(const Fdisk::ComputerImpl& on, const Ops::ResizeBase& resize) {
    const WiseObject<Fdisk::PortionImpl> made = on.FindPortion(resize.GetResult().first).Lock();
    EXPECT_TRUE(made);
    if (!made) return Placed();
    const auto extents = made->GetExtents();
    return Placed{extents.begin()->GetBegin(), extents.begin()->GetSize()};
  }

  WiseObject<Fdisk::PortionImpl> portion;
  Fakes::FakeFsHolder* holder = nullptr;  // owned by the portion
};

// The holder leaves the file system k sectors past where it was asked.
TEST_F(ResizeOverHolders, AShiftOfKGivesAnEntryKLaterAndKShorter) {
  constexpr uint64_t k = 8;
  struct Row {
    const char* what;
    uint64_t start;
    uint64_t size;
    uint64_t relativeTarget;  // what the holder is asked, relative to the old start
  };
  // The second row moves the start but keeps the old end: 4096 + 6144 = 10240. Its file system is
  // asked to begin 4096 - 2048 = 2048 sectors into the old partition.
  const std::vector<Row> rows{
      {"shrink at the end", 2048, 6144, 0},
      {"shrink at the start", 4096, 6144, 2048},
  };
  for (const char* label : {"dos", "gpt"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(label) + ": " + row.what);
      const WiseObject<Fdisk::ComputerImpl> copy = OpenWithHolder(label, Fdisk::FsTypes::kNone);
      ASSERT_TRUE(copy);
      // The stage is virtual, so the image must hash the same after the resize.
      const std::string before = OperationsTesting::Sha256(images[0]);
      // Grants the target but begins k later, leaving the planned size as asked. Shortening the
      // entry is thus left to the resize.
      holder->policy->onResize = [](Fdisk::FS::ResizeRequest& request) {
        Fdisk::FS::Information planned;
        planned.level = Fdisk::FS::Levels::kChecked;
        planned.info = request.target;
        planned.info.Start += k;
        *request.info = planned;
      };
      std::unique_ptr<Ops::ResizeBase> resize = Make(*planning, BagFor(*copy, *portion), Request(row.start, row.size));
      ASSERT_TRUE(resize);
      // Catching the error here puts its full text in the failure message, which a bare error code
      // would not give.
      try {
        resize->Resize();
      } catch (const Common::Error& error) {
        FAIL() << Fdisk::Log::ErrorToString(error);
      }
      // One name is expected on each pass although recording starts just once per test, so Take
      // must also empty the list.
      EXPECT_EQ(ResizeTesting::CaseNames::Take(), std::vector<std::string>{"exclude case"});
      ASSERT_EQ(holder->policy->resizes.size(), 1u);
      const Fdisk::FS::ResizeRequest& asked = holder->policy->resizes[0];
      EXPECT_EQ(asked.source.Start, 0u);
      EXPECT_EQ(asked.source.Size, 8192u);
      EXPECT_EQ(asked.target.Start, row.relativeTarget);
      EXPECT_EQ(asked.target.Size, row.size);
      const Placed done = Result(*copy, *resize);
      // The end stays where it was requested: the first row gives 2056 and 6136, ending at 8192,
      // and the second 4104 and 6136, ending at 10240.
      EXPECT_EQ(done.start, row.start + k);
      EXPECT_EQ(done.size, row.size - k);
      EXPECT_EQ(OperationsTesting::Sha256(images[0]), before);
      // The portion and the planning stage belong to this pass's virtual copy, so they are
      // released before the computer closes and the next pass opens new images.
      portion.reset();
      planning.reset();
      CloseLocalComputer();
    }
  }
}

TEST_F(ResizeOverHolders, TheWindowsGrowthTakesOnlyAnNtfsVolumeGrowingAtItsEndOnWindows) {
  struct Row {
    const char* what;
    Ops::WindowsPlatform windows;
    uint32_t kind;
    bool volume;
    uint64_t size;
    uint32_t blockSize;  // 0: none in the request
    const char* taken;
  };
  const Ops::WindowsPlatform win10{true, true, 10};
  // The rows after the first two each vary one condition of the first. The version limit applies
  // to 64-bit platforms only: version 4 is refused there but accepted on 32-bit. A requested
  // cluster size of 8 equals the holder's block size and changes nothing, while 4 differs and
  // rules the platform's resize out.
  const std::vector<Row> rows{
      {"NTFS growing on Windows", win10, Fdisk::FsTypes::kNtfs, true, 16384, 0, "win resize include case"},
      {"the cluster size kept", win10, Fdisk::FsTypes::kNtfs, true, 16384, 8, "win resize include case"},
      {"no Windows", Ops::WindowsPlatform(), Fdisk::FsTypes::kNtfs, true, 16384, 0, "include case"},
      {"a 64-bit Windows below 5", {true, true, 4}, Fdisk::FsTypes::kNtfs, true, 16384, 0, "include case"},
      {"a 32-bit Windows 4", {true, false, 4}, Fdisk::FsTypes::kNtfs, true, 16384, 0, "win resize include case"},
      {"not NTFS", win10, Fdisk::FsTypes::kNone, true, 16384, 0, "include case"},
      {"no volume", win10, Fdisk::FsTypes::kNtfs, false, 16384, 0, "include case"},
      {"no growth", win10, Fdisk::FsTypes::kNtfs, true, 8192, 0, "include case"},
      {"another cluster size", win10, Fdisk::FsTypes::kNtfs, true, 16384, 4, "include case"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_windows = row.windows;
    const WiseObject<Fdisk::ComputerImpl> copy = OpenWithHolder("dos", row.kind);
    ASSERT_TRUE(copy);
    // The portion gets only a weak reference, so this local must stay alive until the resize is
    // done. The volume exists in every row, which lets the check on its recorded sizes run even
    // where it is not attached.
    WiseObject<GrowingVolume> volume(new GrowingVolume(portion->GetSimpleDisk()));
    if (row.volume) portion->SetVolume(Fdisk::WeakObject<Fdisk::Volume>(volume));
    Bag request = Request(2048, row.size);
    // The key is left out entirely for 0, because a request without a cluster size is a different
    // case from one that names it.
    if (row.blockSize != 0) (void)request.Set(Fdisk::FsKeys::BlockSize, Fdisk::ULong32(row.blockSize));
    std::unique_ptr<Ops::ResizeBase> resize = Make(*planning, BagFor(*copy, *portion), request);
    ASSERT_TRUE(resize);
    const uint32_t code = CodeOf([&] { resize->Resize(); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ResizeTesting::CaseNames::Take(), std::vector<std::string>{row.taken});
    const bool grown = std::string(row.taken) == "win resize include case";
    // The volume is asked for the whole new size, 16384, not for the 8192 sectors added. In the
    // other rows it must receive no resize request.
    EXPECT_EQ(volume->resized, grown ? std::vector<uint64_t>{row.size} : std::vector<uint64_t>());
    if (code == 0) {
      // Whichever case is taken, the table entry must end up at the same start with the requested
      // size.
      const Placed done = Result(*copy, *resize);
      EXPECT_EQ(done.start, 2048u);
      EXPECT_EQ(done.size, row.size);
    }
    portion.reset();
    planning.reset();
    CloseLocalComputer();
  }
}

TEST_F(ResizeOverHolders, TheCreationAndChangeBagsCarryWhatTheTableNeeds) {
  for (const char* label : {"dos", "gpt"}) {
    SCOPED_TRACE(label);
    const WiseObject<Fdisk::ComputerImpl> copy = OpenWithHolder(label, Fdisk::FsTypes::kNone);
    ASSERT_TRUE(copy);
    Bag request = Request(2048, 16384);
    (void)request.Set(Fdisk::PS::DefaultKeys::kPartitionType, Common::Guid());
    std::unique_ptr<Ops::ResizeBase> resize = Make(*planning, BagFor(*copy, *portion), request);
    // The creation bag is read before the resize runs, while the portion still has its old place.
    const Bag made = resize->PrepareCreateParameters();
    EXPECT_EQ(made.Get(Fdisk::OperationKeys::Size), 16384u);
    EXPECT_EQ(made.Get(Fdisk::FsKeys::FSType), Fdisk::fs_type(Fdisk::FsTypes::kNone));
    if (std::string(label) == "dos") {
      EXPECT_TRUE(made.Get(Fdisk::MbrKeys::PrimaryFlag));
      // The sfdisk script's type=L writes this type into the MBR entry, and the creation bag
      // carries it over.
      EXPECT_EQ(made.Get(Fdisk::MbrKeys::Type), Fdisk::ULong32(0x83));
      EXPECT_TRUE(made.Get(Fdisk::OperationKeys::NoCreateVolume));
    } else {
      // Only the MBR bag asks for no volume. For GPT the empty type from the request must not
      // reach the creation, so a real type has to stand in its place.
      EXPECT_FALSE(made.Has(Fdisk::OperationKeys::NoCreateVolume));
      EXPECT_FALSE(made.Get(Fdisk::PS::DefaultKeys::kPartitionType) == Common::Guid());
    }
    resize->Resize();
    // The change bag belongs to the plain resize and not to the base class, and it is read after
    // Resize has run.
    auto* plain = dynamic_cast<Ops::PlainResize*>(resize.get());
    ASSERT_NE(plain, nullptr);
    const Bag& change = plain->GetChangeParameterBag();
    EXPECT_EQ(change.Get(Fdisk::OperationKeys::Size), 16384u);
    // The start is absolute and goes under the same key for both tables.
    EXPECT_EQ(change.Get(Fdisk::MbrKeys::Start), 2048u);
    EXPECT_TRUE(change.Get(Fdisk::OperationKeys::PreservePortionSize));
    // The primary flag matters when an entry is created, as checked above for MBR, and must not
    // appear in a change.
    EXPECT_FALSE(change.Has(Fdisk::MbrKeys::PrimaryFlag));
    // A GPT change keeps the entry's own type, whatever the request says.
    if (std::string(label) == "gpt")
      EXPECT_FALSE(change.Get(Fdisk::PS::DefaultKeys::kPartitionType) == Common::Guid());
    portion.reset();
    planning.reset();
    CloseLocalComputer();
  }
}

}  // namespace
