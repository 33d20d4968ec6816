/*
 * Empties the letter table, reports its free letters and walks the occupied ones. The iterator
 * holds a use of the manager, not of a drive, so a drive may go between two calls.
 */
#include "mount/drivetree/mount_manager.h"

#include <new>

#include "filecopy/file_identifier.h"
#include "common/line_tag.h"
#include "mount/drivetree/drive_letter_dir.h"

void MountManagerBase::ReleaseAllHandlers() {
  for (int i = 0; i < kLetters; ++i) {
    // Taken out of the table before deletion, so later lookups get null.
    DriveHandler* handler = table_[i].exchange(nullptr, std::memory_order_acq_rel);
    delete handler;
  }
}

// With only A and C occupied, bits 0 and 2 are clear and the mask is 0x3FFFFFA.
uint32_t MountManagerBase::GetFreeLetters() {
  uint32_t mask = 0;
  for (int i = 0; i < kLetters; ++i)
    if (!Handler(i)) mask |= 1u << i;
  return mask;
}

rio_dir* MountManager::OpenSpecialDirectory(int32_t kind) {
  if (kind != static_cast<int32_t>(DriveKinds::kDrivesRoot)) return nullptr;
  return new (std::nothrow) Directory(std::u16string(), this);
}

// '@' is the character before 'A', so the first Next begins its search at A.
MountManager::LetterIterator::LetterIterator(MountManagerBase* manager) : manager_(manager), name_{u'@', u':', 0} {
  manager_->AddRef();
  Next();
}

MountManager::LetterIterator::LetterIterator(MountManagerBase* manager, char16_t letter)
    : manager_(manager), name_{letter, u':', 0} {
  manager_->AddRef();
}

MountManager::LetterIterator::~LetterIterator() { manager_->Release(); }

void MountManager::LetterIterator::Next() {
  if (HasError()) return;
  while (name_[0] < u'Z') {
    ++name_[0];
    if (manager_->HandlerOfLetter(name_[0])) return;
  }
  SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileEnd));
}

file_identifier* MountManager::LetterIterator::GetIdentifier() {
  if (HasError()) return nullptr;
  file_identifier* id = new (std::nothrow) the_identifier(name_, nullptr, 0);
  if (!id) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrNoMemory));
  return id;
}

uint32_t MountManager::LetterIterator::GetKind() {
  if (HasError()) return DriveKinds::kUnknown;
  const std::shared_ptr<MountManagerBase::DriveHandler> handler = manager_->AcquireHandler(name_[0] - u'A');
  // The drive may have gone since Next found it.
  return handler ? handler->GetDriveKind() : DriveKinds::kUnknown;
}
