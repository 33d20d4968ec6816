#include "boot/activation/rio_file_wrapper.h"

namespace qir {

void RioFileWrapper::Read(void* buffer, uint32_t size, uint32_t& count) {
  if (!Ready()) return;
  static_cast<i_file*>(wrapped_)->Read(buffer, size, count);
  TakeOver();
}

void RioFileWrapper::LockShared(uint64_t offset, uint64_t length, bool wait) {
  if (!Ready()) return;
  static_cast<ri_file*>(wrapped_)->LockShared(offset, length, wait);
  TakeOver();
}

void RioFileWrapper::Control(void* request) {
  if (!Ready()) return;
  static_cast<file_object*>(wrapped_)->Control(request);
  TakeOver();
}

void RioFileWrapper::Write(const void* buffer, uint32_t size, uint32_t& count) {
  if (!Ready()) return;
  static_cast<o_file*>(wrapped_)->Write(buffer, size, count);
  TakeOver();
}

void RioFileWrapper::Flush() {
  if (!Ready()) return;
  static_cast<o_file*>(wrapped_)->Flush();
  TakeOver();
}

void RioFileWrapper::SetSize(uint64_t size) {
  if (!Ready()) return;
  static_cast<ro_file*>(wrapped_)->SetSize(size);
  TakeOver();
}

void RioFileWrapper::LockExclusive(uint64_t offset, uint64_t length, bool wait) {
  if (!Ready()) return;
  static_cast<ro_file*>(wrapped_)->LockExclusive(offset, length, wait);
  TakeOver();
}

void RioFileWrapper::Unlock(uint64_t offset, uint64_t length) {
  if (!Ready()) return;
  static_cast<raccess_file*>(wrapped_)->Unlock(offset, length);
  TakeOver();
}

void RioFileWrapper::Rewind() {
  static_cast<sized_file*>(wrapped_)->Rewind();
  TakeOver();
}

uint64_t RioFileWrapper::GetSize() {
  const uint64_t size = static_cast<sized_file*>(wrapped_)->GetSize();
  TakeOver();
  return size;
}

void RioFileWrapper::Seek(uint64_t position) {
  static_cast<raccess_file*>(wrapped_)->Seek(position);
  TakeOver();
}

uint64_t RioFileWrapper::Tell(int64_t offset) {
  const uint64_t at = static_cast<raccess_file*>(wrapped_)->Tell(offset);
  TakeOver();
  return at;
}

uint64_t RioFileWrapper::SeekEnd(uint64_t offset) {
  const uint64_t at = static_cast<raccess_file*>(wrapped_)->SeekEnd(offset);
  TakeOver();
  return at;
}

}  // namespace qir
