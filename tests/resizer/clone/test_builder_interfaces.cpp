// The image-builder and receiver interfaces: the answers every clone
// transmitter gives to the builder calls a clone has no use for, the
// builder's default parameters and the factories before one is installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "common/text.h"
#include "resizer/clone_receiver.h"
#include "resizer/clone_transmitter.h"

namespace {

// The transmitter's own calls, left empty: only the fixed answers are
// looked at here.
class BareTransmitter : public resizer::CloneTransmitter {
 public:
  // Set and Get work on the one stored record, so a caller reads back what it last set; the
  // remaining overrides drop their arguments, and Commit reports success through a
  // default-constructed Error.
  void GetParameters(BackupImageBuilderParameters& parameters) override { parameters = parameters_; }
  void SetParameters(const BackupImageBuilderParameters& parameters) override { parameters_ = parameters; }
  void AddImage(uint32_t, const resizer::PartitionInformation&, const resizer::VolumeDescription&, bool) override {}
  void AddSnapshotImage(uint32_t, std::unique_ptr<Fdisk::SnapshotVolume>, const resizer::PartitionInformation&,
                        const resizer::VolumeDescription&, bool) override {}
  void AnnounceImages(CommitCallback*) override {}
  Common::Error Commit(const volatile bool*, CommitCallback*, ResizerCallback*) override { return Common::Error(); }

