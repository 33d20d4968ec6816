#pragma once
// What the hive tests share: the smallest valid hive written field by field
// from the file format, directories of the file abstraction over a host
// folder and over a sector device, the real tools' view of a hive (hivexml
// read into one line per key and value) and the same view through our
// handles, so the two can be compared line by line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "boot/registry/file_reg.h"
#include "common/endian.h"
#include "common/text.h"
#include "common/trace.h"
#include "engine/core/base/wise_ptr.h"
#include "engine/platform/simple_disk.h"
#include "tests/fakes/fake_directory_base.h"
#include "tests/support/file_bytes.h"
#include "tests/support/process.h"

namespace HiveTest {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, size_t at, uint32_t v) { Common::PutLE32(&b[at], v); }
inline void Put16(Bytes& b, size_t at, uint16_t v) { Common::PutLE16(&b[at], v); }
inline uint32_t Get32(const Bytes& b, size_t at) { return Common::GetLE32(&b[at]); }

// XOR of the words before the checksum field, 0 and all ones moved off.
inline void SealBaseBlock(Bytes& hive) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 508; i += 4) sum ^= Get32(hive, i);
  if (sum == 0) sum = 1;
  if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
  Put32(hive, 508, sum);
}

// Where the smallest hive keeps its cells (offsets from the first bin).
constexpr uint32_t kRootCell = 0x20;
constexpr uint32_t kSecurityCell = 0x78;

// A base block, one bin, a root key "ROOT" and one security cell shared by
// every key; the rest of the bin one free cell.
inline Bytes SmallestHive(uint32_t minor = 3) {
  Bytes hive(8192, 0);
  std::memcpy(&hive[0], "regf", 4);
  Put32(hive, 4, 1);
  Put32(hive, 8, 1);
  Put32(hive, 20, 1);
  Put32(hive, 24, minor);
  Put32(hive, 32, 1);
  Put32(hive, 36, kRootCell);
  Put32(hive, 40, 4096);
  std::memcpy(&hive[4096], "hbin", 4);
  Put32(hive, 4096 + 8, 4096);
  // Root key: 76 fixed bytes and the name, in a cell of 88.
  const size_t nk = 4096 + kRootCell;
  Put32(hive, nk, static_cast<uint32_t>(-88));
  std::memcpy(&hive[nk + 4], "nk", 2);
  Put16(hive, nk + 4 + 2, 0x2C);
  Put32(hive, nk + 4 + 28, 0xFFFFFFFF);
  Put32(hive, nk + 4 + 32, 0xFFFFFFFF);
  Put32(hive, nk + 4 + 40, 0xFFFFFFFF);
  Put32(hive, nk + 4 + 44, kSecurityCell);
  Put32(hive, nk + 4 + 48, 0xFFFFFFFF);
  Put16(hive, nk + 4 + 72, 4);
  std::memcpy(&hive[nk + 4 + 76], "ROOT", 4);
  // Security cell: a self-relative descriptor of 20 bytes, one reference.
  const size_t sk = 4096 + kSecurityCell;
  Put32(hive, sk, static_cast<uint32_t>(-48));
  std::memcpy(&hive[sk + 4], "sk", 2);
  Put32(hive, sk + 4 + 4, kSecurityCell);
  Put32(hive, sk + 4 + 8, kSecurityCell);
  Put32(hive, sk + 4 + 12, 1);
  Put32(hive, sk + 4 + 16, 20);
  hive[sk + 4 + 20] = 1;
  hive[sk + 4 + 22] = 0x04;
  hive[sk + 4 + 23] = 0x80;
  const size_t free = sk + 48;
  Put32(hive, free, static_cast<uint32_t>(8192 - free));
  SealBaseBlock(hive);
  return hive;
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const std::string& path) {
  return TestSupport::FileByteVector(path);
}

// The hive filled by hivexregedit from a .reg text (keys below the root as
// "[\\A\\B]").
inline void Merge(const std::string& hive, const std::string& regText, const TestSupport::TempDir& dir) {
  const std::string reg = dir / "merge.reg";
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n" << regText;
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexregedit", "--merge", hive, "--prefix", "", reg});
  ASSERT_EQ(run.status, 0) << run.err;
}

