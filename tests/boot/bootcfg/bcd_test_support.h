#pragma once
// What the BCD tests and the store's fuzz target share: device elements
// written field by field, the .reg text of a store (objects, their type and
// elements) for hivexregedit, and a boot directory in memory that walks
// backslash paths and can refuse to open a file with a chosen error.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "tests/fakes/fake_memory_tree.h"

namespace BcdTest {

using Bytes = std::vector<uint8_t>;

// A header of `length` bytes: type, flags, size = length - 16.
inline Bytes Device(uint32_t type, uint32_t flags, size_t length) {
  Bytes b(length, 0);
  if (length < 32) return b;
  Common::PutLE32(&b[16], type);
  Common::PutLE32(&b[20], flags);
  Common::PutLE32(&b[24], static_cast<uint32_t>(length - 16));
  return b;
}

inline Bytes MbrPartition(uint32_t type, uint32_t signature, uint64_t startOrNumber) {
  Bytes b = Device(type, 0, 88);
  if (type == 6) Common::PutLE64(&b[32], startOrNumber * 512);
  else Common::PutLE32(&b[32], static_cast<uint32_t>(startOrNumber));
  Common::PutLE32(&b[52], 1);
  Common::PutLE32(&b[56], signature);
  return b;
}

inline Bytes GptPartition(const uint8_t disk[16], const uint8_t partition[16]) {
  Bytes b = Device(6, 0, 88);
  for (int i = 0; i < 16; ++i) {
    b[32 + i] = partition[i];
    b[56 + i] = disk[i];
  }
  return b;
}

// An outer form holding `inner` at `offset`.
inline Bytes Nesting(uint32_t type, uint32_t flags, size_t length, size_t offset, const Bytes& inner) {
  Bytes b = Device(type, flags, length);
  for (size_t i = 0; i < inner.size() && offset + i < b.size(); ++i) b[offset + i] = inner[i];
  return b;
}

inline std::string HexList(const Bytes& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += (i ? "," : "") + std::string(two);
  }
  return out;
}

inline Bytes Utf16(const std::u16string& text) {
  Bytes b;
  for (char16_t c : text) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// .reg value texts.
inline std::string Sz(const std::string& text) {
  Bytes b = Utf16(Common::ToUtf16(text));
  b.push_back(0);
  b.push_back(0);
  return "hex(1):" + HexList(b);
}
inline std::string Msz(const std::vector<std::string>& items) {
  Bytes b;
  for (const std::string& item : items) {
    const Bytes one = Utf16(Common::ToUtf16(item));
    b.insert(b.end(), one.begin(), one.end());
    b.push_back(0);
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return "hex(7):" + HexList(b);
}
inline std::string Bnr(const Bytes& bytes) { return "hex:" + HexList(bytes); }
inline std::string Dword(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

// One object: its key name, type and elements (id, .reg value text).
struct Object {
  std::string id;
  uint32_t type;
  std::vector<std::pair<uint32_t, std::string>> elements;
};

inline std::string RegText(const std::vector<Object>& objects) {
  std::string reg = "[\\Objects]\n\n";
  for (const Object& o : objects) {
    const std::string key = "[\\Objects\\" + o.id;
    reg += key + "]\n\n" + key + "\\Description]\n\"Type\"=" + Dword(o.type) + "\n\n" + key + "\\Elements]\n\n";
    for (const auto& e : o.elements) {
      char id[9];
      std::snprintf(id, sizeof id, "%08X", e.first);
      reg += key + "\\Elements\\" + id + "]\n\"Element\"=" + e.second + "\n\n";
    }
  }
  return reg;
}

constexpr char kBootManager[] = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";

// A memory tree's directory that walks "a\\b" paths as the drivers' Windows
// adaptor does, and refuses OpenFileAt with `refusal` when it is not 0.
class BootDirectory : public Fakes::PagedDirectory {
 public:
  BootDirectory(std::shared_ptr<Fakes::PagedMemoryTree> tree, std::u16string path, uint32_t refusal = 0)
      : PagedDirectory(tree, path), tree_(std::move(tree)), refusal_(refusal) {}

  rio_dir* OpenDirectoryPath(const char16_t** path) override {
    const std::u16string text = path && *path ? *path : u"";
    const size_t last = text.rfind(u'\\');
    if (last == std::u16string::npos) return OpenDirectory(u".");
    std::u16string at = Path();
    for (size_t from = 0; from < last;) {
      size_t end = text.find(u'\\', from);
      if (end == std::u16string::npos || end > last) end = last;
      at = Fakes::PagedMemoryTree::Join(at, text.substr(from, end - from));
      from = end + 1;
    }
    if (!tree_->IsDirectory(at)) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
      return nullptr;
    }
    *path += last + 1;
    return new BootDirectory(tree_, at, refusal_);
  }
  ri_file* OpenFileAt(const iterator* entry, bool noLock) override {
    if (refusal_ != 0) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, refusal_));
      return nullptr;
    }
    return PagedDirectory::OpenFileAt(entry, noLock);
  }

 private:
  std::shared_ptr<Fakes::PagedMemoryTree> tree_;
  uint32_t refusal_;
};

// Puts a file into a memory directory.
inline bool PutFile(rio_dir& directory, const char16_t* name, const void* data, size_t size) {
  std::unique_ptr<ro_file> file(directory.CreateFile(name, false, nullptr));
  if (!file) return false;
  uint32_t put = 0;
  if (size != 0) file->Write(data, static_cast<uint32_t>(size), put);
  return put == size;
}

}  // namespace BcdTest
