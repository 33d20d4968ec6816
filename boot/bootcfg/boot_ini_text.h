#pragma once
// boot.ini read as the NT loader reads it, straight off its bytes: lines end
// at a line feed (a carriage return before it is no part of the line),
// blanks are spaces and tabs, ';' starts a comment line, '[' a section
// header, and every other line is a key with an optional '=' and a value.
// Names and keys compare ignoring ASCII letter case. Nothing here builds a
// model of the file, so what an edit does not touch stays byte for byte.
#include <cstdint>
#include <string>

namespace qir {

enum class BootIniLineKind { kKey, kComment, kHeader };

// False at or behind the end of the text. Otherwise the line from the
// position and where the next one starts.
bool ReadBootIniLine(const std::string& text, uint32_t position, std::string& line, uint32_t& next);
BootIniLineKind ClassifyBootIniLine(const std::string& line);
// The name inside a header line's brackets, blanks around it dropped.
std::string BootIniSectionName(const std::string& line);
// Key: the first run without blanks and '='; value: what follows behind
// blanks, one optional '=' and blanks, without trailing blanks.
void SplitBootIniLine(const std::string& line, std::string& key, std::string& value);
bool EqualBootIniNames(const std::string& first, const std::string& second);

// From the position: the first header of that name; `behind` is where its
// section's lines begin.
bool FindBootIniSection(const std::string& text, const std::string& name, uint32_t position,
                        uint32_t& behind, uint32_t& headerStart);
// The value of the section's first line with that key.
bool FindBootIniKey(const std::string& text, const std::string& section, const std::string& key,
                    std::string& value);

// One key line of a section, as the edits walk them.
struct BootIniKeyLine {
  uint32_t start = 0;
  uint32_t next = 0;  // behind the line end
  std::string line;
  std::string value;
};
// The first key line from `position` up to the section's end (the next
// header) whose key matches; comments are passed over.
bool NextBootIniKeyLine(const std::string& text, uint32_t position, const std::string& key,
                        BootIniKeyLine& found);

// ARC path arguments such as rdisk(1): the first occurrence of the name
// (letter case counts) must be followed by '(' and closed by ')'.
bool FindArcArgument(const std::string& path, const std::string& name, size_t& start, size_t& length);
bool ReadArcNumber(const std::string& path, const std::string& name, uint8_t base, uint64_t& value);
// Base 10: decimal without leading zeros; base 16: eight upper-case digits.
bool ReplaceArcNumber(std::string& path, const std::string& name, uint8_t base, uint32_t value);

}  // namespace qir
