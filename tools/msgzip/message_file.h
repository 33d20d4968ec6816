#pragma once
// Encoder of the message file: header, offset table and text block.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/msgzip/message_source.h"

namespace MsgZip {

// Builds the file from the parsed table: narrow entries as their raw bytes,
// every other entry as UTF-16LE. False with `why` on a text that cannot be
// stored.
bool BuildMessageFile(const MessageSource& table, std::vector<uint8_t>& file, std::string& why);

}  // namespace MsgZip