// A file of the file abstraction: sticky errors, a position, and reads and
// writes through `read`/`write` callbacks at a byte offset.
class CallbackFile : public rio_file {
 public:
  using Io = std::function<bool(uint64_t offset, void* buffer, uint32_t size, uint32_t& count)>;
  using Sizer = std::function<bool(uint64_t size)>;
  CallbackFile(Io read, Io write, std::function<bool()> flush, std::function<uint64_t()> size, Sizer setSize)
      : read_(std::move(read)), write_(std::move(write)), flush_(std::move(flush)), size_(std::move(size)),
        setSize_(std::move(setSize)) {}

  void Read(void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (!read_(position_, buffer, size, count)) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileRead));
    position_ += count;
  }
  void Write(const void* buffer, uint32_t size, uint32_t& count) override {
    count = 0;
    if (HasError()) return;
    if (!write_ || !write_(position_, const_cast<void*>(buffer), size, count))
      SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
    position_ += count;
  }
  void Flush() override {
    if (!HasError() && flush_ && !flush_()) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
  }
  void Rewind() override { position_ = 0; }
  uint64_t GetSize() override { return size_(); }
  void Seek(uint64_t position) override { position_ = position; }
  uint64_t Tell(int64_t offset) override { return position_ + static_cast<uint64_t>(offset); }
  uint64_t SeekEnd(uint64_t offset) override {
    position_ = size_() + offset;
    return position_;
  }
  void SetSize(uint64_t size) override {
    if (!setSize_ || !setSize_(size)) SetError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileWrite));
  }

 private:
  Io read_;
  Io write_;
  std::function<bool()> flush_;
  std::function<uint64_t()> size_;
  Sizer setSize_;
  uint64_t position_ = 0;
};

// A host folder as a directory of the file abstraction: its files open
// read-only or read-write by name; writes counted, so a test can see that
// a reader wrote nothing.
class HostDirectory : public Fakes::StubDirectory {
 public:
  // Writes that end past `writeLimit` fail, as on a full disk.
  explicit HostDirectory(std::string path, int* writes = nullptr, uint64_t writeLimit = UINT64_MAX)
      : path_(std::move(path)), writes_(writes), writeLimit_(writeLimit) {}

  rio_dir* OpenDirectory(const char16_t* name) override {
    if (std::u16string(name) != u".") return Refuse<rio_dir>();
    return new HostDirectory(path_, writes_, writeLimit_);
  }
  ri_file* OpenFile(const char16_t* name, bool) override { return Open(name, O_RDONLY); }
  rio_file* OpenFileReadWrite(const char16_t* name, bool) override { return Open(name, O_RDWR); }

 private:
  rio_file* Open(const char16_t* name, int mode) {
    const std::string path = path_ + "/" + Common::ToUtf8(name);
    const int fd = ::open(path.c_str(), mode | O_CLOEXEC);
    if (fd < 0) {
      ReplaceError(Common::FileError(COMMON_LINE_TAG, Common::kErrFileNotFound));
      return nullptr;
    }
    int* writes = writes_;
    struct Closer {
      explicit Closer(int descriptor) : fd(std::make_shared<int>(descriptor)) {}
      Closer(const Closer&) = delete;
      ~Closer() { ::close(*fd); }
      std::shared_ptr<int> fd;
    };
    auto closer = std::make_shared<Closer>(fd);
    return new CallbackFile(
        [closer](uint64_t at, void* buffer, uint32_t size, uint32_t& count) {
          const ssize_t n = ::pread(*closer->fd, buffer, size, static_cast<off_t>(at));
          if (n < 0) return false;
          count = static_cast<uint32_t>(n);
          return true;
        },
        [closer, writes, limit = writeLimit_](uint64_t at, void* buffer, uint32_t size, uint32_t& count) {
          if (writes != nullptr) ++*writes;
          if (at + size > limit) return false;
          const ssize_t n = ::pwrite(*closer->fd, buffer, size, static_cast<off_t>(at));
          if (n < 0) return false;
          count = static_cast<uint32_t>(n);
          return true;
        },
        [closer]() { return ::fsync(*closer->fd) == 0; },
        [closer]() {
          struct stat st;
          return ::fstat(*closer->fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        },
        [closer, writes](uint64_t size) {
          if (writes != nullptr) ++*writes;
          return ::ftruncate(*closer->fd, static_cast<off_t>(size)) == 0;
        });
  }

  std::string path_;
  int* writes_;
  uint64_t writeLimit_;
};

// One file over a sector device: the file's bytes are the device's from
// sector 0, its length kept beside them (as a file system would). Every
// write goes to the device at once as whole sectors; flushes reach it too.
class DeviceDirectory : public Fakes::StubDirectory {
 public:
  DeviceDirectory(Fdisk::WiseObject<Fdisk::SimpleDisk> device, std::shared_ptr<uint64_t> length)
      : device_(std::move(device)), length_(std::move(length)) {}

