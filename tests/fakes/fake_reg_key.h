/*
 * Keeps registry hives as trees of shared nodes and serves them through Common::RegKey and
 * Common::RegValue. FakeAccessProvider finds a hive by name and wraps its root in a FakeRegKey;
 * the keys, values and iterators opened from there hold shared pointers to the hive and to nodes,
 * so a change made through one handle shows through the others. Walk turns a path into a node for
 * direct test access and for key objects alike. Writes and deletions through handles obey
 * refuseWrites and raise changes, while a test's own Set does neither.
 */
#pragma once
// Stand-in for the keys of a hive file in memory (Common::RawRegKey over a hive file replaces it).
//
// Keys open the way a hive's do: a missing path is made, a value object is
// made for any name and a missing value fails when read, names match
// without regard to ASCII case. FakeHive counts the changes made and can be
// told to refuse them; FakeAccessProvider hands out the root of a hive by
// name and counts what was opened.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "boot/osobjects/registry_access.h"
#include "boot/registry/reg_key.h"
#include "common/line_tag.h"
#include "common/message_table.h"

namespace Fakes {

// One key. Its subkeys and values are stored under upper-cased names, while name keeps the
// spelling given when it was made. Nodes are shared, so one removed from its parent lives on while
// a handle still holds it.
struct FakeRegNode {
  struct Value {
    std::u16string name;
    Common::RegValue::Data data;
    uint32_t type = 0;
  };
  std::u16string name;
  std::map<std::u16string, std::shared_ptr<FakeRegNode>> keys;  // by upper-cased name
  std::map<std::u16string, Value> values;                        // likewise
};

struct FakeHive {
  std::shared_ptr<FakeRegNode> root = std::make_shared<FakeRegNode>();
  // Value writes and deletions of keys and values.
  int changes = 0;
  // Makes value writes and deletions through FakeRegValue and FakeRegKey fail before they touch
  // the tree; creating keys and calling Set go on working.
  bool refuseWrites = false;

  static std::u16string Upper(std::u16string text) {
    for (char16_t& c : text)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return text;
  }
  // Empty parts are dropped, so leading, trailing and doubled backslashes do not matter:
  // "\Software\\App" gives Software and App, and an empty path gives no parts, for which Walk
  // returns its starting node.
  static std::vector<std::u16string> Split(const std::u16string& path) {
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(u'\\', start);
      if (end == std::u16string::npos) end = path.size();
      if (end > start) parts.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  }
  // The node of the path; made when `make`, else null when missing.
  std::shared_ptr<FakeRegNode> Walk(std::shared_ptr<FakeRegNode> node, const std::u16string& path, bool make) {
    for (const std::u16string& part : Split(path)) {
      // operator[] puts an empty entry in the map for a missing name, which is why the branch that
      // makes no keys erases it again; otherwise a mere lookup would leave a null child behind.
      auto& child = node->keys[Upper(part)];
      if (!child) {
        if (!make) {
          node->keys.erase(Upper(part));
          return nullptr;
        }
        child = std::make_shared<FakeRegNode>();
        child->name = part;
      }
      node = child;
    }
    return node;
  }
  void Set(const std::u16string& path, const std::u16string& name, const Common::RegValue::Data& data,
           uint32_t type) {
    // Replaces a value of the same name, spelling included. changes is not raised, so a test can
    // prepare a hive without disturbing the count.
    Walk(root, path, true)->values[Upper(name)] = FakeRegNode::Value{name, data, type};
  }
  // Points into the hive's own map: the pointer holds until that value is deleted, and a later
  // write under the same name shows through it. Null means that the key or the value is missing.
  const FakeRegNode::Value* Find(const std::u16string& path, const std::u16string& name) {
    const std::shared_ptr<FakeRegNode> node = Walk(root, path, false);
    if (!node) return nullptr;
    const auto it = node->values.find(Upper(name));
    return it == node->values.end() ? nullptr : &it->second;
  }
  bool HasKey(const std::u16string& path) { return Walk(root, path, false) != nullptr; }
  // A copy of every key and value, for a reader whose changes must not
  // reach this hive (as a hive opened read-only keeps them in memory).
  std::shared_ptr<FakeHive> Clone() const {
    std::shared_ptr<FakeHive> copy = std::make_shared<FakeHive>();
    // Only the tree is copied; the clone starts with changes at 0 and refuseWrites off, whatever
    // this hive has.
    copy->root = CloneNode(*root);
    return copy;
  }

