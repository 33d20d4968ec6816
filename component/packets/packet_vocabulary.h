#pragma once
// The element vocabulary every host packet record shares: optional values,
// class versions with their version scopes, tolerant field reads, and the
// wrappers of lists, vectors, sets, maps and shared pointers.
//
// Each saved type T has a Codec<T>: Save writes the value's content into the
// element that is open, Load reads it from there, and kClassVersion is the
// version its own element carries (0 for plain values and wrappers, 5 for
// most records). Serialization::Save<T>, Load<T>, SaveElement<T> and
// LoadElement<T> are the entry points over it.
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/guid.h"
#include "common/serialization/credentials.h"
#include "common/serialization/serializer.h"
#include "common/serialization/xml_packet_writer.h"
#include "common/trace.h"
#include "component/optional.h"

namespace DiskManagementEx {

using Guid = Common::Guid;

// The GUID order of map keys: the three fields as unsigned numbers, then the
// last eight bytes in byte order.
struct GuidLess {
  bool operator()(const Guid& a, const Guid& b) const;
};

}  // namespace DiskManagementEx

namespace Serialization {

template <class T, class Enable = void>
struct Codec;

template <class T>
struct IsPlainValue
    : std::integral_constant<
          bool, std::is_same<T, bool>::value || std::is_same<T, uint8_t>::value || std::is_same<T, uint16_t>::value ||
                    std::is_same<T, uint32_t>::value || std::is_same<T, uint64_t>::value ||
                    std::is_same<T, int16_t>::value || std::is_same<T, int32_t>::value ||
                    std::is_same<T, int64_t>::value || std::is_same<T, double>::value ||
                    std::is_same<T, Common::Guid>::value || std::is_same<T, Common::Error>::value ||
                    std::is_same<T, std::u16string>::value || std::is_same<T, std::string>::value ||
                    std::is_same<T, std::vector<uint8_t>>::value> {};

template <class T>
void Save(Serializer& serializer, const T& value) {
  Codec<T>::Save(serializer, value);
}

template <class T>
void Load(Deserializer& deserializer, T& value) {
  Codec<T>::Load(deserializer, value);
}

// While it lives, the writer's version is `classVersion` (unless that is 0);
// the element opened under it carries ElementVersion().
class VersionScope {
 public:
  VersionScope(Serializer& serializer, uint64_t classVersion)
      : serializer_(serializer), previous_(serializer.GetVersion()) {
    if (classVersion != 0 && classVersion != previous_) {
      serializer_.SetVersion(classVersion);
      version_ = classVersion;
    }
  }
  VersionScope(const VersionScope&) = delete;
  VersionScope& operator=(const VersionScope&) = delete;
  ~VersionScope() {
    if (version_ != 0) serializer_.SetVersion(previous_);
  }
  uint64_t ElementVersion() const { return version_; }

 private:
  Serializer& serializer_;
  uint64_t previous_;
  uint64_t version_ = 0;
};

// Brackets one element named by a literal as SerializerElementGuard does,
// through the writer's short way where it has one.
class NamedElementGuard {
 public:
  NamedElementGuard(Serializer& serializer, const char* name, size_t length, uint64_t version = 0)
      : serializer_(serializer) {
    if (!serializer.BeginNamed(name, length, version))
      fallback_.emplace(serializer, ElementInfo(std::string(name, length), version));
  }
  NamedElementGuard(const NamedElementGuard&) = delete;
  NamedElementGuard& operator=(const NamedElementGuard&) = delete;
  ~NamedElementGuard() {
    if (fallback_) return;
    try {
      serializer_.EndNamed();
    } catch (const Common::Error& e) {
      Common::TraceError(4, e);
    }
  }