  rio_dir* OpenDirectory(const char16_t* name) override {
    if (std::u16string(name) != u".") return Refuse<rio_dir>();
    return new DeviceDirectory(device_, length_);
  }
  ri_file* OpenFile(const char16_t* name, bool) override { return Open(); }
  rio_file* OpenFileReadWrite(const char16_t* name, bool) override { return Open(); }

 private:
  rio_file* Open() {
    auto device = device_;
    auto length = length_;
    const uint32_t sector = device->GetSectorSize();
    const uint64_t capacity = (device->GetMaxAbsSector() + 1) * sector;
    auto io = [device, sector, capacity](bool write, uint64_t at, void* buffer, uint32_t size) {
      const uint64_t first = at / sector;
      const uint64_t last = (at + size + sector - 1) / sector;
      if (last * sector > capacity) return false;
      std::vector<uint8_t> block((last - first) * sector);
      if (device->IoOp(Fdisk::DiskOp::Read, first, block.data(), last - first).Failed()) return false;
      if (!write) {
        std::memcpy(buffer, block.data() + (at - first * sector), size);
        return true;
      }
      std::memcpy(block.data() + (at - first * sector), buffer, size);
      return !device->IoOp(Fdisk::DiskOp::Write, first, block.data(), last - first).Failed();
    };
    return new CallbackFile(
        [io, length](uint64_t at, void* buffer, uint32_t size, uint32_t& count) {
          count = at >= *length ? 0 : static_cast<uint32_t>(std::min<uint64_t>(size, *length - at));
          return count == 0 || io(false, at, buffer, count);
        },
        [io, length](uint64_t at, void* buffer, uint32_t size, uint32_t& count) {
          if (!io(true, at, buffer, size)) return false;
          count = size;
          if (at + size > *length) *length = at + size;
          return true;
        },
        [device]() { return !device->IoOp(Fdisk::DiskOp::Flush, 0, nullptr, 0).Failed(); },
        [length]() { return *length; },
        [length, capacity](uint64_t size) {
          if (size > capacity) return false;
          *length = size;
          return true;
        });
  }

