#pragma once
// Named-variable bags: the loosely typed parameter and property sets that
// travel between the layers of the engine. A bag maps an 8-bit name to one
// variable of one fixed value type; readers name the type they expect and get
// an error for any other, writers may change a variable's type.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"

namespace Fdisk {

// The 32-bit `unsigned long` of the bags. It is its own type so that a bag
// tells it apart from `unsigned int` (and from a 64-bit `unsigned long`) the
// same way on every build.
struct ULong32 {
  uint32_t value = 0;

  constexpr ULong32() noexcept = default;
  constexpr explicit ULong32(uint32_t v) noexcept : value(v) {}
  constexpr operator uint32_t() const noexcept { return value; }
};

namespace NamedVars {

// Identity of a value type. Two variables have the same value type exactly
// when their tags are the same object; the name is for diagnostics only.
struct TypeTag {
  const char* name;
};

namespace Detail {

template <class T>
struct AlwaysFalse : std::false_type {};

// Integer types are folded onto the fixed-width types by width and sign, so
// `unsigned long long` and a 64-bit `unsigned long` are one value type (u64)
// on every build. A 32-bit `long`/`unsigned long` has no place in a bag: the
// 32-bit unsigned long of the bags is Fdisk::ULong32.
template <class T, class = void>
struct Canonical {
  using type = T;
};

template <class T>
struct Canonical<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                     !std::is_same<T, char>::value && (sizeof(T) > 1)>> {
  static_assert(!(std::is_same<T, long>::value || std::is_same<T, unsigned long>::value) ||
                    sizeof(T) == 8,
                "a 32-bit long has no fixed value type in a bag; use int32_t or Fdisk::ULong32");
  using type = std::conditional_t<
      std::is_signed<T>::value,
      std::conditional_t<sizeof(T) == 2, int16_t, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>>,
      std::conditional_t<sizeof(T) == 2, uint16_t,
                         std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
};

template <class T>
struct TagName {
  static constexpr const char* value = "";
};
#define FDISK_NAMED_VARS_TAG_NAME(T, N)           \
  template <>                                     \
  struct TagName<T> {                             \
    static constexpr const char* value = N;       \
  }
FDISK_NAMED_VARS_TAG_NAME(bool, "bool");
FDISK_NAMED_VARS_TAG_NAME(char, "char");
FDISK_NAMED_VARS_TAG_NAME(signed char, "int8");
FDISK_NAMED_VARS_TAG_NAME(unsigned char, "uint8");
FDISK_NAMED_VARS_TAG_NAME(int16_t, "int16");
FDISK_NAMED_VARS_TAG_NAME(uint16_t, "uint16");
FDISK_NAMED_VARS_TAG_NAME(int32_t, "int32");
FDISK_NAMED_VARS_TAG_NAME(uint32_t, "uint32");
FDISK_NAMED_VARS_TAG_NAME(int64_t, "int64");
FDISK_NAMED_VARS_TAG_NAME(uint64_t, "uint64");
FDISK_NAMED_VARS_TAG_NAME(Fdisk::ULong32, "ulong32");
FDISK_NAMED_VARS_TAG_NAME(float, "float");
FDISK_NAMED_VARS_TAG_NAME(double, "double");
FDISK_NAMED_VARS_TAG_NAME(std::string, "string");
FDISK_NAMED_VARS_TAG_NAME(std::u16string, "u16string");
FDISK_NAMED_VARS_TAG_NAME(std::vector<char>, "vector<char>");
#undef FDISK_NAMED_VARS_TAG_NAME

// One tag object per canonical value type.
template <class T>
struct TagHolder {
  static constexpr TypeTag tag{TagName<T>::value};
};

}  // namespace Detail

// The type under which a value of T is stored and compared.
template <class T>
using CanonicalType = typename Detail::Canonical<std::remove_cv_t<T>>::type;

template <class T>
inline const TypeTag& TypeTagOf() noexcept {
  return Detail::TagHolder<CanonicalType<T>>::tag;
}

// Error codes and message-table indexes of the bag.
namespace Codes {
constexpr uint32_t kReadOnly = 0x100801;
constexpr uint32_t kBadCast = 0x100802;
constexpr uint32_t kNotFound = 0x100803;
}  // namespace Codes
namespace Messages {
constexpr uint32_t kBadCast = 3145;
constexpr uint32_t kNotFound = 3146;
constexpr uint32_t kReadOnly = 3147;
}  // namespace Messages

// Access modes of a variable.
constexpr uint32_t kReadWrite = 0;
constexpr uint32_t kReadOnly = 1;

// Misuse of a bag: a missing variable or a value of another type.
class Error : public Fdisk::Error {
 public:
  Error() noexcept = default;
  Error(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept
      : Fdisk::Error(lineTag, code, text) {}
  explicit Error(const Common::Error& error) noexcept : Fdisk::Error(error) {}
};

// Throw helpers; each call site passes its own tag.
[[noreturn]] void ThrowBadCast(uint64_t lineTag);
[[noreturn]] void ThrowNotFound(uint64_t lineTag);
[[noreturn]] void ThrowVariableNotFound(uint64_t lineTag);
// 0x101C03 with the caller's tag, whose reason is 0x101C03 with `ownTag`.
[[noreturn]] void ThrowVariableNotFound(uint64_t callerTag, uint64_t ownTag);
Common::Error ReadOnlyError(uint64_t lineTag);

// Holder of one variable: its name, access mode and a value of one type.
class VarBase {
 public:
  VarBase(const std::string& name, uint32_t mode) : name_(name), mode_(mode) {}
  virtual ~VarBase() = default;
  VarBase(const VarBase&) = delete;
  VarBase& operator=(const VarBase&) = delete;

