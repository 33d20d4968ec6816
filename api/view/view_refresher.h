#pragma once
// Keeping a view's objects through a rebuild. For every object the new
// build makes, the object of the same identity that the view already shows
// takes the new content, and the client's pointers stay good: disks,
// volumes and free spaces are found again by symbol and exact class, disk
// groups by symbol, and the local computer is the view's own. The content
// is never copied: the two objects exchange their data holders, and the
// new object, now with the old content, is dropped.
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "api/model/computer.h"
#include "api/model/device.h"
#include "api/model/disk_group.h"
#include "api/model/free_space.h"
#include "api/view/view.h"
#include "api/view/view_builder.h"

namespace Zoapi {

// The view's disks, volumes, free spaces and disk groups by symbol, taken
// in one walk: for each symbol and family the object the lookups by symbol
// would find first.
class ViewObjectIndex {
 public:
  explicit ViewObjectIndex(View& view);

  // Null when the view has none.
  boost::shared_ptr<DiskSpace> FindSpace(const boost::shared_ptr<FreeSpace>& fresh) const;
  boost::shared_ptr<DiskSpace> FindSpace(const boost::shared_ptr<Volume>& fresh) const;
  boost::shared_ptr<DiskSpace> FindVolume(Symbol symbol) const;
  boost::shared_ptr<Device> FindDisk(Symbol symbol) const;
  boost::shared_ptr<DiskGroup> FindGroup(Symbol symbol) const;

  // Objects by symbol in an open-addressed table: one slot array, no node
  // per object, a lookup a hash and a probe or two.
  template <class Object>
  class Table {
   public:
    // The first of the objects under each symbol is the one found.
    void Fill(std::vector<boost::shared_ptr<Object>> objects);
    boost::shared_ptr<Object> Find(const Symbol& symbol) const;

   private:
    size_t SlotOf(const Symbol& symbol) const;

    std::vector<std::pair<Symbol, boost::shared_ptr<Object>>> slots_;
  };

