// The real policy's format, relabel and copy answer only once their writes
// are behind a barrier, and a failed barrier is their failure. A stand-in
// processor of a small file system (a header sector that makes the volume,
// over eight structure sectors it names by a generation byte) is formatted
// and relabelled through the holder under power cuts with a write cache:
// the checker, written from that layout, finds the old or the new volume
// at every cut, never a header over structures it does not name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"
#include "engine/fs/real_policy.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/fs_processor.h"
#include "resizer/framework/processor_factory.h"
#include "tests/support/barrier_counting_disk.h"
#include "tests/support/file_simple_disk.h"
#include "tests/support/power_cut_harness.h"
#include "tests/support/process.h"
#include "tests/support/scratch_disk.h"

namespace {

using Bag = Fdisk::NamedVars::VarContainer;
using Fdisk::WiseObject;

// This has to run before a ScopedToy is made, which saves the registered entry of its kind and
// puts it back at the end.
const bool kRegistered = (resizer::RegisterProcessors(), true);
// The stand-in takes the ext2 slot of the factory table, a kind the model
// has a file-system object for.
constexpr uint32_t kToy = 6;
// The toy uses the first nine sectors of the image: the header in sector 0 and the structures in
// sectors 1 to 8. The rest leaves room for the raw copy below.
constexpr uint64_t kSectors = 4096;
constexpr uint64_t kStructures = 8;
// Exactly eight characters without a terminator, so sizeof gives 8 and the label can follow at
// byte 8. Its 16 bytes end at 24, where the generation byte sits.
constexpr char kMagic[8] = {'T', 'O', 'Y', 'V', 'O', 'L', '0', '1'};
constexpr uint32_t kLabelAt = 8;
constexpr uint32_t kLabelBytes = 16;
constexpr uint32_t kGenerationAt = 24;

// The toy layout, for the writer of the old state and for the checker.
std::vector<uint8_t> Header(const std::string& label, uint8_t generation) {
  std::vector<uint8_t> header(512, 0);
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  // A longer label is cut to 16 bytes; a shorter one is followed by the zeros the vector was
  // filled with, which is how readers find its end.
  std::memcpy(header.data() + kLabelAt, label.data(), std::min<size_t>(label.size(), kLabelBytes));
  header[kGenerationAt] = generation;
  return header;
}

// The stand-in: Format clears the header, writes the structures and then
// the header, each behind a barrier; SetLabel rewrites the header in place.
class ToyProcessor : public resizer::FSProcessor {
 public:
  uint32_t GetFSType() const override { return kToy; }
  void ReadSuperblock() override {
    uint8_t* header = Sector();
    ReadSectors(0, 1, header);
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) throw resizer::InvalidFileSystem(COMMON_LINE_TAG);
    // Remembered for the writers: SetLabel writes the same generation again, and Format moves on
    // to the next.
    generation_ = header[kGenerationAt];
    // The loop below stops at the first zero byte without storing it, so the array is cleared
    // first; otherwise the tail of a longer, earlier label would remain.
    std::fill(std::begin(label_), std::end(label_), u'\0');
    for (uint32_t i = 0; i < kLabelBytes && header[kLabelAt + i] != 0; ++i) label_[i] = header[kLabelAt + i];
    blockCount_ = static_cast<uint32_t>(fsSize_);
  }
  void ReadControlStructures(uint32_t, const resizer::PartitionInformation*) override {}
  void CalculateParameters(const resizer::OperationParameters&, resizer::FSProcessor*) override {
    blockCount_ = static_cast<uint32_t>(fsSize_);
  }
  void Resize(resizer::FSProcessor&) override { throw resizer::ResizeImpossible(COMMON_LINE_TAG); }
  void Format() override {
    // The new generation must differ from the one on the disk, or old and new structures would
    // look alike to the checker. Over the old volume of generation 7 this gives 8 if the
    // superblock was read and 1 if it was not. 255 wraps to 0.
    const uint8_t generation = static_cast<uint8_t>(generation_ + 1);
    // One sector more than the structures need: aligning may skip up to 511 bytes, and 4096 must
    // remain after that.
    std::vector<uint8_t> storage((kStructures + 1) * 512);
    uint8_t* structures = Aligned(storage);
    std::memset(structures, 0, 512);
    WriteSectors(0, 1, structures);
    // The cleared header has to be durable before any structure changes. Without this barrier a
    // cut could keep the old header, which names generation 7, over structures already rewritten.
    FlushWrites();
    std::memset(structures, generation, kStructures * 512);
    WriteSectors(1, kStructures, structures);
    // The same rule in the other direction: the structures must be durable before a header names
    // them, or a cut could leave the new header over old bytes.
    FlushWrites();
    // No flush follows the header here, so the barrier behind this last write has to come from the
    // caller. The count of unflushed writes in the second test depends on that.
    WriteHeader(generation);
  }
  void SetLabel(const resizer::OperationParameters& parameters) override {
    std::memcpy(label_, parameters.VolumeLabel, sizeof label_);
    // Keeping the generation leaves the header in agreement with the structures, which are not
    // touched. The change is a single sector, so a cut leaves either the old label or the new one.
    WriteHeader(generation_);
  }
  void GetBitmap(resizer::Bitmap&) override {}