  // A new variable of the same class with the same name, mode and a copy of
  // the value; owned by the caller.
  virtual VarBase* Clone() const = 0;
  virtual const TypeTag& GetTypeInfo() const noexcept = 0;
  virtual void* GetValuePtr() noexcept = 0;
  const void* GetValuePtr() const noexcept { return const_cast<VarBase*>(this)->GetValuePtr(); }

  const std::string& GetName() const noexcept { return name_; }
  uint32_t GetMode() const noexcept { return mode_; }
  bool IsReadOnly() const noexcept { return mode_ == kReadOnly; }

  template <class T>
  bool Holds() const noexcept {
    return &GetTypeInfo() == &TypeTagOf<T>();
  }

 private:
  std::string name_;
  uint32_t mode_;
};

}  // namespace NamedVars
}  // namespace Fdisk

// The typed variable. Integer types are kept in their fixed-width form (see
// CanonicalType), so every instance over one width stores and answers alike.
template <class T>
class FdiskNamedVarsVarT : public Fdisk::NamedVars::VarBase {
 public:
  using ValueType = Fdisk::NamedVars::CanonicalType<T>;

  FdiskNamedVarsVarT(const std::string& name, uint32_t mode, const ValueType& value)
      : VarBase(name, mode), value(value) {}

  // A clone is always a plain FdiskNamedVarsVarT, also for derived classes.
  Fdisk::NamedVars::VarBase* Clone() const override {
    return new FdiskNamedVarsVarT<T>(GetName(), GetMode(), value);
  }
  const Fdisk::NamedVars::TypeTag& GetTypeInfo() const noexcept override {
    return Fdisk::NamedVars::TypeTagOf<ValueType>();
  }
  void* GetValuePtr() noexcept override { return &value; }

  ValueType value;
};

namespace Fdisk {
namespace NamedVars {

// The variable class of the registry-value reader; it adds nothing, and its
// clones are plain FdiskNamedVarsVarT. Used with std::u16string, ULong32,
// uint64_t and std::vector<char>.
template <class T>
class VarT : public FdiskNamedVarsVarT<T> {
 public:
  using FdiskNamedVarsVarT<T>::FdiskNamedVarsVarT;
};

// Secret names: variables whose values (passwords) never reach a trace or
// log line. A secret key registers its name for the whole process, so every
// variable of that name is hidden, whichever key declared it.
struct SecretTag {};
constexpr SecretTag kSecret{};
void RegisterSecretName(const std::string& name);
bool IsSecretName(const std::string& name);
// What a trace or log line shows in place of a secret value.
extern const char* const kHiddenValueText;

// The declared name of a variable of type T, with the mode a variable
// created through it receives.
template <class T>
class VarKey {
 public:
  using ValueType = T;

  VarKey(const std::string& name, uint32_t mode = kReadWrite) : name(name), mode(mode), secret(false) {}
  VarKey(const char* name, uint32_t mode = kReadWrite) : name(name), mode(mode), secret(false) {}
  // The access mode is independent of the secret flag.
  VarKey(const char* name, uint32_t mode, SecretTag) : name(name), mode(mode), secret(true) {
    RegisterSecretName(this->name);
  }

  const std::string& GetName() const noexcept { return name; }
  uint32_t GetMode() const noexcept { return mode; }
  bool IsSecret() const noexcept { return secret; }

  std::string name;
  uint32_t mode;
  bool secret;
};

// One entry of a bag; owns exactly one variable, never none.
class Var {
 public:
  // An int variable with an empty name, mode 0 and value 0.
  Var();
  // Takes ownership; a null pointer gives the default variable.
  explicit Var(VarBase* held);
  Var(const Var& other);
  Var& operator=(const Var& other);
  virtual ~Var();

  // Deletes the held variable and takes `held`; the same object does nothing.
  void Reset(VarBase* held);

  const VarBase& GetVar() const noexcept { return *held_; }
  VarBase& GetVar() noexcept { return *held_; }
  const std::string& GetName() const noexcept { return held_->GetName(); }
  uint32_t GetMode() const noexcept { return held_->GetMode(); }
  const TypeTag& GetTypeInfo() const noexcept { return held_->GetTypeInfo(); }

