#include "hostlibs/host/host_calls.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"
#include "hostlibs/host/disk_headers.h"
#include "hostlibs/host/heap_stretch.h"
#include "hostlibs/host/request_context.h"
#include "hostlibs/host/resume_records.h"
#include "hostlibs/host/vmdk_images.h"

namespace Host {

namespace {

const Core::ComponentStub* StubOf(Session& session, PluginComponents& components, uint32_t id) {
  Core::ComponentList::Entry* entry = components.Find(id);
  if (!entry || !entry->second) {
    ReportError(session, "", "the plug-in registered no stub for component " + std::to_string(id));
    return nullptr;
  }
  return entry->second.get();
}

void KeepPacket(Session& session, const char* what, const Bytes& packet) {
  if (session.packetFolder.empty()) return;
  char name[32];
  // Text packets may open with a byte-order mark.
  size_t first = packet.size() >= 3 && packet[0] == 0xEF && packet[1] == 0xBB && packet[2] == 0xBF ? 3 : 0;
  const bool binary = packet.size() > first && packet[first] != '<';
  std::snprintf(name, sizeof name, "/%02u-%s.%s", static_cast<unsigned>(session.packetsKept), what,
                binary ? "bxml" : "xml");
  const std::string path = session.packetFolder + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f && std::fwrite(packet.data(), 1, packet.size(), f) == packet.size();
  if (f && std::fclose(f) != 0) f = nullptr;
  if (!ok || !f) std::fprintf(session.err, "%s: cannot keep the packet: %s\n", path.c_str(), std::strerror(errno));
}

// The GetView request of the local computer: a view record and a computer
// identifier at their defaults, every field present so that the disk
// manager reads them without falling back, and fills both in.
Bytes GetViewRequest() {
  const std::string none = "<shared_ptr><raw_ptr><ptr_mark>0</ptr_mark></raw_ptr></shared_ptr>";
  const std::string nullId = "00000000-0000-0000-0000-000000000000";
  const std::string noLogin = "<LoginCredentials><UserName/><Password/></LoginCredentials>";
  const std::string text = RequestText(
      *FindRoutine("DiskManagerEx", "GetView"),
      "<view><Script/><SourceArchiveUri/><Target>" + none + "</Target><Source>" + none + "</Source><ID>" + nullId +
          "</ID><CryptoInformation/>" + noLogin + "<VerifyBefore>0</VerifyBefore><VerifyAfter>0</VerifyAfter></view>" +
          "<compID><ID>" + nullId + "</ID><ArchiveUri/><SliceID>" + nullId + "</SliceID>" + noLogin + "</compID>");
  return Bytes(text.begin(), text.end());
}

}  // namespace

bool LoadComponents(Session& session, PluginComponents& components) {
  std::string why;
  if (components.Load(session.plugin, why)) return true;
  ReportError(session, "", why);
  return false;
}





std::string ErrorLine(const Session& session, const Common::Error& error) {
  if (session.verbose) return DescribeError(error);
  std::string text;
  uint32_t code = error.Code();
  int depth = 0;
  for (Common::Error e = error; e.Failed() && depth < 16; e = e.Reason(), ++depth) {
    const std::string here = Common::ToUtf8(e.Text());
    if (here.empty()) continue;
    text = here;
    code = e.Code();
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", code);
  return (text.empty() ? std::string("the engine failed") : text) + " (" + hex + ")";
}

namespace {

// The image (or device) of the last read, write or flush that failed on its
// device since the last call, as the command line names it; empty when none
// failed or the plug-in's device library keeps no such record.
std::string TakeFailedDevice(const Session& session) {
  using Take = size_t (*)(char*, size_t);
  const auto take = reinterpret_cast<Take>(session.plugin.Find("HallornTakeLastFailedDevice"));
  if (take == nullptr) return std::string();
  std::vector<char> path(4096);
  if (take(path.data(), path.size()) == 0) return std::string();
  const std::string failed(path.data());
  struct stat was {};
  if (stat(failed.c_str(), &was) != 0) return failed;
  for (const std::string& image : session.images) {
    struct stat st {};
    if (stat(image.c_str(), &st) == 0 && st.st_dev == was.st_dev && st.st_ino == was.st_ino) return image;
  }
  return failed;
}

// The engine's answer that it stopped the commit before its change took
// effect: the routine's cancel record, or the API's over it.
bool IsCancelled(const Common::Error& result) {
  constexpr uint32_t kTaskCanceled = 0x8F0003;
  constexpr uint32_t kApiCanceled = 0x360199;
  int depth = 0;
  for (Common::Error e = result; e.Failed() && depth < 16; e = e.Reason(), ++depth)
    if (e.Code() == kTaskCanceled || e.Code() == kApiCanceled) return true;
  return false;
}

}  // namespace

CallResult Call(Session& session, PluginComponents& components, const RoutineName& routine, const Bytes& request,
                uint64_t version) {
  const uint32_t id =
      std::strcmp(routine.component, "SectoriaManager") == 0 ? kSectoriaManagerId : kDiskManagerId;
  const Core::ComponentStub* stub = StubOf(session, components, id);
  if (!stub) return {kFailed, {}};
  ReserveHeapForViews();
  RequestContext context(std::string(routine.component) + "." + routine.routine, version, session.err);
  context.SetStateFolder(session.stateFolder);
  // In a run given --commit an interrupt stops a commit that has not taken
  // effect, and never ends the run once a commit has begun: the run then
  // says what the commit left.
  const bool commit = id == kDiskManagerId && routine.number == FindRoutine("DiskManagerEx", "Perform")->number;
  InterruptPolicy policy = InterruptPolicy::kEndProgram;
  if (session.commitRun)
    policy = commit                        ? InterruptPolicy::kCancelCommit
             : session.commits.started > 0 ? InterruptPolicy::kCount
                                           : InterruptPolicy::kEndBeforeCommit;
  if (session.commitRun && commit) ++session.commits.started;
  if (commit) context.SetWorkBytes(session.workBytes);
  InterruptToCancel interrupt(context, session.err, policy);
  // A failure the device library met before this call is not this call's.
  (void)TakeFailedDevice(session);
  RoutineOutcome outcome = CallRoutine(*stub, routine.number, request, context);
  if (session.commitRun && commit && outcome.exception.empty() && !outcome.refused.Failed()) {
    if (!outcome.result.Failed())
      ++session.commits.finished;
    else if (IsCancelled(outcome.result))
      ++session.commits.cancelled;
  }
  const RestartRequest asked = context.Restart();
  KeepRestartRequest(session.restart, asked.mode, asked.reason);
  KeepPacket(session, "request", request);
  if (outcome.replies) KeepPacket(session, "reply", outcome.reply);
  ++session.packetsKept;
  if (!outcome.exception.empty()) {
    ReportError(session, session.subject, std::string(routine.routine) + ": " + outcome.exception);
    return {kFailed, std::move(outcome)};
  }
  // The image a device failure lay on is named before any guess from the
  // chain, which seldom names a device.
  const std::string failedDevice = TakeFailedDevice(session);
  const auto note = [&session, &failedDevice](const Common::Error& error) {
    FailureNote n = session.noteFailure ? session.noteFailure(error) : FailureNote();
    if (!failedDevice.empty()) n.subject = failedDevice;
    if (n.subject.empty()) n.subject = session.subject;
    return n;
  };
  if (outcome.refused.Failed()) {
    const FailureNote n = note(outcome.refused);
    ReportError(session, n.subject,
                std::string(routine.routine) + ": the request was refused: " + ErrorLine(session, outcome.refused) +
                    n.hint);
    return {kFailed, std::move(outcome)};
  }
  if (outcome.result.Failed()) {
    // A commit that needs a restart first is told as that, once the
    // command is done.
    if (!AsksToRestartFirst(asked.mode) || session.verbose) {
      const FailureNote n = note(outcome.result);
      ReportError(session, n.subject, std::string(routine.routine) + ": " + ErrorLine(session, outcome.result) + n.hint);
    }
    return {kFailed, std::move(outcome)};
  }
  return {0, std::move(outcome)};
}



int AnswerRestart(Session& session, int status, bool imagesOnly) {
  const RestartRequest& asked = session.restart;
  if (asked.mode == 0) return status;
  AnswerRestartRequest(session.err, session.command, asked.mode, ErrorLine(session, asked.reason),
                       DecideRestart(session.allowRestart, imagesOnly));
  return StatusAfterRestartRequest(status, asked.mode, kRestartNeeded);
}

Element GetView(Session& session, PluginComponents& components, Packet& reply) {
  CallResult r = Call(session, components, *FindRoutine("DiskManagerEx", "GetView"), GetViewRequest(), 1);
  if (r.status != 0) return Element();
  std::string why;
  if (!ParsePacket(std::move(r.outcome.reply), reply, why)) {
    ReportError(session, session.subject, "GetView: " + why);
    return Element();
  }
  const Element view = ReplyView(reply, "GetView");
  if (!view) {
    ReportError(session, session.subject, "GetView: the reply holds no view record");
    return view;
  }
  // A changing command goes no further on a disk whose data move a cut
  // interrupted.
  if (!ChangeAllowed(session, view)) return Element();
  return view;
}

std::vector<DiskListing> DescribeDisks(Session& session, Element view) {
  std::vector<DiskListing> disks = ListDisks(view);
  for (DiskListing& disk : disks) {
    disk.image = ImageOfModel(session, disk.model);
    disk.servedFile = ServedImageFile(disk.deviceName);
    if (disk.image.empty() || (disk.label != "dos" && disk.label != "gpt")) continue;
    DiskHeaders headers;
    std::string why;
    if (!ReadDiskHeaders(disk.image, disk.sectorSize, headers, why)) {
      ReportError(session, "", why);
      continue;
    }
    if (disk.label == "gpt") {
      disk.identifier = headers.gptDiskGuid;
      for (Extent& p : disk.partitions) {
        const auto found = headers.gptNumbers.find(p.uuid);
        if (found != headers.gptNumbers.end()) p.number = found->second;
      }
      continue;
    }
    for (const Extent& container : headers.containers) disk.partitions.push_back(container);
    std::stable_sort(disk.partitions.begin(), disk.partitions.end(),
                     [](const Extent& a, const Extent& b) { return a.start < b.start; });
  }
  return disks;
}

const DiskListing* ChooseDisk(Session& session, PluginComponents& components, uint64_t index, ChosenDisk& chosen) {
  chosen.view = GetView(session, components, chosen.reply);
  if (!chosen.view) return nullptr;
  chosen.disks = DescribeDisks(session, chosen.view);
  if (index >= chosen.disks.size()) {
    ReportError(session, session.subject,
                "the view has no disk " + std::to_string(index) + " (" + std::to_string(chosen.disks.size()) + " disks)");
    return nullptr;
  }
  session.subject = chosen.disks[index].image;
  return &chosen.disks[index];
}

}  // namespace Host
