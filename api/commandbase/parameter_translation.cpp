#include "api/commandbase/parameter_translation.h"

#include <deque>
#include <list>
#include <set>

#include "api/commandbase/error_translation.h"
#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "common/line_tag.h"
#include "engine/core/bind_operation_vars.h"
#include "engine/core/object_refs.h"
#include "engine/core/parameter_keys.h"

namespace Zoapi {
namespace {

using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;

// A refused write (read-only target) keeps the old value; the source goes
// either way.
template <class From, class To, class Convert>
void ConvertVar(VarContainer& bag, const VarKey<From>& source, const VarKey<To>& target, Convert convert) {
  if (!bag.Has(source.name)) return;
  const From value = bag.Get(source);
  const To converted = convert(value);
  (void)bag.Set(target, converted);
  bag.Erase(source.name);
}

template <class FromList, class ToList, class Element>
ToList ConvertList(const FromList& from, Element element) {
  ToList to;
  for (const auto& item : from) to.push_back(element(item));
  return to;
}

template <class FromSet, class ToSet, class Element>
ToSet ConvertSet(const FromSet& from, Element element) {
  ToSet to;
  for (const auto& item : from) to.insert(element(item));
  return to;
}

Fdisk::LdmOpRequest2 ToLdmOpRequest2(const SymbolMapping& mapping, const LdmOpRequest& request) {
  Fdisk::LdmOpRequest2 out;
  out.target = ToObjectHandle(mapping, request.device);
  out.words[0] = static_cast<uint32_t>(request.first);
  out.words[1] = static_cast<uint32_t>(request.first >> 32);
  out.words[2] = request.second;
  out.words[3] = static_cast<uint32_t>(request.third);
  out.words[4] = static_cast<uint32_t>(request.third >> 32);
  out.words[5] = static_cast<uint32_t>(request.fourth);
  out.words[6] = static_cast<uint32_t>(request.fourth >> 32);
  return out;
}

LdmOpRequest ToLdmOpRequest(const SymbolMapping& mapping, const Fdisk::LdmOpRequest2& request) {
  LdmOpRequest out;
  out.device = ToSymbol(mapping, request.target);
  out.first = static_cast<uint64_t>(request.words[1]) << 32 | request.words[0];
  out.second = request.words[2];
  out.third = static_cast<uint64_t>(request.words[4]) << 32 | request.words[3];
  out.fourth = static_cast<uint64_t>(request.words[6]) << 32 | request.words[5];
  return out;
}

Fdisk::DeviceSectorRange ToDeviceSectorRange(const SymbolMapping& mapping, const DiskRange& range) {
  Fdisk::DeviceSectorRange out;
  out.device = ToObjectHandle(mapping, range.device);
  out.begin = range.begin;
  out.end = range.end;
  out.extra1 = range.attribute1;
  out.extra2 = 0;
  return out;
}

DiskRange ToDiskRange(const SymbolMapping& mapping, const Fdisk::DeviceSectorRange& range) {
  DiskRange out;
  out.device = ToSymbol(mapping, range.device);
  out.begin = range.begin;
  out.end = range.end;
  out.attribute1 = range.extra1;
  out.attribute2 = range.extra2;
  return out;
}

struct SymbolPair {
  const VarKey<Symbol>& api;
  const VarKey<Fdisk::ObjectHandle>& engine;
};

struct ListPair {
  const VarKey<SymbolList>& api;
  const VarKey<std::list<Fdisk::ObjectHandle>>& engine;
};

const SymbolPair* SymbolPairs(size_t& count) {
  namespace V = Fdisk::OperationVars;
  static const SymbolPair pairs[] = {
      {VmTagComputerSymbol, V::ComputerHandle},
      {VmTagDeviceSymbol, V::DeviceHandle},
      {VmTagPortionSymbol, V::PortionHandle},
      {VmTagGroupSymbol, V::GroupHandle},
      {VmTagOperatingSystemSymbol, V::OperatingSystemHandle},
      {VmTagOriginalOnlineOperatingSystemSymbol, V::OriginalOnlineOperatingSystemHandle},
  };
  count = sizeof(pairs) / sizeof(pairs[0]);
  return pairs;
}

const ListPair* ListPairs(size_t& count) {
  namespace V = Fdisk::OperationVars;
  static const ListPair pairs[] = {
      {VmTagComputerSymbolList, Fdisk::EngineKeys::ComputerHandleList},
      {VmTagDeviceSymbolList, V::DeviceHandleList},
      {VmTagPortionSymbolList, V::PortionHandleList},
      {VmTagGroupSymbolList, V::GroupHandleList},
      {VmTagOperatingSystemSymbolList, V::OperatingSystemHandleList},
  };
  count = sizeof(pairs) / sizeof(pairs[0]);
  return pairs;
}

template <class Self>
void TranslateSource(const SymbolMapping& mapping, VarContainer& bag, Self translate) {
  const VarKey<VarContainer>& source = Fdisk::OperationVars::Source;
  if (!bag.Has(source.name)) return;
  VarContainer nested = bag.Get(source);
  translate(mapping, nested);
  (void)bag.Set(source, nested);
}

}  // namespace

Fdisk::ObjectHandle ToObjectHandle(const SymbolMapping& mapping, const Symbol& symbol) {
  const Fdisk::ObjectHandle handle = mapping.FindObject(symbol);
  if (handle.GetNumber() == 0) ThrowError(COMMON_LINE_TAG, Codes::kIncorrectId, Messages::kIncorrectId);
  return handle;
}

Symbol ToSymbol(const SymbolMapping& mapping, const Fdisk::ObjectHandle& handle) {
  const Symbol symbol = mapping.FindSymbol(handle);
  if (symbol.IsNull()) ThrowError(COMMON_LINE_TAG, Codes::kIncorrectId, Messages::kIncorrectId);
  return symbol;
}

void ParametersToEngine(const SymbolMapping& mapping, VarContainer& bag) {
  auto handle = [&](const Symbol& s) { return ToObjectHandle(mapping, s); };
  size_t count = 0;
  const SymbolPair* singles = SymbolPairs(count);
  for (size_t i = 0; i < count; ++i) ConvertVar(bag, singles[i].api, singles[i].engine, handle);
  const ListPair* lists = ListPairs(count);
  for (size_t i = 0; i < count; ++i) {
    ConvertVar(bag, lists[i].api, lists[i].engine, [&](const SymbolList& l) {
      return ConvertList<SymbolList, std::list<Fdisk::ObjectHandle>>(l, handle);
    });
  }
  ConvertVar(bag, VmTagLdmOpRequestList, Fdisk::OperationVars::OpRequest2, [&](const LdmOpRequestList& l) {
    return ConvertList<LdmOpRequestList, std::deque<Fdisk::LdmOpRequest2>>(
        l, [&](const LdmOpRequest& r) { return ToLdmOpRequest2(mapping, r); });
  });
  ConvertVar(bag, VmTagAnalysisPlacement, Fdisk::AnalyzeParameterKeys::AnalysisPlacement, [&](const DiskRangeSet& s) {
    return ConvertSet<DiskRangeSet, std::set<Fdisk::DeviceSectorRange>>(
        s, [&](const DiskRange& r) { return ToDeviceSectorRange(mapping, r); });
  });
  TranslateSource(mapping, bag, ParametersToEngine);
}

void ParametersToApi(const SymbolMapping& mapping, VarContainer& bag) {
  auto symbol = [&](const Fdisk::ObjectHandle& h) { return ToSymbol(mapping, h); };
  size_t count = 0;
  const SymbolPair* singles = SymbolPairs(count);
  for (size_t i = 0; i < count; ++i) ConvertVar(bag, singles[i].engine, singles[i].api, symbol);
  const ListPair* lists = ListPairs(count);
  for (size_t i = 0; i < count; ++i) {
    ConvertVar(bag, lists[i].engine, lists[i].api, [&](const std::list<Fdisk::ObjectHandle>& l) {
      return ConvertList<std::list<Fdisk::ObjectHandle>, SymbolList>(l, symbol);
    });
  }
  ConvertVar(bag, Fdisk::OperationVars::OpRequest2, VmTagLdmOpRequestList,
             [&](const std::deque<Fdisk::LdmOpRequest2>& l) {
               return ConvertList<std::deque<Fdisk::LdmOpRequest2>, LdmOpRequestList>(
                   l, [&](const Fdisk::LdmOpRequest2& r) { return ToLdmOpRequest(mapping, r); });
             });
  ConvertVar(bag, Fdisk::AnalyzeParameterKeys::AnalysisPlacement, VmTagAnalysisPlacement,
             [&](const std::set<Fdisk::DeviceSectorRange>& s) {
               return ConvertSet<std::set<Fdisk::DeviceSectorRange>, DiskRangeSet>(
                   s, [&](const Fdisk::DeviceSectorRange& r) { return ToDiskRange(mapping, r); });
             });
  TranslateSource(mapping, bag, ParametersToApi);
}

}  // namespace Zoapi
