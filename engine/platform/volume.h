#pragma once
// A volume as the platform sees it: the sectors it covers, the mount points
// it holds, its state, its lock target and the control requests it serves.
// The computer model binds volumes to portions by their extents.
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/orv/type_list.h"
#include "component/mount_point.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/locking.h"
#include "engine/core/base/object_bases.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/disk_range.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {

class MountPointManager;
class SnapshotVolume;
class VolumeIoctl;

namespace VolumeLockType {
// 0 locks nothing; the portion locker takes 1 and 2.
enum class ID : uint32_t { None = 0, Shared = 1, Exclusive = 2 };
}  // namespace VolumeLockType

namespace VolumeCodes {
// A lock the platform refused; thrown by Lock.
constexpr uint32_t kLockRefused = 0x101801;
constexpr uint32_t kNotSupported = 0x100C07;
}  // namespace VolumeCodes

// The answer for a request a volume kind does not serve.
Common::Error VolumeNotSupported(uint64_t lineTag);

class Volume : public Locking::Target<VolumeLockType::ID>,
               public virtual IdObject,
               public virtual PropertyObjectImpl,
               public EnableWiseFromThis<Volume> {
 public:
  using Extents = std::set<Platform::DiskRange>;
  using MountPoints = std::set<MountPoint>;
  // One holder of a lock on the volume: a value and the names that go with it.
  using Lockers = std::list<std::pair<uint64_t, std::list<std::u16string>>>;

  enum State : uint32_t { kNormal = 0, kZombie = 1 };

  class MatchPolicy {
   public:
    virtual ~MatchPolicy() = default;
    virtual bool Match(const Volume& volume, const Extents& extents, const Extents& aux) const = 0;
  };
  // Same extents, element by element; aux is not looked at.
  class ExactMatchPolicy : public MatchPolicy {
   public:
    bool Match(const Volume& volume, const Extents& extents, const Extents& aux) const override;
    static const ExactMatchPolicy& Instance();
  };

  // A one-word value object that no volume kind of this platform fills.
  struct Word {
    uint32_t value = 0;
  };

  Volume(const Extents& extents, uint32_t tag);
  Volume(const Volume& other);
  Volume& operator=(const Volume&) = delete;
  // Gives back every mount point it still holds to a living manager.
  ~Volume() override;

  virtual Volume* Clone() const = 0;
  virtual WeakObject<SimpleDisk> GetSimpleDisk() const = 0;
  virtual uint64_t GetNumber() const = 0;
  virtual std::u16string GetName() const { return std::u16string(); }
  virtual Common::Error GetLockers(Lockers& lockers) const;
  virtual Word GetWord() const = 0;
  virtual Common::Error IOCTL(VolumeIoctl& request);
  // What a clone reads the volume's data from; none for the kinds of this
  // platform, whose data are read through their portions.
  virtual std::unique_ptr<SnapshotVolume> CreateDataSource();
  virtual bool SupportsFileSystem(uint32_t fsType) const = 0;
  virtual uint32_t GetFlags() const { return 0; }
  virtual void InitProperties() = 0;
  // Sets the platform lock back to the kind's own: every kind of this
  // platform starts with "NoPlatformLock" false, whatever `flag` asks.
  virtual void ResetPlatformLock(bool flag) { InitProperties(); }
  virtual Common::Error SetTag(uint32_t tag);
  // The platform side of a mount point change; success by default.
  virtual Common::Error AddMountPoint(const MountPoint& point) { return Common::Error(); }
  virtual Common::Error RemoveMountPoint(const MountPoint& point) { return Common::Error(); }

  const Extents& GetExtents() const noexcept { return extents_; }
  const MountPoints& GetMountPoints() const noexcept { return mountPoints_; }
  // Replaces the set without telling the platform or the manager.
  void AssignMountPoints(const MountPoints& points) { mountPoints_ = points; }
  void SetMountPointManager(const WeakObject<MountPointManager>& manager) { manager_ = manager; }
  // Gives back the mount points the engine made for its own use of the
  // volume and adds them to `released`; a failure is logged, not passed on.
  // This platform's volumes are never given such mount points.
  virtual void DeallocateTemporaryMountPoints(std::set<std::u16string>& released) {}
  // The letter of the first drive-letter mount point; 0 when none.
  char GetLetter() const;
  bool Matches(const Extents& extents, const Extents& aux) const;
  // Whether Matches is equality of the extents and nothing else, so a
  // volume may be looked up by them.
  bool MatchesByExtentsOnly() const noexcept { return matchPolicy_ == &ExactMatchPolicy::Instance(); }
  // How many times Matches has run in this process: the binding tests read
  // it to see how the matching grows.
  static uint64_t MatchCalls() noexcept;
  // Brings the mount points to exactly `wanted`, telling the platform and
  // the manager; on failure the allocations not yet used are given back.
  void SetMountPoints(const MountPoints& wanted);
  uint32_t GetState() const noexcept { return state_; }
  void SetState(uint32_t state);
  uint32_t GetTag() const noexcept { return tag_; }

  // Send the dismount requests; a refusal is thrown as Fdisk::Error.
  void Dismount();
  void DismountReal();
  static void DismountIfPresent(const WiseObject<Volume>& volume);
  static void DismountRealIfPresent(const WiseObject<Volume>& volume);

  std::string ToString() const;

 private:
  void ChangeMountPoints(const MountPoints& wanted, bool bookkeepingOnly);

  uint32_t tag_;
  WeakObject<MountPointManager> manager_;
  MountPoints mountPoints_;
  Extents extents_;
  const MatchPolicy* matchPolicy_;
  uint32_t state_;
};

