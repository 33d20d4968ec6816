#pragma once
// How one routine argument travels: read from its element of the request
// (a failure leaves the argument as it was and is only reported back), and
// written as its element of the reply.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/serialization/serializer.h"
#include "component/packets/packet_vocabulary.h"

namespace Binding {
namespace Detail {

// 1 in, 2 out, 3 both; 4 added marks an enciphered 16-bit string, which no
// routine declares and this binding neither reads nor writes.
constexpr uint32_t kDirectionIn = 1;
constexpr uint32_t kDirectionOut = 2;
constexpr uint32_t kDirectionInOut = 3;

inline bool IsRead(uint32_t direction) { return direction == kDirectionIn || direction == kDirectionInOut; }
inline bool IsWritten(uint32_t direction) { return direction == kDirectionOut || direction == kDirectionInOut; }

// False when the element was missing or could not be read. Entering takes
// the next child whatever its name, so a missing element makes this read
// consume the next argument's element.
template <class T>
bool LoadArgument(Serialization::Deserializer& reader, T& value, const std::string& name) {
  try {
    Serialization::LoadElement(reader, Serialization::ElementInfo(name), value);
    return true;
  } catch (const Common::Error&) {
    return false;
  }
}

// The argument's content inside an element of its own name, with no version
// mark on that element; errors reach the caller.
template <class T>
void SaveArgument(Serialization::Serializer& writer, const T& value, const std::string& name) {
  if constexpr (Serialization::IsPlainValue<T>::value) {
    writer.Write(Serialization::ElementInfo(name), value);
  } else {
    Serialization::SerializerElementGuard element(writer, Serialization::ElementInfo(name));
    Serialization::Codec<T>::Save(writer, value);
    element.End();
  }
}

}  // namespace Detail
}  // namespace Binding
