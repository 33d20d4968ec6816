// The boot-loader reactivation after a commit: the location record in
// sector 0, which volume the guard remembers, and what it asks of the
// mounter and the activator when the commit leaves.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "api/view/commit.h"
#include "api/view/loader_reactivation.h"
#include "boot/loader_location.h"
#include "engine/platform/bios_drive_table.h"
#include "tests/api/view/commit_testing.h"
#include "tests/fakes/fake_loader_activator.h"
#include "tests/fakes/fake_mounter.h"
#include "tests/support/first_bios_drive.h"

namespace {

using boost::shared_ptr;

// A loader location record; `fix` is chosen so the 14 bytes sum to 0
// unless `damage` is set.
std::vector<uint8_t> Record(uint32_t start, uint8_t drive, uint16_t length = 14, bool damage = false) {
  std::vector<uint8_t> r{static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8),
                         static_cast<uint8_t>(start >> 16), static_cast<uint8_t>(start >> 24),
                         0xAA, 0xBB, 0, 0, drive, 0, 0, 0,
                         static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  r[11] = static_cast<uint8_t>(-sum + (damage ? 1 : 0));
  return r;
}

std::vector<uint8_t> SectorWith(const std::vector<uint8_t>& record, size_t size = 512) {
  std::vector<uint8_t> sector(size, 0);
  std::copy(record.begin(), record.end(), sector.begin() + 0x1AA);
  return sector;
}

std::optional<LoaderActivator::LocationRecord> Read(const std::vector<uint8_t>& sector) {
  return LoaderActivator::ReadLocationRecord(sector.data(), sector.size());
}

TEST(LoaderLocation, OnlyAValidRecordInAFullSectorCounts) {
  const auto valid = Read(SectorWith(Record(0x12345678, 0x81)));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->startSector, 0x12345678u);
  EXPECT_EQ(valid->driveNumber, 0x81);
  EXPECT_TRUE(Read(SectorWith(Record(2048, 0x80), 4096)));
  struct Case {
    const char* what;
    std::vector<uint8_t> sector;
  };
  const Case refused[] = {
      {"length 14, sum not 0", SectorWith(Record(2048, 0x80, 14, true))},
      {"another length", SectorWith(Record(2048, 0x80, 16))},
      {"an empty sector", std::vector<uint8_t>(512, 0)},
      {"shorter than 512 bytes", SectorWith(Record(2048, 0x80), 511)},
  };
  for (const Case& c : refused) EXPECT_FALSE(Read(c.sector)) << c.what;
}

// Collects the API's warnings while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    Lines().clear();
    Common::AddTraceSink(&Sink, nullptr, nullptr);
  }
  ~WarningCapture() { Common::RemoveTraceSink(&Sink); }
  const std::vector<std::u16string>& GetLines() const { return Lines(); }

 private:
  static std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> lines;
    return lines;
  }
  static void Sink(int32_t level, uint32_t component, uint32_t, const char16_t* text) {
    if (level == 3 && component == Zoapi::kTraceComponent) Lines().push_back(text);
  }
};

class Reactivation : public CommitTesting::CommitOnImages {
 protected:
  void TearDown() override {
    Fdisk::Detail::SetBiosDriveTableOverride(nullptr);
    CommitOnImages::TearDown();
  }

  // Writes the record into sector 0 with dd and makes the disk BIOS drive
  // 0x80 by the checksum of that sector.
  void WriteRecord(const std::vector<uint8_t>& record) {
    const std::string file = dir_ / "record.bin";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(record.data(), 1, record.size(), f);
    fclose(f);
    const TestSupport::RunResult dd = TestSupport::RunProgram(
        {"dd", "if=" + file, "of=" + image_, "bs=1", "seek=" + std::to_string(0x1AA), "conv=notrunc", "status=none"});
    ASSERT_EQ(dd.status, 0) << dd.err;
    MakeFirstBiosDrive();
  }

  void MakeFirstBiosDrive() {
    bios_ = TestSupport::FirstBiosDriveTable(image_, dir_.Path());
    ASSERT_TRUE(bios_);
    Fdisk::Detail::SetBiosDriveTableOverride(bios_.get());
  }

  uint32_t CommitNow() {
    bool volatile cancel = false;
    return Zoapi::Commit(*view_, &cancel);
  }

  void ExpectNothingRemembered();
  void CheckOnce(const Common::Error& proceedAnswer, const std::vector<std::u16string>& missing, bool proceeds,
                 bool warns);

  std::unique_ptr<Fdisk::BiosDriveTable> bios_;
};

// Queues a delete and commits it with nothing to reactivate: no volume
// remembered, nothing mounted or asked.
void Reactivation::ExpectNothingRemembered() {
  Fakes::ScopedFakeMounter mounter;
  Fakes::ScopedFakeActivation activation;
  QueueDelete();
  {
    const Zoapi::LoaderReactivationGuard guard(view_);
    EXPECT_TRUE(guard.GetLoaderVolumes().empty());
  }
  EXPECT_EQ(CommitNow(), 0u);
  EXPECT_TRUE(mounter.log.calls.empty());
  EXPECT_TRUE(activation.log.calls.empty());
}

