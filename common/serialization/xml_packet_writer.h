#pragma once
// The packet writer: a Serializer that builds a tag tree under the root
// "XML_SERIALIZER", and the document writer that turns a tree into UTF-8 XML
// text or into the binary form (version 1). The text layout pairs with the
// whitespace folding of the text reader, so a document read back gives the
// same text pieces.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/file.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_tag.h"

namespace xml_parser {

// Output flags of WriteDocument.
enum WriteFlags : uint32_t {
  Indent = 0x1,
  ByteOrderMark = 0x2,
  NoDeclaration = 0x4,
  Binary = 0x8,  // the other bits are then ignored
};

// Writes one document; nothing for a null root. Output failures stay the
// output file's last error (0x40004 for a short write).
void WriteDocument(const tag* root, o_file& output, uint32_t flags);
// One element and its subtree; level -1 is the compact layout.
void WriteElement(const tag& element, o_file& output, int32_t level);
// Appends the escaped text: CDATA for multi-line text where it is safe,
// references for markup, control characters and the spaces the reader would
// fold away.
void EscapeText(std::string& out, const std::u16string& text, bool attribute);
// UTF-8 of one unit; a surrogate on its own becomes U+FFFD.
void AppendUtf8(std::string& out, char16_t unit);
// UTF-8 of the character at text[i]: a surrogate pair becomes one four-byte
// sequence, a lone surrogate U+FFFD. Answers the units consumed (1 or 2).
size_t AppendUtf8At(std::string& out, const std::u16string& text, size_t i);
// The whole text in that form, up to its first NUL unit.
std::string ToUtf8Text(const std::u16string& text);

// Writes a tree in the binary form, version 1: names are numbered in order of
// first use and spelled out only then.
class binary_writer {
 public:
  explicit binary_writer(const tag& root) : root_(root) {}
  void Write(o_file& output);

 private:
  void WriteElement(const tag& element);
  void WriteName(const std::string& name);
  void WriteString(const std::u16string& text);
  void WriteVarUInt(uint32_t value);
  void Flush();

  const tag& root_;
  std::map<std::string, uint32_t> names_;
  uint32_t nextIndex_ = 0;
  o_file* output_ = nullptr;
  std::string pending_;
};

}  // namespace xml_parser

namespace Serialization {

// The text of a packet as the writer puts it together: a piece goes in
// without a zero fill and, when short, without a library call; the room
// doubles as it fills. A large text lives in pages of its own, which grow by
// remapping: it is moved by the system's page tables instead of copied,
// whatever the heap keeps.
class PacketText {
 public:
  PacketText() = default;
  PacketText(const PacketText&) = delete;
  PacketText& operator=(const PacketText&) = delete;
  ~PacketText() { Release(); }
  size_t size() const { return size_; }
  const char* data() const { return data_; }
  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  void push_back(char c) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = c;
  }
  void append(const char* p, size_t n) {
    if (n != 0) Put(Extend(n), p, n);
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<size_t>(end - begin)); }
  PacketText& operator+=(const char* s) {
    append(s, std::strlen(s));
    return *this;
  }
  PacketText& operator+=(const std::string& s) {
    append(s.data(), s.size());
    return *this;
  }
  // The text grows by `n` bytes, which the caller fills from the answer on.
  char* Extend(size_t n) {
    if (capacity_ - size_ < n) Grow(size_ + n);
    char* at = data_ + size_;
    size_ += n;
    return at;
  }
  // The text cut back to its first `size` bytes (no more than it holds).
  void Shorten(size_t size) { size_ = size; }
  // The `length` bytes from `at` become `with`.
  void replace(size_t at, size_t length, const std::string& with);
  // Empty, its room given back.
  void clear();
  // `n` bytes, W to 2W of them: the first and the last W, which overlap.
  template <size_t W>
  static void PutEnds(char* to, const char* from, size_t n) {
    char head[W], tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + n - W, W);
    std::memcpy(to, head, W);
    std::memcpy(to + n - W, tail, W);
  }
  // Names and values are a few bytes long: copied in words, inline, the
  // last word overlapping the one before it.
  static void Put(char* to, const char* from, size_t n) {
    if (n > 32) {
      std::memcpy(to, from, n);
      return;
    }
    if (n >= 8) {
      for (; n > 16; n -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
      PutEnds<8>(to, from, n);
      return;
    }
    if (n >= 4) {
      PutEnds<4>(to, from, n);
      return;
    }
    if (n != 0) {
      const char first = from[0], middle = from[n / 2], last = from[n - 1];
      to[0] = first;
      to[n / 2] = middle;
      to[n - 1] = last;
    }
  }
  // "</name>" at `to`: length + 3 bytes.
  static void PutEndTag(char* to, const char* name, size_t length) {
    to[0] = '<';
    to[1] = '/';
    Put(to + 2, name, length);
    to[length + 2] = '>';
  }

 private:
  // Room from which the text goes into pages of its own.
  static constexpr size_t kMappedRoom = 256 << 10;
  void Grow(size_t least);
  void Release();
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool mapped_ = false;
};

