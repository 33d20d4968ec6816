#pragma once
// Writing one value into a value's writer and reading one back, for the
// tables of the codec tests.
#include <string>

#include "api/serialization/bracket_text.h"
#include "api/serialization/enum_codecs.h"
#include "api/serialization/scalar_codecs.h"
#include "common/guid.h"

namespace CodecTesting {

// A value's writer starts at depth 2.
template <class T>
std::string Written(const T& value) {
  Zoapi::Serialization::Detail::TextWriter writer(2);
  Zoapi::Serialization::Detail::WriteValue(writer, value);
  return writer.GetText();
}

// Starts from `initial` so that a test sees whether a value was set.
template <class T>
T ReadBack(const std::string& text, const T& initial = T{}) {
  Zoapi::Serialization::Detail::TextReader reader(text);
  T value = initial;
  Zoapi::Serialization::Detail::ReadValue(reader, value);
  return value;
}

inline Common::Guid GuidOf(const char* text) {
  Common::Guid guid;
  Common::Guid::FromString(guid, text);
  return guid;
}

}  // namespace CodecTesting
