// The copy target: a clone stream cut back into its records, whatever the
// pieces it arrives in, and the checks before the receiver writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "engine/operations/copy_target.h"
#include "resizer/clone_receiver.h"
#include "tests/fakes/fake_clone_receiver.h"

namespace {

using Fdisk::SnapshotSupport::CopyTarget;
using Fdisk::SnapshotSupport::CopyTargetBase;
using Fdisk::SnapshotSupport::CopyTargetVirtual;

// A record of `length` bytes in all, its content counting up from `seed`.
std::vector<uint8_t> Record(uint32_t length, uint8_t seed) {
  std::vector<uint8_t> record(length);
  Common::PutLE32(record.data(), length);
  for (uint32_t i = 4; i < length; ++i) record[i] = static_cast<uint8_t>(seed + i);
  return record;
}

std::vector<uint8_t> Stream(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> stream;
  for (const auto& record : records) stream.insert(stream.end(), record.begin(), record.end());
  return stream;
}

// Writes `stream` in pieces of `piece` bytes (0: whole); the bytes consumed.
uint64_t Feed(CopyTargetBase& target, const std::vector<uint8_t>& stream, size_t piece) {
  uint64_t consumed = 0;
  if (piece == 0) piece = stream.size();
  for (size_t at = 0; at < stream.size(); at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min(piece, stream.size() - at));
    uint32_t count = 0;
    target.Write(stream.data() + at, n, count);
    consumed += count;
  }
  return consumed;
}

class CopyTargetStream : public ::testing::Test {
 protected:
  Fakes::CloneReceiverScript script_;
  Fakes::ScopedCloneReceiverFactory factory_{script_};
};

TEST_F(CopyTargetStream, PiecesOfAnySizeGiveTheSameCalls) {
  const std::vector<uint8_t> stream =
      Stream({Record(9, 1), Record(5, 2), Record(300, 3), Record(17, 4), Record(1000, 5), Record(6, 6)});
  std::vector<std::string> whole;
  for (size_t piece : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(7), size_t(299), size_t(301)}) {
    script_.calls.clear();
    CopyTarget target;
    EXPECT_EQ(Feed(target, stream, piece), stream.size()) << piece;
    target.Flush();
    EXPECT_FALSE(target.HasError()) << piece;
    if (piece == 0) {
      whole = script_.calls;
      ASSERT_EQ(whole.size(), 7u);
      EXPECT_EQ(whole.front(), "create " + Fakes::HexOf(Record(9, 1).data(), 9));
      EXPECT_EQ(whole[1], "receive " + Fakes::HexOf(Record(5, 2).data(), 5));
      EXPECT_EQ(whole.back(), "finish");
    } else {
      EXPECT_EQ(script_.calls, whole) << piece;
    }
    EXPECT_EQ(target.GetReader().GetRecordCount(), 5u);
    // The buffer grew to the longest record it had to collect, never more.
    if (piece == 1) {
      EXPECT_EQ(target.GetBufferCapacity(), 1000u);
    } else if (piece == 0) {
      EXPECT_EQ(target.GetBufferCapacity(), 4u);
    }
  }
}

TEST_F(CopyTargetStream, TwoRecordsInOneBlockAreBothTaken) {
  const std::vector<uint8_t> stream = Stream({Record(12, 1), Record(20, 2)});
  CopyTarget target;
  uint32_t count = 0;
  target.Write(stream.data(), static_cast<uint32_t>(stream.size()), count);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(script_.calls.size(), 2u);
}

