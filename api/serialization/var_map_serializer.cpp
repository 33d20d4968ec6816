#include "api/serialization/var_map_serializer.h"

#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "api/view/api_error.h"
#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "api/serialization/bracket_text.h"
#include "api/serialization/enum_codecs.h"
#include "api/serialization/scalar_codecs.h"
#include "common/guid.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/core/parameter_keys.h"
#include "engine/core/property_keys.h"

namespace Zoapi {
namespace Serialization {
namespace Detail {

namespace {

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;

// Values are written at this depth: their elements indent by four spaces.
constexpr uint32_t kValueDepth = 2;
// Bags inside bags that a text may hold; commands nest one.
constexpr uint32_t kMaxNestedBags = 32;
// The API traces as this component.
constexpr uint32_t kApiComponent = 54;

const std::string kLineBreak = "\r\n";
const std::string kIndent = "  ";
const std::string kOpening = "(";
const std::string kClosing = ")";

template <class T>
const T& ValueOf(const Var& var) {
  if (!var.Holds<T>()) Fdisk::NamedVars::ThrowBadCast(COMMON_LINE_TAG);
  return *static_cast<const Fdisk::NamedVars::CanonicalType<T>*>(var.GetVar().GetValuePtr());
}

template <class T>
std::unique_ptr<Var> MakeVar(const std::string& name, const T& value) {
  return std::unique_ptr<Var>(new Var(new FdiskNamedVarsVarT<T>(name, Fdisk::NamedVars::kReadWrite, value)));
}

// Persistent identifiers are map keys written as escaped scalars.
struct IdentifierText {
  std::string text;
};

void ReadValue(TextReader& reader, IdentifierText& value) { ReadScalarText(reader, value.text); }

// One element of a list, a set or a map.
template <class T>
void WriteElement(TextWriter& writer, const T& element) {
  WriteField(writer, element);
}
template <class T>
void ReadElement(TextReader& element, T& value) {
  ReadValue(element, value);
}

// A map key's text as its field writer holds it.
void AppendKeyText(std::string& out, const std::string& key) { AppendScalarText(out, key); }
void AppendKeyText(std::string& out, const Symbol& key) {
  char text[Common::Guid::kTextBufferSize];
  out.append(Common::Guid::Format(text, key.GetGuid()), Common::Guid::kTextBufferSize - 1);
}

Symbol ReadEntryKey(TextReader& element, const Symbol*) {
  Symbol key;
  ReadField(element, key);
  return key;
}
std::string ReadEntryKey(TextReader& element, const std::string*) {
  IdentifierText key;
  ReadField(element, key);
  return key.text;
}

template <class C>
void Insert(C& container, const typename C::value_type& element) {
  container.insert(container.end(), element);
}

template <class C>
C ReadElements(const std::string& text) {
  C value;
  TextReader reader(text);
  // Blanks after the last element (a hand-made text) end the value rather
  // than read as one more element.
  while (!reader.RestIsBlank()) {
    TextReader element = reader.ReadElement();
    typename C::value_type item{};
    ReadElement(element, item);
    // A set keeps the first of two equal elements.
    Insert(value, item);
  }
  return value;
}

template <class K>
std::map<K, Symbol> ReadEntries(const std::string& text) {
  std::map<K, Symbol> value;
  TextReader reader(text);
  while (!reader.RestIsBlank()) {
    TextReader element = reader.ReadElement();
    K key = ReadEntryKey(element, static_cast<const K*>(nullptr));
    Symbol symbol;
    ReadField(element, symbol);
    value.emplace(key, symbol);  // the first of two equal keys stays
  }
  return value;
}

// A single value: the codec's text alone, or its elements wrapped.
template <class T>
class ValueHolder : public VarMapSerizalizer::Placeholder {
 public:
  std::unique_ptr<Var> FromText(const std::string& name, const std::string& text) const override {
    TextReader reader(text);
    T value{};
    ReadValue(reader, value);
    return MakeVar(name, value);
  }
  std::string ToText(const Var& var) const override {
    TextWriter writer(kValueDepth);
    WriteValue(writer, ValueOf<T>(var));
    return writer.TakeText();
  }
};

// Lists and sets: one wrapped element per item, in the container's order.
template <class C>
class ElementsHolder : public VarMapSerizalizer::Placeholder {
 public:
  std::unique_ptr<Var> FromText(const std::string& name, const std::string& text) const override {
    return MakeVar(name, ReadElements<C>(text));
  }
  std::string ToText(const Var& var) const override {
    const C& value = ValueOf<C>(var);
    TextWriter writer(kValueDepth);
    for (const auto& element : value) WriteElement(writer, element);
    return writer.TakeText();
  }
};

// Maps to symbols: one wrapped pair per entry, in key order.
template <class K>
class EntriesHolder : public VarMapSerizalizer::Placeholder {
 public:
  std::unique_ptr<Var> FromText(const std::string& name, const std::string& text) const override {
    return MakeVar(name, ReadEntries<K>(text));
  }
  // A key and a symbol are each one bare element of a field writer, so an
  // entry is always the pair of their texts: those are spelled into one
  // text kept for all entries instead of into two writers per entry.
  std::string ToText(const Var& var) const override {
    const std::map<K, Symbol>& value = ValueOf<std::map<K, Symbol>>(var);
    TextWriter writer(kValueDepth);
    std::string key;
    char symbol[Common::Guid::kTextBufferSize];
    for (const auto& entry : value) {
      key.clear();
      AppendKeyText(key, entry.first);
      Common::Guid::Format(symbol, entry.second.GetGuid());
      writer.AddFieldPair(key, std::string_view(symbol, Common::Guid::kTextBufferSize - 1));
    }
    return writer.TakeText();
  }
};

// A nested bag: its lines inside the parameter's parentheses, indented like
// the outer ones.
class BagHolder : public VarMapSerizalizer::Placeholder {
 public:
  std::unique_ptr<Var> FromText(const std::string& name, const std::string& text) const override {
    // Each level reads on the stack; a text nested deeper than any command
    // needs is refused rather than allowed to overflow it.
    static thread_local uint32_t depth = 0;
    if (depth >= kMaxNestedBags) ThrowError(COMMON_LINE_TAG, Codes::kScriptFormat, Messages::kScriptFormat);
    struct Level {
      Level() { ++depth; }
      ~Level() { --depth; }
    } level;
    return MakeVar(name, ParametersFromText(text));
  }
  std::string ToText(const Var& var) const override {
    return ParametersToText(ValueOf<VarContainer>(var));
  }
};

// Run-time objects: written as an empty value, never read.
class RuntimeObjectHolder : public VarMapSerizalizer::Placeholder {
 public:
  std::unique_ptr<Var> FromText(const std::string&, const std::string&) const override { return nullptr; }
  std::string ToText(const Var&) const override { return std::string(); }
};

template <class T>
struct HolderFor {
  using type = ValueHolder<T>;
};
template <class T>
struct HolderFor<std::list<T>> {
  using type = ElementsHolder<std::list<T>>;
};
template <class T>
struct HolderFor<std::set<T>> {
  using type = ElementsHolder<std::set<T>>;
};
template <class K>
struct HolderFor<std::map<K, Symbol>> {
  using type = EntriesHolder<K>;
};
template <>
struct HolderFor<VarContainer> {
  using type = BagHolder;
};
template <class T>
struct HolderFor<std::shared_ptr<T>> {
  using type = RuntimeObjectHolder;
};
template <class T, class L>
struct HolderFor<Fdisk::WiseObject<T, L>> {
  using type = RuntimeObjectHolder;
};

template <class T>
void Add(VarMapSerizalizer::Registry& registry, const VarKey<T>& key) {
  VarMapSerizalizer::Register<T>(registry, key.name);
}

void FillRegistry(VarMapSerizalizer::Registry& r) {
  using namespace Fdisk;
  // By value type, each row's names in their order.
  Add(r, OperationKeys::DiskSectorSize);
  Add(r, OperationKeys::PSTypeMask);
  Add(r, ApplePT::Keys::kNumberInOrder);
  Add(r, VmTagArchiveExternalID);
  Add(r, VmTagArchiveDiskRecord);
  Add(r, VmTagArchiveVolumeRecord);

  Add(r, OperationKeys::Source);

  Add(r, OperationKeys::Size);
  Add(r, VmTagFreeSpaceSector);
  Add(r, FsKeys::BadBlockCount);
  Add(r, FsKeys::FSSize);
  Add(r, FsKeys::WriteCounter);
  Add(r, FsKeys::FreeInodeCount);
  Add(r, FsKeys::FilesCount);
  Add(r, FsKeys::DirectoriesCount);
  Add(r, FsKeys::HardLinkCount);
  Add(r, FsKeys::SymLinkCount);
  Add(r, FsKeys::BlockDeviceCount);
  Add(r, FsKeys::CharDeviceCount);
  Add(r, FsKeys::SocketCount);
  Add(r, FsKeys::FifoCount);
  Add(r, FsKeys::JournalSize);
  Add(r, FsKeys::SafeShrinkSize);
  Add(r, MbrKeys::Start);
  Add(r, ApplePT::Keys::kStart);

  Add(r, OperationKeys::CheckType);
  Add(r, OperationKeys::WipeCycles);
  Add(r, MbrKeys::SlotIndex);

  Add(r, OperationKeys::HideVolume);
  Add(r, OperationKeys::ForceExactlyCopy);
  Add(r, OperationKeys::AutomaticCopy);
  Add(r, OperationKeys::ProportionalCopy);
  Add(r, OperationKeys::NoStretch);
  Add(r, OperationKeys::UsingMultiVolumeSnapshot);
  Add(r, FacadeKeys::DiskOnlineStatus);
  Add(r, FsKeys::UsefulInformation);
  Add(r, FsKeys::FormatEnable64KClusters);
  Add(r, FsKeys::FormatDisableFitting);
  Add(r, FsKeys::FormatMinimizeSize);
  Add(r, FsKeys::FormatNewSerialNumber);
  Add(r, FsKeys::FormatDoNotFixGeometry);
  Add(r, MbrKeys::PrimaryFlag);
  Add(r, MbrKeys::BeginAligned);
  Add(r, MbrKeys::Align);
  Add(r, MbrKeys::ActiveFlag);
  Add(r, GptKeys::CreateMsReserved);
  Add(r, GptKeys::RetainPortion);
  Add(r, LdmKeys::RemoveMirror);
  Add(r, LdmKeys::BreakMirror);
  Add(r, LdmKeys::AddMirror);
  Add(r, LdmKeys::ReplaceColumn);
  Add(r, LdmKeys::ModifyVolumeType);
  Add(r, LdmKeys::ReactivateVolume);
  Add(r, LdmKeys::AutomaticLayout);
  Add(r, LdmKeys::AutomaticAlign);
  Add(r, LdmKeys::ImportForeign);
  Add(r, LdmKeys::SystemVolume);
  Add(r, LdmKeys::BootVolume);
  Add(r, BackupKeys::kSectorBySector);
  Add(r, BackupKeys::kArchiveExcludeQVK);

  Add(r, OperationKeys::AddMountPoint);
  Add(r, OperationKeys::SetMountPoints);
  Add(r, OperationKeys::FixHDDSignature);
  Add(r, OperationKeys::ForeignComputerReader);
  Add(r, OperationKeys::FreeSpaceDivisionRatio);
  Add(r, OperationKeys::CopyFileQueryList);

  Add(r, OperationKeys::MergeDirectoryPath);
  Add(r, HeaderKeys::kPath);
  Add(r, FsKeys::VolumeLabel);
  Add(r, FsKeys::FormatMergeDirName);
  Add(r, GptKeys::FriendlyName);

  Add(r, OperationKeys::AnalyzeCache);
  Add(r, FacadeKeys::PSType);
  Add(r, OperationKeys::SetLetter);
  Add(r, FsKeys::FSType);

  Add(r, FsKeys::BlockSize);
  Add(r, FsKeys::BlockCount);
  Add(r, FsKeys::FreeBlockCount);
  Add(r, FsKeys::ReservedSectors);
  Add(r, FsKeys::FSOptions);
  Add(r, FsKeys::FATSize);
  Add(r, FsKeys::RootSize);
  Add(r, FsKeys::UsedRootEntries);
  Add(r, FsKeys::InodeSize);
  Add(r, FsKeys::InodeCount);
  Add(r, FsKeys::BytesPerInode);
  Add(r, FsKeys::FormatFSOptionsMask);
  Add(r, FsKeys::FormatExtPartitionStart);
  Add(r, MbrKeys::Type);
  Add(r, ApplePT::Keys::kAttributes);
  Add(r, LdmKeys::NumberOfMirrors);
  Add(r, LdmKeys::StripeSize);
  Add(r, LdmKeys::PlexIndex);
  Add(r, LdmKeys::StripeIndex);
  Add(r, LdmKeys::AutoStrategy);

  Add(r, FsKeys::FATCount);

  Add(r, FsKeys::SerialNumber);
  Add(r, ApplePT::Keys::kFriendlyName);
  Add(r, LdmKeys::DriveHint);
  Add(r, BackupKeys::kBackupPassword);

  Add(r, MbrKeys::HiddenFlag);

  Add(r, GptKeys::PartitionType);
  Add(r, GptKeys::PartitionId);
  Add(r, LdmKeys::GroupGuid);
  Add(r, VmTagForeignComputerExternalID);

  Add(r, GptKeys::Attributes);
  Add(r, ApplePT::Keys::kPartitionType);
  Add(r, LdmKeys::VolumeType);

  Add(r, VmTagComputerSymbol);
  Add(r, VmTagDeviceSymbol);
  Add(r, VmTagPortionSymbol);
  Add(r, VmTagGroupSymbol);
  Add(r, VmTagOperatingSystemSymbol);
  Add(r, VmTagOriginalOnlineOperatingSystemSymbol);

  Add(r, VmTagComputerSymbolList);
  Add(r, VmTagDeviceSymbolList);
  Add(r, VmTagPortionSymbolList);
  Add(r, VmTagGroupSymbolList);
  Add(r, VmTagOperatingSystemSymbolList);
  Add(r, VmTagNewOrderedSymbolList);

  Add(r, VmTagLdmOpRequestList);
  Add(r, VmTagPersistentIDToSymbolMap);
  Add(r, VmTagCopiedSymbolsMap);
}

void WriteLines(std::string& output, const VarContainer& bag, bool forTrace) {
  const VarMapSerizalizer::Registry& registry = VarMapSerizalizer::BuildRegistry();
  for (const auto& entry : bag) {
    const Var& var = entry.second;
    std::string text;
    if (forTrace && Fdisk::NamedVars::IsSecretName(entry.first)) {
      (void)VarMapSerizalizer::FindHolder(registry, entry.first);
      text = Fdisk::NamedVars::kHiddenValueText;
    } else if (forTrace && var.Holds<VarContainer>()) {
      (void)VarMapSerizalizer::FindHolder(registry, entry.first);
      text = ParametersToTraceText(ValueOf<VarContainer>(var));
    } else {
      text = VarMapSerizalizer::ToText(registry, var);
    }
    output += kLineBreak;
    output += kIndent;
    output += entry.first;
    output += kOpening;
    output += text;
    output += kClosing;
  }
}

}  // namespace

template <class T>
class VarMapSerizalizer::Holder : public HolderFor<T>::type {};

template <class T>
void VarMapSerizalizer::Register(Registry& registry, const std::string& name) {
  registry[name] = boost::shared_ptr<Placeholder>(new Holder<T>());
}

VarMapSerizalizer::Registry& VarMapSerizalizer::BuildRegistry() {
  // Filled once, under the guard of the static's initialisation, and only
  // read afterwards.
  static Registry registry = [] {
    Registry filled;
    FillRegistry(filled);
    return filled;
  }();
  return registry;
}

const VarMapSerizalizer::Placeholder& VarMapSerizalizer::FindHolder(const Registry& registry,
                                                                    const std::string& name) {
  auto it = registry.find(name);
  if (it != registry.end()) return *it->second;
  const std::string line = "Element with name " + name + " not serializable";
  Common::TraceExA(1, kApiComponent, 0, line.c_str(), 0, 0);
  ThrowError(COMMON_LINE_TAG, Codes::kNotSerializable, Messages::kNotSerializable);
}

std::unique_ptr<Var> VarMapSerizalizer::FromText(const Registry& registry, const std::string& name,
                                                 const std::string& text) {
  return FindHolder(registry, name).FromText(name, text);
}

std::string VarMapSerizalizer::ToText(const Registry& registry, const Var& var) {
  return FindHolder(registry, var.GetName()).ToText(var);
}

void VarMapSerizalizer::Write(std::string& output, const VarContainer& bag) { WriteLines(output, bag, false); }

void VarMapSerizalizer::WriteForTrace(std::string& output, const VarContainer& bag) {
  WriteLines(output, bag, true);
}

void VarMapSerizalizer::Read(const std::string& source, VarContainer& bag) {
  const std::string text = source;
  const Registry& registry = BuildRegistry();
  static const BracketTokenizer tokenizer(kOpening, kClosing);
  size_t position = 0;
  if (text.empty()) return;
  do {
    const std::pair<std::string, std::string> group = tokenizer.Next(text, position);
    if (group.first.empty()) return;
    std::unique_ptr<Var> var = FromText(registry, group.first, group.second);
    // A read-only variable of that name keeps its value, unreported.
    if (var) (void)bag.Store(var->GetVar());
  } while (position < text.size());
}

std::string ParametersToText(const VarContainer& bag) {
  TextWriter writer(kValueDepth);
  std::string lines;
  VarMapSerizalizer::Write(lines, bag);
  writer.Append(lines);
  return writer.TakeText();
}

std::string ParametersToTraceText(const VarContainer& bag) {
  TextWriter writer(kValueDepth);
  std::string lines;
  VarMapSerizalizer::WriteForTrace(lines, bag);
  writer.Append(lines);
  return writer.TakeText();
}

VarContainer ParametersFromText(const std::string& text) {
  VarContainer bag;
  VarMapSerizalizer::Read(text, bag);
  return bag;
}

}  // namespace Detail
}  // namespace Serialization
}  // namespace Zoapi
