#pragma once
// Computers of a view (the local machine, a foreign one, one stored in an
// archive) and archives. The three computer kinds share one data block;
// they differ in their owner, in the visit they receive, and for an archive
// computer in four values that identify it in its archive.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <list>
#include <string>

#include "api/model/device.h"
#include "api/model/disk_group.h"
#include "api/model/operating_system.h"

namespace Zoapi {

using DiskList = std::list<boost::shared_ptr<Disk>>;
using DiskGroupList = std::list<boost::shared_ptr<DiskGroup>>;
using OperatingSystemList = std::list<boost::shared_ptr<OperatingSystem>>;
using ArchiveComputerList = std::list<boost::shared_ptr<ArchiveComputer>>;

struct OperatingSystemRecord {
  OperatingSystemList systems;
  boost::weak_ptr<OperatingSystem> active;
};

// As the engine's archive computer reports it.
struct ArchiveComputerRecord {
  uint32_t firstNumber = 0;
  std::u16string name;
  uint32_t secondNumber = 0;
  Common::Guid guid;
};

// The four read-only values of an engine computer stored in an archive.
class ArchiveComputerSource {
 public:
  virtual ~ArchiveComputerSource() = default;
  virtual uint32_t GetFirstNumber() const = 0;
  virtual const std::u16string& GetName() const = 0;
  virtual uint32_t GetSecondNumber() const = 0;
  virtual Common::Guid GetGuid() const = 0;
};

// The record copied from the source, read in its order.
ArchiveComputerRecord MakeArchiveComputerRecord(const ArchiveComputerSource& source);

class Computer : public NonCopyAble_::NonCopyAble,
                 public Detail::EnumerableVia<DiskGroup, Computer>,
                 public Detail::EnumerableVia<OperatingSystem, Computer>,
                 public Detail::EnumerableVia<DiskSpace, Computer>,
                 public Detail::EnumerableVia<Disk, Computer> {
 public:
  struct Impl {
    Symbol symbol;
    DiskList disks;
    DiskGroupList groups;
    OperatingSystemList systems;
    boost::weak_ptr<OperatingSystem> active;
    virtual ~Impl() = default;
  };

  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void Visit(LocalComputer& computer) = 0;
    virtual void Visit(ArchiveComputer& computer) = 0;
    virtual void Visit(ForeignComputer& computer) = 0;
  };

  virtual ~Computer() = default;
  virtual boost::shared_ptr<View> GetView() = 0;
  virtual boost::shared_ptr<const View> GetView() const = 0;
  virtual Symbol GetSymbol() const { return GetImpl()->symbol; }
  virtual Enumerator<boost::shared_ptr<const DiskGroup>> GetDiskGroups() const;
  virtual Enumerator<boost::shared_ptr<DiskGroup>> GetDiskGroups();
  virtual Enumerator<boost::shared_ptr<const Disk>> GetDisks() const;
  virtual Enumerator<boost::shared_ptr<Disk>> GetDisks();
  // The disk spaces of all groups, group by group.
  virtual Enumerator<boost::shared_ptr<const DiskSpace>> GetDiskSpaces() const;
  virtual Enumerator<boost::shared_ptr<DiskSpace>> GetDiskSpaces();
  virtual Enumerator<boost::shared_ptr<const OperatingSystem>> GetOperatingSystems() const;
  virtual Enumerator<boost::shared_ptr<OperatingSystem>> GetOperatingSystems();
  virtual boost::shared_ptr<OperatingSystem> GetActiveOperatingSystem() const { return GetImpl()->active.lock(); }
  virtual void Accept(Visitor& visitor) = 0;
  virtual const Impl* GetImpl() const = 0;

  Enumerator<boost::shared_ptr<DiskGroup>> EnumerateChildren(DiskGroup*) { return GetDiskGroups(); }
  Enumerator<boost::shared_ptr<const DiskGroup>> EnumerateChildren(DiskGroup*) const { return GetDiskGroups(); }
  Enumerator<boost::shared_ptr<OperatingSystem>> EnumerateChildren(OperatingSystem*) { return GetOperatingSystems(); }
  Enumerator<boost::shared_ptr<const OperatingSystem>> EnumerateChildren(OperatingSystem*) const {
    return GetOperatingSystems();
  }
  Enumerator<boost::shared_ptr<DiskSpace>> EnumerateChildren(DiskSpace*) { return GetDiskSpaces(); }
  Enumerator<boost::shared_ptr<const DiskSpace>> EnumerateChildren(DiskSpace*) const { return GetDiskSpaces(); }
  Enumerator<boost::shared_ptr<Disk>> EnumerateChildren(Disk*) { return GetDisks(); }
  Enumerator<boost::shared_ptr<const Disk>> EnumerateChildren(Disk*) const { return GetDisks(); }
};