 private:
  Serializer& serializer_;
  std::optional<SerializerElementGuard> fallback_;
};

// The value as one named element, under a version scope of its type.
template <class T>
void SaveElement(Serializer& serializer, const ElementInfo& info, const T& value) {
  VersionScope scope(serializer, Codec<T>::kClassVersion);
  if constexpr (IsPlainValue<T>::value) {
    serializer.Write(info, value);
  } else {
    SerializerElementGuard guard(serializer, ElementInfo(info.name, scope.ElementVersion()));
    Codec<T>::Save(serializer, value);
  }
}

// The same for a name made for the call (a field's): the record's element
// takes it over instead of copying it.
template <class T>
void SaveElement(Serializer& serializer, ElementInfo&& info, const T& value) {
  if constexpr (IsPlainValue<T>::value) {
    SaveElement(serializer, static_cast<const ElementInfo&>(info), value);
  } else {
    VersionScope scope(serializer, Codec<T>::kClassVersion);
    info.version = scope.ElementVersion();
    info.firstRef.reset();
    info.secondRef.reset();
    SerializerElementGuard guard(serializer, std::move(info));
    Codec<T>::Save(serializer, value);
  }
}

// The same for a name of `length` bytes from a field table.
template <class T>
void SaveNamedElement(Serializer& serializer, const char* name, size_t length, const T& value) {
  if constexpr (IsPlainValue<T>::value) {
    SaveElement(serializer, ElementInfo(name), value);
  } else {
    VersionScope scope(serializer, Codec<T>::kClassVersion);
    NamedElementGuard guard(serializer, name, length, scope.ElementVersion());
    Codec<T>::Save(serializer, value);
  }
}

template <class T>
void LoadElement(Deserializer& deserializer, const ElementInfo& info, T& value) {
  if constexpr (IsPlainValue<T>::value) {
    deserializer.Read(info, value);
  } else {
    DeserializerElementGuard guard(deserializer, ElementInfo(info.name));
    Codec<T>::Load(deserializer, value);
  }
}

// A 32-bit number that is the text of the field's own element.
void SaveInPlace(Serializer& serializer, const ElementInfo& info, uint32_t value);
void LoadInPlace(Deserializer& deserializer, const ElementInfo& info, uint32_t& value);

// A failure that ends a record's read, traced once at level 4 however many
// records it passes on its way out. Only the error record is traced, never a
// value of the packet.
void TraceLoadFailure(const Common::Error& error);

// Runs one field read. A Common::Error is dropped when the record's element
// is older than the field (`firstVersion`), else traced and passed on.
template <class Read>
void TolerantRead(Deserializer& deserializer, uint64_t firstVersion, Read&& read) {
  try {
    read();
  } catch (const Common::Error& error) {
    if (deserializer.GetVersion() < firstVersion) return;
    TraceLoadFailure(error);
    throw;
  }
}

template <class T>
void LoadField(Deserializer& deserializer, const char* name, T& value, uint64_t firstVersion) {
  // A field newer than its record, with no element left to read: the read
  // could only fail, and the failure would be dropped. Packets mostly end
  // so (a later field is written last, and only when set), and the throw
  // was the dearest step of reading a short run's request.
  if (*name != 0 && deserializer.PeekElement().name.empty() && deserializer.GetVersion() < firstVersion) return;
  TolerantRead(deserializer, firstVersion, [&] { LoadElement(deserializer, ElementInfo(name), value); });
}

// Writes each field under its own version scope (SaveElement opens it).
// `nameLength` is the length of `name`.
template <class T>
void SaveField(Serializer& serializer, const char* name, size_t nameLength, const T& value) {
  if (WriteDirectField(serializer, name, nameLength, value)) return;
  SaveNamedElement(serializer, name, nameLength, value);
}

// Most optional fields of a record are unset, and the set ones mostly hold
// a number: the writer may spell those without the element objects.
template <class T>
void SaveField(Serializer& serializer, const char* name, size_t nameLength,
               const DiskManagementEx::Optional<T>& value) {
  if (!value.IsInit) {
    if (serializer.WriteUnsetOptional(name, nameLength)) return;
  } else {
    char text[kDirectTextRoom];
    const size_t length = SpellDirect(text, value.Value);
    if (length != 0 && serializer.WriteSetOptional(name, nameLength, text, length)) return;
  }
  SaveNamedElement(serializer, name, nameLength, value);
}

template <class T>
void SaveField(Serializer& serializer, const char* name, const T& value) {
  SaveField(serializer, name, std::strlen(name), value);
}

template <class T>
struct Codec<T, std::enable_if_t<IsPlainValue<T>::value>> {
  static constexpr uint64_t kClassVersion = 0;
  // An empty name writes and reads the text of the open element itself.
  static void Save(Serializer& serializer, const T& value) { serializer.Write(ElementInfo(""), value); }
  static void Load(Deserializer& deserializer, T& value) { deserializer.Read(ElementInfo(""), value); }
};

namespace detail {

template <class T>
void SaveItem(Serializer& serializer, const T& value) {
  VersionScope scope(serializer, Codec<T>::kClassVersion);
  NamedElementGuard guard(serializer, "item", 4, scope.ElementVersion());
  Codec<T>::Save(serializer, value);
}

// Reads "item" children while the next one is an "item"; `add` gets each
// value only once it was read whole, so a failed item leaves no entry.
template <class T, class Add>
void LoadItems(Deserializer& deserializer, Add&& add) {
  while (deserializer.PeekElement().name == "item") {
    T value{};
    {
      DeserializerElementGuard guard(deserializer, ElementInfo("item"));
      Codec<T>::Load(deserializer, value);
    }
    add(std::move(value));
  }
}

template <class Container, size_t N>
void SaveSequence(Serializer& serializer, const char (&wrapper)[N], const Container& items) {
  NamedElementGuard guard(serializer, wrapper, N - 1);
  for (const auto& item : items) SaveItem(serializer, item);
}

template <class Container>
void LoadSequence(Deserializer& deserializer, const char* wrapper, Container& items) {
  DeserializerElementGuard guard(deserializer, ElementInfo(wrapper));
  items.clear();
  LoadItems<typename Container::value_type>(
      deserializer, [&](typename Container::value_type&& value) { items.push_back(std::move(value)); });
}

}  // namespace detail

template <class T>
struct Codec<DiskManagementEx::Optional<T>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const DiskManagementEx::Optional<T>& value) {
    SerializerElementGuard guard(serializer, ElementInfo("optional"));
    SaveElement(serializer, ElementInfo("is_init"), value.IsInit);
    if (value.IsInit) SaveElement(serializer, ElementInfo("value"), value.Value);
  }
  static void Load(Deserializer& deserializer, DiskManagementEx::Optional<T>& value) {
    DeserializerElementGuard guard(deserializer, ElementInfo("optional"));
    value.Reset();
    bool isInit = false;
    deserializer.Read(ElementInfo("is_init"), isInit);
    if (!isInit) return;
    T read{};
    LoadElement(deserializer, ElementInfo("value"), read);
    value = read;
  }
};

