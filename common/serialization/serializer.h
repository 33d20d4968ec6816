#pragma once
// The serializer core: records are written and read as trees of named
// elements, each holding one scalar value or further elements. Serializer and
// Deserializer are the two abstract ends; the XML packet writer and reader
// are their implementations. Every value travels as one UTF-16 element text.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/guid.h"

namespace Serialization {

class PacketText;

// Codes of the family; each record's 8-bit text is the constant's own name.
constexpr uint32_t kErrMetaInfoInconsistentDuringSerialize = 0x9C0001;
constexpr uint32_t kErrMetaInfoInconsistentDuringDeserialize = 0x9C0002;
constexpr uint32_t kErrNoMetaInfo = 0x9C0003;
constexpr uint32_t kErrNoData = 0x9C0004;
constexpr uint32_t kErrNoMemory = 0x9C0007;
constexpr uint32_t kErrInvalidEnumValue = 0x9C0008;

// "SERIALIZER_ERROR_..." for the codes above, null for any other.
const char* SerializerErrorName(uint32_t code) noexcept;
Common::Error SerializerError(uint64_t lineTag, uint32_t code) noexcept;
[[noreturn]] void ThrowSerializerError(uint64_t lineTag, uint32_t code);

// Names an element. An empty name means no element: every element operation
// handed one does nothing. The references are only copied and compared.
struct ElementInfo {
  using Ref = std::shared_ptr<const void>;

  ElementInfo() = default;
  ElementInfo(const char* elementName, uint64_t elementVersion = 0)
      : name(elementName ? elementName : ""), version(elementVersion) {}
  ElementInfo(std::string elementName, uint64_t elementVersion = 0)
      : name(std::move(elementName)), version(elementVersion) {}

  // Same name and the same two references; the version takes no part.
  bool operator==(const ElementInfo& other) const {
    return name == other.name && firstRef == other.firstRef && secondRef == other.secondRef;
  }
  bool operator!=(const ElementInfo& other) const { return !(*this == other); }

  std::string name;
  uint64_t version = 0;
  Ref firstRef;
  Ref secondRef;
};

class Serializer {
 public:
  virtual ~Serializer() = default;

  virtual void Write(const ElementInfo& info, bool value) = 0;
  virtual void Write(const ElementInfo& info, uint8_t value) = 0;
  virtual void Write(const ElementInfo& info, const Common::Guid& value) = 0;
  virtual void Write(const ElementInfo& info, const Common::Error& value) = 0;
  virtual void Write(const ElementInfo& info, const std::u16string& value) = 0;
  virtual void Write(const ElementInfo& info, uint32_t value) = 0;
  virtual void Write(const ElementInfo& info, double value) = 0;
  virtual void Write(const ElementInfo& info, uint64_t value) = 0;
  virtual void Write(const ElementInfo& info, int32_t value) = 0;
  virtual void Write(const ElementInfo& info, int64_t value) = 0;
  virtual void Write(const ElementInfo& info, const std::string& value) = 0;
  virtual void Write(const ElementInfo& info, int16_t value) = 0;
  virtual void Write(const ElementInfo& info, uint16_t value) = 0;
  virtual void Write(const ElementInfo& info, const std::vector<uint8_t>& value) = 0;
  // A literal would otherwise quietly become a bool.
  void Write(const ElementInfo& info, const char* value) = delete;
  void Write(const ElementInfo& info, const char16_t* value) = delete;