namespace Detail {

// The shared body of the three kinds: the data block and the swap.
template <class Kind, class Owner, class Block>
class ComputerOf : public Computer, public OwnedBy<Kind, Owner> {
 public:
  const Impl* GetImpl() const override { return impl_.get(); }
  void Accept(Visitor& visitor) override { visitor.Visit(static_cast<Kind&>(*this)); }
  // Exchanges the data blocks and nothing else.
  void Swap(Kind& other) noexcept { impl_.swap(other.impl_); }

 protected:
  explicit ComputerOf(Block* impl) : impl_(impl) {}
  const Block& GetBlock() const { return *impl_; }

 private:
  boost::shared_ptr<Block> impl_;
};

}  // namespace Detail

class LocalComputer : public Detail::ComputerOf<LocalComputer, View, Computer::Impl> {
 public:
  LocalComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                const OperatingSystemRecord& systems);
  boost::shared_ptr<View> GetView() override { return GetOwner(); }
  boost::shared_ptr<const View> GetView() const override { return GetOwner(); }
};

class ForeignComputer : public Detail::ComputerOf<ForeignComputer, View, Computer::Impl> {
 public:
  ForeignComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                  const OperatingSystemRecord& systems);
  boost::shared_ptr<View> GetView() override { return GetOwner(); }
  boost::shared_ptr<const View> GetView() const override { return GetOwner(); }
};

namespace Detail {
struct ArchiveComputerImpl : Computer::Impl {
  ArchiveComputerRecord record;
};
}  // namespace Detail

class ArchiveComputer : public Detail::ComputerOf<ArchiveComputer, Archive, Detail::ArchiveComputerImpl> {
 public:
  using Impl = Detail::ArchiveComputerImpl;

  ArchiveComputer(Symbol symbol, const DiskList& disks, const DiskGroupList& groups,
                  const ArchiveComputerRecord& record, const OperatingSystemRecord& systems);
  // Through the archive to its view: empty when either is gone.
  boost::shared_ptr<View> GetView() override;
  boost::shared_ptr<const View> GetView() const override;

  uint32_t GetFirstNumber() const { return GetBlock().record.firstNumber; }
  std::u16string GetName() const { return GetBlock().record.name; }
  uint32_t GetSecondNumber() const { return GetBlock().record.secondNumber; }
  Common::Guid GetGuid() const { return GetBlock().record.guid; }
};

class Archive : public NonCopyAble_::NonCopyAble,
                public Detail::OwnedBy<Archive, View>,
                public Detail::EnumerableVia<ArchiveComputer, Archive> {
 public:
  struct Holder {
    Symbol symbol;
    ArchiveComputerList computers;
  };

  Archive(Symbol symbol, const ArchiveComputerList& computers) : holder_(new Holder{symbol, computers}) {}
  virtual ~Archive() = default;

  Symbol GetSymbol() const { return holder_->symbol; }
  Enumerator<boost::shared_ptr<ArchiveComputer>> EnumerateChildren(ArchiveComputer*) {
    return Detail::EnumerateList(holder_->computers);
  }
  Enumerator<boost::shared_ptr<const ArchiveComputer>> EnumerateChildren(ArchiveComputer*) const {
    return Detail::EnumerateConstList<ArchiveComputer>(holder_->computers);
  }

 private:
  boost::shared_ptr<Holder> holder_;
};

// The computers of every archive, archive by archive; archives without
// computers are skipped.
inline Enumerator<boost::shared_ptr<ArchiveComputer>> EnumerateArchiveComputers(
    const Enumerator<boost::shared_ptr<Archive>>& archives) {
  return OrvCommon::MakeChainEnumerator(
      OrvCommon::MakeTransformEnumerator(archives, Functors::GetEnumerator<ArchiveComputer>()));
}

}  // namespace Zoapi
