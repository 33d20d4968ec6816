#pragma once
// The volume-layout engine of dynamic and md volumes, as far as a compound
// disk and an md location ask it: a mapper holds a plextor (the set of
// mirrored plexes), whose current I/O object moves sectors over the volume's
// address space. Plexes and their sub-disks are added from the md
// location's description; observers hear the volume's messages.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "common/error.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "engine/core/error.h"
#include "engine/core/named_vars.h"
#include "engine/core/wise_ptr.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace DM {

// What a volume tells its observers (a plex failing, coming back).
class Message;

// The plex I/O kind of "PlexTypeName": 1 one plex per member (mirror).
enum class PlexType : uint32_t {
  kRaid0 = 0,
  kSimple = 1,
  kRaid4 = 4,
  kRaid5 = 5,
};

// The md layout of "LayoutName"; its values belong to the parity plexes.
enum class LayoutType : uint32_t {};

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

class DeviceMapperIO {
 public:
  virtual ~DeviceMapperIO() = default;
  // As SimpleDisk::IoOp, over the volume's address space.
  virtual Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) = 0;
};

class Plextor {
 public:
  virtual ~Plextor() = default;
  // The I/O object in use now; it changes as plexes fail or come back.
  virtual DeviceMapperIO& GetIO() = 0;
};

class DeviceMapper {
 public:
  using MemberDevices = std::map<uint32_t, WeakObject<SimpleDisk>>;

  virtual ~DeviceMapper() = default;
  virtual Plextor& GetPlextor() = 0;

  // A new plex as the bag describes it; its id. With "Composite" true no
  // plex is added and the answer is 0.
  virtual uint32_t AddPlex(const NamedVars::VarContainer& parameters) { ThrowNotImplemented(); }
  // A sub-disk of `size` sectors of the member device `deviceId`, from
  // `offset` on, in column `column` of the plex `plexId`.
  virtual void AddSubDisk(uint32_t plexId, uint32_t column, uint64_t offset, uint64_t size, uint32_t deviceId,
                          uint32_t flag) {
    ThrowNotImplemented();
  }

  // The volume holds its observers weakly.
  void AddObserver(const WeakObject<MessageObserver>& observer) { observers_.push_back(observer); }
  const std::list<WeakObject<MessageObserver>>& GetObservers() const noexcept { return observers_; }

 private:
  [[noreturn]] static void ThrowNotImplemented() {
    // "The code is not implemented."
    Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  }

  std::list<WeakObject<MessageObserver>> observers_;
};

// How DM volumes are made: from the bag ("PlexTypeName", "ChunkSize",
// "LayoutName") and the member devices. The volume-layout engine installs
// its maker; until then making a volume throws Fdisk::Error 0x100401.
using DeviceMapperMaker =
    std::function<std::unique_ptr<DeviceMapper>(const NamedVars::VarContainer&, const DeviceMapper::MemberDevices&)>;

inline DeviceMapperMaker& InstalledDeviceMapperMaker() {
  static DeviceMapperMaker maker;
  return maker;
}

inline std::unique_ptr<DeviceMapper> CreateDeviceMapper(const NamedVars::VarContainer& parameters,
                                                        const DeviceMapper::MemberDevices& members) {
  const DeviceMapperMaker& maker = InstalledDeviceMapperMaker();
  if (!maker) Error::Throw(COMMON_LINE_TAG, Codes::kNotImplemented, Common::Msg(Messages::kNotImplemented));
  return maker(parameters, members);
}

}  // namespace DM
}  // namespace Fdisk
