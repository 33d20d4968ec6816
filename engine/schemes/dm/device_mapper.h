#pragma once
// The engine's own volume I/O for dynamic and md volumes. A volume (the
// Plextor) is a set of plexes holding the same data; a plex lays the
// volume's sectors out over numbered columns; a column concatenates
// sub-disks, each a run of sectors on one member disk. Every sector moves
// through the member disks' SimpleDisk.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/core/property_keys.h"
#include "engine/platform/simple_disk.h"
#include "engine/schemes/dm/dm_errors.h"

namespace Fdisk {
namespace DM {

enum class PlexType : uint32_t {
  kRaid0 = 0,
  kSimple = 1,
  kRaid4 = 4,
  kRaid5 = 5,
};

// The RAID-5 parity rotation.
enum class LayoutType : uint32_t {
  kLeftAsymmetric = 0,
  kLeftSymmetric = 1,
  kRightAsymmetric = 2,
  kRightSymmetric = 3,
};

// Both only rise during the life of an I/O object.
enum class PlexStatus : uint32_t {
  kHealthy = 0,
  kFailedRedundancy = 1,
  kFailed = 2,
};
enum class VolumeStatus : uint32_t {
  kHealthy = 0,
  kFailedRedundancy = 1,
  kFailed = 2,
};

// A status that only rises; raised from several threads at once.
template <class S>
class RisingStatus {
 public:
  explicit RisingStatus(S initial = S::kHealthy) noexcept : value_(static_cast<uint32_t>(initial)) {}
  S Get() const noexcept { return static_cast<S>(value_.load(std::memory_order_relaxed)); }
  void Raise(S to) noexcept {
    uint32_t seen = value_.load(std::memory_order_relaxed);
    while (seen < static_cast<uint32_t>(to) &&
           !value_.compare_exchange_weak(seen, static_cast<uint32_t>(to), std::memory_order_relaxed)) {
    }
  }

 private:
  std::atomic<uint32_t> value_;
};

class Message;
class SubDiskErrorMessage;

// What a message is delivered to.
class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  virtual void OnSubDiskError(const SubDiskErrorMessage& message) = 0;
};

class Message {
 public:
  virtual void Accept(MessageReceiver& receiver) = 0;
  virtual Message* Clone() const = 0;
  virtual ~Message() = default;
};

template <class M>
class ObserverInterface {
 public:
  virtual ~ObserverInterface() = default;
  virtual void Notify(M message) = 0;
};

// Calls a member operation of its target with each message.
template <class Target, class M>
class MethodObserver : public ObserverInterface<M> {
 public:
  MethodObserver(Target* target, void (Target::*method)(M)) noexcept : target_(target), method_(method) {}
  void Notify(M message) override { (target_->*method_)(message); }

 private:
  Target* target_;
  void (Target::*method_)(M);
};

using MessageObserver = ObserverInterface<Message*>;
// The observers told of failing sub-disks; held weakly.
using Subject = std::list<WeakObject<MessageObserver>>;
using DiskMap = std::map<uint32_t, WeakObject<SimpleDisk>>;

class DeviceMapperIO {
 public:
  virtual ~DeviceMapperIO() = default;
  // As SimpleDisk::IoOp, over the object's own sector space from 0.
  virtual Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) = 0;
};

class PlexIoVisitor;

class PlexIO : public DeviceMapperIO {
 public:
  virtual void Accept(PlexIoVisitor& visitor) = 0;
};

class SubIO : public DeviceMapperIO {};

using ColumnMap = std::map<uint32_t, std::unique_ptr<SubIO>>;

struct SubDiskRecord {
  SubDiskRecord(uint32_t column, uint64_t start, uint64_t length, uint32_t diskId, bool failed) noexcept
      : column(column), start(start), length(length), diskId(diskId), failed(failed) {}
  SubDiskRecord(const SubDiskRecord& other) noexcept
      : column(other.column), start(other.start), length(other.length), diskId(other.diskId),
        failed(other.IsFailed()) {}
  SubDiskRecord& operator=(const SubDiskRecord& other) noexcept {
    column = other.column;
    start = other.start;
    length = other.length;
    diskId = other.diskId;
    failed.store(other.IsFailed(), std::memory_order_relaxed);
    return *this;
  }
  bool IsFailed() const noexcept { return failed.load(std::memory_order_relaxed); }
  void MarkFailed() noexcept { failed.store(true, std::memory_order_relaxed); }

  uint32_t column;
  uint64_t start;
  uint64_t length;
  uint32_t diskId;
  // Set when built unusable or by the first failed transfer; never cleared.
  std::atomic<bool> failed;
};

class SimplePlex;