 private:
  Table<DiskSpace> volumes_;
  Table<DiskSpace> freeSpaces_;
  Table<Device> disks_;
  Table<DiskGroup> groups_;
};

// The view's object of the fresh one's symbol and class, now holding the
// fresh content; the fresh object itself when the view has none. The
// view's overloads index the view anew on each call; a build asks one
// index for all its objects.
boost::shared_ptr<MdFreeSpace> ReuseObject(View& view, const boost::shared_ptr<MdFreeSpace>& fresh);
boost::shared_ptr<MdFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<MdFreeSpace>& fresh);
boost::shared_ptr<MbrFreeSpace> ReuseObject(View& view, const boost::shared_ptr<MbrFreeSpace>& fresh);
boost::shared_ptr<MbrFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<MbrFreeSpace>& fresh);
boost::shared_ptr<GptFreeSpace> ReuseObject(View& view, const boost::shared_ptr<GptFreeSpace>& fresh);
boost::shared_ptr<GptFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<GptFreeSpace>& fresh);
boost::shared_ptr<LdmFreeSpace> ReuseObject(View& view, const boost::shared_ptr<LdmFreeSpace>& fresh);
boost::shared_ptr<LdmFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<LdmFreeSpace>& fresh);
boost::shared_ptr<RawFreeSpace> ReuseObject(View& view, const boost::shared_ptr<RawFreeSpace>& fresh);
boost::shared_ptr<RawFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<RawFreeSpace>& fresh);
boost::shared_ptr<ApmFreeSpace> ReuseObject(View& view, const boost::shared_ptr<ApmFreeSpace>& fresh);
boost::shared_ptr<ApmFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<ApmFreeSpace>& fresh);
boost::shared_ptr<UnsupportedFreeSpace> ReuseObject(View& view, const boost::shared_ptr<UnsupportedFreeSpace>& fresh);
boost::shared_ptr<UnsupportedFreeSpace> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<UnsupportedFreeSpace>& fresh);
boost::shared_ptr<MdVolume> ReuseObject(View& view, const boost::shared_ptr<MdVolume>& fresh);
boost::shared_ptr<MdVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<MdVolume>& fresh);
boost::shared_ptr<MbrVolume> ReuseObject(View& view, const boost::shared_ptr<MbrVolume>& fresh);
boost::shared_ptr<MbrVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<MbrVolume>& fresh);
boost::shared_ptr<GptVolume> ReuseObject(View& view, const boost::shared_ptr<GptVolume>& fresh);
boost::shared_ptr<GptVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<GptVolume>& fresh);
boost::shared_ptr<LdmVolume> ReuseObject(View& view, const boost::shared_ptr<LdmVolume>& fresh);
boost::shared_ptr<LdmVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<LdmVolume>& fresh);
boost::shared_ptr<RawVolume> ReuseObject(View& view, const boost::shared_ptr<RawVolume>& fresh);
boost::shared_ptr<RawVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<RawVolume>& fresh);
boost::shared_ptr<ApmVolume> ReuseObject(View& view, const boost::shared_ptr<ApmVolume>& fresh);
boost::shared_ptr<ApmVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<ApmVolume>& fresh);
boost::shared_ptr<UnsupportedVolume> ReuseObject(View& view, const boost::shared_ptr<UnsupportedVolume>& fresh);
boost::shared_ptr<UnsupportedVolume> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<UnsupportedVolume>& fresh);
boost::shared_ptr<MissingDisk> ReuseObject(View& view, const boost::shared_ptr<MissingDisk>& fresh);
boost::shared_ptr<MissingDisk> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<MissingDisk>& fresh);
boost::shared_ptr<FixedDisk> ReuseObject(View& view, const boost::shared_ptr<FixedDisk>& fresh);
boost::shared_ptr<FixedDisk> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<FixedDisk>& fresh);
// The first group of the symbol in the view's computer order.
boost::shared_ptr<DiskGroup> ReuseObject(View& view, const boost::shared_ptr<DiskGroup>& fresh);
boost::shared_ptr<DiskGroup> ReuseObject(const ViewObjectIndex& index, const boost::shared_ptr<DiskGroup>& fresh);
// The view's local computer whatever symbol the build gave it.
boost::shared_ptr<LocalComputer> ReuseObject(View& view, const boost::shared_ptr<LocalComputer>& fresh);

// The builder that rebuilds a view in place: each object it is asked for
// is made new first, then exchanged into the view's object of the same
// identity where there is one. It relies on the build making a computer's
// contents before the computer, so the lookups still see the old content.
class ViewRefresher : public ViewBuilder {
 public:
  explicit ViewRefresher(const boost::shared_ptr<View>& view) : view_(view) {}

  // The bound view itself, with its own flag and chain.
  boost::shared_ptr<View> CreateView(uint32_t real, const StoredCommandList& commands) override;
  boost::shared_ptr<LocalComputer> CreateLocalComputer(Symbol symbol, const DiskList& disks,
                                                       const DiskGroupList& groups,
                                                       const OperatingSystemRecord& systems) override;
  ZOAPI_FREE_SPACE_KINDS(ZOAPI_FREE_SPACE_SLOT_OVERRIDE)
  ZOAPI_VOLUME_KINDS(ZOAPI_VOLUME_SLOT_OVERRIDE)
  // The build never asks for a RAID device; the refresher makes none.
  ZOAPI_DEVICE_SLOT_OVERRIDES
  boost::shared_ptr<DiskSpace> FindShownVolume(Symbol symbol) override;
  boost::shared_ptr<DiskGroup> FindShownGroup(Symbol symbol) override;

 private:
  const ViewObjectIndex& Index();

  boost::shared_ptr<View> view_;
  std::unique_ptr<ViewObjectIndex> index_;
};

}  // namespace Zoapi