// A record's plain fields put whole into a packet's text, each as the
// writer's one-step calls put it. The names come from the field tables:
// their lengths are constants where these are used, so a name goes in as a
// few word moves.
namespace WholeField {

// "<name>" at `to`; answers the place after it.
template <size_t N>
inline char* PutStart(char* to, const char (&name)[N]) {
  to[0] = '<';
  std::memcpy(to + 1, name, N - 1);
  to[N] = '>';
  return to + N + 1;
}

// "</name>" at `to`; answers the place after it.
template <size_t N>
inline char* PutEnd(char* to, const char (&name)[N]) {
  to[0] = '<';
  to[1] = '/';
  std::memcpy(to + 2, name, N - 1);
  to[N + 1] = '>';
  return to + N + 2;
}

// Room for the text of a number (sign and 20 digits) or of a GUID.
constexpr size_t kValueRoom = 40;

// Whether Put spells the value: flags, integers and GUIDs, as SpellDirect
// spells them.
template <class T>
struct IsSpelled
    : std::integral_constant<bool, std::is_integral<T>::value || std::is_same<T, Common::Guid>::value> {};

// The value's text at `to`; answers the place after it.
template <class T>
inline char* PutValue(char* to, const T& value) {
  if constexpr (std::is_same<T, bool>::value) {
    *to = value ? '1' : '0';
    return to + 1;
  } else if constexpr (std::is_integral<T>::value) {
    return std::to_chars(to, to + kValueRoom, value).ptr;
  } else {
    static_assert(std::is_same<T, Common::Guid>::value, "a spelled value");
    Common::Guid::Format(to, value);
    return to + 36;
  }
}

// "<name>text</name>".
template <size_t N, class T>
inline void Put(PacketText& text, const char (&name)[N], const T& value);

// "<name><optional><is_init>0</is_init></optional></name>".
template <size_t N>
inline void PutUnsetOptional(PacketText& text, const char (&name)[N]);

// "<name><optional><is_init>1</is_init><value>text</value></optional></name>".
template <size_t N, class T>
inline void PutSetOptional(PacketText& text, const char (&name)[N], const T& value);

// "<name>escaped text</name>", or "<name />" for an empty text.
void PutText(PacketText& text, const char* name, size_t length, const std::u16string& value);

}  // namespace WholeField

class XMLPacketSerializer : public Serializer {
 public:
  explicit XMLPacketSerializer(uint32_t flags);
  ~XMLPacketSerializer() override;

  using Serializer::Write;
  void Write(const ElementInfo& info, bool value) override;
  void Write(const ElementInfo& info, uint8_t value) override;
  void Write(const ElementInfo& info, const Common::Guid& value) override;
  void Write(const ElementInfo& info, const Common::Error& value) override;
  void Write(const ElementInfo& info, const std::u16string& value) override;
  void Write(const ElementInfo& info, uint32_t value) override;
  void Write(const ElementInfo& info, double value) override;
  void Write(const ElementInfo& info, uint64_t value) override;
  void Write(const ElementInfo& info, int32_t value) override;
  void Write(const ElementInfo& info, int64_t value) override;
  void Write(const ElementInfo& info, const std::string& value) override;
  void Write(const ElementInfo& info, int16_t value) override;
  void Write(const ElementInfo& info, uint16_t value) override;
  void Write(const ElementInfo& info, const std::vector<uint8_t>& value) override;

  // The document once; afterwards an empty vector.
  std::vector<uint8_t> TakeDocument() override;
  // The streamed text itself, once; afterwards nothing.
  const uint8_t* FinishDocument(size_t& size, std::vector<uint8_t>& kept) override;
  ElementInfo CurrentElement() const override;
  void BeginElement(const ElementInfo& info) override;
  void EndElement(const ElementInfo& info) override;
  void SetVersion(uint64_t version) override { version_ = version; }
  uint64_t GetVersion() const override { return version_; }
  bool WriteUnsetOptional(const char* name, size_t length) override;
  bool WriteFieldText(const char* name, size_t length, const char* ascii, size_t asciiLength,
                      const std::u16string* wide) override;
  bool WriteSetOptional(const char* name, size_t length, const char* ascii, size_t asciiLength) override;
  bool BeginPointer(bool present, uint64_t version) override;
  void EndPointer() override;
  PacketText* OpenFieldText() override;
  bool BeginNamed(const char* name, size_t length, uint64_t version) override;
  void EndNamed() override { CloseInnermost(); }

