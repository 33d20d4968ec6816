// libFuzzer target of the HFS+ label change: a region that passes the full
// check (or at least a quick read) is renamed; one that passed the check
// must pass it again under the new label, unless the rename failed with a
// resizer error. Every write lies inside
// the region and each step ends within a bound of reads proportional to it.
//
// Input: as fuzz_hfsplus_control's (u16 region size in sectors beyond 8,
// u8 options, then pieces); options bit 0 takes the HFSX processor, bits
// 2-3 choose a name of 0, 1, 27 or 255 units.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/support/hfsplus_region.h"
#include "fuzz/support/region_disk.h"
#include "resizer/hfsplus/hfsplus_processor.h"
#include "resizer/operation_parameters.h"

namespace {

using FuzzSupport::Check;
constexpr auto Placed = FuzzSupport::PlacedHfsPlus;
constexpr auto CheckError = FuzzSupport::CheckResizerError;

std::u16string Name(uint32_t choice) {
  switch (choice) {
    case 0:
      return u"";
    case 1:
      return u"A";
    case 2:
      return u"Caf\u00E9 \u00C4RGER \u03C9mega \U0001D11E\U0001F600stra\u00DFe";
    default:
      return std::u16string(253, u'\u00E4') + u"\U0001D11E";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::HfsRegionInput input;
  if (!FuzzSupport::ReadHfsRegionInput(data, size, input)) return 0;
  const uint64_t sectors = input.sectors;
  const uint8_t options = input.options;
  const bool hfsx = input.hfsx;
  FuzzSupport::RegionDisk disk(512, sectors, 64 * sectors + 4096, true);
  disk.PutPieces(data, size, FuzzSupport::kHfsRegionPieces);
  const std::u16string name = Name((options >> 2) & 3);

  bool sound = true;
  {
    std::unique_ptr<resizer::HFSPlusProcessor> p = Placed(disk, sectors, hfsx);
    try {
      p->ReadSuperblock();
      p->ReadControlStructures(0, nullptr);
    } catch (const Common::Error& e) {
      CheckError(e);
      // A volume the check refuses is still renamed after a quick read
      // (xorriso's own are: blocks marked that nothing owns).
      sound = false;
      disk.ResetCount();
      p = Placed(disk, sectors, hfsx);
      try {
        p->ReadSuperblock();
        p->ReadControlStructures(1, nullptr);
      } catch (const Common::Error& quick) {
        CheckError(quick);
        return 0;
      }
    }
    disk.ResetCount();
    resizer::OperationParameters parameters(hfsx ? 8 : 7);
    parameters.LabelGiven = 1;
    name.copy(parameters.VolumeLabel, name.size());
    try {
      p->SetLabel(parameters);
    } catch (const Common::Error& e) {
      CheckError(e);
      return 0;
    }
  }
  if (!sound) return 0;
  // A sound volume stays sound, under its new name.
  disk.ResetCount();
  std::unique_ptr<resizer::HFSPlusProcessor> again = Placed(disk, sectors, hfsx);
  try {
    again->ReadSuperblock();
    again->ReadControlStructures(0, nullptr);
  } catch (const Common::Error&) {
    std::abort();
  }
  Check(std::u16string(again->Label()) == name);
  return 0;
}
