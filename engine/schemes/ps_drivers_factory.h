#pragma once
// The factory that creates, owns and copies the scheme drivers of one
// computer. Each driver sits in a proxy together with the portion maps of
// its last run, under its driver id. The raw driver is made with the
// factory; the others on demand, by kind.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/core/base/id_object.h"
#include "engine/schemes/ps_driver.h"

namespace Fdisk {
namespace PS {

class DriversFactory {
 public:
  // Builds a driver of one kind from the factory's driver mode word.
  using DriverMaker = std::function<std::unique_ptr<Driver>(uint32_t mode)>;
  // The driver class of each kind, by kind bit.
  using DriverMakers = std::map<uint32_t, DriverMaker>;

  class DriverProxy {
   public:
    explicit DriverProxy(std::unique_ptr<Driver> driver);
    virtual ~DriverProxy();

    // The driver's Clone with copies of the three maps.
    std::unique_ptr<DriverProxy> Clone() const;
    Driver& GetDriver() const noexcept { return *driver_; }
    const PortionMap& GetOutput() const noexcept { return output_; }
    // Hands the output of the last run over (the director's layer); the
    // proxy holds none until the next run.
    PortionMap TakeOutput() noexcept {
      PortionMap taken;
      taken.swap(output_);
      return taken;
    }

    // One run over `current`: the portions that admit the driver's kind
    // and announce no file system go to the driver, every other portion
    // passes into the output unchanged, and the driver's finds join it
    // (an id already there keeps its entry). A driver's failure is the
    // answer; the maps keep what they hold then.
    Common::Error Process(const PortionMap& raw, const PortionMap& current, const std::set<uint32_t>& fileSystems,
                          bool reread);
    // What ProcessInto changed in a layer, each list in id order: the ids
    // that left, the ids that came, and the entries made again, each with
    // the portion it held before.
    struct LayerChanges {
      std::vector<uint32_t> gone;
      std::vector<uint32_t> came;
      std::vector<std::pair<uint32_t, Portion>> remade;
    };
    // Process, with `layer` (best an earlier output of this proxy) brought
    // to what the output would be instead: an entry that already holds
    // what the output's copy would (Portion::HoldsCopyOf) keeps its node,
    // so the portions of a request's untouched disks are not copied again.
    // Nothing is left in the proxy's output. On failure `layer` is half
    // changed and must be dropped.
    Common::Error ProcessInto(const PortionMap& raw, const PortionMap& current, const std::set<uint32_t>& fileSystems,
                              bool reread, PortionMap& layer, LayerChanges& changes);

   private:
    // The run both forms share: `output_` ends holding the passed-through
    // portions that stay, `joining` the driver's finds that join them, in
    // id order (an id `output_` holds already is not among them).
    Common::Error Run(const PortionMap& raw, const PortionMap& current, const std::set<uint32_t>& fileSystems,
                      bool reread, std::vector<const PortionMap::value_type*>& joining);

    DriverProxy(const DriverProxy&) = delete;
    DriverProxy& operator=(const DriverProxy&) = delete;

    std::unique_ptr<Driver> driver_;
    // The driver's ProcessDisks holds both inputs by reference.
    PortionMap rawInput_;
    PortionMap candidates_;
    PortionMap output_;
  };

  // Driver id -> proxy, owned by the factory.
  using ProxyMap = std::map<uint32_t, DriverProxy*>;
  using DriverMap = std::map<uint32_t, Driver*>;

  // Makes the raw driver at once, whatever the mask; a kind without a
  // maker has no driver class.
  DriversFactory(InternalID stage, InternalID computer, uint32_t mode, uint32_t typeMask,
                 DriverMakers makers = StandardDriverMakers());
  // Copies of every driver of `source` under the same ids, bound to the new
  // stage and computer; the copy's mode word is 1.
  DriversFactory(const DriversFactory& source, InternalID stage, InternalID computer);
  static std::unique_ptr<DriversFactory> MakeCopy(const DriversFactory& source, InternalID stage,
                                                  InternalID computer);
  virtual ~DriversFactory();

  // 0x101C0A when no driver has the id.
  Driver* GetDriver(uint32_t id) const;
  Driver* GetRawDriver() const noexcept { return rawBase_; }
  RawDriver& GetRaw() const noexcept { return *raw_; }
  uint32_t GetTypeMask() const noexcept { return typeMask_; }
  uint32_t GetDriverMode() const noexcept { return mode_; }
  InternalID GetStageId() const noexcept { return stage_; }
  InternalID GetComputerId() const noexcept { return computer_; }
  const DriverMakers& GetMakers() const noexcept { return makers_; }

  // A new driver of one kind bit, registered under its fresh id. A kind
  // outside the mask or without a driver class: 0x101C0A.
  DriverProxy* CreateDriver(uint32_t kind);
  // Takes a driver made elsewhere under `id`, replacing the driver of that
  // id (not the raw driver); the driver gets the id and the factory's
  // variables.
  DriverProxy* AdoptDriver(uint32_t id, std::unique_ptr<Driver> driver);

  ProxyMap GetProxies() const;
  DriverMap GetDrivers() const;
  // Destroys every driver whose scheme record holds no portion and that
  // has nothing pending; a driver without a record stays.
  void DropUnusedDrivers();

  // The kinds whose drivers are built in.
  static DriverMakers StandardDriverMakers();
  // Leaves the driver of one kind out of the standard table (or puts it
  // back): for tests whose disks of that kind are stand-ins a driver of
  // their own serves.
  static void SetStandardKindLeftOut(uint32_t kind, bool leftOut);

 private:
  DriversFactory(const DriversFactory&) = delete;
  DriversFactory& operator=(const DriversFactory&) = delete;

  void SetVariables(Driver& driver) const;
  RawDriver* FindRaw(uint32_t id) const;

  InternalID stage_;
  InternalID computer_;
  uint32_t typeMask_;
  RawDriver* raw_ = nullptr;
  // The same driver through its base.
  Driver* rawBase_ = nullptr;
  std::map<uint32_t, std::unique_ptr<DriverProxy>> proxies_;
  uint32_t mode_;
  DriverMakers makers_;
};

}  // namespace PS
}  // namespace Fdisk
