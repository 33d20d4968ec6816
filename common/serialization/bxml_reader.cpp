#include "common/serialization/bxml_reader.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "common/serialization/memory_file.h"
#include "common/serialization/text_xml_reader.h"
#include "common/text.h"

namespace xml_parser {

namespace {

// Lengths are read in pieces of this size, so memory only grows with bytes
// that really arrived, whatever length a packet claims.
constexpr uint32_t kReadChunk = 64 * 1024;

}  // namespace

bool xml_reader_core::Run() {
  callbacks_.BeginDocument();
  ReadElement();
  callbacks_.EndDocument();
  return !Failed();
}

void xml_reader_core::Reject(uint64_t lineTag) {
  input_.SetError(Common::FileError(lineTag, Common::kErrFileCorrupted));
}

bool xml_reader_core::EnterElement() {
  if (depth_ >= kMaxDepth) {
    Reject(COMMON_LINE_TAG);
    return false;
  }
  ++depth_;
  return true;
}

bool xml_reader_core::ReadBytes(uint32_t length, std::string& out) {
  out.clear();
  if (Failed()) return false;
  while (out.size() < length) {
    const uint32_t want = std::min<uint32_t>(kReadChunk, length - static_cast<uint32_t>(out.size()));
    const size_t old = out.size();
    out.resize(old + want);
    uint32_t count = 0;
    input_.Read(&out[old], want, count);
    count = std::min(count, want);
    out.resize(old + count);
    if (count < want) {
      input_.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
      return false;
    }
  }
  return true;
}

bool xml_reader_core::ReadByte(uint8_t& value) {
  value = 0;
  if (Failed()) return false;
  uint32_t count = 0;
  input_.Read(&value, 1, count);
  if (count < 1) {
    value = 0;
    input_.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return false;
  }
  return true;
}

uint32_t xml_reader_core::ReadVarUInt() {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    uint8_t b = 0;
    if (!ReadByte(b)) return 0;
    // The fifth byte holds bits 28-31 only and ends the number.
    if (i == 4 && (b & 0xF0) != 0) {
      Reject(COMMON_LINE_TAG);
      return 0;
    }
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  return value;
}

bool xml_reader_core::ReadUtf8(uint32_t length, std::u16string& out) {
  out.clear();
  std::string bytes;
  if (!ReadBytes(length, bytes)) return false;
  // A NUL byte ends the text early; a malformed sequence reads as "?".
  Common::Utf8ToUtf16(out, bytes.data(), length);
  return true;
}

bool xml_reader_core::ReadString(std::u16string& out) {
  out.clear();
  const uint32_t length = ReadVarUInt();
  if (Failed()) return false;
  return ReadUtf8(length, out);
}

bool xml_reader_core::ReadContentText() {
  const uint32_t length = ReadVarUInt();
  if (Failed()) return false;
  if (length & 1) {
    std::string bytes;
    if (!ReadBytes(length >> 1, bytes)) return false;
    callbacks_.BinaryText(bytes);
  } else {
    std::u16string text;
    if (!ReadUtf8(length >> 1, text)) return false;
    callbacks_.Text(text);
  }
  return true;
}

bool xml_reader_core::ReadName(std::string& name, bool allowEnd) {
  name.clear();
  const uint32_t index = ReadVarUInt();
  if (Failed()) return false;
  if (allowEnd && index == 0) return false;
  auto known = names_.find(index);
  if (known != names_.end()) {
    name = known->second;
    return true;
  }
  const uint32_t length = ReadVarUInt();
  if (Failed() || !ReadBytes(length, name)) return false;
  names_.emplace(index, name);
  return true;
}

bool xml_reader_binary_old::ReadElement() {
  std::string name;
  if (!ReadName(name, false) || !EnterElement()) return false;
  callbacks_.StartElement(name);
  uint8_t attributeCount = 0;
  if (ReadByte(attributeCount)) {
    std::string attributeName;
    std::u16string value;
    for (uint32_t i = 0; i < attributeCount; ++i) {
      if (!ReadName(attributeName, false) || !ReadString(value)) break;
      callbacks_.Attribute(attributeName, value);
    }
  }
  const uint32_t pieces = Failed() ? 0 : ReadVarUInt();
  // At least the first text piece is always there.
  if (!Failed() && pieces == 0) Reject(COMMON_LINE_TAG);
  std::u16string text;
  if (!Failed() && ReadString(text)) {
    callbacks_.Text(text);
    for (uint32_t k = 1; k < pieces && !Failed(); ++k) {
      ReadElement();
      if (!ReadString(text)) break;
      callbacks_.Text(text);
    }
  }
  callbacks_.EndElement();
  LeaveElement();
  return !Failed();
}

bool xml_reader_binary_new::ReadElement() {
  std::string name;
  if (!ReadName(name, true) || !EnterElement()) return false;
  callbacks_.StartElement(name);
  std::string attributeName;
  while (ReadName(attributeName, true)) {
    const uint32_t length = ReadVarUInt();
    std::u16string value;
    if (Failed() || !ReadUtf8(length >> 1, value)) break;
    callbacks_.Attribute(attributeName, value);
  }
  if (!Failed()) {
    while (ReadContentText() && ReadElement()) {
    }
  }
  callbacks_.EndElement();
  LeaveElement();
  return !Failed();
}

void binary_reader::StartElement(const std::string& name) {
  std::unique_ptr<tag> element(new tag(name));
  tag* added = nullptr;
  if (!stack_.empty()) {
    added = stack_.back()->AppendChild(std::move(element));
  } else {
    root_ = std::move(element);
    added = root_.get();
  }
  stack_.push_back(added);
}

void binary_reader::EndElement() {
  if (!stack_.empty()) stack_.pop_back();
}

void binary_reader::Attribute(const std::string& name, const std::u16string& value) {
  if (!stack_.empty()) stack_.back()->attributes.emplace(name, value);
}

void binary_reader::Text(const std::u16string& text) {
  if (!stack_.empty()) stack_.back()->texts.back() = text;
}

bool ReadBinaryDocument(std::unique_ptr<tag>& root, i_file& input) {
  uint8_t header[2] = {0, 0};
  uint32_t count = 0;
  input.Read(header, 2, count);
  if (count < 2) {
    input.SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
    return false;
  }
  binary_reader builder(root);
  if (header[0] == 1) return xml_reader_binary_old(input, builder).Run();
  if (header[0] == 2) return xml_reader_binary_new(input, builder).Run();
  return false;
}

bool ParseDocument(std::unique_ptr<tag>& root, i_file& input, uint32_t& line, uint32_t& column) {
  line = 0;
  column = 0;
  try {
    root.reset();
    xml_lexer lexer(input);
    bool ok = false;
    if (lexer.Kind() == xml_lexer::StartTag)
      ok = ParseTextDocument(root, lexer);
    else if (lexer.Kind() == xml_lexer::BinaryMagic)
      ok = ReadBinaryDocument(root, input);
    line = lexer.Line();
    column = lexer.Column() + 1;
    return ok;
  } catch (const std::exception&) {
    // Out of memory on a huge document: refused like a malformed one.
    return false;
  }
}

}  // namespace xml_parser

