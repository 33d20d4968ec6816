#pragma once
// Recording fakes of the public operation interfaces, handed out by the
// test stage's factories; the operation classes of engine/operations
// replace them as they are built. Each keeps a copy of the bag and the
// observer it was made with, registers the observer with the master for
// its thread as a real operation does, and answers what its script says.
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/master.h"
#include "engine/operations/observer.h"
#include "engine/operations/operations.h"

namespace Fakes {

// What the fakes do and what they saw, shared by every fake of one stage.
struct OperationScript {
  struct Made {
    std::string factory;
    Fdisk::NamedVars::VarContainer parameters;
    Fdisk::Operations::Observer* observer = nullptr;
  };
  std::vector<Made> made;
  std::function<Common::Error(const std::string& factory)> execute = [](const std::string&) {
    return Common::Error();
  };
  std::function<Common::Error(const std::string&, Fdisk::NamedVars::VarContainer&)> probe =
      [](const std::string&, Fdisk::NamedVars::VarContainer&) { return Common::Error(); };
  // Results of the next operations.
  Fdisk::ObjectHandle result;
  Fdisk::ObjectHandle secondResult;
  std::list<Fdisk::ObjectHandle> results;
  bool resultFlag = false;
  std::list<Fdisk::ObjectHandle> newHandles;
  Fdisk::Operations::ObjectMap replaced;
  Fdisk::Operations::ObjectMap copied;
  std::list<Fdisk::WiseObject<Fdisk::Object>> opened;
  int executes = 0;
  int probes = 0;
  int destroyed = 0;
};

template <class Face, class = void>
class FakeResults : public Face {
 protected:
  OperationScript* script_ = nullptr;
};

template <class Face>
class FakeResults<Face, std::enable_if_t<std::is_same<decltype(std::declval<Face&>().GetResult()),
                                                      Fdisk::ObjectHandle>::value>> : public Face {
 public:
  Fdisk::ObjectHandle GetResult() override { return script_->result; }

 protected:
  OperationScript* script_ = nullptr;
};

template <class Face>
class FakeResults<Face, std::enable_if_t<std::is_same<decltype(std::declval<Face&>().GetResult()),
                                                      std::list<Fdisk::ObjectHandle>>::value>> : public Face {
 public:
  std::list<Fdisk::ObjectHandle> GetResult() override { return script_->results; }

 protected:
  OperationScript* script_ = nullptr;
};

template <class Face>
class FakeOperation : public FakeResults<Face> {
 public:
  FakeOperation(OperationScript* script, const std::string& factory, const Fdisk::NamedVars::VarContainer& vars,
                Fdisk::Operations::Observer* observer)
      : factory_(factory), observer_(observer) {
    this->script_ = script;
    script->made.push_back({factory, vars, observer});
    if (observer_ && Fdisk::MasterImpl::Instance()) Fdisk::MasterImpl::Instance()->AddCallbacks(observer_);
  }
  ~FakeOperation() override {
    if (observer_ && Fdisk::MasterImpl::Instance()) Fdisk::MasterImpl::Instance()->RemoveCallbacks(observer_);
    ++this->script_->destroyed;
  }

  Common::Error Execute() override {
    ++this->script_->executes;
    return this->script_->execute(factory_);
  }
  Common::Error Probe(Fdisk::NamedVars::VarContainer& parameters) override {
    ++this->script_->probes;
    return this->script_->probe(factory_, parameters);
  }
  uint64_t GetEstimate() override { return 0; }
  void Cancel() override {}
  void SaveState(Fdisk::Operations::StateText&) override {}
  void LoadState(Fdisk::Operations::StateText&) override {}
  Fdisk::Operations::ObjectMap GetReplacedObjects() override { return this->script_->replaced; }
  Fdisk::Operations::ObjectMap GetCopiedObjects() override { return this->script_->copied; }

  std::list<Fdisk::ObjectHandle> GetNewHandlesOrder() { return this->script_->newHandles; }
  std::list<Fdisk::WiseObject<Fdisk::Object>> GetOpenedObjects() const { return this->script_->opened; }

 private:
  std::string factory_;
  Fdisk::Operations::Observer* observer_;
};

// The faces with their own extra answers.
class FakeMove : public FakeOperation<Fdisk::Operations::Move> {
 public:
  using FakeOperation::FakeOperation;
  Fdisk::ObjectHandle GetSecondResult() override { return script_->secondResult; }
};

class FakeSystemRestore : public FakeOperation<Fdisk::Operations::SystemRestore> {
 public:
  using FakeOperation::FakeOperation;
  bool GetResultFlag() override { return script_->resultFlag; }
};

// The computer-opening faces answer their computer as their result.
template <class Face>
class FakeOpenComputer : public FakeOperation<Face> {
 public:
  using FakeOperation<Face>::FakeOperation;
  Fdisk::ObjectHandle GetComputer() const override { return this->script_->result; }
};

template <class Face>
struct FakeFor {
  using Type = FakeOperation<Face>;
};
template <>
struct FakeFor<Fdisk::Operations::Move> {
  using Type = FakeMove;
};
template <>
struct FakeFor<Fdisk::Operations::SystemRestore> {
  using Type = FakeSystemRestore;
};
template <>
struct FakeFor<Fdisk::Operations::OpenLocalComputer> {
  using Type = FakeOpenComputer<Fdisk::Operations::OpenLocalComputer>;
};
template <>
struct FakeFor<Fdisk::Operations::OpenForeignComputer> {
  using Type = FakeOpenComputer<Fdisk::Operations::OpenForeignComputer>;
};

}  // namespace Fakes
