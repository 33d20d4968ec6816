#pragma once
// The disk spaces of a view disk group: each engine portion of the group
// becomes a volume or a free space of its location's kind, a volume with
// the parameter record copied from the location.
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <utility>
#include <vector>

#include "api/model/disk_space.h"
#include "api/model/params.h"
#include "engine/model/location.h"
#include "engine/model/portion.h"

namespace Zoapi {

// What a build notes of a table group's spaces (GPT and MBR groups alone):
// the members they were made of, one a space, in order. The next build
// checks it to keep the group whole; this build's later steps read a
// space's portion off it.
struct GroupBuildNote {
  std::vector<std::pair<Fdisk::InternalID, Fdisk::WeakObject<Fdisk::PortionImpl>>> members;
  // The disks the spaces' pieces were linked to, by the symbols the pieces
  // name, once they were linked (`linked`). A group kept whole carries them
  // on: while each is still the computer's disk of its symbol, its pieces
  // are linked as a new linking would link them. Filled by the linking
  // after the group is made, so it is the one part of a note that changes.
  mutable std::vector<std::pair<Symbol, boost::weak_ptr<Disk>>> disks;
  mutable bool linked = false;
};

class DiskGroupCreator;
class ViewBuildContext;
class ViewBuilderBase;

// Makes the view group of the creator's engine group and stores it as the
// creator's result. A group device without a view device: 0x360003; an
// expired portion: BadWeakPtr 0x100C01.
void AssembleGroup(DiskGroupCreator& creator, ViewBuildContext& context,
                   const Fdisk::WiseObject<Fdisk::PortionGroup>& group,
                   const boost::shared_ptr<PS::GroupParamsBase>& record);

namespace DiskSpaceCreator {

// Whether two scheme locations give equal extent sets (GetExtents), read
// off the entry for a table kind's one range instead of building both sets.
bool SameExtents(const Fdisk::PS::Portion::Location& a, const Fdisk::PS::Portion::Location& b);

// Turns one portion into the disk space of its location's kind; an archive
// location makes none.
class RealCreator : public Fdisk::Portion::LocationDeepVisitor {
 public:
  RealCreator(ViewBuildContext& context, ViewBuilderBase& builder, const Fdisk::ObjectHandle& handle,
              const Fdisk::WiseObject<Fdisk::PortionImpl>& portion)
      : context_(context), builder_(builder), handle_(handle), portion_(portion) {}

  using Fdisk::Portion::LocationDeepVisitor::Visit;
  void Visit(const Fdisk::MbrLocation& location) override;
  void Visit(const Fdisk::GptLocation& location) override;
  void Visit(const Fdisk::LdmLocation& location) override;
  void Visit(const Fdisk::RawLocation& location) override;
  void Visit(const Fdisk::AppleLocation& location) override;
  void Visit(const Fdisk::MdLocation& location) override;
  void Visit(const Fdisk::UnsupportedLocation& location) override;

  const boost::shared_ptr<DiskSpace>& GetResult() const noexcept { return result_; }

  // Size, the three flags, and the description and physical name of the
  // portion's platform volume; missing or mistyped texts are traced and
  // left empty.
  static void FillParamsBase(const RealCreator& creator, PS::VolumeParamsBase& record,
                             const Fdisk::Portion::Location& location);
  static void FillParamsBase(const Fdisk::PortionImpl& portion, PS::VolumeParamsBase& record,
                             const Fdisk::Portion::Location& location);

 private:
  // The view's volume of this symbol, kept as it is, when it shows this
  // same table entry with this same record; its file system is then read
  // from this portion.
  template <class Kind, class Params>
  bool KeepShown(Symbol symbol, const Params& params);
  template <class Kind, class Params, class MakeFree, class MakeVolume>
  void Create(const Fdisk::Portion::Location& location, bool asVolume, Params& params, MakeFree makeFree,
              MakeVolume makeVolume);

  ViewBuildContext& context_;
  ViewBuilderBase& builder_;
  Fdisk::ObjectHandle handle_;
  Fdisk::WiseObject<Fdisk::PortionImpl> portion_;
  boost::shared_ptr<DiskSpace> result_;
};

}  // namespace DiskSpaceCreator
}  // namespace Zoapi