  template <class T>
  bool Holds() const noexcept {
    return held_->Holds<T>();
  }

  // The value; 0x100802 when the variable holds another type.
  template <class T>
  T Get() const {
    if (!held_->Holds<T>()) ThrowBadCast(COMMON_LINE_TAG);
    return static_cast<T>(*static_cast<const CanonicalType<T>*>(held_->GetValuePtr()));
  }

 private:
  std::unique_ptr<VarBase> held_;
};

namespace Detail {
template <class T>
struct Identity {
  using type = T;
};
}  // namespace Detail

// The bag. Names are unique, case-sensitive and ordered as byte strings.
class VarContainer {
 public:
  using Map = std::map<std::string, Var>;
  using const_iterator = Map::const_iterator;

  VarContainer() = default;
  VarContainer(const VarContainer& other) = default;
  VarContainer(VarContainer&& other) = default;
  VarContainer& operator=(const VarContainer& other);
  VarContainer& operator=(VarContainer&& other) = default;
  virtual ~VarContainer();

  bool Has(const std::string& name) const { return vars_.find(name) != vars_.end(); }
  template <class T>
  bool Has(const VarKey<T>& key) const {
    return Has(key.name);
  }

  // A copy of the value. Absent: 0x100803; another type: 0x100802.
  template <class T>
  T Get(const VarKey<T>& key) const {
    const Var* var = Find(key.name);
    if (var == nullptr) ThrowNotFound(COMMON_LINE_TAG);
    if (!var->Holds<T>()) ThrowBadCast(COMMON_LINE_TAG);
    return var->Get<T>();
  }

  // As Get, but an absent variable is Fdisk::Error 0x101C03.
  template <class T>
  T GetRequired(const VarKey<T>& key) const {
    if (!Has(key.name)) ThrowVariableNotFound(COMMON_LINE_TAG);
    return Get(key);
  }
  // The same with the caller's throw-site tag on the 0x101C03 error.
  template <class T>
  T GetRequired(const VarKey<T>& key, uint64_t callerTag) const {
    if (!Has(key.name)) ThrowVariableNotFound(callerTag, COMMON_LINE_TAG);
    return Get(key);
  }

  // The default when absent; a variable of another type still throws.
  template <class T>
  T GetOr(const VarKey<T>& key, const typename Detail::Identity<T>::type& fallback) const {
    if (!Has(key.name)) return fallback;
    return Get(key);
  }

  // Stores the value. A read-only variable is left as it is and the answer
  // is 0x100801 (never thrown); otherwise Common::NoError.
  template <class T>
  Common::Error Set(const VarKey<T>& key, const typename Detail::Identity<T>::type& value) {
    Map::iterator it = vars_.find(key.name);
    if (it == vars_.end()) {
      std::unique_ptr<VarBase> fresh(new FdiskNamedVarsVarT<T>(key.name, key.mode, value));
      vars_.emplace(key.name, Var()).first->second.Reset(fresh.release());
      return Common::NoError;
    }
    if (it->second.GetMode() == kReadOnly) return ReadOnlyError(COMMON_LINE_TAG);
    // Whatever the old type, the variable now has type T and mode 0.
    it->second.Reset(new FdiskNamedVarsVarT<T>(it->second.GetName(), kReadWrite, value));
    return Common::NoError;
  }

  // Stores a clone of the variable under its own name, whatever its type. A
  // read-only variable of that name is left as it is and the answer is
  // 0x100801 (never thrown); otherwise Common::NoError.
  Common::Error Store(const VarBase& value);

  // Removes the variable of that name, whatever its mode; false when absent.
  bool Erase(const std::string& name) { return vars_.erase(name) != 0; }
  void Clear() noexcept { vars_.clear(); }

  const Map& Vars() const noexcept { return vars_; }
  const_iterator begin() const noexcept { return vars_.begin(); }
  const_iterator end() const noexcept { return vars_.end(); }
  size_t Size() const noexcept { return vars_.size(); }
  bool Empty() const noexcept { return vars_.empty(); }
  // The entry of that name, or null.
  const Var* Find(const std::string& name) const;

 private:
  Map vars_;
};

// Makes the target's variable of the key's name follow the source: erased
// when the source lacks it, otherwise set from the source's value (a
// read-only target keeps its own).
template <class T>
void CopyVar(VarContainer& target, const VarContainer& source, const VarKey<T>& key) {
  if (!source.Has(key.name)) {
    target.Erase(key.name);
    return;
  }
  target.Set(key, source.Get(key));
}

// Copies the source's variable of the key into the target when the source
// has one (another type: 0x100802); a target without it stays without, and a
// read-only target keeps its own.
template <class T>
void CopyIfPresent(VarContainer& target, const VarContainer& source, const VarKey<T>& key) {
  if (!source.Has(key.name)) return;
  (void)target.Set(key, source.Get(key));
}

}  // namespace NamedVars
}  // namespace Fdisk