 private:
  // An open element of the compact text form. Its first text piece is held
  // until a child or its end shows which of its two renderings it takes.
  struct OpenElement {
    std::u16string first;
    size_t firstAt = 0;   // where that piece's rendering starts once a child followed
    size_t firstEnd = 0;
    bool hasChildren = false;
    bool comment = false;  // only its first piece is written
    bool hidden = false;   // inside a comment: nothing is written
    size_t nameAt = 0;     // the name's place in names_
    size_t nameLength = 0;
  };

  template <class T>
  void WriteValue(const ElementInfo& info, const T& value);
  template <class T>
  void WriteValueStepwise(const ElementInfo& info, const T& value);
  void OpenChildOf(OpenElement& parent) {
    if (!parent.hasChildren) OpenFirstChildOf(parent);
  }
  void OpenFirstChildOf(OpenElement& parent);
  // "<name>text</name>" for a text that needs no escape, in one growth.
  // Most fields of a record come here: kept inline where the compiler
  // would otherwise call it.
#if defined(__GNUC__)
  __attribute__((always_inline))
#endif
  void PutWhole(const char* name, size_t length, const char* text, size_t textLength) {
    char* to = text_.Extend(2 * length + textLength + 5);
    to[0] = '<';
    PacketText::Put(to + 1, name, length);
    to += length + 1;
    *to++ = '>';
    PacketText::Put(to, text, textLength);
    PacketText::PutEndTag(to + textLength, name, length);
  }
  // Whether an element `name` may be written whole at this point: a record
  // has a score of these, most of them unset, each the same bytes as the
  // three elements opened, set and closed one by one. Asked for every field.
  bool CanWriteWhole(const char* name, size_t length) const {
    // Only a streaming writer is ever attached.
    if (!attached_ || length == 0 || open_.empty()) return false;
    const OpenElement& parent = open_.back();
    if (parent.comment || parent.hidden) return false;
    // Not "!--", the comment's name.
    return length != 3 || name[0] != '!' || name[1] != '-' || name[2] != '-';
  }
  void OpenTag(const ElementInfo& info);
  // Most tags carry no version: those go in inline.
  void OpenTag(const char* name, size_t length, uint64_t version) {
    char* to = text_.Extend(length + 1);
    to[0] = '<';
    PacketText::Put(to + 1, name, length);
    if (version != 0) AppendVersion(version);
  }
  void AppendVersion(uint64_t version);
  template <class Text>
  void WriteWhole(const char* name, size_t length, uint64_t version, const Text& text);
  void SetText(std::u16string& text);
  void Open(const ElementInfo& info);
  void Close(OpenElement& element);
  void CloseInnermost();

  // Every form but the compact text one is written from a tree at the end.
  std::unique_ptr<xml_parser::tag> root_;
  xml_parser::tag* current_;
  uint32_t flags_;
  uint64_t version_ = 0;
  // The compact text form is written as the elements come: no tree is built.
  bool streaming_ = false;
  // Set only in the compact text form; false once the root was ended or the
  // document taken.
  bool attached_ = false;
  bool taken_ = false;
  PacketText text_;
  std::vector<OpenElement> open_;
  // The names of the open elements, one after another: no copy per element.
  std::string names_;
};

namespace WholeField {

template <size_t N, class T>
inline void Put(PacketText& text, const char (&name)[N], const T& value) {
  char* to = text.Extend(2 * N + 3 + kValueRoom);
  const char* const begin = text.data();
  to = PutEnd(PutValue(PutStart(to, name), value), name);
  text.Shorten(static_cast<size_t>(to - begin));
}

template <size_t N>
inline void PutUnsetOptional(PacketText& text, const char (&name)[N]) {
  static constexpr char kBody[] = "<optional><is_init>0</is_init></optional>";
  char* to = PutStart(text.Extend(2 * N + 3 + sizeof kBody - 1), name);
  std::memcpy(to, kBody, sizeof kBody - 1);
  PutEnd(to + sizeof kBody - 1, name);
}

template <size_t N, class T>
inline void PutSetOptional(PacketText& text, const char (&name)[N], const T& value) {
  static constexpr char kHead[] = "<optional><is_init>1</is_init><value>";
  static constexpr char kTail[] = "</value></optional>";
  char* to = text.Extend(2 * N + 3 + sizeof kHead - 1 + kValueRoom + sizeof kTail - 1);
  const char* const begin = text.data();
  to = PutStart(to, name);
  std::memcpy(to, kHead, sizeof kHead - 1);
  to = PutValue(to + sizeof kHead - 1, value);
  std::memcpy(to, kTail, sizeof kTail - 1);
  to = PutEnd(to + sizeof kTail - 1, name);
  text.Shorten(static_cast<size_t>(to - begin));
}

}  // namespace WholeField

// Every packet of the system is written with flags 2 (byte-order mark,
// declaration, compact layout).
void CreateXMLPacketSerializer(std::unique_ptr<Serializer>& out, uint32_t flags);

}  // namespace Serialization
