#pragma once
// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding, no line
// breaks), for 8-bit and UTF-16 text, and whole files moved into and out of
// an element's text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class i_file;
class ri_file;

namespace xml_parser {
class tag;
}

// Characters the encoding of `length` bytes takes.
constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }
// Upper bound of the bytes a text of `units` characters decodes to.
constexpr size_t Base64DecodedCapacity(size_t units) { return units / 4 * 3; }

// Each answers the end of what it wrote.
char* Base64Encode(char* out, const uint8_t* begin, const uint8_t* end);
char16_t* Base64EncodeWide(char16_t* out, const uint8_t* begin, const uint8_t* end);
// Null when the input is not valid Base64; TAB, LF, CR and space are skipped
// anywhere. `out` must not be null (a null answer means invalid) and needs
// room for Base64DecodedCapacity(end - begin) bytes.
uint8_t* Base64Decode(uint8_t* out, const char* begin, const char* end);
uint8_t* Base64DecodeWide(uint8_t* out, const char16_t* begin, const char16_t* end);

// Convenience forms over containers.
std::string Base64EncodeString(const void* data, size_t length);
std::u16string Base64EncodeWideString(const void* data, size_t length);
// Appends to `out`; false (and `out` unchanged) when the text is not valid.
bool Base64DecodeString(const std::string& text, std::vector<uint8_t>& out);
bool Base64DecodeWideString(const std::u16string& text, std::vector<uint8_t>& out);

namespace xml_parser {
// The tag's first text piece becomes the Base64 of the file's remaining content.
void SetBase64Text(tag& t, i_file& input);
// A memory file holding the decoded first text piece, or null when it does
// not decode.
std::unique_ptr<ri_file> OpenBase64Text(const tag& t);
}  // namespace xml_parser
