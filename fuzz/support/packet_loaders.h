/*
 * Gives record types of different shapes one function signature, so a caller can go through the
 * PacketLoaders table without knowing the types. A call to `run` enters ReadArgument, which
 * decodes the packet into a local record; if that succeeds and the caller passed `saved`, the
 * loaders with a writer hand the same record to WriteArgument. Calls share no state but the
 * constant table.
 */
#pragma once
// The host packet loaders as the fuzz target and its seeds see them: each
// reads a record from the element "arg" of a packet and, for the records the
// component also writes, writes the record back into a packet of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/xml_packet_writer.h"
#include "component/packets/analyses.h"
#include "component/packets/contexts.h"
#include "component/packets/disk_layout.h"
#include "component/packets/routine_parameters.h"
#include "component/packets/view.h"
#include "component/packets/volume_contexts.h"

namespace FuzzSupport {

using Bytes = std::vector<uint8_t>;

struct PacketLoader {
  const char* name;
  // False when the packet was refused. `saved` (may be null) gets the
  // record written again, or stays empty for a record without a writer.
  bool (*run)(const Bytes& packet, uint64_t version, Bytes* saved);
};

namespace detail {

// Errors from entering the element or from `read` count as a refusal. The deserializer is created
// outside the try, so an error thrown there goes to the caller instead.
template <class Read>
bool ReadArgument(const Bytes& packet, uint64_t version, Read&& read) {
  std::unique_ptr<Serialization::Deserializer> reader;
  Serialization::CreateXMLPacketDeserializer(reader, packet.data(), packet.size(), version);
  try {
    Serialization::DeserializerElementGuard guard(*reader, Serialization::ElementInfo("arg"));
    read(*reader);
  } catch (const Common::Error&) {
    return false;
  }
  return true;
}

// Nothing is caught here: a record that loads but fails to save raises an error rather than
// looking like a refused packet.
template <class Write>
Bytes WriteArgument(Write&& write) {
  std::unique_ptr<Serialization::Serializer> writer;
  // The argument 2 is fixed, whatever `version` the packet was read with.
  Serialization::CreateXMLPacketSerializer(writer, 2);
  {
    // The guard's scope ends before TakeDocument, so the element is closed by the time the bytes
    // are taken.
    Serialization::SerializerElementGuard guard(*writer, Serialization::ElementInfo("arg"));
    write(*writer);
  }
  return writer->TakeDocument();
}

template <class T>
bool Record(const Bytes& packet, uint64_t version, Bytes* saved) {
  // Value-initialized, so plain fields the loader does not set are zero rather than indeterminate
  // when saved.
  T record{};
  if (!ReadArgument(packet, version, [&](Serialization::Deserializer& d) { Serialization::Load(d, record); }))
    return false;
  // Reached only after a successful load; a refused packet leaves `saved` with its earlier
  // content.
  if (saved) *saved = WriteArgument([&](Serialization::Serializer& s) { Serialization::Save(s, record); });
  return true;
}

template <class T>
bool LoadOnly(const Bytes& packet, uint64_t version, Bytes* saved) {
  T record{};
  // Cleared before reading, so `saved` is empty after a refusal as well.
  if (saved) saved->clear();
  return ReadArgument(packet, version, [&](Serialization::Deserializer& d) { Serialization::Load(d, record); });
}

inline bool Context(const Bytes& packet, uint64_t version, Bytes* saved) {
  // Starts null and is filled by LoadContext, which takes the shared pointer itself instead of a
  // record built here.
  boost::shared_ptr<DiskManagementEx::Context> context;
  if (!ReadArgument(packet, version, [&](Serialization::Deserializer& d) { Serialization::LoadContext(d, context); }))
    return false;
  if (saved) *saved = WriteArgument([&](Serialization::Serializer& s) { Serialization::SaveContext(s, context); });
  return true;
}

inline bool Analysis(const Bytes& packet, uint64_t version, Bytes* saved) {
  boost::shared_ptr<DiskManagementEx::Analysis> analysis;
  if (!ReadArgument(packet, version,
                    [&](Serialization::Deserializer& d) { Serialization::LoadAnalysis(d, analysis); }))
    return false;
  if (saved) *saved = WriteArgument([&](Serialization::Serializer& s) { Serialization::SaveAnalysis(s, analysis); });
  return true;
}

}  // namespace detail

inline const std::vector<PacketLoader>& PacketLoaders() {
  using namespace DiskManagementEx;
  // Built on the first call and kept until exit, so references to its entries stay valid. The last
  // four rows use LoadOnly and give no bytes to compare or load again.
  static const std::vector<PacketLoader> loaders = {
      {"view", detail::Record<View>},
      {"checkpoints", detail::Record<std::list<Checkpoint>>},
      {"context", detail::Context},
      {"analysis", detail::Analysis},
      {"check", detail::Record<boost::shared_ptr<CheckFileSystemContext>>},
      {"defrag", detail::Record<boost::shared_ptr<DefragFileSystemContext>>},
      {"computer", detail::Record<Computer>},
      {"search_result", detail::Record<SearchResult>},
      {"computer_id", detail::LoadOnly<ComputerIdentifier>},
      {"restore_options", detail::LoadOnly<RestoreOptions>},
      {"fill_pattern", detail::LoadOnly<FillPattern>},
      {"search_request", detail::LoadOnly<SearchRequest>},
  };
  return loaders;
}

}  // namespace FuzzSupport
