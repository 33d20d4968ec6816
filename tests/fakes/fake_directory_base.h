#pragma once
// Stand-in base for test directories (the drivers' tree adaptors replace it):
// every directory operation a test does not script records "not supported"
// and answers null, so a fake spells out only what it serves.
#include <cstdint>

#include "common/file.h"
#include "common/line_tag.h"

namespace Fakes {

class StubDirectory : public rio_dir {
 public:
  ri_file* OpenFile(const char16_t*, bool) override { return Refuse<ri_file>(); }
  ri_file* OpenFileAt(const i_dir::iterator*, bool) override { return Refuse<ri_file>(); }
  ri_file* OpenFileById(const file_identifier*, bool) override { return Refuse<ri_file>(); }
  rio_dir* OpenDirectory(const char16_t*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDirectoryAt(const i_dir::iterator*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDirectoryById(const file_identifier*) override { return Refuse<rio_dir>(); }
  rio_dir* OpenDirectoryPath(const char16_t**) override { return Refuse<rio_dir>(); }
  using rio_dir::OpenDirectoryPath;
  i_dir::iterator* CreateIterator() override { return Refuse<i_dir::iterator>(); }
  i_dir::iterator* GetEntryIterator(const char16_t*) override { return Refuse<i_dir::iterator>(); }
  i_dir::iterator* GetEntryIteratorById(const file_identifier*) override { return Refuse<i_dir::iterator>(); }
  i_dir::iterator* GetSelfIterator() override { return Refuse<i_dir::iterator>(); }
  const char16_t* GetPath() override { return u""; }
  uint32_t CompareLocation(i_dir* other) override { return other == this ? 0 : 2; }
  int32_t CompareNames(const file_identifier*, const file_identifier*) override { return 0; }
  ro_file* OpenFileForWrite(const char16_t*, bool) override { return Refuse<ro_file>(); }
  ro_file* OpenFileForWrite(const i_dir::iterator*, bool) override { return Refuse<ro_file>(); }
  ro_file* OpenFileForWrite(const file_identifier*, bool) override { return Refuse<ro_file>(); }
  rio_file* OpenFileReadWrite(const char16_t*, bool) override { return Refuse<rio_file>(); }
  rio_file* OpenFileReadWrite(const i_dir::iterator*, bool) override { return Refuse<rio_file>(); }
  rio_file* OpenFileReadWrite(const file_identifier*, bool) override { return Refuse<rio_file>(); }
  rio_file* CreateFile(const char16_t*, bool, const void*) override { return Refuse<rio_file>(); }
  void DeleteFile(const char16_t*) override { Refuse<void>(); }
  void Rename(const char16_t*, const char16_t*) override { Refuse<void>(); }
  void CreateDirectory(const char16_t*, const void*) override { Refuse<void>(); }
  void RemoveDirectory(const char16_t*) override { Refuse<void>(); }

 protected:
  template <class T>
  T* Refuse() {
    ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrNotSupported));
    return nullptr;
  }
};

}  // namespace Fakes
