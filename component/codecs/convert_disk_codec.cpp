/*
 * Carries a disk conversion between its context and one Convert command, mapping the scheme
 * through the scheme table in both directions: text to kind when encoding, kind to text when
 * decoding. Decoding then goes on to the view, where it filters the local computer's disk groups
 * by the symbols the command produced and by the target scheme.
 */
#include "component/codecs/convert_disk_codec.h"

#include <boost/make_shared.hpp>
#include <list>
#include <string>

#include "api/commands/commands.h"
#include "api/model/computer.h"
#include "api/model/disk_group.h"
#include "api/view/view.h"
#include "common/line_tag.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_utils.h"
#include "component/facade/fs_records.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace {

using GroupPtr = boost::shared_ptr<const Zoapi::DiskGroup>;

// Accepts a group that one of the symbols names and whose scheme is the
// held one.
class DiskGroupSearcher {
 public:
  DiskGroupSearcher(std::list<Zoapi::Symbol> symbols, std::string scheme)
      : symbols_(std::move(symbols)), scheme_(std::move(scheme)) {}

  // The first equal symbol settles the answer: a group that is named but has another scheme is
  // refused at once, and the remaining names are not tried.
  bool operator()(const GroupPtr& group) const {
    if (!group) return false;
    const Zoapi::Symbol symbol = group->GetSymbol();
    for (const Zoapi::Symbol& named : symbols_)
      if (named == symbol) {
        // The null test has to come first, because comparing a std::string with a null character
        // pointer is undefined.
        const char* type = group->GetType();
        return type != nullptr && scheme_ == type;
      }
    return false;
  }

 private:
  std::list<Zoapi::Symbol> symbols_;
  std::string scheme_;
};

// A command of another class has produced nothing that could be named.
std::list<Zoapi::Symbol> ResultSymbolsOf(const Zoapi::CommandBase& command) {
  // The pointer form of dynamic_cast yields null instead of throwing. The empty list then makes
  // the searcher refuse every group, so `ResultGroupID` stays untouched.
  const auto* applied = dynamic_cast<const Zoapi::Commands::Convert*>(&command);
  return applied != nullptr ? applied->GetResultSymbols() : std::list<Zoapi::Symbol>();
}

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> ConvertDiskCodec::MakeCommand(const ViewPair& pair,
                                                                    const Context& context) const {
  const auto& convert = ContextCast<ConvertDiskContext>(context, COMMON_LINE_TAG);
  const Zoapi::Symbol computer = ComputerSymbol(pair, COMMON_LINE_TAG);
  // The text is looked up whether or not it is set: an unset one is empty
  // and matches no row.
  const SchemeRow& scheme = FindRow(SchemeTable(), &SchemeRow::identifier, convert.PsType.Value);

  // Only the two optional identifiers depend on a flag. CreateMsReserved is set whatever the
  // target scheme is, and decoding does not read it.
  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagDeviceSymbol, Zoapi::Symbol(convert.DiskID));
  (void)bag.Set(Fdisk::EngineKeys::PSType, static_cast<Fdisk::PS::Type>(scheme.psType));
  (void)bag.Set(Zoapi::VmTagComputerSymbol, computer);
  if (convert.OperatingSystemID.IsInit)
    (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(convert.OperatingSystemID.Value));
  if (convert.TargetGroupID.IsInit) (void)bag.Set(Zoapi::VmTagGroupSymbol, Zoapi::Symbol(convert.TargetGroupID.Value));
  (void)bag.Set(Fdisk::GptKeys::CreateMsReserved, true);
  return boost::make_shared<Zoapi::Commands::Convert>(bag);
}

void ConvertDiskCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const {
  auto& convert = ContextCast<ConvertDiskContext>(context, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer& bag = command.GetParameters();

  // Values go straight into the caller's context, so an error in a later step, such as the view
  // check, leaves the fields before it already changed.
  const Fdisk::PS::Type type = bag.GetRequired(Fdisk::EngineKeys::PSType, COMMON_LINE_TAG);
  convert.DiskID = bag.GetRequired(Zoapi::VmTagDeviceSymbol, COMMON_LINE_TAG).GetGuid();
  // The row serves twice: its identifier is the text given to the host, and its tag is what the
  // group search compares with a group's type.
  const SchemeRow& scheme = FindRow(SchemeTable(), &SchemeRow::psType, static_cast<uint32_t>(type));
  convert.PsType = scheme.identifier;
  convert.OperatingSystemID = ReadSymbol(bag, Zoapi::VmTagOperatingSystemSymbol);
  convert.TargetGroupID = ReadSymbol(bag, Zoapi::VmTagGroupSymbol);

  // A pair without a view has no computer to search.
  RequireNotNull(pair.view, COMMON_LINE_TAG);
  const boost::shared_ptr<const Zoapi::LocalComputer> computer =
      static_cast<const Zoapi::View&>(*pair.view).GetLocalComputer();
  auto found = OrvCommon::MakeFilterEnumerator(computer->GetDiskGroups(),
                                               DiskGroupSearcher(ResultSymbolsOf(command), scheme.tag));
  found.Reset();
  // Current is asked for only at a valid position; with no match there is no group to dereference.
  if (found.IsValid()) convert.ResultGroupID = found.Current()->GetSymbol().GetGuid();
}

}  // namespace DiskManagementEx
