/*
 * Wraps the objects of a fake workspace so that chosen computers and disks give restore answers
 * set by the test. MakeRestoreWorkspace puts a NotedWorkspace over a FakeWorkspace and passes it
 * the creator, whose Wrap overloads put a Computer or Disk wrapper round an object and look up its
 * answers by identifier. The answers are copied into the wrapper at that moment, so the creator's
 * maps have to be filled before the objects are wrapped. Notifications go to a string that the
 * caller owns.
 */
#pragma once
// A detection workspace wrapped for restore tests: computers answer the
// restore-target flag and firmware kind the test gives them by identifier
// number, disks a source identifier, and the workspace counts the three
// restore notifications it is sent.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_wrappers.h"
#include "tests/boot/fake_workspace.h"

namespace TestBoot {

// The defaults are what a computer missing from the creator's map answers.
struct RestoreFlags {
  bool target = false;
  uint32_t firmware = 0;
};

class RestoreWorkspaceCreator : public qir::WrapperObjectCreator {
 public:
  std::map<uint32_t, RestoreFlags> computers;  // by computer identifier
  std::map<uint32_t, uint32_t> diskSources;    // disk identifier -> source disk identifier

  boost::shared_ptr<qir::computer_info> Wrap(const boost::shared_ptr<qir::computer_info>& object) override {
    if (!object) return object;
    RestoreFlags flags;
    const boost::shared_ptr<qir::computer_identifier> id = object->get_identifier();
    // The map is scanned with equals rather than searched by key, as the object gives an
    // identifier and not a number. Without an identifier or a match the defaults stay.
    for (const auto& entry : computers)
      if (id && id->equals(FakeComputerId(entry.first))) flags = entry.second;
    return boost::shared_ptr<qir::computer_info>(new Computer(this, object, flags));
  }
  boost::shared_ptr<qir::disk_info> Wrap(const boost::shared_ptr<qir::disk_info>& object) override {
    if (!object) return object;
    // Stays null for a disk that diskSources does not list, and get_source_identifier then returns
    // null.
    boost::shared_ptr<qir::disk_identifier> source;
    const boost::shared_ptr<qir::disk_identifier> id = object->get_identifier();
    for (const auto& entry : diskSources)
      if (id && id->equals(FakeDiskId(entry.first))) source.reset(new FakeDiskId(entry.second));
    return boost::shared_ptr<qir::disk_info>(new Disk(this, object, source));
  }
  using qir::WrapperObjectCreator::Wrap;

 private:
  class Computer : public qir::ComputerInfoWrapper {
   public:
    Computer(WrapperObjectCreator* creator, const boost::shared_ptr<qir::computer_info>& wrapped, RestoreFlags flags)
        : ComputerInfoWrapper(creator, wrapped), flags_(flags) {}
    bool reserved_flag_a() const override { return flags_.target; }
    uint32_t reserved_value() const override { return flags_.firmware; }

   private:
    RestoreFlags flags_;
  };
  class Disk : public qir::DiskInfoWrapper {
   public:
    Disk(WrapperObjectCreator* creator, const boost::shared_ptr<qir::disk_info>& wrapped,
         boost::shared_ptr<qir::disk_identifier> source)
        : DiskInfoWrapper(creator, wrapped), source_(std::move(source)) {}
    boost::shared_ptr<qir::disk_identifier> get_source_identifier() const override { return source_; }

   private:
    boost::shared_ptr<qir::disk_identifier> source_;
  };
};

// Counts the notifications; "a", "b", "c" in the order they came.
class NotedWorkspace : public qir::ComputersWorkspaceWrapper {
 public:
  NotedWorkspace(qir::WrapperObjectCreator* creator, const boost::shared_ptr<qir::computers_workspace>& wrapped,
                 std::string* notes)
      : ComputersWorkspaceWrapper(creator, wrapped), notes_(notes) {}
  // These overrides only note the call and pass nothing on to the wrapped workspace; the first
  // followed by the third leaves "ac" in the string.
  void reserved_action_a() override { *notes_ += "a"; }
  void reserved_action_b() override { *notes_ += "b"; }
  void reserved_action_c() override { *notes_ += "c"; }

 private:
  // Not owned: it must be non-null when a notification comes and must outlive the workspace.
  std::string* notes_;
};

// A fake workspace of those computers behind the creator.
inline boost::shared_ptr<qir::computers_workspace> MakeRestoreWorkspace(RestoreWorkspaceCreator& creator,
                                                                         std::vector<FakeComputerPlan> computers,
                                                                         std::string* notes) {
  const boost::shared_ptr<qir::computers_workspace> fake(new FakeWorkspace(std::move(computers)));
  return boost::shared_ptr<qir::computers_workspace>(new NotedWorkspace(&creator, fake, notes));
}

}  // namespace TestBoot
