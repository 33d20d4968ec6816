#pragma once
// The document reader: a document is XML text or the binary form that starts
// with "BXML" (versions 1 and 2), told apart by its first four bytes. The
// binary readers turn the bytes into callbacks, the tree builder turns the
// callbacks into a tag tree, and the packet deserializer walks that tree.
//
// Binary form: "BXML", version byte, reserved byte, then the root element.
// Numbers are unsigned LEB128 varints of at most 32 bits. A name is a varint
// index, followed by its byte length and bytes the first time the index is
// used. Version 1 element: name, attribute count (1 byte), per attribute a
// name and a string, the text piece count (children + 1), text piece 0, then
// per child the child and the next piece. Version 2 element: name (index not
// 0), attributes (name, varint L, L >> 1 UTF-8 bytes) ended by index 0, then
// text item, element, text item, ... ended by index 0; a text item is varint
// L and L >> 1 bytes, raw bytes when L is odd. Strings are varint length and
// UTF-8 bytes.
//
// Input from outside is not trusted: no length is allocated ahead of the
// bytes that actually arrive, and nesting deeper than kMaxDepth rejects the
// document.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_tag.h"

namespace xml_parser {

// Every callback does nothing unless overridden.
class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void BeginDocument() {}
  virtual void EndDocument() {}
  virtual void StartElement(const std::string& name) {}
  virtual void EndElement() {}
  virtual void Attribute(const std::string& name, const std::u16string& value) {}
  virtual void Text(const std::u16string& text) {}
  virtual void BinaryText(const std::string& bytes) {}
};

class xml_reader_core {
 public:
  xml_reader_core(i_file& input, xml_reader_interface& callbacks) : input_(input), callbacks_(callbacks) {}
  xml_reader_core(const xml_reader_core&) = delete;
  xml_reader_core& operator=(const xml_reader_core&) = delete;
  virtual ~xml_reader_core() = default;

  // BeginDocument, the root element, EndDocument; true when the input holds
  // no error afterwards.
  bool Run();

 protected:
  // One element; false at an end marker (version 2) or on failure.
  virtual bool ReadElement() = 0;

  bool Failed() const { return input_.HasError(); }
  // Records a malformed document on the input; reading stops there.
  void Reject(uint64_t lineTag);
  // Counts one more open element; false (and the document rejected) past
  // kMaxDepth.
  bool EnterElement();
  void LeaveElement() { --depth_; }

  bool ReadByte(uint8_t& value);
  // 0 once the input holds an error; a varint above 32 bits rejects the
  // document.
  uint32_t ReadVarUInt();
  bool ReadBytes(uint32_t length, std::string& out);
  bool ReadUtf8(uint32_t length, std::u16string& out);
  // Varint length, then that many UTF-8 bytes.
  bool ReadString(std::u16string& out);
  // A version 2 text item, delivered to Text or BinaryText.
  bool ReadContentText();
  // False at index 0 when `allowEnd`, and on failure.
  bool ReadName(std::string& name, bool allowEnd);

  i_file& input_;
  xml_reader_interface& callbacks_;
  std::map<uint32_t, std::string> names_;

 private:
  uint32_t depth_ = 0;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

 protected:
  bool ReadElement() override;
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

 protected:
  bool ReadElement() override;
};

// Builds a tag tree from the callbacks into the caller's root.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(std::unique_ptr<tag>& root) : root_(root) {}

  void BeginDocument() override { stack_.clear(); }
  void StartElement(const std::string& name) override;
  void EndElement() override;
  // A name already present keeps its first value.
  void Attribute(const std::string& name, const std::u16string& value) override;
  void Text(const std::u16string& text) override;

 private:
  std::unique_ptr<tag>& root_;
  std::vector<tag*> stack_;
};

// Reads one document, text or binary, into `root` (first destroyed). On
// failure `root` may hold a partly built tree. `line` and `column` (from 1)
// tell where the text lexer stopped. Never throws.
bool ParseDocument(std::unique_ptr<tag>& root, i_file& input, uint32_t& line, uint32_t& column);
// The binary form after its magic: version byte, reserved byte, root.
bool ReadBinaryDocument(std::unique_ptr<tag>& root, i_file& input);

}  // namespace xml_parser

namespace Serialization {

class XMLPacketDeserializer : public Deserializer {
 public:
  // The bytes are only looked at during construction. `version` is the
  // version in force for the root.
  XMLPacketDeserializer(const void* data, size_t length, uint64_t version);
  ~XMLPacketDeserializer() override;

  void Read(const ElementInfo& info, bool& value) override;
  void Read(const ElementInfo& info, uint8_t& value) override;
  void Read(const ElementInfo& info, Common::Guid& value) override;
  void Read(const ElementInfo& info, Common::Error& value) override;
  void Read(const ElementInfo& info, std::u16string& value) override;
  void Read(const ElementInfo& info, uint32_t& value) override;
  void Read(const ElementInfo& info, double& value) override;
  void Read(const ElementInfo& info, uint64_t& value) override;
  void Read(const ElementInfo& info, int32_t& value) override;
  void Read(const ElementInfo& info, int64_t& value) override;
  void Read(const ElementInfo& info, std::string& value) override;
  void Read(const ElementInfo& info, int16_t& value) override;
  void Read(const ElementInfo& info, uint16_t& value) override;
  void Read(const ElementInfo& info, std::vector<uint8_t>& value) override;

  ElementInfo PeekElement() const override;
  void BeginElement(const ElementInfo& info) override;
  void EndElement(const ElementInfo& info) override;
  uint64_t GetVersion() const override;

  // The parsed tree (null when the bytes did not parse).
  const xml_parser::tag* Root() const { return root_.get(); }

 private:
  struct Cursor {
    const xml_parser::tag* parent;
    size_t next;
  };

  template <class T>
  void ReadValue(const ElementInfo& info, T& value);

  std::unique_ptr<xml_parser::tag> root_;
  xml_parser::tag* current_ = nullptr;
  std::deque<uint64_t> versions_;
  std::vector<Cursor> cursors_;
};

void CreateXMLPacketDeserializer(std::unique_ptr<Deserializer>& out, const void* data, size_t length,
                                 uint64_t version);

}  // namespace Serialization
