// libFuzzer target of the routine binding's request reader. The first input
// byte picks the routine (disk manager 1 to 14, sector editor 16 to 20), the
// second the version the reader starts at, the rest is the request packet
// (text or binary). Any request must make a routine or be refused with an
// error record; an invoked routine answers once, and a reply that was
// written reads back under its reply element.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/serialization/bxml_reader.h"
#include "component/binding/component_stubs.h"
#include "fuzz/support/tree_checks.h"

namespace {

using namespace DiskManagementEx;

// Accepts every call, so the out-arguments are written too.
class AcceptingDiskManager : public DiskManagerEx {
 public:
  Common::Error GetView(View&, ComputerIdentifier) override { return {}; }
  Common::Error Probe(const View&, boost::shared_ptr<Context>&) override { return {}; }
  Common::Error Apply(View&, boost::shared_ptr<Context>&) override { return {}; }
  Common::Error Analyse(const View&, boost::shared_ptr<Context>&, boost::shared_ptr<Analysis>&) override { return {}; }
  Common::Error Refresh(View&) override { return {}; }
  Common::Error OptimizeCommands(View&) override { return {}; }
  Common::Error IsRebootRequired(const View&, RebootMode&) override { return {}; }
  Common::Error SetRestoreOptions(const View&, const RestoreOptions&) override { return {}; }
  Common::Error GetAvailableOperations(const View&, Guid, const std::vector<uint32_t>&,
                                       std::vector<uint32_t>&) override {
    return {};
  }
  Common::Error GetCheckpoints(const View&, std::list<Checkpoint>&) override { return {}; }
  Common::Error SetCheckpoint(View&, const std::u16string&) override { return {}; }
  Common::Error Perform(View&) override { return {}; }
  Common::Error CheckFileSystem(View&, boost::shared_ptr<CheckFileSystemContext>&) override { return {}; }
  Common::Error DefragFileSystem(View&, boost::shared_ptr<DefragFileSystemContext>&) override { return {}; }
};

class AcceptingSectoriaManager : public SectoriaManager {
 public:
  Common::Error Read(const View&, const Guid&, std::vector<uint8_t>& buf, uint64_t, uint64_t size) override {
    buf.assign(size % 64, 0);
    return {};
  }
  Common::Error Write(const View&, const Guid&, const std::vector<uint8_t>&, uint64_t) override { return {}; }
  Common::Error Copy(const View&, const Guid&, uint64_t, uint64_t, const Guid&, uint64_t) override { return {}; }
  Common::Error Fill(const View&, const Guid&, const FillPattern&, uint64_t, uint64_t) override { return {}; }
  Common::Error Search(const View&, const Guid&, const SearchRequest&, uint64_t, uint64_t, SearchResult&) override {
    return {};
  }
};

class CountingHandler : public Core::ReplyHandler {
 public:
  void OnReply(const Common::Error& result, const uint8_t* packet, uint32_t size) override {
    ++calls;
    code = result.Code();
    FuzzSupport::Check((packet == nullptr) == (size == 0));
    reply.assign(packet, packet + size);
  }
  int calls = 0;
  uint32_t code = 0;
  std::vector<uint8_t> reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 20)) return 0;
  static AcceptingDiskManager manager;
  static AcceptingSectoriaManager editor;
  static const DiskManagerExComponentStub disks(&manager, kDiskManagerComponentId, kDiskManagerComponentName);
  static const SectoriaManagerComponentStub sectors(&editor, kSectoriaManagerComponentId,
                                                    kSectoriaManagerComponentName);
  const uint32_t pick = data[0] % 19;
  const uint32_t number = pick < 14 ? pick + 1 : pick + 2;
  const Core::ComponentStub& stub = number <= 14 ? static_cast<const Core::ComponentStub&>(disks) : sectors;
  const uint64_t version = data[1] % 7;

  auto handler = std::make_shared<CountingHandler>();
  std::unique_ptr<Core::Routine> routine;
  try {
    routine = stub.GetRoutine(number, data + 2, static_cast<uint32_t>(size - 2), version, handler);
  } catch (const Common::Error& refused) {
    FuzzSupport::Check(refused.Failed());
    return 0;
  }
  FuzzSupport::Check(routine != nullptr);
  const Common::Error result = routine->Invoke();
  FuzzSupport::Check(handler->calls == 1);
  FuzzSupport::Check(handler->code == result.Code());
  // The accepting components fail nothing; only the sector editor's refusal
  // of an incomplete request is an answer of its own.
  FuzzSupport::Check(result.Code() == 0 || result.Facility() == 0x16F);
  FuzzSupport::Check(!handler->reply.empty());

  std::unique_ptr<Serialization::Deserializer> reader;
  Serialization::CreateXMLPacketDeserializer(reader, handler->reply.data(), handler->reply.size(), 0);
  try {
    const Serialization::ElementInfo first = reader->PeekElement();
    FuzzSupport::Check(first.name.compare(0, 6, "reply_") == 0);
    Serialization::DeserializerElementGuard element(*reader, first);
    Common::Error replied;
    reader->Read(Serialization::ElementInfo("result"), replied);
    FuzzSupport::Check(replied.Code() == result.Code());
    element.End();
  } catch (const Common::Error&) {
    FuzzSupport::Check(false);
  }
  return 0;
}