  Fdisk::WiseObject<Fdisk::SimpleDisk> device_;
  std::shared_ptr<uint64_t> length_;
};

// Opens `name` in the host folder `folder`.
inline boost::shared_ptr<Common::file_reg> OpenHive(const std::string& folder, const std::string& name, bool readOnly,
                                                    Common::Error* error = nullptr, int* writes = nullptr) {
  HostDirectory directory(folder, writes);
  Common::Error failure;
  auto root = Common::file_reg::Open(&directory, Common::ToUtf16(name), readOnly, failure);
  if (error != nullptr) *error = failure;
  return root;
}

// Turns the hive `name` in `folder`, of version 1.5, into one of version 1.3
// in which key `path`'s subkeys stand in lf leaves under an ri index, laid by
// our writer: the key's own list (an lh list of at most 1,024 entries) is
// filled to 505 with keys `seedName(i)` for i = 0, 1, ..., then the version is
// lowered, so that one more seed key rewrites the list as lf past its length.
// The seed names it made are appended to `names`; false when a step failed.
inline bool LayLfIndexUnder(const std::string& folder, const std::string& name, const std::u16string& path,
                            const std::function<std::string(int i)>& seedName, std::vector<std::string>& names) {
  const std::string file = folder + "/" + name;
  int seed = 0;
  const auto addSeeds = [&](uint32_t upTo) {
    auto root = OpenHive(folder, name, false);
    auto key = root ? boost::dynamic_pointer_cast<Common::file_reg>(root->OpenKey(path)) : nullptr;
    if (!key) return false;
    while (key->GetSubKeyCount() < upTo) {
      names.push_back(seedName(seed++));
      if (!key->CreateKey(Common::ToUtf16(names.back()))) return false;
    }
    return true;
  };
  {
    const Bytes before = ReadFile(file);
    if (before.size() < 4096 || Get32(before, 24) != 5) return false;
  }
  if (!addSeeds(505)) return false;
  Bytes hive = ReadFile(file);
  Put32(hive, 24, 3);
  SealBaseBlock(hive);
  WriteFile(file, hive);
  uint32_t count = 0;
  {
    auto root = OpenHive(folder, name, true);
    auto key = root ? root->OpenKey(path) : nullptr;
    if (!key) return false;
    count = key->GetSubKeyCount();
  }
  return addSeeds(count + 1);
}

inline std::string Base64(const uint8_t* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One line per key ("K path") and per value ("V path|name|type|value"), in
// hivexml's words for the value types the tests write. Paths hold the
// key names below the root joined by '\'.
using View = std::set<std::string>;

namespace detail {

inline std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    const size_t end = text.find(';', i);
    const std::string entity = text.substr(i + 1, end - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (!entity.empty() && entity[0] == '#') {
      std::u16string unit(1, static_cast<char16_t>(std::stoul(entity.substr(entity[1] == 'x' ? 2 : 1), nullptr,
                                                              entity[1] == 'x' ? 16 : 10)));
      out += Common::ToUtf8(unit);
    }
    i = end;
  }
  return out;
}

inline std::string Attribute(const std::string& tag, const std::string& name, bool* present = nullptr) {
  const std::string key = " " + name + "=\"";
  const size_t at = tag.find(key);
  if (present != nullptr) *present = at != std::string::npos;
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return Unescape(tag.substr(start, tag.find('"', start) - start));
}

}  // namespace detail

// hivexml's document of the hive, read into lines.
inline View ParseHivexml(const std::string& xml) {
  View view;
  std::vector<std::string> path;
  std::string valueLine;
  std::vector<std::string> strings;
  bool inValue = false;
  bool stringList = false;
  auto joined = [&]() {
    std::string text;
    for (size_t i = 1; i < path.size(); ++i) text += (i > 1 ? "\\" : "") + path[i];
    return text;
  };
  for (size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
    const size_t end = xml.find('>', i);
    if (end == std::string::npos) break;
    const std::string tag = xml.substr(i, end - i + 1);
    if (tag.rfind("<node ", 0) == 0) {
      path.push_back(detail::Attribute(tag, "name"));
      view.insert("K " + joined());
      if (tag[tag.size() - 2] == '/') path.pop_back();
    } else if (tag == "</node>") {
      if (!path.empty()) path.pop_back();
    } else if (tag.rfind("<value ", 0) == 0) {
      bool isDefault = false;
      detail::Attribute(tag, "default", &isDefault);
      const std::string name = isDefault ? "@" : detail::Attribute(tag, "key");
      const std::string type = detail::Attribute(tag, "type");
      valueLine = "V " + joined() + "|" + name + "|" + type + "|";
      stringList = type == "string-list";
      strings.clear();
      if (!stringList) {
        std::string text = detail::Attribute(tag, "value");
        // Long base64 texts come wrapped.
        if (detail::Attribute(tag, "encoding") == "base64")
          text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
                     text.end());
        valueLine += text;
      }
      inValue = true;
      if (tag[tag.size() - 2] == '/') {
        view.insert(valueLine);
        inValue = false;
      }
    } else if (tag == "<string>" && inValue) {
      const size_t close = xml.find("</string>", end);
      strings.push_back(detail::Unescape(xml.substr(end + 1, close - end - 1)));
    } else if (tag == "<string/>" && inValue) {
      strings.push_back("");
    } else if (tag == "</value>" && inValue) {
      if (stringList)
        for (const std::string& s : strings) valueLine += "[" + s + "]";
      view.insert(valueLine);
      inValue = false;
    }
  }
  return view;
}

inline View HivexmlView(const std::string& hive) {
  const TestSupport::RunResult run = TestSupport::RunProgram({"hivexml", hive});
  View view;
  if (run.status != 0) {
    view.insert("hivexml refused the hive: " + run.err);
    return view;
  }
  return ParseHivexml(run.out);
}

// A UTF-16 text up to its first zero unit, as UTF-8.
inline std::string Utf16Text(const uint8_t* data, uint32_t size) {
  std::u16string text;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    const char16_t unit = static_cast<char16_t>(Common::GetLE16(data + i));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Common::ToUtf8(text);
}