 private:
  static std::shared_ptr<FakeRegNode> CloneNode(const FakeRegNode& node) {
    std::shared_ptr<FakeRegNode> copy = std::make_shared<FakeRegNode>();
    copy->name = node.name;
    copy->values = node.values;
    for (const auto& entry : node.keys)
      if (entry.second) copy->keys[entry.first] = CloneNode(*entry.second);
    return copy;
  }
};

class FakeRegValue : public Common::RegValue {
 public:
  FakeRegValue(std::shared_ptr<FakeHive> hive, std::shared_ptr<FakeRegNode> node, std::u16string name)
      : hive_(std::move(hive)), node_(std::move(node)), name_(std::move(name)) {}
  Common::Error Read(Data& data, uint32_t) override {
    // Looked up at each read, not when the object was made, so a value object for a missing name
    // starts to work once the value is written.
    const auto it = node_->values.find(FakeHive::Upper(name_));
    if (it == node_->values.end()) return Fail(Common::RegistryCodes::kReadValue, Common::RegistryMessages::kReadValue);
    data = it->second.data;
    return Common::NoError;
  }
  Common::Error Write(const Data& data, bool expandable) override {
    // Both tables are indexed by the position of the held type in Data, in the order string,
    // multi-string, dword, qword, binary. With which() at 2 the value is stored as kDword, and a
    // refusal reports kWriteDword and message kWriteString + 2. A reordering of Data's types has
    // to be followed here.
    static const uint32_t codes[] = {Common::RegistryCodes::kWriteString, Common::RegistryCodes::kWriteMultiString,
                                     Common::RegistryCodes::kWriteDword, Common::RegistryCodes::kWriteQword,
                                     Common::RegistryCodes::kWriteBinary};
    static const uint32_t types[] = {Common::RegistryTypes::kString, Common::RegistryTypes::kMultiString,
                                     Common::RegistryTypes::kDword, Common::RegistryTypes::kQword,
                                     Common::RegistryTypes::kBinary};
    const int kind = data.which();
    if (hive_->refuseWrites) return Fail(codes[kind], Common::RegistryMessages::kWriteString + kind);
    uint32_t type = types[kind];
    if (kind == Common::RegValue::kText && expandable) type = Common::RegistryTypes::kExpandString;
    node_->values[FakeHive::Upper(name_)] = FakeRegNode::Value{name_, data, type};
    ++hive_->changes;
    return Common::NoError;
  }
  Common::Error GetName(std::u16string& name) override {
    name = name_;
    return Common::NoError;
  }

 private:
  static Common::Error Fail(uint32_t code, uint32_t message) {
    return Common::Error(COMMON_LINE_TAG, code, Common::Msg(message));
  }
  std::shared_ptr<FakeHive> hive_;
  std::shared_ptr<FakeRegNode> node_;
  std::u16string name_;
};

class FakeRegKey : public Common::RegKey {
 public:
  FakeRegKey(std::shared_ptr<FakeHive> hive, std::shared_ptr<FakeRegNode> node)
      : hive_(std::move(hive)), node_(std::move(node)) {}

  Common::Error GetName(std::u16string& name) override {
    name = node_->name;
    return Common::NoError;
  }
  std::unique_ptr<ValueIterator> CreateValueIterator() override {
    return std::unique_ptr<ValueIterator>(new Values(hive_, node_));
  }
  std::unique_ptr<KeyIterator> CreateKeyIterator() override {
    return std::unique_ptr<KeyIterator>(new Keys(hive_, node_));
  }
  Common::Error GetValue(const std::u16string& name, std::unique_ptr<Common::RegValue>& value) override {
    value.reset(new FakeRegValue(hive_, node_, name));
    return Common::NoError;
  }
  Common::Error FindValue(const std::u16string& name, std::unique_ptr<Common::RegValue>& value) override {
    return GetValue(name, value);
  }
  Common::Error DeleteValue(const std::u16string& name) override {
    // The refusal is tested first, so that erase does not run while writes are refused; a missing
    // name fails with the same code.
    if (hive_->refuseWrites || node_->values.erase(FakeHive::Upper(name)) == 0)
      return Fail(Common::RegistryCodes::kDeleteValue, Common::RegistryMessages::kDeleteEntry);
    ++hive_->changes;
    return Common::NoError;
  }
  Common::Error CreateKey(const std::u16string& path, std::unique_ptr<Common::RegKey>& key, uint32_t) override {
    // The path starts at this key, not at the root. Neither refuseWrites nor changes is involved
    // in making keys.
    key.reset(new FakeRegKey(hive_, hive_->Walk(node_, path, true)));
    return Common::NoError;
  }
  Common::Error OpenKey(const std::u16string& path, std::unique_ptr<Common::RegKey>& key) override {
    return CreateKey(path, key, 0);
  }
  Common::Error DeleteKey(const std::u16string& name) override {
    // The name is looked up whole among the direct subkeys, so a path with backslashes is not
    // followed. Everything below the key goes with it, yet changes rises by just one.
    if (hive_->refuseWrites || node_->keys.erase(FakeHive::Upper(name)) == 0)
      return Fail(Common::RegistryCodes::kDeleteKey, Common::RegistryMessages::kDeleteSubkey);
    ++hive_->changes;
    return Common::NoError;
  }
  Common::Error DeleteKeyTree(const std::u16string& name, uint32_t) override {
    const Common::Error error = DeleteKey(name);
    return error.Failed() ? Fail(Common::RegistryCodes::kDeleteKeyTree, Common::RegistryMessages::kDeleteSubkey)
                          : error;
  }

