#pragma once
// Names between the engine's 16-bit text and the 8-bit bytes the kernel
// keeps, in the process's character set. No byte string is refused: a byte
// the character set cannot decode travels as U+F800 + byte (U+F880..U+F8FF)
// and turns back into that very byte, so any local name can be listed,
// opened, renamed and deleted.
#include <memory>
#include <string>

// NUL-terminated bytes; null when the name holds a character the character
// set lacks (never a replacement character) or memory runs out.
std::unique_ptr<char[]> EncodeFileName(const char16_t* name);
// NUL-terminated 16-bit text; null only when memory runs out.
std::unique_ptr<char16_t[]> DecodeFileName(const char* bytes);
// The same as strings; empty when the conversion fails.
std::string EncodeFileNameToString(const char16_t* name);
std::u16string DecodeFileNameToString(const char* bytes);
// Every escape as its byte, the text between as EncodeFileName writes it:
// under a character set that holds the escapes' characters (UTF-8) a
// listed name's bytes differ from what EncodeFileName makes of it. Empty
// when the name holds no escape or a run does not convert.
std::string EncodeFileNameEscapesAsBytes(const char16_t* name);
// The library's own path, every byte from 0x80 up escaped whatever the
// character set; built once.
const char16_t* GetModulePathFileName();
