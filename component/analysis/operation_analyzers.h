#pragma once
// What a planned operation would allow, before the host queues it: the
// letters, label rules, placements, sizes, file systems and block sizes of
// a volume operation, and the smallest target and copy methods of a disk
// copy. Each analysis fills the members the host sent present.
#include <boost/shared_ptr.hpp>
#include <functional>

#include "component/codecs/context_codec.h"
#include "component/packets/analyses.h"

namespace DiskManagementEx {

// The commands of a context, as a codec's Encode makes them; the analyzers
// analyse the first.
using ContextEncoder = std::function<CommandList(const ViewPair& pair, const Context& context)>;

// The encoders of the operations whose command comes from a codec. An
// empty one answers 0x950034.
struct AnalysisEncoders {
  ContextEncoder create;
  ContextEncoder copy;
  ContextEncoder move;
  ContextEncoder copyDisk;
};

// The operation codecs' own encoders.
const AnalysisEncoders& CodecEncoders();

// Picks the analyzer of the analysis record's code (0x950034 when none) and
// fills the record; the context must carry the same code (0x950033).
void AnalyzeOperation(const ViewPair& pair, const boost::shared_ptr<Context>& context,
                      const boost::shared_ptr<Analysis>& analysis, bool volatile* cancelFlag);
void AnalyzeOperation(const ViewPair& pair, const boost::shared_ptr<Context>& context,
                      const boost::shared_ptr<Analysis>& analysis, bool volatile* cancelFlag,
                      const AnalysisEncoders& encoders);

}  // namespace DiskManagementEx
