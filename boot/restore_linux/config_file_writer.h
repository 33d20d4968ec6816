#pragma once
// The whole new text of a restored system's configuration file, put in
// place so that a cut at any write leaves the old file or the new one
// whole: the text goes to a new file beside the old one (beside the target
// of a symbolic link, which stays a link), takes the old file's mode, owner
// and extended attributes, is flushed, and is renamed over the old name.
#include <string>

#include "common/error.h"

class rio_dir;

namespace RestoreAnywhere {

// The name the new text is written under before it takes the old name.
std::u16string NewTextName(const std::u16string& name);

// On failure the new file is removed and the old one is left as it was.
// A write of fewer bytes than the text holds fails with 0x40004.
Common::Error ReplaceFileText(rio_dir& dir, const std::u16string& name, const std::string& text);

}  // namespace RestoreAnywhere