 private:
  static Common::Error Fail(uint32_t code, uint32_t message) {
    return Common::Error(COMMON_LINE_TAG, code, Common::Msg(message));
  }
  // Both iterators list the names as they were when they were made.
  class Values : public ValueIterator {
   public:
    Values(std::shared_ptr<FakeHive> hive, std::shared_ptr<FakeRegNode> node) : hive_(hive), node_(node) {
      // Names come in the order of their upper-cased forms. A value deleted during the walk is
      // still listed, and reading it then fails.
      for (const auto& entry : node->values) names_.push_back(entry.second.name);
    }
    void Next() override { ++index_; }
    bool IsValid() override { return index_ < names_.size(); }
    std::unique_ptr<Common::RegValue> OpenCurrent() override {
      if (!IsValid()) return nullptr;
      return std::unique_ptr<Common::RegValue>(new FakeRegValue(hive_, node_, names_[index_]));
    }

   private:
    std::shared_ptr<FakeHive> hive_;
    std::shared_ptr<FakeRegNode> node_;
    std::vector<std::u16string> names_;
    size_t index_ = 0;
  };
  class Keys : public KeyIterator {
   public:
    Keys(std::shared_ptr<FakeHive> hive, std::shared_ptr<FakeRegNode> node) : hive_(hive) {
      // The nodes themselves are held, so a subkey deleted during the walk can still be opened.
      for (const auto& entry : node->keys) nodes_.push_back(entry.second);
    }
    void Next() override { ++index_; }
    bool IsValid() override { return index_ < nodes_.size(); }
    std::unique_ptr<Common::RegKey> OpenCurrent() override {
      if (!IsValid()) return nullptr;
      return std::unique_ptr<Common::RegKey>(new FakeRegKey(hive_, nodes_[index_]));
    }

   private:
    std::shared_ptr<FakeHive> hive_;
    std::vector<std::shared_ptr<FakeRegNode>> nodes_;
    size_t index_ = 0;
  };

  std::shared_ptr<FakeHive> hive_;
  std::shared_ptr<FakeRegNode> node_;
};

class FakeAccessProvider : public Fdisk::WinRegistry::AccessProvider {
 public:
  std::map<std::u16string, std::shared_ptr<FakeHive>> hives;
  std::vector<std::u16string> opened;

  std::shared_ptr<FakeHive>& Hive(const std::u16string& name) {
    auto& hive = hives[name];
    if (!hive) hive = std::make_shared<FakeHive>();
    return hive;
  }
  // A hive the provider lacks fails as a missing hive file does.
  Fdisk::WinRegistry::KeyPtr OpenHive(const std::u16string& name) override {
    // Noted before the lookup, so failed openings are listed too. Hive names must match exactly,
    // case included, unlike key names.
    opened.push_back(name);
    const auto it = hives.find(name);
    if (it == hives.end())
      throw Common::Error(COMMON_LINE_TAG, Common::RegistryCodes::kOpenHive,
                          Common::Msg(Common::RegistryMessages::kCreateEntry));
    return Fdisk::WinRegistry::KeyPtr(new FakeRegKey(it->second, it->second->root));
  }
};

}  // namespace Fakes
