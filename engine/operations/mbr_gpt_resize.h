#pragma once
// The resizes of MBR and GPT entries: the current extent from the table's
// own location, the table's change and creation bags, and first of all the
// growth of an NTFS volume at its end through the platform's own volume
// resize, which only a Windows platform offers.
#include <cstdint>
#include <memory>

#include "engine/operations/plain_resize.h"

namespace Fdisk {
namespace Operations {

class MbrResize : public virtual PlainResize {
 public:
  // "PrimaryFlag", "Type" (the bag's, else the entry's), the new "Size" and
  // "NoCreateVolume": the copy gets its volume after its data.
  Bag PrepareCreateParameters() override;
  void SetChangeParameters(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters) override;

 protected:
  void Init() override;
};

class GptResize : public virtual PlainResize {
 public:
  // The entry's type GUID and the new "Size".
  Bag PrepareCreateParameters() override;
  // A change always keeps the entry's own type GUID.
  void SetChangeParameters(uint64_t start, uint64_t size, bool beginAligned, const Bag& parameters) override;

 protected:
  void Init() override;
};

class MbrResizeReal : public MbrResize, public PlainResizeReal {
 public:
  MbrResizeReal(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters);
  std::unique_ptr<ResizeBase> MakeAnother(const Bag& parameters, const Bag& resizeParameters) override;
};
class MbrResizeVirtual : public MbrResize, public PlainResizeVirtual {
 public:
  MbrResizeVirtual(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters);
  std::unique_ptr<ResizeBase> MakeAnother(const Bag& parameters, const Bag& resizeParameters) override;
};
class GptResizeReal : public GptResize, public PlainResizeReal {
 public:
  GptResizeReal(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters);
  std::unique_ptr<ResizeBase> MakeAnother(const Bag& parameters, const Bag& resizeParameters) override;
};
class GptResizeVirtual : public GptResize, public PlainResizeVirtual {
 public:
  GptResizeVirtual(StageImpl* stage, const Bag& parameters, const Bag& resizeParameters);
  std::unique_ptr<ResizeBase> MakeAnother(const Bag& parameters, const Bag& resizeParameters) override;
};

// The table's resize of the stage kind; none for LDM, which is another
// family's.
std::unique_ptr<ResizeBase> MakePlainResizeAlgorithm(bool virtualStage, bool gpt, StageImpl* stage,
                                                     const NamedVars::VarContainer& parameters,
                                                     const NamedVars::VarContainer& resizeParameters);

// The Windows system the platform runs, as its detector reports it; none
// on this platform. Tests replace the probe; the answer is the one replaced.
struct WindowsPlatform {
  bool found = false;
  bool a64 = false;
  uint32_t major = 0;
};
using WindowsVersionProbe = WindowsPlatform (*)();
WindowsVersionProbe SetWindowsVersionProbe(WindowsVersionProbe probe);

}  // namespace Operations
}  // namespace Fdisk
