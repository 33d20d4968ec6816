#pragma once
// Typed access to one volume context that hides which fields the caller's
// interface version knows: a field the version lacks is dropped when set and
// reads as not set. Each holder keeps its own copy of the context.
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "component/packets/volume_contexts.h"

namespace DiskManagementEx {
namespace Supp {

using PreferableSpaceList = Optional<std::list<PreferableDiskSpace>>;

// The fields of a create-volume holder in the order of its operations.
#define CORVANE_CREATE_HOLDER_FIELDS(PAIR) \
  PAIR(Letter, uint8_t) \
  PAIR(Offset, uint64_t) \
  PAIR(Size, uint64_t) \
  PAIR(FileSystemType, std::u16string) \
  PAIR(BlockSize, uint64_t) \
  PAIR(SectorSize, uint64_t) \
  PAIR(Label, std::u16string) \
  PAIR(Boot, bool) \
  PAIR(System, bool) \
  PAIR(LayoutType, std::u16string) \
  PAIR(HumanReadableName, std::u16string) \
  PAIR(Primary, bool) \
  PAIR(Active, bool) \
  PAIR(PartitionType, std::u16string) \
  PAIR(HiddenType, std::u16string) \
  PAIR(TargetSpaceId, Guid) \
  PAIR(SourceSpaceId, Guid) \
  PAIR(ResultPartitionId, Guid) \
  PAIR(Retained, bool) \
  PAIR(OperatingSystemID, Guid)

#define CORVANE_HOLDER_PAIR_PURE(Field, Type)                        \
  virtual void Set##Field(const Optional<Type>& value) = 0;          \
  virtual const Optional<Type>& Get##Field() const = 0;

#define CORVANE_HOLDER_PAIR_PURE_BY_VALUE(Field, Type)               \
  virtual void Set##Field(const Optional<Type>& value) = 0;          \
  virtual Optional<Type> Get##Field() const = 0;

class ChangeVolumeContextHolder {
 public:
  virtual ~ChangeVolumeContextHolder() = default;
  virtual OperationCode GetOperationCode() const = 0;
  virtual VolumeContext& GetContext() = 0;
  CORVANE_HOLDER_PAIR_PURE(Letter, uint8_t)
  CORVANE_HOLDER_PAIR_PURE(Offset, uint64_t)
  CORVANE_HOLDER_PAIR_PURE(Size, uint64_t)
  CORVANE_HOLDER_PAIR_PURE(FileSystemType, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(BlockSize, uint64_t)
  CORVANE_HOLDER_PAIR_PURE(SectorSize, uint64_t)
  CORVANE_HOLDER_PAIR_PURE(Label, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(Boot, bool)
  CORVANE_HOLDER_PAIR_PURE(System, bool)
  CORVANE_HOLDER_PAIR_PURE(HumanReadableName, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(Primary, bool)
  CORVANE_HOLDER_PAIR_PURE(Active, bool)
  CORVANE_HOLDER_PAIR_PURE(PartitionType, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(HiddenType, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(TargetSpaceId, Guid)
  CORVANE_HOLDER_PAIR_PURE(Retained, bool)
  CORVANE_HOLDER_PAIR_PURE(OperatingSystemID, Guid)
  CORVANE_HOLDER_PAIR_PURE(ExactSpace, std::list<SubDisk>)
  CORVANE_HOLDER_PAIR_PURE_BY_VALUE(MbrSpecificPartitionType, uint8_t)
  CORVANE_HOLDER_PAIR_PURE_BY_VALUE(SpacePerINode, uint32_t)
};

class FormatVolumeContextHolder {
 public:
  virtual ~FormatVolumeContextHolder() = default;
  virtual VolumeContext& GetContext() = 0;
  CORVANE_HOLDER_PAIR_PURE(FileSystemType, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(BlockSize, uint64_t)
  CORVANE_HOLDER_PAIR_PURE(Label, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(PartitionType, std::u16string)
  CORVANE_HOLDER_PAIR_PURE(TargetSpaceId, Guid)
  CORVANE_HOLDER_PAIR_PURE(OperatingSystemID, Guid)
};

class CreateVolumeContextHolder {
 public:
  virtual ~CreateVolumeContextHolder() = default;
  virtual VolumeContext& GetContext() = 0;
  CORVANE_CREATE_HOLDER_FIELDS(CORVANE_HOLDER_PAIR_PURE)
  // Fills the extents from preferred disks; each gets the given sector size.
  virtual void SetSpace(const PreferableSpaceList& spaces, uint32_t sectorSize) = 0;
  virtual PreferableSpaceList GetPreferableSpace() const = 0;
  CORVANE_HOLDER_PAIR_PURE(ExactSpace, std::list<SubDisk>)
  CORVANE_HOLDER_PAIR_PURE_BY_VALUE(MbrSpecificPartitionType, uint8_t)
};

class CopyVolumeContextHolder : public CreateVolumeContextHolder {};
class MoveVolumeContextHolder : public CopyVolumeContextHolder {};

#undef CORVANE_HOLDER_PAIR_PURE
#undef CORVANE_HOLDER_PAIR_PURE_BY_VALUE

// The accessors work on the concrete holder's own context through context_;
// an operation the interface I declares is overridden, the rest are new.
#define CORVANE_HOLDER_PAIR(Field, Type)                                               \
  virtual void Set##Field(const Optional<Type>& value) { this->context_->Field = value; } \
  virtual const Optional<Type>& Get##Field() const { return this->context_->Field; }

template <class I>
class VolumeContextHolderImpl1 : public I {
 public:
  VolumeContext& GetContext() override { return *context_; }
  CORVANE_CREATE_HOLDER_FIELDS(CORVANE_HOLDER_PAIR)

  virtual void SetSpace(const PreferableSpaceList& spaces, uint32_t sectorSize) {
    context_->Space.Reset();
    if (!spaces.IsInit) return;
    context_->Space.IsInit = true;
    for (const PreferableDiskSpace& space : spaces.Value) {
      SubDisk extent;
      extent.DiskID = space.DiskID;
      extent.Size = space.Size.IsInit ? space.Size.Value : 0;
      extent.SectorSize = sectorSize;
      context_->Space.Value.push_back(extent);
    }
  }
  // Older hosts name their preferred disks through the extents; a size of 0
  // there means "no size".
  virtual PreferableSpaceList GetPreferableSpace() const {
    PreferableSpaceList result;
    if (!context_->Space.IsInit) return result;
    result.IsInit = true;
    for (const SubDisk& extent : context_->Space.Value) {
      PreferableDiskSpace space;
      space.DiskID = extent.DiskID;
      if (extent.Size != 0) space.Size = extent.Size;
      result.Value.push_back(space);
    }
    return result;
  }

  CORVANE_HOLDER_PAIR(ExactSpace, std::list<SubDisk>)
  // Unknown below version 4: dropped.
  virtual void SetMbrSpecificPartitionType(const Optional<uint8_t>&) {}
  virtual Optional<uint8_t> GetMbrSpecificPartitionType() const { return Optional<uint8_t>(); }
  // Unknown below version 5: dropped.
  virtual void SetSpacePerINode(const Optional<uint32_t>&) {}
  virtual Optional<uint32_t> GetSpacePerINode() const { return Optional<uint32_t>(); }

 protected:
  // The concrete holder owns the context; only its address is kept here.
  explicit VolumeContextHolderImpl1(VolumeContext* context) : context_(context) {}
  VolumeContext* context_;
};

#undef CORVANE_HOLDER_PAIR
#undef CORVANE_CREATE_HOLDER_FIELDS

template <class I>
class VolumeContextHolderImpl3 : public VolumeContextHolderImpl1<I> {
 public:
  PreferableSpaceList GetPreferableSpace() const override { return this->context_->PreferableSpace; }
  virtual void SetPreferableSpace(const PreferableSpaceList& spaces) { this->context_->PreferableSpace = spaces; }

 protected:
  using VolumeContextHolderImpl1<I>::VolumeContextHolderImpl1;
};

template <class I>
class VolumeContextHolderImpl4 : public VolumeContextHolderImpl3<I> {
 public:
  void SetMbrSpecificPartitionType(const Optional<uint8_t>& value) override {
    this->context_->MbrSpecificPartitionType = value;
  }
  Optional<uint8_t> GetMbrSpecificPartitionType() const override { return this->context_->MbrSpecificPartitionType; }

 protected:
  using VolumeContextHolderImpl3<I>::VolumeContextHolderImpl3;
};

template <class I>
class VolumeContextHolderImpl5 : public VolumeContextHolderImpl4<I> {
 public:
  void SetSpacePerINode(const Optional<uint32_t>& value) override { this->context_->SpacePerINode = value; }
  Optional<uint32_t> GetSpacePerINode() const override { return this->context_->SpacePerINode; }

 protected:
  using VolumeContextHolderImpl4<I>::VolumeContextHolderImpl4;
};

// Concrete holders: Held is the context class kept, Level the template.
template <template <class> class Level, class I, class Held>
class HeldVolumeContext : public Level<I> {
 protected:
  // Copies every field, the operation code included, whatever the source's class.
  explicit HeldVolumeContext(const VolumeContext& source) : Level<I>(&held_) {
    static_cast<VolumeContext&>(held_) = source;
  }
  Held held_;
};

#define CORVANE_CHANGE_HOLDER(Name, Level)                                                  \
  class Name final : public HeldVolumeContext<Level, ChangeVolumeContextHolder, ChangeVolumeContext> { \
   public:                                                                                  \
    explicit Name(const VolumeContext& source) : HeldVolumeContext(source) {}               \
    OperationCode GetOperationCode() const override;                                        \
  };
CORVANE_CHANGE_HOLDER(ChangeVolumeContextHolderImpl1, VolumeContextHolderImpl1)
CORVANE_CHANGE_HOLDER(ChangeVolumeContextHolderImpl3, VolumeContextHolderImpl3)
CORVANE_CHANGE_HOLDER(ChangeVolumeContextHolderImpl4, VolumeContextHolderImpl4)
CORVANE_CHANGE_HOLDER(ChangeVolumeContextHolderImpl5, VolumeContextHolderImpl5)
#undef CORVANE_CHANGE_HOLDER

// Hosts below version 3 ask for a format as a change-volume operation.
class FormatVolumeContextHolderImpl1 final
    : public HeldVolumeContext<VolumeContextHolderImpl1, FormatVolumeContextHolder, ChangeVolumeContext> {
 public:
  explicit FormatVolumeContextHolderImpl1(const VolumeContext& source);
};

#define CORVANE_PLAIN_HOLDER(Name, Level, Interface, Held)                   \
  class Name final : public HeldVolumeContext<Level, Interface, Held> {     \
   public:                                                                  \
    explicit Name(const VolumeContext& source) : HeldVolumeContext(source) {} \
  };
CORVANE_PLAIN_HOLDER(FormatVolumeContextHolderImpl3, VolumeContextHolderImpl3, FormatVolumeContextHolder,
                     FormatVolumeContext)
CORVANE_PLAIN_HOLDER(CreateVolumeContextHolderImpl1, VolumeContextHolderImpl1, CreateVolumeContextHolder,
                     CreateVolumeContext)
CORVANE_PLAIN_HOLDER(CreateVolumeContextHolderImpl3, VolumeContextHolderImpl3, CreateVolumeContextHolder,
                     CreateVolumeContext)
CORVANE_PLAIN_HOLDER(CreateVolumeContextHolderImpl4, VolumeContextHolderImpl4, CreateVolumeContextHolder,
                     CreateVolumeContext)
CORVANE_PLAIN_HOLDER(CopyVolumeContextHolderImpl4, VolumeContextHolderImpl4, CopyVolumeContextHolder,
                     CopyVolumeContext)
CORVANE_PLAIN_HOLDER(MoveVolumeContextHolderImpl4, VolumeContextHolderImpl4, MoveVolumeContextHolder,
                     MoveVolumeContext)
#undef CORVANE_PLAIN_HOLDER

// The level follows the caller's interface version (the whole 64 bits).
boost::shared_ptr<ChangeVolumeContextHolder> MakeChangeVolumeContextHolder(uint64_t version,
                                                                           const VolumeContext& context);
boost::shared_ptr<FormatVolumeContextHolder> MakeFormatVolumeContextHolder(uint64_t version,
                                                                           const VolumeContext& context);
std::unique_ptr<CreateVolumeContextHolder> MakeCreateVolumeContextHolder(uint64_t version,
                                                                         const VolumeContext& context);
// Copy and move holders are the same for every version.
std::unique_ptr<CopyVolumeContextHolder> MakeCopyVolumeContextHolder(uint64_t version, const VolumeContext& context);
std::unique_ptr<MoveVolumeContextHolder> MakeMoveVolumeContextHolder(uint64_t version, const VolumeContext& context);

}  // namespace Supp
}  // namespace DiskManagementEx