template <class T, class A>
struct Codec<std::list<T, A>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const std::list<T, A>& items) {
    detail::SaveSequence(serializer, "list", items);
  }
  static void Load(Deserializer& deserializer, std::list<T, A>& items) {
    detail::LoadSequence(deserializer, "list", items);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!std::is_same<T, uint8_t>::value>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const std::vector<T, A>& items) {
    detail::SaveSequence(serializer, "vector", items);
  }
  static void Load(Deserializer& deserializer, std::vector<T, A>& items) {
    detail::LoadSequence(deserializer, "vector", items);
  }
};

template <class T, class C, class A>
struct Codec<std::set<T, C, A>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const std::set<T, C, A>& items) {
    detail::SaveSequence(serializer, "set", items);
  }
  // The set changes only after every item was read.
  static void Load(Deserializer& deserializer, std::set<T, C, A>& items) {
    DeserializerElementGuard guard(deserializer, ElementInfo("set"));
    items.clear();
    std::list<T> read;
    detail::LoadItems<T>(deserializer, [&](T&& value) { read.push_back(std::move(value)); });
    items.insert(read.begin(), read.end());
  }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const std::map<K, V, C, A>& entries) {
    SerializerElementGuard guard(serializer, ElementInfo("map"));
    for (const auto& entry : entries) {
      SerializerElementGuard item(serializer, ElementInfo("item"));
      SaveElement(serializer, ElementInfo("first"), entry.first);
      SaveElement(serializer, ElementInfo("second"), entry.second);
    }
  }
  // A key met twice keeps its first value.
  static void Load(Deserializer& deserializer, std::map<K, V, C, A>& entries) {
    DeserializerElementGuard guard(deserializer, ElementInfo("map"));
    entries.clear();
    while (deserializer.PeekElement().name == "item") {
      K key{};
      V value{};
      {
        DeserializerElementGuard item(deserializer, ElementInfo("item"));
        LoadElement(deserializer, ElementInfo("first"), key);
        LoadElement(deserializer, ElementInfo("second"), value);
      }
      entries.emplace(std::move(key), std::move(value));
    }
  }
};

