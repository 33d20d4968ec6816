#pragma once
// The whole boot.ini read and replaced so that a cut at any point leaves
// the old or the new text under its name, or beside it for the next read to
// finish: the drivers refuse to rename onto a used name, so the new text
// goes to "boot.new" first, the old file steps aside as "boot.old", and
// only then does the new one take the name.
#include <string>

class rio_dir;

namespace qir {

// False when there is no boot.ini and nothing beside it to take its place.
// A replacement a cut left half done is finished first: a complete
// "boot.new" wins, else "boot.old" returns.
bool ReadBootIni(rio_dir& directory, std::string& text);
// True only once the last flush covered every step. The file keeps its
// attribute word (read-only, hidden, system).
bool WriteBootIni(rio_dir& directory, const std::string& text);

}  // namespace qir