namespace Serialization {

using xml_parser::tag;

XMLPacketDeserializer::XMLPacketDeserializer(const void* data, size_t length, uint64_t version) {
  if (static_cast<uint64_t>(length) > UINT32_MAX) return;
  buf_ifile<char> input(static_cast<const char*>(data), static_cast<uint32_t>(length));
  uint32_t line = 0;
  uint32_t column = 0;
  const bool ok = xml_parser::ParseDocument(root_, input, line, column);
  if (!ok) root_.reset();
  if (!root_) return;
  current_ = root_.get();
  cursors_.push_back(Cursor{root_.get(), 0});
  versions_.push_back(version);
}

XMLPacketDeserializer::~XMLPacketDeserializer() = default;

template <class T>
void XMLPacketDeserializer::ReadValue(const ElementInfo& info, T& value) {
  if (current_ == nullptr) ThrowSerializerError(COMMON_LINE_TAG, kErrNoData);
  DeserializerElementGuard guard(*this, info);
  TextToValue(current_->texts.front(), value);
}

void XMLPacketDeserializer::Read(const ElementInfo& info, bool& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, uint8_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, Common::Guid& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, Common::Error& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, std::u16string& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, uint32_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, double& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, uint64_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, int32_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, int64_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, std::string& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, int16_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, uint16_t& value) { ReadValue(info, value); }
void XMLPacketDeserializer::Read(const ElementInfo& info, std::vector<uint8_t>& value) {
  ReadValue(info, value);
}

ElementInfo XMLPacketDeserializer::PeekElement() const {
  if (cursors_.empty()) return ElementInfo("");
  const Cursor& top = cursors_.back();
  if (top.next >= top.parent->children.size()) return ElementInfo("");
  return ElementInfo(top.parent->children[top.next]->name);
}

void XMLPacketDeserializer::BeginElement(const ElementInfo& info) {
  if (info.name.empty()) return;
  if (cursors_.empty()) ThrowSerializerError(COMMON_LINE_TAG, kErrNoMetaInfo);
  Cursor& top = cursors_.back();
  if (top.next >= top.parent->children.size())
    ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  // The cursor moves past the child even when it is not the one asked for.
  tag* child = top.parent->children[top.next++].get();
  if (child->name != info.name) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  uint64_t version = 0;
  auto attribute = child->attributes.find("version");
  if (attribute != child->attributes.end()) {
    const std::string text = xml_parser::NarrowText(attribute->second);
    version = std::strtoull(text.c_str(), nullptr, 10);
  }
  if (version == 0) {
    // No version of its own: the parent's layout version holds.
    if (versions_.empty()) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
    version = versions_.back();
  }
  versions_.push_back(version);
  cursors_.push_back(Cursor{child, 0});
  current_ = child;
}

void XMLPacketDeserializer::EndElement(const ElementInfo& info) {
  if (info.name.empty()) return;
  if (current_ == nullptr) ThrowSerializerError(COMMON_LINE_TAG, kErrNoMetaInfo);
  if (info != ElementInfo(current_->name))
    ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  tag* parent = current_->parent;
  current_ = parent;
  if (cursors_.empty()) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  cursors_.pop_back();
  if (parent == nullptr) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  if (versions_.empty()) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  versions_.pop_back();
}

uint64_t XMLPacketDeserializer::GetVersion() const {
  if (versions_.empty()) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringDeserialize);
  return versions_.back();
}

void CreateXMLPacketDeserializer(std::unique_ptr<Deserializer>& out, const void* data, size_t length,
                                 uint64_t version) {
  out.reset(new XMLPacketDeserializer(data, length, version));
}

}  // namespace Serialization
