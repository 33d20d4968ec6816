/*
 * Turns a component name and a routine name into one call on a stub and gathers what comes back.
 * FindRoutine picks the table entry, RequestText wraps the arguments in the element that entry's
 * names give, and ToBinaryPacket re-encodes such a text. CallRoutine has the stub make the
 * routine, invokes it, and returns the outcome its reply handler has been filling meanwhile.
 */
#include "hostlibs/host/routine_call.h"

#include <cstring>
#include <exception>
#include <memory>

#include "common/serialization/bxml_reader.h"
#include "common/serialization/light_tree.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "hostlibs/host/plugin_components.h"
#include "hostlibs/host/request_context.h"

namespace Host {

namespace {

// Writes into an outcome it doesn't own, a local of CallRoutine, so no reply may arrive once that
// call has returned.
class CollectingReplyHandler : public Core::ReplyHandler {
 public:
  explicit CollectingReplyHandler(RoutineOutcome& outcome) : outcome_(outcome) {}
  void OnReply(const Common::Error& result, const uint8_t* packet, uint32_t size) override {
    // CallRoutine reads this count to learn whether a reply came; a second reply would replace the
    // result and bytes of the first.
    ++outcome_.replies;
    outcome_.result = result;
    // The packet is the routine's and goes when Invoke returns. Room more
    // for what the packet's reader puts after its end, without a copy.
    outcome_.reply.reserve(static_cast<size_t>(size) + xml_parser::light_tree::kTailRoom);
    // A null packet gives an empty range and so an empty reply, whatever the size says.
    outcome_.reply.assign(packet, packet ? packet + size : packet);
  }

 private:
  RoutineOutcome& outcome_;
};

}  // namespace

// The number is what the stub is asked for, not the row's position: Read is 16 but stands
// fifteenth. FindRoutine stops at the null row, which must stay last.
const RoutineName kRoutines[] = {
    {"DiskManagerEx", 1, "GetView"},
    {"DiskManagerEx", 2, "Probe"},
    {"DiskManagerEx", 3, "Apply"},
    {"DiskManagerEx", 4, "Analyse"},
    {"DiskManagerEx", 5, "Refresh"},
    {"DiskManagerEx", 6, "OptimizeCommands"},
    {"DiskManagerEx", 7, "SetCheckpoint"},
    {"DiskManagerEx", 8, "IsRebootRequired"},
    {"DiskManagerEx", 9, "SetRestoreOptions"},
    {"DiskManagerEx", 10, "GetAvailableOperations"},
    {"DiskManagerEx", 11, "GetCheckpoints"},
    {"DiskManagerEx", 12, "Perform"},
    {"DiskManagerEx", 13, "CheckFileSystem"},
    {"DiskManagerEx", 14, "DefragFileSystem"},
    {"SectoriaManager", 16, "Read"},
    {"SectoriaManager", 17, "Write"},
    {"SectoriaManager", 18, "Copy"},
    {"SectoriaManager", 19, "Fill"},
    {"SectoriaManager", 20, "Search"},
    {nullptr, 0, nullptr},
};

const RoutineName* FindRoutine(const std::string& component, const std::string& routine) {
  for (const RoutineName* r = kRoutines; r->component; ++r) {
    if (component == r->component && routine == r->routine) return r;
  }
  return nullptr;
}

std::string RequestText(const RoutineName& routine, const std::string& arguments) {
  const std::string element = std::string("request_") + routine.component + "_" + routine.routine;
  // The arguments go in unescaped, so they must already be markup.
  return "<XML_SERIALIZER><" + element + ">" + arguments + "</" + element + "></XML_SERIALIZER>";
}

bool ToBinaryPacket(const std::string& text, Bytes& binary, std::string& why) {
  buf_ifile<char> in(text.data(), static_cast<uint32_t>(text.size()));
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  if (!xml_parser::ParseDocument(root, in, line, column) || !root) {
    why = "not a well-formed document (line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
    return false;
  }
  buf_ofile<unsigned char> out;
  xml_parser::binary_writer(*root).Write(out);
  binary = out.Take();
  return true;
}

RoutineOutcome CallRoutine(const Core::ComponentStub& stub, uint32_t number, const Bytes& request,
                           RequestContext& context) {
  RoutineOutcome outcome;
  auto handler = std::make_shared<CollectingReplyHandler>(outcome);
  // Installed before the stub is asked, so making and invoking the routine both run under it; the
  // routine, declared later, is destroyed first.
  ScopedRequestContext installed(context);
  std::unique_ptr<Core::Routine> routine;
  try {
    routine = stub.GetRoutine(number, request.empty() ? nullptr : request.data(),
                              static_cast<uint32_t>(request.size()), context.GetVersion(), handler);
  } catch (const Common::Error& e) {
    outcome.refused = e;
    return outcome;
  } catch (const std::exception& e) {
    outcome.exception = std::string("the stub threw: ") + e.what();
    return outcome;
  }
  Common::Error returned;
  try {
    returned = routine->Invoke();
  } catch (const Common::Error& e) {
    // Kept apart from `refused`, which means that nothing was invoked.
    outcome.exception = "routine threw " + DescribeError(e);
    return outcome;
  } catch (const std::exception& e) {
    outcome.exception = std::string("routine threw: ") + e.what();
    return outcome;
  }
  // Invoke hands the handler the same value it returns; keep the returned
  // one should a handler not have been reached.
  if (outcome.replies == 0) outcome.result = returned;
  return outcome;
}

}  // namespace Host