class EnableSystemRestore;
class CheckSystemRestore;
class SetVolLabel;
class GetVolParams;
class SetVolLetter;
class SetVolPath;
class DismountVolume;
class DismountRealVolume;
class UnhideVolume;
class ResizeVolume;

// The default answer of a volume request nobody carries out: 0x100C07.
struct NotImplementedErrorMaker {
  template <class R>
  static R Make() {
    return VolumeNotSupported(COMMON_LINE_TAG);
  }
};

// A control request of a volume; each kind calls its own visit.
class VolumeIoctl {
 public:
  using Visitor = OrvCommon::TL::Visitor<
      OrvCommon::TL::MakeTypeList<EnableSystemRestore, CheckSystemRestore, SetVolLabel, GetVolParams,
                                  SetVolLetter, SetVolPath, DismountVolume, DismountRealVolume, UnhideVolume,
                                  ResizeVolume>::Type,
      OrvCommon::TL::ObjectAccessPolicies::ByPlainReference, Common::Error>;
  // Answers every request "not supported".
  class VisitorStub : public OrvCommon::TL::MakeVisitorStub<Visitor, NotImplementedErrorMaker>::Type {};

  virtual ~VolumeIoctl() = default;
  virtual Common::Error Accept(Visitor& visitor) = 0;
};

template <class Self>
class VolumeIoctlOf : public VolumeIoctl {
 public:
  Common::Error Accept(Visitor& visitor) override { return visitor.Visit(static_cast<Self&>(*this)); }
};

class EnableSystemRestore : public VolumeIoctlOf<EnableSystemRestore> {
 public:
  explicit EnableSystemRestore(bool enable) : enable_(enable) {}
  bool IsEnable() const noexcept { return enable_; }

 private:
  bool enable_;
};

class CheckSystemRestore : public VolumeIoctlOf<CheckSystemRestore> {
 public:
  bool IsEnabled() const noexcept { return enabled_; }
  void SetEnabled(bool enabled) noexcept { enabled_ = enabled; }

 private:
  bool enabled_ = false;
};

class SetVolLabel : public VolumeIoctlOf<SetVolLabel> {
 public:
  explicit SetVolLabel(const std::u16string& label) : label_(label) {}
  const std::u16string& GetLabel() const noexcept { return label_; }

 private:
  std::u16string label_;
};

class GetVolParams : public VolumeIoctlOf<GetVolParams> {
 public:
  explicit GetVolParams(bool full) : full_(full) {}
  bool IsFull() const noexcept { return full_; }
  const std::u16string& GetVolumePath() const noexcept { return volumePath_; }
  void SetVolumePath(const std::u16string& value) { volumePath_ = value; }
  const std::u16string& GetDeviceName() const noexcept { return deviceName_; }
  void SetDeviceName(const std::u16string& value) { deviceName_ = value; }
  const std::u16string& GetPhysicalName() const noexcept { return physicalName_; }
  void SetPhysicalName(const std::u16string& value) { physicalName_ = value; }
  const std::string& GetDescription() const noexcept { return description_; }
  void SetDescription(const std::string& value) { description_ = value; }
  // Meaningful only once a volume has answered.
  uint32_t GetIndex() const noexcept { return index_; }
  void SetIndex(uint32_t value) noexcept { index_ = value; }

 private:
  bool full_;
  std::u16string volumePath_;
  std::u16string deviceName_;
  std::u16string physicalName_;
  std::string description_;
  uint32_t index_ = 0;
};

class SetVolLetter : public VolumeIoctlOf<SetVolLetter> {};
class SetVolPath : public VolumeIoctlOf<SetVolPath> {};

class DismountVolume : public VolumeIoctl {
 public:
  Common::Error Accept(Visitor& visitor) override { return visitor.Visit(*this); }
};

class DismountRealVolume : public DismountVolume {
 public:
  Common::Error Accept(Visitor& visitor) override { return visitor.Visit(*this); }
};

class UnhideVolume : public VolumeIoctlOf<UnhideVolume> {};

class ResizeVolume : public VolumeIoctlOf<ResizeVolume> {
 public:
  explicit ResizeVolume(uint64_t newSize) : newSize_(newSize) {}
  uint64_t GetNewSize() const noexcept { return newSize_; }

 private:
  uint64_t newSize_;
};

}  // namespace Fdisk