 private:
  uint8_t* Sector() { return Aligned(sector_); }
  // Returns the first address in the storage that is a multiple of 512. For an address with
  // remainder 16 it skips 496 bytes; for remainder 0 the outer modulo turns 512 into 0. The
  // minimum of 1024 bytes leaves a whole sector after the largest skip. Growing the vector may
  // move it, so a pointer from here holds only until the storage is resized.
  uint8_t* Aligned(std::vector<uint8_t>& storage) {
    if (storage.size() < 1024) storage.resize(1024);
    return storage.data() + (512 - reinterpret_cast<uintptr_t>(storage.data()) % 512) % 512;
  }
  void WriteHeader(uint8_t generation) {
    std::string label;
    for (uint32_t i = 0; i < kLabelBytes && label_[i] != 0; ++i) label += static_cast<char>(label_[i]);
    const std::vector<uint8_t> header = Header(label, generation);
    // Header returns an ordinary vector with no promise of alignment, so its bytes go through the
    // aligned sector buffer before they are written.
    uint8_t* sector = Sector();
    std::memcpy(sector, header.data(), 512);
    WriteSectors(0, 1, sector);
  }

  std::vector<uint8_t> sector_;
  uint8_t generation_ = 0;
};

resizer::FSProcessor* CreateToy() { return new ToyProcessor; }

class ScopedToy {
 public:
  // Both entries are read in the initializers, which run before the body replaces the factory; the
  // destructor needs the two of them to restore the slot.
  ScopedToy() : previous_(resizer::GetProcessorFactory(kToy)), previousGlance_(resizer::GetProcessorGlance(kToy)) {
    resizer::SetProcessorFactory(kToy, &CreateToy);
  }
  ~ScopedToy() { resizer::SetProcessorFactory(kToy, previous_, previousGlance_); }

 private:
  resizer::ProcessorFactory previous_;
  resizer::ProcessorGlance previousGlance_;
};

// What the image holds by the toy layout: nothing, one volume and its
// label, or a header over structures of another generation.
TestSupport::PartitionSet ToyVolumes(const std::string& image) {
  // An empty set means no volume, which is the valid old state of an image made without one.
  TestSupport::PartitionSet seen;
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> bytes((kStructures + 1) * 512);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return seen;
  const uint8_t generation = bytes[kGenerationAt];
  // All 4096 structure bytes must equal the generation byte, so even one sector left from another
  // state is reported.
  const bool named = std::all_of(bytes.begin() + 512, bytes.end(), [&](uint8_t b) { return b == generation; });
  std::string label(reinterpret_cast<const char*>(bytes.data() + kLabelAt), kLabelBytes);
  // If the label fills all 16 bytes there is no zero to find; find then returns npos and substr
  // keeps the whole string.
  label = label.substr(0, label.find('\0'));
  // The text carries label and generation, so the old and new states differ as strings: a relabel
  // turns "volume OLD generation 7" into "volume NEW generation 7".
  seen.insert(named ? "volume " + label + " generation " + std::to_string(generation)
                    : "a header over structures it does not name");
  return seen;
}

