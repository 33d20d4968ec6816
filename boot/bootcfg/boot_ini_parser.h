#pragma once
// The boot menu of the NT loader over the boot.ini beside it. The parser
// keeps the file's bytes as one text and answers by scanning it; every edit
// changes the text in place and writes the whole of it back at once, so
// lines, letter case, comments and line ends it does not touch stay as
// they were. Entries follow later edits through the line ranges the parser
// keeps for them; an iterator reads the text as it stood.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "boot/bootcfg/boot_entries.h"

class rio_dir;

namespace qir {

class bootini_entry_impl;
struct BootIniKeyLine;

// Where an entry's line lies in the parser's text.
struct BootIniLineRange {
  uint32_t end = 0;  // where the next line starts
  uint32_t start = 0;
};

class bootini_parser_impl : public nt_boot_parser {
 public:
  bootini_parser_impl(std::unique_ptr<rio_dir> directory, std::string text);
  ~bootini_parser_impl() override;

  boost::shared_ptr<nt_boot_entry> GetDefaultEntry() override;
  boost::shared_ptr<nt_boot_entry> GetBootManagerEntry() override;
  bool SetDefault(nt_boot_entry& entry) override;
  bool SetDefaultSavingOld(nt_boot_entry& entry) override;
  bool SetBootSequence(nt_boot_entry& entry) override;
  bool RestoreDefault() override;
  bool SetTimeout(uint32_t seconds) override;
  bool SetTimeoutSavingOld(uint32_t seconds) override;
  bool RestoreTimeout() override;
  nt_boot_iterator* CreateIterator() override;
  Common::Error CreateEntry(const std::u16string& description, boost::shared_ptr<nt_boot_entry>& entry) override;
  Common::Error DeleteEntry(const boost::shared_ptr<nt_boot_entry>& entry) override;
  Common::Error PrepareRestore(uint64_t first, uint64_t second) override;
  uint32_t GetLoaderKind() override;

  const std::string& Text() const { return text_; }

  // The edits of the boot loader's keys; each changed line is written at
  // once. A negative count: a write failed, and the text is as the file.
  int SetKey(const std::string& section, const std::string& key, const std::string& value);
  int RemoveKey(const std::string& section, const std::string& key);
  int RenameKey(const std::string& section, const std::string& key, const std::string& newKey);
  bool CopyKey(const std::string& section, const std::string& key, const std::string& newKey);

  bool IsDefaultKey(const std::string& key) const;
  BootIniLineRange* AddRange(uint32_t start, uint32_t end);
  bool OwnsRange(const BootIniLineRange* range) const;
  // Replaces `length` bytes at `at`, writes the file and, only once that
  // succeeded, takes the new text and moves the ranges behind the place.
  // `newLine`: the text put in is whole lines, inserted before the line
  // that starts at `at`.
  bool Replace(uint32_t at, uint32_t length, const std::string& with, bool newLine = false);

 private:
  // Where in a matching line the replacement goes; false leaves the line.
  using PlaceInLine = std::function<bool(const BootIniKeyLine& line, uint32_t& at, uint32_t& length)>;
  int ReplaceInKeyLines(const std::string& section, const std::string& key, const std::string& with,
                        const PlaceInLine& place);
  bool SaveAndSet(const std::string& key, const std::string& savedKey, const std::string& value);
  bool Restore(const std::string& key, const std::string& savedKey);

  std::unique_ptr<rio_dir> directory_;
  std::string text_;
  std::list<BootIniLineRange> ranges_;
};

class bootini_iterator_impl : public nt_boot_iterator {
 public:
  explicit bootini_iterator_impl(bootini_parser_impl& parser);
  void Reset() override {}
  void Next() override;
  bool IsValid() const override { return valid_; }
  nt_boot_entry* CreateEntry() override;
  const std::string& Line() const { return line_; }

 private:
  void Advance();

  bootini_parser_impl& parser_;
  const std::string& text_;
  bool valid_ = false;
  std::string line_;
  uint32_t next_ = 0;
  uint32_t lineStart_ = 0;
};

class bootini_entry_impl : public nt_boot_entry {
 public:
  bootini_entry_impl(bootini_parser_impl& parser, const std::string& line, BootIniLineRange* range);

  std::u16string GetName() const override { return description_; }
  bool CreateDevice(uint32_t, bool) override { return false; }
  void GetDevice(uint32_t index, BootDeviceInfo& info) const override;
  Common::Error SetDevice(uint32_t index, const BootDeviceInfo& info) override;
  void GetDeviceKind(uint32_t, BcdDeviceKind& kind) const override { kind.Clear(); }
  bool GetApplicationType(uint32_t&) const override { return false; }
  bool SetApplicationType(uint32_t) override { return false; }
  std::string GetKey() const override { return key_; }
  std::u16string GetSystemRoot() const override;
  std::u16string GetBootSectorFile() const override;
  bool IsWindowsEntry() const override;
  bool IsNtldrEntry() const override { return false; }
  bool IsBootSectorEntry() const override;
  bool HasDevice() const override { return true; }
  Common::Error PrepareRestore(uint64_t argument) override;

 private:
  bootini_parser_impl& parser_;
  std::string key_;  // lower case
  std::string writtenKey_;  // as the file has it
  std::u16string description_;
  BootIniLineRange* range_;
  uint32_t descriptionEnd_;  // in the line, behind its last '"'
};

// Empty when the directory is null or holds no boot.ini (nor a replacement
// a cut left half done beside it). The parser writes through a handle of
// its own on the directory.
boost::shared_ptr<nt_boot_parser> CreateBootIniParser(rio_dir* directory);

// What SetDevice answers when the line cannot be pointed at the device.
constexpr uint32_t kErrBootIniDevice = 0x390019;
constexpr uint32_t kErrBootDeviceFieldNotSupported = 0x39002F;

}  // namespace qir