class PlexVisitor {
 public:
  virtual ~PlexVisitor() = default;
  virtual void Visit(SimplePlex&) {}
  virtual void Visit(const SimplePlex&) {}
};

class Plex : public IdObject {
 public:
  ~Plex() override;
  virtual void Accept(PlexVisitor& visitor) = 0;

  PlexIO* GetPlexIO() const noexcept { return plexIO_.get(); }
  const ColumnMap& GetColumns() const noexcept { return columns_; }

 protected:
  Plex() = default;
  Plex(const Plex&) = delete;
  Plex& operator=(const Plex&) = delete;

  std::unique_ptr<PlexIO> plexIO_;
  ColumnMap columns_;
};

class SimplePlex : public Plex {
 public:
  // Reads "PlexTypeName" (0x101C03 when absent) and makes the plex I/O of
  // that kind; types without one leave the plex without plex I/O.
  SimplePlex(const NamedVars::VarContainer& parameters, const DiskMap* disks);

  void Accept(PlexVisitor& visitor) override { visitor.Visit(*this); }
  // Within one column, sub-disks follow in the order they are added.
  void AddSubDisk(uint32_t column, uint64_t start, uint64_t length, uint32_t diskId, Subject* subject,
                  bool usable);
  const std::vector<SubDiskRecord>& GetRecords() const noexcept { return records_; }

 private:
  std::vector<SubDiskRecord> records_;
  const DiskMap* disks_;
};

// Carries the arguments of one sub-disk to the plex it is added to.
class BuildSubDisk : public PlexVisitor {
 public:
  BuildSubDisk(uint32_t column, uint64_t start, uint64_t length, uint32_t diskId, Subject* subject, bool usable)
      : column_(column), start_(start), length_(length), diskId_(diskId), subject_(subject), usable_(usable) {}
  void Visit(SimplePlex& plex) override { plex.AddSubDisk(column_, start_, length_, diskId_, subject_, usable_); }

 private:
  uint32_t column_;
  uint64_t start_;
  uint64_t length_;
  uint32_t diskId_;
  Subject* subject_;
  bool usable_;
};

using PlexMap = std::map<uint32_t, std::unique_ptr<Plex>>;

class FastPlextorIO;

class Plextor : public IdObject {
 public:
  explicit Plextor(const NamedVars::VarContainer& parameters = NamedVars::VarContainer());
  ~Plextor() override;
  Plextor(const Plextor&) = delete;
  Plextor& operator=(const Plextor&) = delete;

  // The new plex's id; ids rise with creation.
  uint32_t CreatePlex(const NamedVars::VarContainer& parameters, const DiskMap* disks);
  // DM::Error 0x102C05 for an unknown id.
  Plex& FindPlex(uint32_t id) const;
  const PlexMap& GetPlexes() const noexcept { return plexes_; }
  FastPlextorIO& GetFastIO() noexcept { return *io_; }
  // The volume's I/O object; virtual so that tests can stand in for it.
  virtual DeviceMapperIO& GetIO();

 private:
  PlexMap plexes_;
  std::unique_ptr<FastPlextorIO> io_;
};

// The object a driver builds and keeps for one volume.
class DeviceMapper {
 public:
  using MemberDevices = DiskMap;
  using Holder = std::unique_ptr<DeviceMapper>;
  // Test seam: when set, Create makes its volumes.
  using Maker = std::function<Holder(const NamedVars::VarContainer&, const DiskMap&)>;

  DeviceMapper(const NamedVars::VarContainer& parameters, const DiskMap& disks);
  virtual ~DeviceMapper();
  DeviceMapper(const DeviceMapper&) = delete;
  DeviceMapper& operator=(const DeviceMapper&) = delete;

  static void Create(const NamedVars::VarContainer& parameters, const DiskMap& disks, Holder& holder);
  // Leaves the source empty.
  static void Take(Holder& target, Holder& source) noexcept { target = std::move(source); }
  static Maker& InstalledMaker();

  // With "Composite" true nothing is added and the answer is 0.
  virtual uint32_t AddPlex(const NamedVars::VarContainer& parameters);
  // DM::Error 0x102C05 for an unknown plex.
  virtual void BuildSubDisk(uint32_t plexId, uint32_t column, uint64_t start, uint64_t length, uint32_t diskId,
                            bool usable);
  virtual Plextor& GetPlextor() { return plextor_; }

  Subject& GetSubject() noexcept { return observers_; }
  const DiskMap& GetDiskMap() const noexcept { return disks_; }
  void AddObserver(const WeakObject<MessageObserver>& observer) { observers_.push_back(observer); }
  const Subject& GetObservers() const noexcept { return observers_; }

 private:
  Subject observers_;
  Plextor plextor_;
  DiskMap disks_;
};

}  // namespace DM
}  // namespace Fdisk
