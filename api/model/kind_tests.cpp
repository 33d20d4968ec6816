#include "api/model/kind_tests.h"

namespace Zoapi {
namespace {

template <class Target>
boost::shared_ptr<Target> FindKind(const Enumerator<boost::shared_ptr<DiskSpace>>& spaces, Symbol symbol) {
  const Enumerator<boost::shared_ptr<Target>> found =
      OrvCommon::MakeFilterEnumerator(EnumerateKind<Target>(spaces), Functors::SymbolIs(symbol));
  if (!found.IsValid()) throw Error(COMMON_LINE_TAG, Codes::kVolumeNotFound, Messages::kVolumeNotFound);
  return found.Current();
}

}  // namespace

boost::shared_ptr<Volume> FindVolume(Enumerator<boost::shared_ptr<DiskSpace>> spaces, Symbol symbol) {
  return FindKind<Volume>(spaces, symbol);
}

boost::shared_ptr<BasicVolume> FindBasicVolume(Enumerator<boost::shared_ptr<DiskSpace>> spaces, Symbol symbol) {
  return FindKind<BasicVolume>(spaces, symbol);
}

}  // namespace Zoapi
