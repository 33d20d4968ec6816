#pragma once
// A FAT volume label as the engine will store it. The label is one short
// name's worth of OEM code-page bytes: the engine upper-cases it, and a
// character the code page lacks would land as the converter's substitution
// byte, so the host refuses such a label before anything is queued and
// reports the label in the form that is written.
#include <string>

namespace Host {

// True for the file-system identifiers whose labels follow FAT's rules.
bool IsFatIdentifier(const std::string& identifier);

// `stored` is the UTF-8 label as the volume will hold it, upper-cased when
// `upperCase`. False, with `why` naming the character or the length at
// fault and the limit, when a FAT label cannot hold `label`.
bool FatLabelAsStored(const std::string& label, bool upperCase, std::string& stored, std::string& why);

}  // namespace Host
