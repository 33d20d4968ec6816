#include "boot/bootcfg/dir_delegate.h"

rio_dir_delegate::~rio_dir_delegate() { delete target_; }

ri_file* rio_dir_delegate::OpenFile(const char16_t* name, bool noLock) { return Took(target_->OpenFile(name, noLock)); }
ri_file* rio_dir_delegate::OpenFileAt(const iterator* entry, bool noLock) {
  return Took(target_->OpenFileAt(entry, noLock));
}
ri_file* rio_dir_delegate::OpenFileById(const file_identifier* id, bool noLock) {
  return Took(target_->OpenFileById(id, noLock));
}
rio_dir* rio_dir_delegate::OpenDirectory(const char16_t* name) { return Took(target_->OpenDirectory(name)); }
rio_dir* rio_dir_delegate::OpenDirectoryAt(const iterator* entry) { return Took(target_->OpenDirectoryAt(entry)); }
rio_dir* rio_dir_delegate::OpenDirectoryById(const file_identifier* id) {
  return Took(target_->OpenDirectoryById(id));
}
rio_dir* rio_dir_delegate::OpenDirectoryPath(const char16_t** path) { return Took(target_->OpenDirectoryPath(path)); }
rio_dir* rio_dir_delegate::OpenSpecialDirectory(int32_t selector) {
  return Took(target_->OpenSpecialDirectory(selector));
}
i_dir::iterator* rio_dir_delegate::CreateIterator() { return Took(target_->CreateIterator()); }
i_dir::iterator* rio_dir_delegate::GetEntryIterator(const char16_t* name) {
  return Took(target_->GetEntryIterator(name));
}
i_dir::iterator* rio_dir_delegate::GetEntryIteratorById(const file_identifier* id) {
  return Took(target_->GetEntryIteratorById(id));
}
i_dir::iterator* rio_dir_delegate::GetSelfIterator() { return Took(target_->GetSelfIterator()); }
const char16_t* rio_dir_delegate::GetPath() { return Took(target_->GetPath()); }
uint32_t rio_dir_delegate::CompareLocation(i_dir* other) { return Took(target_->CompareLocation(other)); }
int32_t rio_dir_delegate::CompareNames(const file_identifier* first, const file_identifier* second) {
  return Took(target_->CompareNames(first, second));
}
uint32_t rio_dir_delegate::GetCapabilities() { return Took(target_->GetCapabilities()); }
uint32_t rio_dir_delegate::GetFileType() { return Took(target_->GetFileType()); }
void rio_dir_delegate::GetVolumeInfo(uint64_t& total, uint64_t& free, uint64_t& available) {
  target_->GetVolumeInfo(total, free, available);
  TakeTargetError();
}
void rio_dir_delegate::GetVolumeLabel(char16_t* buffer, uint32_t size) {
  target_->GetVolumeLabel(buffer, size);
  TakeTargetError();
}
void rio_dir_delegate::Control(void* request) {
  target_->Control(request);
  TakeTargetError();
}
void rio_dir_delegate::EnableNotification(notification* sink) {
  target_->EnableNotification(sink);
  TakeTargetError();
}
void rio_dir_delegate::RearmNotification() {
  target_->RearmNotification();
  TakeTargetError();
}
bool rio_dir_delegate::IsHostFileSystem() { return Took(target_->IsHostFileSystem()); }
std::pair<ri_dir*, void*> rio_dir_delegate::DuplicateWith(companion_maker* maker, uint32_t word) {
  return Took(target_->DuplicateWith(maker, word));
}
std::pair<ri_dir*, file_identifier*> rio_dir_delegate::LocateEntry(const file_identifier* id) {
  return Took(target_->LocateEntry(id));
}
uint32_t rio_dir_delegate::QueryEntryWord(const char16_t* name, bool flag) {
  return Took(target_->QueryEntryWord(name, flag));
}
std::pair<uint32_t, uint32_t> rio_dir_delegate::QueryPairWords(const void* what) {
  return Took(target_->QueryPairWords(what));
}
uint32_t rio_dir_delegate::QueryWord() { return Took(target_->QueryWord()); }

ro_file* rio_dir_delegate::OpenFileForWrite(const char16_t* name, bool noLock) {
  return Took(target_->OpenFileForWrite(name, noLock));
}
ro_file* rio_dir_delegate::OpenFileForWrite(const i_dir::iterator* entry, bool noLock) {
  return Took(target_->OpenFileForWrite(entry, noLock));
}
ro_file* rio_dir_delegate::OpenFileForWrite(const file_identifier* id, bool noLock) {
  return Took(target_->OpenFileForWrite(id, noLock));
}
rio_file* rio_dir_delegate::OpenFileReadWrite(const char16_t* name, bool noLock) {
  return Took(target_->OpenFileReadWrite(name, noLock));
}
rio_file* rio_dir_delegate::OpenFileReadWrite(const i_dir::iterator* entry, bool noLock) {
  return Took(target_->OpenFileReadWrite(entry, noLock));
}
rio_file* rio_dir_delegate::OpenFileReadWrite(const file_identifier* id, bool noLock) {
  return Took(target_->OpenFileReadWrite(id, noLock));
}
void rio_dir_delegate::DeleteFile(const char16_t* name) {
  target_->DeleteFile(name);
  TakeTargetError();
}
void rio_dir_delegate::Rename(const char16_t* oldName, const char16_t* newName) {
  target_->Rename(oldName, newName);
  TakeTargetError();
}
void rio_dir_delegate::CreateHardLink(const char16_t* name, const char16_t* existingName) {
  target_->CreateHardLink(name, existingName);
  TakeTargetError();
}
void rio_dir_delegate::CreateSymlink(const char16_t* name, const char16_t* target, uint32_t first, uint32_t second) {
  target_->CreateSymlink(name, target, first, second);
  TakeTargetError();
}
void rio_dir_delegate::CreateDirectory(const char16_t* name, const void* attr) {
  target_->CreateDirectory(name, attr);
  TakeTargetError();
}
void rio_dir_delegate::RemoveDirectory(const char16_t* name) {
  target_->RemoveDirectory(name);
  TakeTargetError();
}
void rio_dir_delegate::SetAttributes(const char16_t* name, const void* attr) {
  target_->SetAttributes(name, attr);
  TakeTargetError();
}
void rio_dir_delegate::SetFileAttributes(const char16_t* name, uint32_t attributes) {
  target_->SetFileAttributes(name, attributes);
  TakeTargetError();
}
void rio_dir_delegate::SetPermissions(const char16_t* name, uint32_t mode) {
  target_->SetPermissions(name, mode);
  TakeTargetError();
}
void rio_dir_delegate::SetOwner(const char16_t* name, uint32_t uid, uint32_t gid) {
  target_->SetOwner(name, uid, gid);
  TakeTargetError();
}
void rio_dir_delegate::CreateNode(const char16_t* name, uint32_t kind, uint32_t permissions, uint32_t major,
                                  uint32_t minor) {
  target_->CreateNode(name, kind, permissions, major, minor);
  TakeTargetError();
}
rio_file* rio_dir_delegate::CreateFile(const char16_t* name, bool noLock, const void* attr) {
  return Took(target_->CreateFile(name, noLock, attr));
}
