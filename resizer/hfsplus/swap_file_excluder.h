#pragma once
// The swap files of a volume: the regular files in /private/var/vm and any
// folder below it. Found during the catalog walk by the folders' IDs, in
// any letter case; their extents are collected while the forks are checked
// so the check can leave their blocks free.
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace resizer {

class SwapFileExcluder {
 public:
  // A name as the catalog stores it: big-endian units.
  class HFSUnicodeString {
   public:
    HFSUnicodeString() = default;
    explicit HFSUnicodeString(const char* text);
    HFSUnicodeString(const char16_t* units, uint16_t count);
    HFSUnicodeString(const HFSUnicodeString& other);
    HFSUnicodeString& operator=(const HFSUnicodeString& other);
    virtual ~HFSUnicodeString() = default;

    const uint8_t* GetUnits() const;
    uint16_t Length() const { return length_; }
    bool IsEmpty() const { return length_ == 0; }

   private:
    std::unique_ptr<uint8_t[]> units_;
    uint16_t length_ = 0;
  };

  struct Key {
    virtual ~Key() = default;
    bool IsResolved() const { return parentID != 0 && folderID != 0; }
    HFSUnicodeString name;
    uint32_t parentID = 0;
    uint32_t folderID = 0;
  };

  class SwapFilePlace {
   public:
    virtual ~SwapFilePlace() = default;
    void AppendKey(const char16_t* units, uint16_t count, uint32_t parentID, uint32_t folderID);
    void AppendKey(const char* text, uint32_t parentID, uint32_t folderID);
    Key& NextUnresolvedKey();
    bool IsResolved() const { return !keys.empty() && keys.back().IsResolved(); }

    std::vector<Key> keys;
  };

  // The root folder is known by its IDs alone: no name is needed, so a
  // fresh processor and an unnamed volume work alike.
  SwapFileExcluder();
  virtual ~SwapFileExcluder() = default;
  SwapFileExcluder(const SwapFileExcluder&) = delete;
  SwapFileExcluder& operator=(const SwapFileExcluder&) = delete;

  // A catalog key as on disk and the folder's or file's record data.
  void NoteFolder(const uint8_t* key, const uint8_t* folderRecord);
  void NoteFile(const uint8_t* key, const uint8_t* fileRecord);
  bool IsSwapFile(uint32_t fileId) const { return swapFiles.count(fileId) != 0; }
  // An extent descriptor as on disk.
  void AddSwapExtent(uint32_t fileId, const uint8_t* extent);

  // startBlock and blockCount, big-endian as on disk.
  using Extent = std::array<uint8_t, 8>;

  std::vector<SwapFilePlace> places;
  std::set<uint32_t> swapFolders;
  std::set<uint32_t> swapFiles;
  std::vector<Extent> swapExtents;
  uint32_t expectedFiles = 0;
  bool complete = false;
};

}  // namespace resizer