TEST_F(Reactivation, WithoutARecordNothingIsRememberedOrAsked) {
  MakeFirstBiosDrive();
  ExpectNothingRemembered();
}

// A record naming a drive number no disk has leaves nothing to reactivate.
TEST_F(Reactivation, ARecordNamingAnUnknownDriveIsNotRemembered) {
  WriteRecord(Record(2048, 0x81));
  ExpectNothingRemembered();
}

TEST_F(Reactivation, ARecordedLoaderVolumeIsActivatedAgainAfterTheCommit) {
  WriteRecord(Record(2048, 0x80));
  Fakes::ScopedFakeMounter mounter;
  Fakes::ScopedFakeActivation activation;
  QueueDelete();
  shared_ptr<const Zoapi::Volume> loaderVolume;
  for (auto spaces = view_->EnumerateDiskSpaces(); spaces.IsValid(); spaces.Next()) {
    const auto volume = boost::dynamic_pointer_cast<const Zoapi::BasicVolume>(spaces.Current());
    if (volume && volume->GetStart() == 2048) loaderVolume = volume;
  }
  ASSERT_TRUE(loaderVolume);
  {
    const Zoapi::LoaderReactivationGuard armed(view_);
    ASSERT_EQ(armed.GetLoaderVolumes().size(), 1u);
    EXPECT_EQ(armed.GetLoaderVolumes().at(0x80), loaderVolume->GetSymbol());
  }
  // That guard checked once on its way out; only the commit's check counts.
  mounter.log.calls.clear();
  activation.log.calls.clear();

  WarningCapture warnings;
  EXPECT_EQ(CommitNow(), 0u);
  ASSERT_EQ(mounter.log.calls.size(), 1u);
  EXPECT_EQ(mounter.log.calls[0].what, "mount");
  EXPECT_EQ(mounter.log.calls[0].mode, 2u);
  EXPECT_TRUE(mounter.log.calls[0].writable);
  EXPECT_EQ(activation.log.calls,
            (std::vector<std::string>{"create", "directory", "loader pelmora.sys 0", "script pelmora.cfg",
                                      "file mouse.com mouse.com 0", "file qirmain.exe qirmain.exe 0", "image qir.bin",
                                      "workspace with its current computer, handed", "proceed 0x10003"}));
  EXPECT_TRUE(warnings.GetLines().empty());
  // The view was rebuilt before the check: it already shows the machine.
  EXPECT_TRUE(view_->GetCommands().empty());
}

// Commits with the record in place; `proceeds` whether Proceed was called,
// `warns` whether the one warning of the check was traced.
void Reactivation::CheckOnce(const Common::Error& proceedAnswer, const std::vector<std::u16string>& missing,
                             bool proceeds, bool warns) {
  WriteRecord(Record(2048, 0x80));
  Fakes::ScopedFakeMounter mounter;
  mounter.log.missing = missing;
  Fakes::ScopedFakeActivation activation;
  activation.log.proceedAnswer = proceedAnswer;
  QueueDelete();
  WarningCapture warnings;
  EXPECT_EQ(CommitNow(), 0u);
  EXPECT_EQ(std::count(activation.log.calls.begin(), activation.log.calls.end(), "proceed 0x10003"),
            proceeds ? 1 : 0);
  if (warns) {
    ASSERT_EQ(warnings.GetLines().size(), 1u);
    EXPECT_EQ(warnings.GetLines()[0], u"3539744");
  } else {
    EXPECT_TRUE(warnings.GetLines().empty());
  }
}

TEST_F(Reactivation, AnErrorRecordFromProceedIsTracedAndLeavesTheCommitsAnswer) {
  CheckOnce(Common::Error(COMMON_LINE_TAG, 0x120005, u"Cannot write."), {}, true, true);
}

TEST_F(Reactivation, AFolderWithoutTheImageIsLeftAlone) { CheckOnce(Common::Error(), {u"qir.bin"}, false, false); }

TEST_F(Reactivation, AVolumeWithoutTheFolderIsLeftAlone) { CheckOnce(Common::Error(), {u"Pelmora"}, false, false); }

TEST_F(Reactivation, WithoutAnActivationInstalledTheCheckTracesAndStops) {
  WriteRecord(Record(2048, 0x80));
  Fakes::ScopedFakeMounter mounter;
  QueueDelete();
  WarningCapture warnings;
  EXPECT_EQ(CommitNow(), 0u);
  ASSERT_EQ(warnings.GetLines().size(), 1u);
  EXPECT_EQ(warnings.GetLines()[0], u"3539744");
}

}  // namespace
