#include "component/entry/pending_components.h"

#include "common/line_tag.h"
#include "common/message_table.h"

namespace DiskManagementEx {

namespace {

constexpr uint32_t kNotSupportedMessage = 1399;

Common::Error NotSupported() { return Common::Error(COMMON_LINE_TAG, kErrNotSupported, Common::Msg(kNotSupportedMessage)); }

}  // namespace

Common::Error DiskManagerStandIn::GetView(View&, ComputerIdentifier) { return NotSupported(); }
Common::Error DiskManagerStandIn::Probe(const View&, boost::shared_ptr<Context>&) { return NotSupported(); }
Common::Error DiskManagerStandIn::Apply(View&, boost::shared_ptr<Context>&) { return NotSupported(); }
Common::Error DiskManagerStandIn::Analyse(const View&, boost::shared_ptr<Context>&, boost::shared_ptr<Analysis>&) {
  return NotSupported();
}
Common::Error DiskManagerStandIn::Refresh(View&) { return NotSupported(); }
Common::Error DiskManagerStandIn::OptimizeCommands(View&) { return NotSupported(); }
Common::Error DiskManagerStandIn::IsRebootRequired(const View&, RebootMode&) { return NotSupported(); }
Common::Error DiskManagerStandIn::SetRestoreOptions(const View&, const RestoreOptions&) { return NotSupported(); }
Common::Error DiskManagerStandIn::GetAvailableOperations(const View&, Guid, const std::vector<uint32_t>&,
                                                         std::vector<uint32_t>&) {
  return NotSupported();
}
Common::Error DiskManagerStandIn::GetCheckpoints(const View&, std::list<Checkpoint>&) { return NotSupported(); }
Common::Error DiskManagerStandIn::SetCheckpoint(View&, const std::u16string&) { return NotSupported(); }
Common::Error DiskManagerStandIn::Perform(View&) { return NotSupported(); }
Common::Error DiskManagerStandIn::CheckFileSystem(View&, boost::shared_ptr<CheckFileSystemContext>&) {
  return NotSupported();
}
Common::Error DiskManagerStandIn::DefragFileSystem(View&, boost::shared_ptr<DefragFileSystemContext>&) {
  return NotSupported();
}
Common::Error DiskManagerStandIn::Mount(const View&, const Guid&, uint32_t, boost::shared_ptr<rio_dir>&) {
  return NotSupported();
}

Common::Error SectoriaManagerStandIn::Read(const View&, const Guid&, std::vector<uint8_t>&, uint64_t, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Write(const View&, const Guid&, const std::vector<uint8_t>&, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Copy(const View&, const Guid&, uint64_t, uint64_t, const Guid&, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Fill(const View&, const Guid&, const FillPattern&, uint64_t, uint64_t) {
  return NotSupported();
}
Common::Error SectoriaManagerStandIn::Search(const View&, const Guid&, const SearchRequest&, uint64_t, uint64_t,
                                             SearchResult&) {
  return NotSupported();
}

}  // namespace DiskManagementEx
