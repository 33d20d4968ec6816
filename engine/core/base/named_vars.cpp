#include "engine/core/base/named_vars.h"

#include <mutex>
#include <set>

#include "common/message_table.h"

namespace Fdisk {
namespace NamedVars {

void ThrowBadCast(uint64_t lineTag) {
  throw Error(lineTag, Codes::kBadCast, Common::Msg(Messages::kBadCast));
}

void ThrowNotFound(uint64_t lineTag) {
  throw Error(lineTag, Codes::kNotFound, Common::Msg(Messages::kNotFound));
}

void ThrowVariableNotFound(uint64_t lineTag) {
  Fdisk::Error::Throw(lineTag, Fdisk::Codes::kVariableNotFound,
                      Common::Msg(Fdisk::Messages::kVariableNotFound));
}

void ThrowVariableNotFound(uint64_t callerTag, uint64_t ownTag) {
  const char16_t* text = Common::Msg(Fdisk::Messages::kVariableNotFound);
  Common::Error outer(callerTag, Fdisk::Codes::kVariableNotFound, text);
  outer.SetReason(Common::Error(ownTag, Fdisk::Codes::kVariableNotFound, text));
  Fdisk::Error::Throw(outer);
}

Common::Error ReadOnlyError(uint64_t lineTag) {
  return Common::Error(lineTag, Codes::kReadOnly, Common::Msg(Messages::kReadOnly));
}

namespace {

// Never destroyed: a trace written by a late static destructor may still ask.
struct SecretNames {
  std::mutex mutex;
  std::set<std::string> names;
};

SecretNames& Secrets() {
  static SecretNames* const secrets = new SecretNames();
  return *secrets;
}

}  // namespace

const char* const kHiddenValueText = "(hidden)";

void RegisterSecretName(const std::string& name) {
  SecretNames& secrets = Secrets();
  std::lock_guard<std::mutex> guard(secrets.mutex);
  secrets.names.insert(name);
}

bool IsSecretName(const std::string& name) {
  SecretNames& secrets = Secrets();
  std::lock_guard<std::mutex> guard(secrets.mutex);
  return secrets.names.count(name) != 0;
}

Var::Var() : held_(new FdiskNamedVarsVarT<int>(std::string(), kReadWrite, 0)) {}

Var::Var(VarBase* held) : held_(held) {
  if (!held_) held_.reset(new FdiskNamedVarsVarT<int>(std::string(), kReadWrite, 0));
}

Var::Var(const Var& other) : held_(other.held_->Clone()) {}

Var& Var::operator=(const Var& other) {
  if (this != &other) Reset(other.held_->Clone());
  return *this;
}

Var::~Var() = default;

void Var::Reset(VarBase* held) {
  if (held == nullptr || held == held_.get()) return;
  held_.reset(held);
}

VarContainer& VarContainer::operator=(const VarContainer& other) {
  if (this != &other) {
    // Copy first so that a failed copy leaves this bag as it was.
    Map copy(other.vars_);
    vars_.swap(copy);
  }
  return *this;
}

VarContainer::~VarContainer() = default;

Common::Error VarContainer::Store(const VarBase& value) {
  Map::iterator it = vars_.find(value.GetName());
  if (it != vars_.end() && it->second.GetMode() == kReadOnly) return ReadOnlyError(COMMON_LINE_TAG);
  std::unique_ptr<VarBase> fresh(value.Clone());
  if (it == vars_.end()) it = vars_.emplace(value.GetName(), Var()).first;
  it->second.Reset(fresh.release());
  return Common::NoError;
}

const Var* VarContainer::Find(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? nullptr : &it->second;
}

}  // namespace NamedVars
}  // namespace Fdisk
