// The commit's progress payload: one XML packet with the checkpoint's
// number, total, percentage and the optional checkpoint, and the version
// the checkpoint is written at.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/serialization/xml_packet_writer.h"
#include "component/packets/volume_contexts.h"
#include "component/supp/checkpoint_progress.h"
#include "tests/component/packets/packet_testing.h"

namespace {

using namespace DiskManagementEx;
using namespace PacketTesting;

// Serializes into a new record each time, which makes the result a clean reference for records
// that are written more than once.
Bytes PayloadOf(const CheckpointProgress& progress) {
  Core::ProgressRecord record;
  SerializeCheckpointProgress(record, progress);
  return record.GetData();
}

// The packet goes to xmlstarlet on standard input, and the text selected by the XPath comes back.
// An independent tool does the reading, so a mistake shared by this program's writer and reader
// would still show.
std::string Value(const Bytes& packet, const std::string& path) {
  return TestSupport::ToolOutput({"xmlstarlet", "sel", "-t", "-v", path, "-"}, Text(packet));
}

Checkpoint SampleCheckpoint() {
  Checkpoint c;
  c.Description = u"Delete volume";
  c.Precondition.Script = "script";
  c.Contexts.push_back(MakeContext(OPERATION_DELETE_VOLUME));
  c.RebootRequired = NEEDED_AFTER;
  return c;
}

TEST(CheckpointProgress, ThePayloadIsOnePacketWithTheFourElementsInOrder) {
  CheckpointProgress progress;
  progress.number = 2;
  progress.total = 5;
  progress.percent = 40;
  // No checkpoint is set yet. Its element is written all the same, with is_init 0 and no value
  // child, so the packet has the same four top-level elements in either case.
  const Bytes bare = PayloadOf(progress);
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", "-"}, Text(bare)).status, 0) << Text(bare);
  EXPECT_EQ(ElementPaths(bare),
            (std::vector<std::string>{"XML_SERIALIZER", "XML_SERIALIZER/TagCheckpointNo",
                                      "XML_SERIALIZER/TagCheckpointTotal", "XML_SERIALIZER/TagCheckpointPercentDone",
                                      "XML_SERIALIZER/TagCheckpoint", "XML_SERIALIZER/TagCheckpoint/optional",
                                      "XML_SERIALIZER/TagCheckpoint/optional/is_init"}));
  EXPECT_EQ(Value(bare, "/XML_SERIALIZER/TagCheckpointNo"), "2");
  EXPECT_EQ(Value(bare, "/XML_SERIALIZER/TagCheckpointTotal"), "5");
  EXPECT_EQ(Value(bare, "/XML_SERIALIZER/TagCheckpointPercentDone"), "40");
  EXPECT_EQ(Value(bare, "/XML_SERIALIZER/TagCheckpoint/optional/is_init"), "0");

  progress.checkpoint = SampleCheckpoint();
  const Bytes full = PayloadOf(progress);
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", "-"}, Text(full)).status, 0) << Text(full);
  const auto paths = ElementPaths(full);
  EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER"),
            (std::vector<std::string>{"TagCheckpointNo", "TagCheckpointTotal", "TagCheckpointPercentDone",
                                      "TagCheckpoint"}));
  EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER/TagCheckpoint/optional"),
            (std::vector<std::string>{"is_init", "value"}));
  EXPECT_EQ(ChildrenOf(paths, "XML_SERIALIZER/TagCheckpoint/optional/value"),
            (std::vector<std::string>{"@version", "Precondition", "Description", "Contexts", "RebootRequired"}));
  EXPECT_EQ(Value(full, "/XML_SERIALIZER/TagCheckpoint/optional/value/@version"), "5");
  EXPECT_EQ(Value(full, "/XML_SERIALIZER/TagCheckpoint/optional/value/Contexts/list/item/Context/operationCode"),
            "OPERATION_DELETE_VOLUME");

  // The checkpoint reads back from the payload as the host would read it.
  Optional<Checkpoint> read;
  // Cuts the optional element out of the packet and wraps it in an arg element, the form
  // LoadFromArgument is given here; 0 is its result for success.
  const Bytes inner = Fixture("<arg>" + TestSupport::ToolOutput({"xmlstarlet", "sel", "-t", "-c",
                                                                 "/XML_SERIALIZER/TagCheckpoint/optional", "-"},
                                                                Text(full)) +
                              "</arg>");
  ASSERT_EQ(LoadFromArgument(inner, read, 0), 0u) << Text(inner);
  ASSERT_TRUE(read.IsInit);
  EXPECT_EQ(read.Value.Description, u"Delete volume");
  EXPECT_EQ(read.Value.RebootRequired, NEEDED_AFTER);
  ASSERT_EQ(read.Value.Contexts.size(), 1u);
  EXPECT_EQ(read.Value.Contexts.front()->Opcode, OPERATION_DELETE_VOLUME);
}

