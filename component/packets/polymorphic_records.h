#pragma once
// The class tables behind the polymorphic "Context" and "Analysis" elements:
// the operation code picks the class that is made, saved and loaded.
#include <cstddef>

#include "common/line_tag.h"
#include "component/packets/packet_enums.h"

namespace Serialization {
namespace detail {

template <class Base>
struct PolymorphicClass {
  DiskManagementEx::OperationCode code;
  boost::shared_ptr<Base> (*make)();
  void (*save)(Serializer&, const Base&);
  void (*load)(Deserializer&, Base&);
};

template <class Base, class C>
PolymorphicClass<Base> ClassEntry(DiskManagementEx::OperationCode code) {
  return PolymorphicClass<Base>{
      code, [] { return boost::shared_ptr<Base>(boost::make_shared<C>()); },
      [](Serializer& s, const Base& record) {
        // A record whose code names another class than its own would be
        // written with fields it does not have.
        const C* typed = dynamic_cast<const C*>(&record);
        if (typed == nullptr) ThrowSerializerError(COMMON_LINE_TAG, kErrMetaInfoInconsistentDuringSerialize);
        Codec<C>::Save(s, *typed);
      },
      [](Deserializer& d, Base& record) { Codec<C>::Load(d, static_cast<C&>(record)); }};
}

template <class Base, size_t N>
const PolymorphicClass<Base>* FindClass(const PolymorphicClass<Base> (&table)[N], int32_t code) {
  for (const auto& entry : table)
    if (entry.code == code) return &entry;
  return nullptr;
}

// `outer` > "operationCode" [> "impl" with the record] for a set pointer.
template <class Base, size_t N>
void SavePolymorphic(Serializer& s, const char* outer, const PolymorphicClass<Base> (&table)[N],
                     const boost::shared_ptr<Base>& record) {
  SerializerElementGuard guard(s, ElementInfo(outer));
  if (!record) return;
  SaveElement(s, ElementInfo("operationCode"), record->Opcode);
  const PolymorphicClass<Base>* entry = FindClass(table, record->Opcode);
  if (entry == nullptr) return;
  SerializerElementGuard impl(s, ElementInfo("impl"));
  entry->save(s, *record);
}

// Without "operationCode", or with a code that selects no class, the target
// keeps what it held; it changes only once "impl" was read whole.
template <class Base, size_t N>
void LoadPolymorphic(Deserializer& d, const char* outer, const PolymorphicClass<Base> (&table)[N],
                     boost::shared_ptr<Base>& record) {
  DeserializerElementGuard guard(d, ElementInfo(outer));
  if (d.PeekElement().name != "operationCode") return;
  DiskManagementEx::OperationCode code = DiskManagementEx::OperationCode(0);
  LoadElement(d, ElementInfo("operationCode"), code);
  const PolymorphicClass<Base>* entry = FindClass(table, code);
  if (entry == nullptr) return;
  boost::shared_ptr<Base> read = entry->make();
  {
    DeserializerElementGuard impl(d, ElementInfo("impl"));
    entry->load(d, *read);
  }
  record = read;
}

// The record's own "Opcode" must name the operation of its class: the class
// was chosen by the wrapper's code, and a record claiming another operation
// would later be narrowed to a class it is not. A record too old to carry
// the element is taken as its class's.
inline void LoadOwnOpcode(Deserializer& d, DiskManagementEx::OperationCode own, uint64_t firstVersion) {
  DiskManagementEx::OperationCode read = own;
  LoadField(d, "Opcode", read, firstVersion);
  if (read != own) DiskManagementEx::ThrowContextCastError(COMMON_LINE_TAG);
}

}  // namespace detail
}  // namespace Serialization