TEST_F(CopyTargetStream, BadLengthsStopTheStreamForGood) {
  struct Case {
    uint32_t length;
    bool refused;
  } const cases[] = {
      {0, true}, {4, true}, {5, false}, {resizer::kMaxCloneRecordBytes + 1, true}, {0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    for (bool split : {false, true}) {
      script_.calls.clear();
      CopyTarget target;
      // A good header first, then the record under test.
      std::vector<uint8_t> stream = Record(8, 1);
      uint8_t field[4];
      Common::PutLE32(field, c.length);
      stream.insert(stream.end(), field, field + 4);
      stream.push_back(0x77);
      const uint64_t consumed = Feed(target, stream, split ? 1 : 0);
      if (!c.refused) {
        EXPECT_FALSE(target.HasError());
        EXPECT_EQ(consumed, stream.size());
        continue;
      }
      EXPECT_EQ(target.LastError().Code(), 0x4000Du) << c.length << split;
      EXPECT_EQ(script_.calls.size(), 1u);
      // Split, the length bytes went into the buffer before the check.
      EXPECT_EQ(consumed, split ? 11u : 8u) << c.length;
      // Only the good header was ever collected.
      EXPECT_EQ(target.GetBufferCapacity(), split ? 8u : 4u);
      uint32_t count = 99;
      const std::vector<uint8_t> more = Record(9, 2);
      target.Write(more.data(), 9, count);
      EXPECT_EQ(count, 0u);
      target.Flush();
      EXPECT_EQ(script_.calls.size(), 1u);
    }
  }
}

TEST_F(CopyTargetStream, TheLongestRecordATransmitterSendsStillPasses) {
  // Collected in pieces, so the buffer is made for the whole of it.
  CopyTarget target;
  const std::vector<uint8_t> header = Record(5, 0);
  uint32_t count = 0;
  target.Write(header.data(), 5, count);
  uint8_t field[4];
  Common::PutLE32(field, resizer::kMaxCloneRecordBytes);
  target.Write(field, 4, count);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(target.GetBufferCapacity(), resizer::kMaxCloneRecordBytes);
  std::vector<uint8_t> rest(resizer::kMaxCloneRecordBytes - 4, 0xAB);
  target.Write(rest.data(), static_cast<uint32_t>(rest.size()), count);
  EXPECT_EQ(count, rest.size());
  EXPECT_FALSE(target.HasError());
  ASSERT_EQ(script_.calls.size(), 2u);
  std::vector<uint8_t> whole(resizer::kMaxCloneRecordBytes, 0xAB);
  Common::PutLE32(whole.data(), resizer::kMaxCloneRecordBytes);
  EXPECT_EQ(script_.calls[1], "receive " + Fakes::HexOf(whole.data(), resizer::kMaxCloneRecordBytes));
}

TEST_F(CopyTargetStream, ThePastThousandAndTwentyThirdRecordIsNotCounted) {
  std::vector<std::vector<uint8_t>> records(1025, Record(5, 0));
  CopyTarget target;
  Feed(target, Stream(records), 0);
  EXPECT_EQ(target.GetReader().GetRecordCount(), 1023u);
  EXPECT_EQ(script_.calls.size(), 1025u);
}

TEST_F(CopyTargetStream, ReceiverFailuresBecomeTheLastErrorAndTheRecordIsNotCounted) {
  script_.receiveError = Common::Error(COMMON_LINE_TAG, 0x70020, "The archive is corrupted");
  CopyTarget target;
  const std::vector<uint8_t> stream = Stream({Record(6, 1), Record(7, 2), Record(8, 3)});
  uint32_t count = 0;
  target.Write(stream.data(), static_cast<uint32_t>(stream.size()), count);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(target.LastError().Code(), 0x70020u);
  target.Flush();
  EXPECT_EQ(script_.calls.size(), 2u);
}

TEST_F(CopyTargetStream, AFailedCreationLeavesNoReceiver) {
  script_.createError = Common::Error(COMMON_LINE_TAG, 0x70020, "The archive is corrupted");
  CopyTarget target;
  const std::vector<uint8_t> header = Record(6, 1);
  uint32_t count = 0;
  target.Write(header.data(), 6, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(target.LastError().Code(), 0x70020u);
  EXPECT_FALSE(target.GetReader().HasReceiver());
}

TEST_F(CopyTargetStream, FlushWithoutRecordsFinishesNothing) {
  CopyTarget target;
  target.Flush();
  EXPECT_FALSE(target.HasError());
  EXPECT_TRUE(script_.calls.empty());
  script_.finishError = Common::Error(COMMON_LINE_TAG, 0x70001, "finish");
  CopyTarget written;
  Feed(written, Record(5, 1), 0);
  written.Flush();
  EXPECT_EQ(written.LastError().Code(), 0x70001u);
}

TEST_F(CopyTargetStream, TheVirtualTargetChecksAndThenStopsTheStream) {
  CopyTargetVirtual target;
  const std::vector<uint8_t> stream = Stream({Record(10, 1), Record(10, 2)});
  uint32_t count = 0;
  target.Write(stream.data(), static_cast<uint32_t>(stream.size()), count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(target.LastError().Code(), 0x103024u);
  EXPECT_EQ(script_.calls.size(), 1u);
}

TEST(CopyTargetWithoutReceiver, AStreamWithoutAnInstalledReceiverIsRefused) {
  // Start-up installs the real receiver; take it away for this case.
  resizer::CloneReceiverFactory installed = resizer::InstalledCloneReceiverFactory();
  resizer::InstalledCloneReceiverFactory() = nullptr;
  struct Restore {
    resizer::CloneReceiverFactory& slot;
    resizer::CloneReceiverFactory saved;
    ~Restore() { slot = std::move(saved); }
  } restore{resizer::InstalledCloneReceiverFactory(), std::move(installed)};
  CopyTarget target;
  const std::vector<uint8_t> header = Record(6, 1);
  uint32_t count = 0;
  target.Write(header.data(), 6, count);
  EXPECT_EQ(target.LastError().Code(), 0x100401u);
}

}  // namespace