// Every pointer is written in full where it occurs and read into a record of
// its own: the mark is a presence byte, not an identity.
template <class T>
struct Codec<boost::shared_ptr<T>> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const boost::shared_ptr<T>& pointer) {
    {
      VersionScope scope(serializer, pointer ? Codec<T>::kClassVersion : 0);
      if (serializer.BeginPointer(static_cast<bool>(pointer), scope.ElementVersion())) {
        if (!pointer) return;
        // Ended as an element guard ends its element: the end's own errors
        // are traced when the record's writing failed.
        struct End {
          Serializer& serializer;
          bool ended = false;
          ~End() {
            if (ended) return;
            try {
              serializer.EndPointer();
            } catch (const Common::Error& e) {
              Common::TraceError(4, e);
            }
          }
        } end{serializer};
        Codec<T>::Save(serializer, *pointer);
        end.ended = true;
        serializer.EndPointer();
        return;
      }
    }
    SerializerElementGuard shared(serializer, ElementInfo("shared_ptr"));
    SerializerElementGuard raw(serializer, ElementInfo("raw_ptr"));
    serializer.Write(ElementInfo("ptr_mark"), static_cast<uint8_t>(pointer ? 1 : 0));
    if (!pointer) return;
    VersionScope scope(serializer, Codec<T>::kClassVersion);
    SerializerElementGuard value(serializer, ElementInfo("ptr_value", scope.ElementVersion()));
    Codec<T>::Save(serializer, *pointer);
  }
  // The target changes only once the record was read whole.
  static void Load(Deserializer& deserializer, boost::shared_ptr<T>& pointer) {
    boost::shared_ptr<T> read;
    {
      DeserializerElementGuard shared(deserializer, ElementInfo("shared_ptr"));
      DeserializerElementGuard raw(deserializer, ElementInfo("raw_ptr"));
      uint8_t mark = 0;
      deserializer.Read(ElementInfo("ptr_mark"), mark);
      if (mark != 0) {
        read = boost::make_shared<T>();
        DeserializerElementGuard value(deserializer, ElementInfo("ptr_value"));
        Codec<T>::Load(deserializer, *read);
      }
    }
    pointer = read;
  }
};

template <class T>
void SaveSharedPtr(Serializer& serializer, const ElementInfo& info, const boost::shared_ptr<T>& pointer) {
  SaveElement(serializer, info, pointer);
}

template <class T>
void LoadSharedPtr(Deserializer& deserializer, const ElementInfo& info, boost::shared_ptr<T>& pointer) {
  LoadElement(deserializer, info, pointer);
}

}  // namespace Serialization

// Declares the codec of a record type with its class version; the record's
// source file defines Save and Load.
#define CORVANE_PACKET_RECORD(Type, version)                             \
  namespace Serialization {                                              \
  template <>                                                            \
  struct Codec<Type> {                                                   \
    static constexpr uint64_t kClassVersion = version;                   \
    static void Save(Serializer& serializer, const Type& value);         \
    static void Load(Deserializer& deserializer, Type& value);           \
  };                                                                     \
  }

