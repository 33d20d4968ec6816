#pragma once
// The pieces of a volume operation's analysis: the letters of an operating
// system, the label rules of a file-system kind, the engine's answers about
// the operation's command turned into bytes, the format values a command
// carries, and the disk copy's own analysis.
#include <cstdint>
#include <functional>

#include "api/commandbase/command_base.h"
#include "component/analysis/operation_analyzers.h"
#include "component/codecs/context_codec.h"
#include "component/packets/analyses.h"
#include "component/packets/volume_contexts.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

// The file-system kind past the last one: no kind is set.
constexpr uint32_t kNoFormatKind = 21;

// What the command analysed is made with: the caller's interface version,
// the format values and the sector size the analysis settled on.
struct CommandRequest {
  uint64_t version = 0;
  uint32_t fsType = kNoFormatKind;
  uint32_t blockSize = 0;
  bool allow64KClusters = true;
  uint64_t sectorSize = 0;
};

using CommandMaker = std::function<Zoapi::CommandPtr(const CommandRequest& request)>;

// The drive letters of the context's operating system (or the view's
// online one) that are free; nothing when there is no such system.
void FillPossibleLetters(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis);
// The label rules of the context's file-system kind, or of the target
// volume's file system without one.
void FillLabelConstraints(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis);

// The sector size the engine's counts are in: the context's when not 0,
// else that of the first preferred disk, else that of the first disk of
// the target space's group; 0x950001 without any.
uint64_t AnalysisSectorSize(const Computer& computer, const VolumeContext& context, const Space& space);

// Asks the engine about the command `make` builds for the requested members
// and fills them; nothing is asked when none of them is requested.
void EvaluateByEngine(const ViewPair& pair, const VolumeContext& context, VolumeAnalysis& analysis,
                      bool volatile* cancelFlag, const CommandMaker& make);
// The engine's answers in bytes of `sectorSize`; `space` is the target.
void ConvertEngineAnswers(const Fdisk::NamedVars::VarContainer& answer, uint64_t sectorSize, const Space& space,
                          VolumeAnalysis& analysis);

// Writes the format values; a read-only variable keeps its value and the
// other values are still written.
void SetFormatParameters(Fdisk::NamedVars::VarContainer& parameters, uint32_t fsType, uint32_t blockSize,
                         bool allow64KClusters);

// The first command of the encoded context, cloned, with the format values.
Zoapi::CommandPtr MakeEncodedCommand(const ContextEncoder& encoder, const ViewPair& pair, const Context& context,
                                     const CommandRequest& request);
// A format of the target space with the format values.
Zoapi::CommandPtr MakeFormatCommand(const ViewPair& pair, const VolumeContext& context, const CommandRequest& request);
// Below interface version 3 the format command; from 3 on a resize whose
// "Source" holds the format values.
Zoapi::CommandPtr MakeChangeCommand(const ViewPair& pair, const VolumeContext& context, const CommandRequest& request);
// A split of the target volume with no size, no letter and no label.
Zoapi::CommandPtr MakeSplitCommand(const ViewPair& pair, const Context& context, const CommandRequest& request);

void AnalyzeCopyDisk(const ViewPair& pair, const Context& context, Analysis& analysis, bool volatile* cancelFlag,
                     const ContextEncoder& encoder);

}  // namespace DiskManagementEx
