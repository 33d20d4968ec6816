#include "api/model/computer.h"

#include <memory>

namespace Zoapi {
namespace {

template <class Block>
Block* Fill(std::unique_ptr<Block> impl, Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
            const OperatingSystemRecord& systems) {
  impl->symbol = symbol;
  impl->disks = disks;
  impl->groups = groups;
  impl->systems = systems.systems;
  impl->active = systems.active;
  return impl.release();
}

Detail::ArchiveComputerImpl* NewArchiveImpl(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                                            const ArchiveComputerRecord& record,
                                            const OperatingSystemRecord& systems) {
  std::unique_ptr<Detail::ArchiveComputerImpl> impl(new Detail::ArchiveComputerImpl());
  impl->record = record;
  return Fill(std::move(impl), symbol, disks, groups, systems);
}

}  // namespace

ArchiveComputerRecord MakeArchiveComputerRecord(const ArchiveComputerSource& source) {
  ArchiveComputerRecord record;
  record.firstNumber = source.GetFirstNumber();
  record.name = source.GetName();
  record.secondNumber = source.GetSecondNumber();
  record.guid = source.GetGuid();
  return record;
}

Enumerator<boost::shared_ptr<const DiskGroup>> Computer::GetDiskGroups() const {
  return Detail::EnumerateConstList<DiskGroup>(GetImpl()->groups);
}

Enumerator<boost::shared_ptr<DiskGroup>> Computer::GetDiskGroups() { return Detail::EnumerateList(GetImpl()->groups); }

Enumerator<boost::shared_ptr<const Disk>> Computer::GetDisks() const {
  return Detail::EnumerateConstList<Disk>(GetImpl()->disks);
}

Enumerator<boost::shared_ptr<Disk>> Computer::GetDisks() { return Detail::EnumerateList(GetImpl()->disks); }

Enumerator<boost::shared_ptr<const DiskSpace>> Computer::GetDiskSpaces() const {
  return OrvCommon::MakeChainEnumerator(
      OrvCommon::MakeTransformEnumerator(GetDiskGroups(), Functors::GetEnumerator<const DiskSpace>()));
}

Enumerator<boost::shared_ptr<DiskSpace>> Computer::GetDiskSpaces() {
  return OrvCommon::MakeChainEnumerator(
      OrvCommon::MakeTransformEnumerator(GetDiskGroups(), Functors::GetEnumerator<DiskSpace>()));
}

Enumerator<boost::shared_ptr<const OperatingSystem>> Computer::GetOperatingSystems() const {
  return Detail::EnumerateConstList<OperatingSystem>(GetImpl()->systems);
}

Enumerator<boost::shared_ptr<OperatingSystem>> Computer::GetOperatingSystems() {
  return Detail::EnumerateList(GetImpl()->systems);
}

LocalComputer::LocalComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                             const OperatingSystemRecord& systems)
    : ComputerOf(Fill(std::unique_ptr<Impl>(new Impl()), symbol, disks, groups, systems)) {}

ForeignComputer::ForeignComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                                 const OperatingSystemRecord& systems)
    : ComputerOf(Fill(std::unique_ptr<Impl>(new Impl()), symbol, disks, groups, systems)) {}

ArchiveComputer::ArchiveComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                                 const ArchiveComputerRecord& record, const OperatingSystemRecord& systems)
    : ComputerOf(NewArchiveImpl(symbol, disks, groups, record, systems)) {}

boost::shared_ptr<View> ArchiveComputer::GetView() {
  const boost::shared_ptr<Archive> archive = GetOwner();
  return archive ? archive->GetOwner() : boost::shared_ptr<View>();
}

boost::shared_ptr<const View> ArchiveComputer::GetView() const {
  const boost::shared_ptr<Archive> archive = GetOwner();
  return archive ? archive->GetOwner() : boost::shared_ptr<const View>();
}

}  // namespace Zoapi
