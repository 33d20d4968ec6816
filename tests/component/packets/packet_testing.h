#pragma once
// Helpers of the packet tests: a record saved as the one element of a
// packet, the packet turned into the binary form, read back at a given root
// version, and the reference tools' view of the text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/serialization/bxml_reader.h"
#include "common/serialization/memory_file.h"
#include "common/serialization/xml_packet_writer.h"
#include "component/packets/packet_vocabulary.h"
#include "tests/support/process.h"

namespace PacketTesting {

using Bytes = std::vector<uint8_t>;

inline Bytes Take(std::unique_ptr<Serialization::Serializer>& writer) { return writer->TakeDocument(); }

inline std::unique_ptr<Serialization::Serializer> NewWriter() {
  std::unique_ptr<Serialization::Serializer> writer;
  Serialization::CreateXMLPacketSerializer(writer, 2);
  return writer;
}

// `write` runs inside the element `element` of a fresh packet.
inline Bytes Packet(const std::function<void(Serialization::Serializer&)>& write, const char* element = "arg") {
  std::unique_ptr<Serialization::Serializer> writer = NewWriter();
  {
    Serialization::SerializerElementGuard guard(*writer, Serialization::ElementInfo(element));
    write(*writer);
  }
  return Take(writer);
}

// The record's fields in the argument element, as a routine binding writes
// them (no version scope of its own).
template <class T>
Bytes SaveInArgument(const T& value) {
  return Packet([&](Serialization::Serializer& s) { Serialization::Save(s, value); });
}

// The record as a named element under its class version scope.
template <class T>
Bytes SaveAsElement(const T& value, const char* element = "arg") {
  std::unique_ptr<Serialization::Serializer> writer = NewWriter();
  Serialization::SaveElement(*writer, Serialization::ElementInfo(element), value);
  return Take(writer);
}

inline std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A packet from hand-written XML inside the root element.
inline Bytes Fixture(const std::string& inner) {
  const std::string text = "<XML_SERIALIZER>" + inner + "</XML_SERIALIZER>";
  return Bytes(text.begin(), text.end());
}

// The same tree in the binary form (version 1).
inline Bytes ToBinary(const Bytes& text) {
  buf_ifile<unsigned char> in(text.data(), static_cast<uint32_t>(text.size()));
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_TRUE(xml_parser::ParseDocument(root, in, line, column)) << "line " << line << " column " << column;
  if (!root) return Bytes();
  buf_ofile<unsigned char> out;
  xml_parser::binary_writer(*root).Write(out);
  return out.Take();
}

// Runs `read` inside the element `element` of the packet; answers the code
// of the Common::Error it threw, 0 when none.
inline uint32_t Read(const Bytes& packet, uint64_t version,
                     const std::function<void(Serialization::Deserializer&)>& read, const char* element = "arg") {
  std::unique_ptr<Serialization::Deserializer> reader;
  Serialization::CreateXMLPacketDeserializer(reader, packet.data(), packet.size(), version);
  try {
    Serialization::DeserializerElementGuard guard(*reader, Serialization::ElementInfo(element));
    read(*reader);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

template <class T>
uint32_t LoadFromArgument(const Bytes& packet, T& value, uint64_t version = 0) {
  return Read(packet, version, [&](Serialization::Deserializer& d) { Serialization::Load(d, value); });
}

template <class T>
uint32_t LoadAsElement(const Bytes& packet, T& value, uint64_t version = 0, const char* element = "arg") {
  std::unique_ptr<Serialization::Deserializer> reader;
  Serialization::CreateXMLPacketDeserializer(reader, packet.data(), packet.size(), version);
  try {
    Serialization::LoadElement(*reader, Serialization::ElementInfo(element), value);
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// Element and attribute paths as `xmlstarlet el -a` prints them.
inline std::vector<std::string> ElementPaths(const Bytes& text) {
  const std::string out = TestSupport::ToolOutput({"xmlstarlet", "el", "-a", "-"}, Text(text));
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The names of the direct children of the first `parent` element (a path as
// xmlstarlet prints it), in document order, attributes as "@name".
inline std::vector<std::string> ChildrenOf(const std::vector<std::string>& paths, const std::string& parent) {
  std::vector<std::string> names;
  const std::string prefix = parent + "/";
  size_t i = 0;
  while (i < paths.size() && paths[i] != parent) ++i;
  for (++i; i < paths.size() && paths[i] != parent && paths[i].compare(0, prefix.size(), prefix) == 0; ++i) {
    const std::string rest = paths[i].substr(prefix.size());
    if (rest.find('/') == std::string::npos) names.push_back(rest);
  }
  return names;
}

// The packet with `edit` applied to the element at `path` (names below the
// root), written again as text.
inline Bytes Edited(const Bytes& packet, const std::vector<std::string>& path,
                    const std::function<void(xml_parser::tag&)>& edit) {
  buf_ifile<unsigned char> in(packet.data(), static_cast<uint32_t>(packet.size()));
  std::unique_ptr<xml_parser::tag> root;
  uint32_t line = 0;
  uint32_t column = 0;
  EXPECT_TRUE(xml_parser::ParseDocument(root, in, line, column));
  if (!root) return Bytes();
  xml_parser::tag* at = root.get();
  for (const std::string& name : path) {
    at = at ? at->FindChild(name) : nullptr;
    EXPECT_NE(at, nullptr) << "no element " << name;
  }
  if (at) edit(*at);
  buf_ofile<unsigned char> out;
  xml_parser::WriteDocument(root.get(), out, 2);
  return out.Take();
}

inline void RemoveChild(xml_parser::tag& t, size_t i) {
  t.children.erase(t.children.begin() + static_cast<std::ptrdiff_t>(i));
  t.texts.erase(t.texts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

// Keeps the first `n` children.
inline std::function<void(xml_parser::tag&)> KeepFirst(size_t n, uint64_t version) {
  return [n, version](xml_parser::tag& t) {
    while (t.children.size() > n) RemoveChild(t, t.children.size() - 1);
    t.attributes.erase("version");
    if (version != 0) t.SetAttribute("version", std::to_string(version));
  };
}

// Drops the child named `name` (the first one).
inline std::function<void(xml_parser::tag&)> Without(const std::string& name, uint64_t version) {
  return [name, version](xml_parser::tag& t) {
    for (size_t i = 0; i < t.children.size(); ++i)
      if (t.children[i]->name == name) {
        RemoveChild(t, i);
        break;
      }
    t.attributes.erase("version");
    if (version != 0) t.SetAttribute("version", std::to_string(version));
  };
}

inline bool WellFormed(const Bytes& text) {
  return TestSupport::RunProgram({"xmllint", "--noout", "-"}, Text(text)).status == 0;
}

}  // namespace PacketTesting
