#pragma once
// The XML configuration the maker's UEFI loader reads: one boot action or
// a menu of keyed entries, and jobs. The menu part can come from a
// template file; kernel, ramdisk and executable locations and the kernel
// arguments are filled in before the whole document is written.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/error.h"
#include "common/serialization/xml_tag.h"

class i_file;
class o_file;

namespace Builder {

constexpr uint32_t kMenuErrorCode = 0x180017;

struct FileLocation {
  uint8_t partitionGuid[16] = {};  // all zero: none
  std::u16string path;             // empty: none
};

class Action {
 public:
  explicit Action(const std::string& name) : element_(new xml_parser::tag(name)) {}
  virtual ~Action() = default;
  // A deep copy of `tag` becomes the action's element.
  virtual Common::Error Load(const xml_parser::tag& tag);
  virtual Common::Error Prepare() = 0;
  // `out` receives a copy of the prepared element.
  Common::Error Build(std::unique_ptr<xml_parser::tag>& out);
  Common::Error AddFileLocation(const std::string& name, const FileLocation& location);
  const xml_parser::tag& Element() const { return *element_; }

 protected:
  xml_parser::tag& MutableElement() { return *element_; }

 private:
  boost::shared_ptr<xml_parser::tag> element_;
};

class LoadKernelAction : public Action {
 public:
  LoadKernelAction() : Action("LoadKernel") {}
  Common::Error Prepare() override { return Common::Error(); }
  Common::Error SetKernel(const FileLocation& location, const std::string& arguments);
  // Merged with what is there; "quiet" always ends up in them.
  Common::Error SetArguments(const std::string& arguments);
  Common::Error AddRamdisk(const FileLocation& location);
};

class ChainLoadAction : public Action {
 public:
  ChainLoadAction() : Action("Chainload") {}
  Common::Error Prepare() override { return Common::Error(); }
  void SetExecutable(const std::u16string& path);
};

class RenameJob : public Action {
 public:
  RenameJob(const std::u16string& source, const std::u16string& target);
  Common::Error Prepare() override { return Common::Error(); }
};

class RemoveFakeBootNextJob : public Action {
 public:
  RemoveFakeBootNextJob() : Action("RemoveFakeBootNext") {}
  Common::Error Prepare() override { return Common::Error(); }
};

class MenuEntry {
 public:
  Common::Error Build(std::unique_ptr<xml_parser::tag>& out);

  boost::shared_ptr<Action> action;
  std::u16string key;
  xml_parser::tag element{"Entry"};
  std::u16string text;
  std::u16string confirmation;
  bool isDefault = false;
};

class MenuAction : public Action {
 public:
  MenuAction() : Action("Menu") {}
  // Topic and entries from a template's "Menu"; earlier entries stay.
  Common::Error Load(const xml_parser::tag& tag) override;
  // Appends the topic and every entry to the element: once per document.
  Common::Error Prepare() override;
  uint32_t GetEntryCount() const { return static_cast<uint32_t>(entries_.size()); }
  boost::shared_ptr<MenuEntry> GetEntry(uint32_t index) const;
  void AddEntry(const boost::shared_ptr<MenuEntry>& entry) { entries_.push_back(entry); }

  std::u16string text;
  int32_t delay = -1;

 private:
  std::vector<boost::shared_ptr<MenuEntry>> entries_;
};

class UefiConfigurationFile {
 public:
  void AddJob(const boost::shared_ptr<Action>& job) { jobs_.push_back(job); }
  // The whole tree is built before a byte goes out; a write the file could
  // not take fails with the file's error as reason.
  Common::Error Write(o_file& file);

  boost::shared_ptr<Action> main;

 private:
  std::vector<boost::shared_ptr<Action>> jobs_;
};

// A "Chainload" or "LoadKernel" element as its action; other names leave
// `out` as it is and succeed.
Common::Error CreateActionFromTag(const xml_parser::tag& tag, boost::shared_ptr<Action>& out);
// A template: a "Config" whose only child is a "Menu".
Common::Error LoadMenu(boost::shared_ptr<MenuAction>& out, i_file& file);

}  // namespace Builder