// A record that only travels from the host: it has a reader and no writer.
#define CORVANE_PACKET_LOADER(Type, version)                             \
  namespace Serialization {                                              \
  template <>                                                            \
  struct Codec<Type> {                                                   \
    static constexpr uint64_t kClassVersion = version;                   \
    static void Load(Deserializer& deserializer, Type& value);           \
  };                                                                     \
  }

namespace Serialization {

// The two ends of a field table: a record lists its fields once, as
// io(name, field, first version), and runs the list with either of these.
// The tables name their fields with literals: the length of each is known
// where the table is run.
//
// Where the writer lends the packet's text, the plain fields (numbers,
// flags, GUIDs, wide texts, optionals unset or of a number) go straight into
// it without a call through the writer per field.
struct FieldWriter {
  explicit FieldWriter(Serializer& to) : serializer(to) {}

  Serializer& serializer;

  template <size_t N, class T>
  void operator()(const char (&name)[N], const T& value, uint64_t) const {
    static_assert(N > 1, "a field has a name");
    if constexpr (IsWhole<T>::value || IsWholeOptional<T>::value) {
      PacketText* text = TakesWhole(value) ? Text(name) : nullptr;
      if (text != nullptr) {
        try {
          PutWhole(*text, name, value);
        } catch (const std::bad_alloc&) {
          ThrowSerializerError(COMMON_LINE_TAG, kErrNoMemory);
        }
        return;
      }
    }
    SaveField(serializer, name, N - 1, value);
  }

 private:
  template <class T>
  struct IsWhole : std::integral_constant<bool, WholeField::IsSpelled<T>::value ||
                                                    std::is_same<T, std::u16string>::value> {};
  template <class T>
  struct IsWholeOptional : std::false_type {};
  template <class T>
  struct IsWholeOptional<DiskManagementEx::Optional<T>> : std::true_type {};

  // A set optional goes whole only with a value spelled there.
  template <class T>
  static bool TakesWhole(const T&) {
    return true;
  }
  template <class T>
  static bool TakesWhole(const DiskManagementEx::Optional<T>& value) {
    return !value.IsInit || WholeField::IsSpelled<T>::value;
  }

  // The text, asked for at the first field that goes there; null for the
  // comment's name, which takes the writer's own way.
  template <size_t N>
  PacketText* Text(const char (&name)[N]) const {
    if (N == 4 && std::memcmp(name, "!--", 3) == 0) return nullptr;
    if (!asked_) {
      text_ = serializer.OpenFieldText();
      asked_ = true;
    }
    return text_;
  }

  template <size_t N, class T>
  static void PutWhole(PacketText& text, const char (&name)[N], const T& value) {
    if constexpr (std::is_same<T, std::u16string>::value)
      WholeField::PutText(text, name, N - 1, value);
    else
      WholeField::Put(text, name, value);
  }
  template <size_t N, class T>
  static void PutWhole(PacketText& text, const char (&name)[N], const DiskManagementEx::Optional<T>& value) {
    if constexpr (WholeField::IsSpelled<T>::value) {
      if (value.IsInit) {
        WholeField::PutSetOptional(text, name, value.Value);
        return;
      }
    }
    WholeField::PutUnsetOptional(text, name);
  }

  mutable PacketText* text_ = nullptr;
  mutable bool asked_ = false;
};

struct FieldReader {
  Deserializer& deserializer;
  template <class T>
  void operator()(const char* name, T& value, uint64_t firstVersion) const {
    LoadField(deserializer, name, value, firstVersion);
  }
};

}  // namespace Serialization

namespace Serialization {

// The stored text form of each field; the plain values exist only inside
// credentials.h and the record.
template <>
struct Codec<LoginCredentials> {
  static constexpr uint64_t kClassVersion = 0;
  static void Save(Serializer& serializer, const LoginCredentials& value) {
    LoginCredentials::Save(serializer, value);
  }
  static void Load(Deserializer& deserializer, LoginCredentials& value) { LoginCredentials::Load(deserializer, value); }
};

}  // namespace Serialization