void MakeImage(const std::string& image, bool withVolume) {
  std::ofstream(image, std::ios::binary).close();
  std::filesystem::resize_file(image, kSectors * 512);
  // A fixed seed makes the image the same on every run. Noise instead of zeros means that
  // structures a format failed to write do not pass for written ones.
  std::mt19937 random(3);
  std::vector<uint8_t> bytes((kStructures + 1) * 512);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  if (withVolume) {
    const std::vector<uint8_t> header = Header("OLD", 7);
    std::copy(header.begin(), header.end(), bytes.begin());
    std::fill(bytes.begin() + 512, bytes.end(), uint8_t{7});
  }
  // Opening for both input and output keeps the file's length; an output stream alone would
  // truncate it and lose the size set above.
  std::fstream(image, std::ios::in | std::ios::out | std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DeviceProvider : public Fdisk::FS::IOProvider {
 public:
  explicit DeviceProvider(const WiseObject<Fdisk::SimpleDisk>& disk) : disk_(disk) {}
  uint64_t GetDataOffset() override { return 0; }
  // Every mode gets the same device, so reads, writes and flushes all pass through the one object
  // that the test cuts or counts.
  WiseObject<Fdisk::SimpleDisk> Open(uint32_t) override { return disk_; }
  uint64_t GetPartitionStart() override { return 0; }
  uint32_t GetFileSystemHint() override { return 0; }

 private:
  WiseObject<Fdisk::SimpleDisk> disk_;
};

WiseObject<Fdisk::FS::Holder> HolderOver(const WiseObject<Fdisk::SimpleDisk>& disk) {
  return Fdisk::FS::CreateRealHolder(WiseObject<Fdisk::FS::IOProvider>(new DeviceProvider(disk)),
                                     Fdisk::FS::SectorRange());
}

Bag ToyBag(const std::u16string& label) {
  Bag bag;
  (void)bag.Set(Fdisk::FsKeys::FSType, static_cast<Fdisk::fs_type>(kToy));
  (void)bag.Set(Fdisk::FsKeys::VolumeLabel, label);
  return bag;
}

// Turns a step's outcome into text: empty for success, otherwise the code in hexadecimal, such as
// "error 0x10040c". Exceptions of other types pass through and fail the test.
std::string Failure(const std::function<void()>& step) {
  try {
    step();
  } catch (const Common::Error& error) {
    std::ostringstream text;
    text << "error 0x" << std::hex << error.Code();
    return text.str();
  }
  return "";
}

class RealPolicyDurability : public ::testing::Test {
 protected:
  ScopedToy toy;
  TestSupport::TempDir dir{"corvane-fs-durable"};
  std::string image = dir / "disk.img";
};

TEST_F(RealPolicyDurability, FormatAndRelabelThroughTheHolderSurviveCutsWithAWriteCache) {
  struct Case {
    const char* name;
    bool oldVolume;
    std::function<void(Fdisk::FS::Holder&)> step;
  };
  const std::vector<Case> cases = {
      {"format", false, [](Fdisk::FS::Holder& h) { h.Format(ToyBag(u"NEW")); }},
      {"format over an old volume", true, [](Fdisk::FS::Holder& h) { h.Format(ToyBag(u"NEW")); }},
      {"relabel", true, [](Fdisk::FS::Holder& h) { h.SetLabel(ToyBag(u"NEW")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(image, c.oldVolume);
    TestSupport::PowerCutEdit edit;
    edit.name = c.name;
    edit.image = image;
    // With a write cache, a write the device has accepted can still be lost at a cut until a flush
    // follows. Without it, the order of the writes would be enough and a missing barrier would go
    // unnoticed.
    edit.writeCache = true;
    edit.run = [&](const WiseObject<Fdisk::SimpleDisk>& device) {
      // The holder is made anew for each run, so no record or cache from an earlier run can hide
      // what is on the device.
      const WiseObject<Fdisk::FS::Holder> holder = HolderOver(device);
      return Failure([&] { c.step(*holder); });
    };
    const TestSupport::PowerCutReport report = TestSupport::RunPowerCuts(edit, {{"toy layout", ToyVolumes}}, true);
    for (const std::string& p : report.problems) ADD_FAILURE() << p;
    // A step that wrote nothing would give no write to cut at and would pass without having tested
    // anything.
    EXPECT_GT(report.writes, 0u);
  }
}

TEST_F(RealPolicyDurability, FormatRelabelAndCopyEndWithABarrierAndFailWithTheirBarrier) {
  struct Case {
    const char* name;
    std::function<void(const WiseObject<Fdisk::SimpleDisk>&)> step;
  };
  const std::vector<Case> cases = {
      {"format", [](const WiseObject<Fdisk::SimpleDisk>& d) { HolderOver(d)->Format(ToyBag(u"NEW")); }},
      {"relabel", [](const WiseObject<Fdisk::SimpleDisk>& d) { HolderOver(d)->SetLabel(ToyBag(u"NEW")); }},
      {"raw copy",
       [](const WiseObject<Fdisk::SimpleDisk>& d) {
         Fdisk::FS::OperationPolicy::Real policy(WiseObject<Fdisk::FS::IOProvider>(new DeviceProvider(d)));
         Fdisk::FS::Information kept;
         Fdisk::FS::ResizeRequest request;
         // The request refers to kept by address, so kept is declared first and outlives the
         // Resize call.
         request.info = &kept;
         request.parameters = resizer::OperationParameters(0);
         request.source.SectorSize = 512;
         request.source.Start = 0;
         // The source covers sectors 0 to 999 and the target 2000 to 2999. They do not overlap,
         // and both fit in the 4096 sectors of the image.
         request.source.Size = request.source.FSSize = 1000;
         request.source.BlockSize = 1;
         request.source.BlockCount = 1000;
         request.target.SectorSize = 512;
         request.target.Start = 2000;
         request.target.Size = 1000;
         policy.Resize(request);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool failing : {false, true}) {
      SCOPED_TRACE(failing ? "every flush fails" : "flushes succeed");
      // Made again for each pass, because the pass before has already changed the image.
      MakeImage(image, true);
      // The raw pointers are kept to reach FailFlushes and the counters, which the SimpleDisk
      // handle given to the policy does not offer. They may be used only while device is alive.
      auto* file = new TestSupport::FileSimpleDisk(image, TestSupport::ScratchDisk(512));
      if (failing) file->FailFlushes();
      auto* counting = new TestSupport::BarrierCountingDisk(WiseObject<Fdisk::SimpleDisk>(file));
      const WiseObject<Fdisk::SimpleDisk> device(counting);
      const std::string failed = Failure([&] { c.step(device); });
      if (failing) {
        EXPECT_NE(failed, "");
        // The failing pass ends here: with every flush refused, the number of unflushed writes
        // says nothing about the policy.
        continue;
      }
      EXPECT_EQ(failed, "");
      EXPECT_GT(counting->Writes(), 0u);
      // Zero means that the last write was followed by a flush. Some flush earlier in the step is
      // not enough.
      EXPECT_EQ(counting->Unflushed(), 0u) << counting->Writes() << " writes, " << counting->Flushes() << " flushes";
    }
  }
}

}  // namespace