TEST(CheckpointProgress, ASecondCallReplacesThePayloadAndAFailedOneLeavesIt) {
  CheckpointProgress first;
  first.number = 1;
  CheckpointProgress second;
  second.number = 7;
  second.checkpoint = SampleCheckpoint();
  Core::ProgressRecord record;
  SerializeCheckpointProgress(record, first);
  SerializeCheckpointProgress(record, second);
  // Equality with a payload made in a new record rules out both appended data and remains of the
  // first call.
  EXPECT_EQ(record.GetData(), PayloadOf(second));

  // A context whose code was changed after it was made cannot be written.
  CheckpointProgress broken = second;
  auto split = boost::make_shared<SplitVolumeContext>();
  // The context's type and its operation code now disagree. It stands behind a valid context, so
  // writing fails inside the list, after earlier elements were handled. The record must still hold
  // the second payload, which means it may change only once serialization has succeeded.
  split->Opcode = OPERATION_BREAK_MIRROR;
  broken.checkpoint.Value.Contexts.push_back(split);
  // Stays 0 if nothing is thrown, so the check below also fails when the broken checkpoint is
  // accepted.
  uint32_t code = 0;
  try {
    SerializeCheckpointProgress(record, broken);
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  EXPECT_NE(code, 0u);
  EXPECT_EQ(record.GetData(), PayloadOf(second));
}

// Passes everything to a packet writer and notes the writer's version when
// "value" opens; it can be told to fail when a named element opens.
class RecordingWriter : public Serialization::Serializer {
 public:
  // The real packet writer is created first because every override hands its call on to it.
  RecordingWriter() { Serialization::CreateXMLPacketSerializer(inner_, 2); }

// Generates one override per value type. Values pass through unchanged, so this writer affects the
// outcome only through the failure it can inject.
#define FORWARD_WRITE(Type) \
  void Write(const Serialization::ElementInfo& info, Type value) override { inner_->Write(info, value); }
  FORWARD_WRITE(bool)
  FORWARD_WRITE(uint8_t)
  FORWARD_WRITE(const Common::Guid&)
  FORWARD_WRITE(const Common::Error&)
  FORWARD_WRITE(const std::u16string&)
  FORWARD_WRITE(uint32_t)
  FORWARD_WRITE(double)
  FORWARD_WRITE(uint64_t)
  FORWARD_WRITE(int32_t)
  FORWARD_WRITE(int64_t)
  FORWARD_WRITE(const std::string&)
  FORWARD_WRITE(int16_t)
  FORWARD_WRITE(uint16_t)
  FORWARD_WRITE(const std::vector<uint8_t>&)
#undef FORWARD_WRITE

  std::vector<uint8_t> TakeDocument() override { return inner_->TakeDocument(); }
  Serialization::ElementInfo CurrentElement() const override { return inner_->CurrentElement(); }
  // The version is noted before the call is passed on, so it is the one in force as the
  // checkpoint's value opens. The failure comes before forwarding too, and the inner writer never
  // sees the element that fails.
  void BeginElement(const Serialization::ElementInfo& info) override {
    if (info.name == "value") versionAtValue = inner_->GetVersion();
    if (info.name == failAt) throw Common::Error(COMMON_LINE_TAG, 0x9C0001);
    inner_->BeginElement(info);
  }
  void EndElement(const Serialization::ElementInfo& info) override { inner_->EndElement(info); }
  void SetVersion(uint64_t version) override {
    // Counts calls made through this wrapper, including the test's own.
    ++versionSets;
    inner_->SetVersion(version);
  }
  uint64_t GetVersion() const override { return inner_->GetVersion(); }

  std::string failAt;
  uint64_t versionAtValue = 0;
  int versionSets = 0;

 private:
  std::unique_ptr<Serialization::Serializer> inner_;
};

TEST(CheckpointProgress, TheCheckpointIsWrittenAtVersionFiveAndTheWritersVersionComesBack) {
  Optional<Checkpoint> checkpoint;
  checkpoint = SampleCheckpoint();
  struct Case {
    uint64_t start;
    const char* failAt;
  };
  // The failures strike at different depths: at the checkpoint's first child, inside the nested
  // list of contexts, and at its last child. All come after "value" has opened, so version 5 is
  // seen in every case, and the starting version has to return even when an exception leaves Save.
  for (const Case& c : {Case{2, ""}, Case{2, "Precondition"}, Case{2, "Context"}, Case{0, "RebootRequired"}}) {
    SCOPED_TRACE(std::to_string(c.start) + " failing at '" + c.failAt + "'");
    RecordingWriter writer;
    writer.SetVersion(c.start);
    writer.failAt = c.failAt;
    bool failed = false;
    try {
      Serialization::Save(writer, checkpoint);
    } catch (const Common::Error&) {
      failed = true;
    }
    EXPECT_EQ(failed, *c.failAt != '\0');
    EXPECT_EQ(writer.versionAtValue, 5u);
    // Holds for the failing cases too, so the version must be restored while the exception
    // unwinds, not just at the normal end.
    EXPECT_EQ(writer.GetVersion(), c.start);
  }

  // Already at 5: the version is left alone.
  RecordingWriter atFive;
  atFive.SetVersion(5);
  Serialization::Save(atFive, checkpoint);
  EXPECT_EQ(atFive.versionAtValue, 5u);
  EXPECT_EQ(atFive.GetVersion(), 5u);
  // The one call is the test's own SetVersion(5) above. A Save that set the version and put it
  // back would raise the count to 3.
  EXPECT_EQ(atFive.versionSets, 1);
}

}  // namespace