  virtual std::vector<uint8_t> TakeDocument() = 0;
  // Ends the document as TakeDocument does and gives its bytes without a
  // copy where the writer keeps them, else through `kept`: they stay valid,
  // unchanged, while the writer and `kept` live. Null with a size of 0 where
  // TakeDocument would give nothing.
  virtual const uint8_t* FinishDocument(size_t& size, std::vector<uint8_t>& kept) {
    kept = TakeDocument();
    size = kept.size();
    return kept.empty() ? nullptr : kept.data();
  }
  virtual ElementInfo CurrentElement() const = 0;
  virtual void BeginElement(const ElementInfo& info) = 0;
  virtual void EndElement(const ElementInfo& info) = 0;
  // Kept for the users' own layout decisions; not stored in the document.
  virtual void SetVersion(uint64_t version) = 0;
  virtual uint64_t GetVersion() const = 0;
  // An optional field without a value, in one step: the element `name`
  // holding an "optional" whose "is_init" is 0, exactly as the element calls
  // would write it. False when this writer cannot take the short way here;
  // the caller then makes those calls.
  virtual bool WriteUnsetOptional(const char* name, size_t length) {
    (void)name;
    (void)length;
    return false;
  }
  // A record's field of plain value as the element `name`, in one step: its
  // text is either `ascii` (digits, dashes, hexadecimal, Base64: nothing to escape)
  // or, when `wide` is set, that text. The bytes are those Write makes of
  // the value under ElementInfo(name). False as above.
  virtual bool WriteFieldText(const char* name, size_t length, const char* ascii, size_t asciiLength,
                              const std::u16string* wide) {
    (void)name;
    (void)length;
    (void)ascii;
    (void)asciiLength;
    (void)wide;
    return false;
  }
  // An optional field with a value, in one step: the element `name` holding
  // an "optional" whose "is_init" is 1 and whose "value" has the text
  // `ascii` (not empty, nothing to escape), exactly as the element calls
  // would write it. False as above.
  virtual bool WriteSetOptional(const char* name, size_t length, const char* ascii, size_t asciiLength) {
    (void)name;
    (void)length;
    (void)ascii;
    (void)asciiLength;
    return false;
  }
  // A pointer's wrapping in one step: the bytes of "shared_ptr" and
  // "raw_ptr" opened, "ptr_mark" written (1 when `present`), and for a
  // present pointer "ptr_value" opened under `version` and left open for
  // the record, which EndPointer then closes with the two around it. False,
  // with nothing written, when this writer cannot take the short way here.
  virtual bool BeginPointer(bool present, uint64_t version) {
    (void)present;
    (void)version;
    return false;
  }
  virtual void EndPointer() {}
  // The text a record's plain fields may be put into whole, each as
  // WriteFieldText, WriteUnsetOptional or WriteSetOptional would put it,
  // from the open element's first child on: asked at a record's first such
  // field, it stays good for the record's other fields while that element
  // is the open one. Null where this writer cannot take them so.
  virtual PacketText* OpenFieldText() { return nullptr; }
  // The element `name` (not empty) opened as BeginElement opens it under
  // ElementInfo(name, version), without the element object; EndNamed ends
  // it as EndElement would. False, with nothing done, where this writer
  // cannot take the short way here: the caller then makes those calls.
  virtual bool BeginNamed(const char* name, size_t length, uint64_t version) {
    (void)name;
    (void)length;
    (void)version;
    return false;
  }
  virtual void EndNamed() {}
};

// Room SpellDirect is given.
constexpr size_t kDirectTextRoom = 128;

// An error's text as ValueToText spells it (Base64), into `to`; 0 when it is
// empty, does not fit kDirectTextRoom or cannot be made here.
size_t SpellError(char* to, const Common::Error& value) noexcept;

// A number's, flag's, GUID's or error's text as ValueToText spells it, into
// `to` (kDirectTextRoom bytes): ASCII with nothing to escape. 0 for every
// other kind, and where the value takes the long way.
template <class T>
size_t SpellDirect(char* to, const T& value) {
  if constexpr (std::is_same<T, bool>::value) {
    to[0] = value ? '1' : '0';
    return 1;
  } else if constexpr (std::is_integral<T>::value) {
    return static_cast<size_t>(std::to_chars(to, to + kDirectTextRoom, value).ptr - to);
  } else if constexpr (std::is_same<T, Common::Guid>::value) {
    Common::Guid::Format(to, value);
    return 36;  // "8-4-4-4-12" hexadecimal digits
  } else if constexpr (std::is_same<T, Common::Error>::value) {
    return SpellError(to, value);
  } else {
    (void)to;
    (void)value;
    return 0;
  }
}

// A field of a number, flag, GUID, error or wide text through
// WriteFieldText, its text spelled as ValueToText spells it; false for every
// other kind.
template <class T>
bool WriteDirectField(Serializer& serializer, const char* name, size_t nameLength, const T& value) {
  if constexpr (std::is_same<T, std::u16string>::value) {
    return serializer.WriteFieldText(name, nameLength, nullptr, 0, &value);
  } else {
    char text[kDirectTextRoom];
    const size_t length = SpellDirect(text, value);
    return length != 0 && serializer.WriteFieldText(name, nameLength, text, length, nullptr);
  }
}

template <class T>
bool WriteDirectField(Serializer& serializer, const char* name, const T& value) {
  return WriteDirectField(serializer, name, std::strlen(name), value);
}

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  virtual void Read(const ElementInfo& info, bool& value) = 0;
  virtual void Read(const ElementInfo& info, uint8_t& value) = 0;
  virtual void Read(const ElementInfo& info, Common::Guid& value) = 0;
  virtual void Read(const ElementInfo& info, Common::Error& value) = 0;
  virtual void Read(const ElementInfo& info, std::u16string& value) = 0;
  virtual void Read(const ElementInfo& info, uint32_t& value) = 0;
  virtual void Read(const ElementInfo& info, double& value) = 0;
  virtual void Read(const ElementInfo& info, uint64_t& value) = 0;
  virtual void Read(const ElementInfo& info, int32_t& value) = 0;
  virtual void Read(const ElementInfo& info, int64_t& value) = 0;
  virtual void Read(const ElementInfo& info, std::string& value) = 0;
  virtual void Read(const ElementInfo& info, int16_t& value) = 0;
  virtual void Read(const ElementInfo& info, uint16_t& value) = 0;
  virtual void Read(const ElementInfo& info, std::vector<uint8_t>& value) = 0;