 private:
  BackupImageBuilderParameters parameters_;
};

// Counts the notifications from Attach, so a test can tell a single call from none or a repeated
// one.
class CountingAttachment : public BackupImageBuilder::Attachment {
 public:
  void Attached() override { ++calls; }
  int calls = 0;
};

// Discards the data but reports the full size as written, so a caller comparing count with size
// sees no short write.
class NullOutput : public o_file {
 public:
  void Write(const void*, uint32_t size, uint32_t& count) override { count = size; }
};

// Runs each call through a table of lambdas and compares the returned error with the expected
// text; calls that return a plain number or nothing are checked after the loop.
TEST(BuilderInterfaces, TheArchiveOnlyCallsAnswerAsDummies) {
  BareTransmitter t;
  std::vector<uint8_t> key;
  const uint8_t bytes[16] = {};
  struct Case {
    const char* name;
    std::function<Common::Error()> call;
    // Compared in full, so the method name inside the message is checked too, and an answer from
    // the wrong method would fail its row.
    const char* text;  // empty: success
  };
  // The lambdas capture t, key and bytes by reference, so those three have to be declared before
  // the table and outlive the loop that calls them.
  const Case cases[] = {
      {"SetEncryptionParameters", [&] { return t.SetEncryptionParameters(bytes, 16); },
       "Internal error: CloneTransmitter::SetEncryptionParameters is dummy"},
      {"GetKeyInformation", [&] { return t.GetKeyInformation(key); },
       "Internal error: CloneTransmitter::GetKeyInformation is dummy"},
      {"SetRecoveredKey", [&] { return t.SetRecoveredKey(bytes, 16); },
       "Internal error: CloneTransmitter::SetRecoveredKey is dummy"},
      {"RemovePoints", [&] { return t.RemovePoints(); }, "Internal error: CloneTransmitter::RemovePoints is dummy"},
      {"ForceSparse", [&] { return t.ForceSparse(); }, "Internal error: CloneTransmitter::ForceSparse is dummy"},
      {"SetMetaInformation", [&] { return t.SetMetaInformation(bytes, 16); },
       "Internal error: CloneTransmitter::SetMetaInformation is dummy"},
      {"DuplicatePointInTime", [&] { return t.DuplicatePointInTime(1); },
       "Internal error: CloneTransmitter::DuplicatePointInTime is dummy"},
      {"SetImageUniqueID", [&] { return t.SetImageUniqueID(bytes, 16); },
       "Internal error: CloneTransmitter::SetImageUniqueID is dummy"},
      {"SetVirtualMachineGuid", [&] { return t.SetVirtualMachineGuid(bytes, 16); },
       "Internal error: CloneTransmitter::SetVirtualMachineGuid is dummy"},
      {"Validate", [&] { return t.Validate(); }, ""},
      {"Verify", [&] { return t.Verify(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error answer = c.call();
    // An empty string has its terminator as first character. Validate and Verify take this branch:
    // only success is checked, and the continue skips the code and text comparisons meant for
    // failures.
    if (*c.text == 0) {
      EXPECT_FALSE(answer.Failed());
      continue;
    }
    EXPECT_EQ(answer.Code(), 0x70001u);
    EXPECT_EQ(Common::ToUtf8(answer.Text()), c.text);
  }
  EXPECT_EQ(t.GetEncryptionKind(), 0u);
  EXPECT_EQ(t.GetFormatVersion(), 0u);
  EXPECT_EQ(t.GetPointCount(), 0u);
  EXPECT_EQ(t.GetArchiveKind(), 0u);

  // Two Attach calls, one with an attachment and one with null, must leave the count at 1: the
  // first notifies it once, and the null one is accepted without notifying it again.
  CountingAttachment attachment;
  t.Attach(3, &attachment);
  t.Attach(3, nullptr);
  EXPECT_EQ(attachment.calls, 1);
}

TEST(BuilderInterfaces, AFreshParameterRecordHoldsTheDefaults) {
  const BackupImageBuilderParameters p = DefaultBackupImageBuilderParameters();
  EXPECT_EQ(p.FirstSetting, 12u);
  EXPECT_EQ(p.SendBufferSize, 0x40000u);
  EXPECT_EQ(p.ThirdSetting, 2u);
  EXPECT_EQ(p.AnalysisSwitch, 1);
  EXPECT_EQ(p.SecondSwitch, 1);
  EXPECT_EQ(p.ThirdSwitch, 1);
  EXPECT_EQ(p.SnapshotPreparationCode, 0u);
  EXPECT_EQ(p.ShareSnapshots, 0);
  EXPECT_EQ(p.Visitor, nullptr);
  // Checks the block byte by byte, so one nonzero byte anywhere in it fails the test.
  for (uint8_t b : p.AnalysisBlock) EXPECT_EQ(b, 0);
  EXPECT_EQ(p.SixthSetting, -1);
  EXPECT_EQ(p.SeventhSetting, 0x7FFFFFFFu);
  EXPECT_EQ(p.EighthSetting, 10u);
  EXPECT_EQ(p.NinthSetting, 16384u);
  EXPECT_EQ(p.FifthSwitch, 1);
  EXPECT_EQ(p.SixthSwitch, 0);
  EXPECT_EQ(p.SeventhSwitch, 0);
}

// The accessors return references to state shared by the whole process, so the test saves both
// factories, clears them and puts them back at the end. The checks in between are EXPECT, not
// ASSERT: an ASSERT that failed would return early and leave the factories cleared for later
// tests.
TEST(BuilderInterfaces, WithoutAnInstalledFactoryNothingIsMade) {
  const resizer::CloneReceiverFactory receivers = resizer::InstalledCloneReceiverFactory();
  const resizer::CloneTransmitterFactory transmitters = resizer::InstalledCloneTransmitterFactory();
  resizer::InstalledCloneReceiverFactory() = nullptr;
  resizer::InstalledCloneTransmitterFactory() = nullptr;

  // A packet starts with its length in little-endian order; these bytes read as 4, the size passed
  // in the call.
  const uint8_t header[4] = {4, 0, 0, 0};
  std::unique_ptr<MulticastImageReceiver> receiver;
  EXPECT_EQ(resizer::CreateCloneReceiver(header, 4, receiver).Code(), 0x100401u);
  EXPECT_EQ(receiver, nullptr);

  std::unique_ptr<resizer::CloneTransmitter> transmitter;
  // Both the output and the factory are absent here. The answer is 0x70001 and not the 0x100401 of
  // a missing factory, which pins the order: the output is checked first.
  const Common::Error noOutput = resizer::CloneTransmitter::Create(nullptr, transmitter);
  EXPECT_EQ(noOutput.Code(), 0x70001u);
  EXPECT_EQ(Common::ToUtf8(noOutput.Text()), "Internal error: no clone handler");
  // With an output given, the missing factory is what gets reported, by the same code as on the
  // receiver side, and transmitter stays null.
  EXPECT_EQ(resizer::CloneTransmitter::Create(std::unique_ptr<o_file>(new NullOutput()), transmitter).Code(),
            0x100401u);
  EXPECT_EQ(transmitter, nullptr);

  // Restores what was installed on entry, which may itself be null, so the result of other tests
  // doesn't depend on whether this one ran first.
  resizer::InstalledCloneReceiverFactory() = receivers;
  resizer::InstalledCloneTransmitterFactory() = transmitters;
}

}  // namespace