// The value as hivexml words it.
inline std::string ValueWords(uint32_t type, const uint8_t* data, uint32_t size) {
  switch (type) {
    case 1: return "string|" + Utf16Text(data, size);
    case 2: return "expand|" + Utf16Text(data, size);
    case 4: return size == 4 ? "int32|" + std::to_string(static_cast<int32_t>(Common::GetLE32(data))) : "?";
    case 11: return size == 8 ? "int64|" + std::to_string(static_cast<int64_t>(Common::GetLE64(data))) : "?";
    case 7: {
      std::string out = "string-list|";
      std::u16string item;
      for (uint32_t i = 0; i + 1 < size; i += 2) {
        const char16_t unit = static_cast<char16_t>(Common::GetLE16(data + i));
        if (unit == 0) {
          out += "[" + Common::ToUtf8(item) + "]";
          item.clear();
        } else {
          item.push_back(unit);
        }
      }
      return out;
    }
    default: return "binary|" + Base64(data, size);
  }
}

// The same view through our handles, walking at most `depth` levels.
inline void OurView(Common::file_reg& key, const std::string& path, View& view, int depth = 32) {
  view.insert("K " + path);
  for (uint32_t i = 0; i < key.GetValueCount(); ++i) {
    uint32_t size = 0;
    uint32_t type = 0;
    std::unique_ptr<uint8_t[]> data = key.ReadValueData(i, size, type);
    const std::string name = Common::ToUtf8(key.GetValueName(i));
    view.insert("V " + path + "|" + (name.empty() ? "@" : name) + "|" +
                (data ? ValueWords(type, data.get(), size) : "unreadable"));
  }
  if (depth == 0) return;
  for (uint32_t i = 0; i < key.GetSubKeyCount(); ++i) {
    const std::u16string name = key.GetSubKeyName(i);
    auto child = boost::dynamic_pointer_cast<Common::file_reg>(key.OpenKey(name));
    if (!child) {
      view.insert("unopenable " + path + "\\" + Common::ToUtf8(name));
      continue;
    }
    OurView(*child, path.empty() ? Common::ToUtf8(name) : path + "\\" + Common::ToUtf8(name), view, depth - 1);
  }
}

inline View OurView(Common::file_reg& root) {
  View view;
  OurView(root, "", view);
  return view;
}

inline std::string Join(const View& view) {
  std::string text;
  for (const std::string& line : view) text += line + "\n";
  return text;
}

// The hive file `name` as a file system would show it after a cut of the
// image holding it from byte 0: the bytes its base block counts (bins
// written past them are not the hive's yet), copied into `folder`.
inline std::string CutHiveCopy(const std::string& image, const std::string& folder, const std::string& name) {
  Bytes bytes = ReadFile(image);
  const uint64_t length = 4096ull + Get32(bytes, 40);
  if (length < bytes.size()) bytes.resize(static_cast<size_t>(length));
  const std::string copy = folder + "/" + name;
  WriteFile(copy, bytes);
  return copy;
}

// The two readers of such a cut: hivexml's view and our handles' view.
inline View CutToolView(const std::string& image, const std::string& name) {
  TestSupport::TempDir dir("corvane-hive-cut");
  return HivexmlView(CutHiveCopy(image, dir.Path(), name));
}

inline View CutOurView(const std::string& image, const std::string& name) {
  TestSupport::TempDir dir("corvane-hive-cut");
  CutHiveCopy(image, dir.Path(), name);
  auto root = OpenHive(dir.Path(), name, true);
  if (!root) return {"our handles refused the hive"};
  return OurView(*root);
}

// Traces of level 4 and above while one lives (the store's write failures).
class SevereTraces {
 public:
  SevereTraces() {
    Lines().clear();
    Common::AddTraceSink(&OnTrace, nullptr, &OnError);
  }
  ~SevereTraces() { Common::RemoveTraceSink(&OnTrace); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }

 private:
  static void OnTrace(int32_t level, uint32_t, uint32_t, const char16_t* text) {
    if (level >= 4 && text != nullptr) Lines().push_back(Common::ToUtf8(text));
  }
  static void OnError(int32_t level, const Common::Error* error) {
    if (level >= 4 && error != nullptr) Lines().push_back("error " + std::to_string(error->Code()));
  }
};

}  // namespace HiveTest
