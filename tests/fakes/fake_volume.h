#pragma once
// Stand-in for the platform's volumes (the volume kinds of engine/platform/volume.h replace it).
//
// ScriptedVolume is a volume over a given sector device whose Lock answers
// follow a script: each call takes the next code of `lockScript` (0 or an
// empty script: granted) and throws a Common::Error of that code otherwise.
// It records every Lock call, counts the holds it granted per lock type, and
// counts dismounts and forced dismounts (failing them with `dismountError`
// when that has a code). GetLockers answers `lockersError`.
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/platform/volume.h"

namespace Fakes {

class ScriptedVolume : public Fdisk::Volume {
 public:
  struct Call {
    Fdisk::VolumeLockType::ID type;
    bool acquire;
  };

  explicit ScriptedVolume(const Fdisk::WeakObject<Fdisk::SimpleDisk>& disk) : Volume(Extents(), 0), disk_(disk) {}
  // A volume the computer's refresh binds to the portion over `extents`.
  ScriptedVolume(const Fdisk::WeakObject<Fdisk::SimpleDisk>& disk, const Extents& extents)
      : Volume(extents, 0), disk_(disk) {}

  Volume* Clone() const override { return new ScriptedVolume(disk_); }
  Fdisk::WeakObject<Fdisk::SimpleDisk> GetSimpleDisk() const override { return disk_; }
  uint64_t GetNumber() const override { return 0; }
  Word GetWord() const override { return Word(); }
  bool SupportsFileSystem(uint32_t) const override { return false; }
  void InitProperties() override {}

  void Lock(Fdisk::VolumeLockType::ID type, bool acquire) override {
    calls.push_back(Call{type, acquire});
    uint32_t code = 0;
    if (!lockScript.empty()) {
      code = lockScript.front();
      lockScript.pop_front();
    }
    if (code != 0) throw Common::Error(COMMON_LINE_TAG, code, u"scripted volume lock failure");
    held[static_cast<uint32_t>(type)] += acquire ? 1 : -1;
  }

  Common::Error GetLockers(Lockers& lockers) const override {
    lockers = lockersAnswer;
    return lockersError;
  }

  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    Counter counter(*this);
    return request.Accept(counter);
  }

  int Held(Fdisk::VolumeLockType::ID type) const {
    const auto found = held.find(static_cast<uint32_t>(type));
    return found == held.end() ? 0 : found->second;
  }

  std::deque<uint32_t> lockScript;
  std::vector<Call> calls;
  std::map<uint32_t, int> held;
  Lockers lockersAnswer;
  Common::Error lockersError;
  Common::Error dismountError;
  int dismounts = 0;
  int forcedDismounts = 0;
  // What a parameters request answers.
  std::u16string volumePath;
  Common::Error volParamsError;

 private:
  class Counter : public Fdisk::VolumeIoctl::VisitorStub {
   public:
    explicit Counter(ScriptedVolume& owner) : owner_(owner) {}
    Common::Error Visit(Fdisk::DismountVolume&) override {
      ++owner_.dismounts;
      return owner_.dismountError;
    }
    Common::Error Visit(Fdisk::DismountRealVolume&) override {
      ++owner_.forcedDismounts;
      return owner_.dismountError;
    }
    Common::Error Visit(Fdisk::GetVolParams& request) override {
      request.SetVolumePath(owner_.volumePath);
      return owner_.volParamsError;
    }

   private:
    ScriptedVolume& owner_;
  };

  Fdisk::WeakObject<Fdisk::SimpleDisk> disk_;
};

// A volume whose System Restore switch is kept, or whose every request is
// answered with `answer` when that is not 0.
class RestoreSwitchVolume : public ScriptedVolume {
 public:
  using ScriptedVolume::ScriptedVolume;
  Common::Error IOCTL(Fdisk::VolumeIoctl& request) override {
    if (answer != 0) return Common::Error(COMMON_LINE_TAG, answer, u"scripted");
    Switch visitor(*this);
    return request.Accept(visitor);
  }
  uint32_t answer = 0;
  bool on = false;

 private:
  class Switch : public Fdisk::VolumeIoctl::VisitorStub {
   public:
    explicit Switch(RestoreSwitchVolume& volume) : volume_(volume) {}
    Common::Error Visit(Fdisk::EnableSystemRestore& request) override {
      volume_.on = request.IsEnable();
      return Common::Error();
    }
    Common::Error Visit(Fdisk::CheckSystemRestore& request) override {
      request.SetEnabled(volume_.on);
      return Common::Error();
    }

   private:
    RestoreSwitchVolume& volume_;
  };
};

}  // namespace Fakes