  // Names the next unread child ("" when there is none); does not move.
  virtual ElementInfo PeekElement() const = 0;
  virtual void BeginElement(const ElementInfo& info) = 0;
  virtual void EndElement(const ElementInfo& info) = 0;
  // The version in force for the open element.
  virtual uint64_t GetVersion() const = 0;
};

// Brackets one element. Leaving the scope ends the element unless End was
// called; an error from that implicit end is traced at level 4, never thrown.
class SerializerElementGuard {
 public:
  SerializerElementGuard(Serializer& serializer, const ElementInfo& info);
  // A record's fields name their elements on the spot: the name is taken over.
  SerializerElementGuard(Serializer& serializer, ElementInfo&& info);
  SerializerElementGuard(const SerializerElementGuard&) = delete;
  SerializerElementGuard& operator=(const SerializerElementGuard&) = delete;
  ~SerializerElementGuard();
  // Ends the element now; its errors reach the caller.
  void End();

 private:
  Serializer& serializer_;
  ElementInfo info_;
  bool ended_ = false;
};

class DeserializerElementGuard {
 public:
  DeserializerElementGuard(Deserializer& deserializer, const ElementInfo& info);
  DeserializerElementGuard(const DeserializerElementGuard&) = delete;
  DeserializerElementGuard& operator=(const DeserializerElementGuard&) = delete;
  ~DeserializerElementGuard();
  void End();

 private:
  Deserializer& deserializer_;
  ElementInfo info_;
  bool ended_ = false;
};

// Element text of each value kind. Numbers are written in the "C" form
// whatever the process locale.
std::u16string ValueToText(bool value);
std::u16string ValueToText(uint8_t value);
std::u16string ValueToText(uint16_t value);
std::u16string ValueToText(uint32_t value);
std::u16string ValueToText(uint64_t value);
std::u16string ValueToText(int16_t value);
std::u16string ValueToText(int32_t value);
std::u16string ValueToText(int64_t value);
std::u16string ValueToText(double value);  // "%lf": six decimals
std::u16string ValueToText(const Common::Guid& value);
std::u16string ValueToText(const std::u16string& value);
std::u16string ValueToText(const std::string& value);  // up to the first NUL
std::u16string ValueToText(const std::vector<uint8_t>& value);  // Base64
std::u16string ValueToText(const Common::Error& value);  // Base64 of the chain

// The reverse. An empty text reads as 0 (integers, false) and leaves a double
// or GUID unchanged. Any other text that is not a whole number of the target
// type's range, a whole double or a GUID, and Base64 that does not decode,
// throw kErrNoData and leave the value unchanged.
void TextToValue(const std::u16string& text, bool& value);
void TextToValue(const std::u16string& text, uint8_t& value);
void TextToValue(const std::u16string& text, uint16_t& value);
void TextToValue(const std::u16string& text, uint32_t& value);
void TextToValue(const std::u16string& text, uint64_t& value);
void TextToValue(const std::u16string& text, int16_t& value);
void TextToValue(const std::u16string& text, int32_t& value);
void TextToValue(const std::u16string& text, int64_t& value);
void TextToValue(const std::u16string& text, double& value);
void TextToValue(const std::u16string& text, Common::Guid& value);
void TextToValue(const std::u16string& text, std::u16string& value);
void TextToValue(const std::u16string& text, std::string& value);  // up to the first NUL
void TextToValue(const std::u16string& text, std::vector<uint8_t>& value);
void TextToValue(const std::u16string& text, Common::Error& value);

}  // namespace Serialization

namespace Common {

// Thin wrappers over the platform's thread-local storage.
constexpr uint32_t kInvalidThreadLocalKey = 0xFFFFFFFFu;
// All ones when the platform refuses a new key.
uint32_t ThreadLocalKeyCreate(void (*destructor)(void*));
bool ThreadLocalKeyDelete(uint32_t key);
// Null when the calling thread set no value.
void* ThreadLocalKeyGet(uint32_t key);
bool ThreadLocalKeySet(uint32_t key, void* value);

}  // namespace Common
