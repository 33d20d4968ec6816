#pragma once
// The interface map every host-visible object carries, keyed by the mangled
// name of a pointer type, and the interface every component shows the host.
#include <cstdint>
#include <map>
#include <string>
#include <typeinfo>

#include "hostlibs/dravenel/component_host.h"

namespace Common {

class DynamicCasterImpl : public virtual DynamicCaster {
 public:
  // Enters the root interface itself. Everything here is inline: the host
  // includes this header without linking the plug-in's libraries, and a
  // sanitizer build needs the class's type information on its side too.
  DynamicCasterImpl() { Register(InterfaceName<DynamicCaster>(), static_cast<DynamicCaster*>(this)); }
  ~DynamicCasterImpl() override = default;
  DynamicCasterImpl(const DynamicCasterImpl&) = delete;
  DynamicCasterImpl& operator=(const DynamicCasterImpl&) = delete;

  // Null for a null name or one never registered; names match exactly.
  void* Cast(const char* name) const override {
    if (name == nullptr) return nullptr;
    const auto found = map_.find(name);
    return found == map_.end() ? nullptr : found->second;
  }
  // A name registered again gets the new pointer.
  void Register(const std::string& name, void* pointer) { map_[name] = pointer; }

  // Enters I under the compiler's own name of I*, converted by the object's
  // actual class; nothing is entered when the object is not an I.
  template <class I>
  void RegisterInterface() {
    if (I* typed = dynamic_cast<I*>(this)) Register(InterfaceName<I>(), typed);
  }

  template <class I>
  static const char* InterfaceName() {
    return typeid(I*).name();
  }

 private:
  std::map<std::string, void*> map_;
};

}  // namespace Common

namespace Core {

// An add-on's interface and its map share the one root.
class AddonImpl : public Addon, public Common::DynamicCasterImpl {};

}  // namespace Core

namespace ComponentManagement {

class Component : public Common::DynamicCasterImpl {
 public:
  ~Component() override = default;
  virtual uint32_t GetId() const = 0;
  virtual const std::string& GetDescription() const = 0;
  virtual uint64_t GetMajorVersion() const = 0;
  virtual uint64_t GetMinorVersion() const { return 1; }
  virtual void Initialize(Core::ServiceProvider* services) { (void)services; }
  virtual void Release() {}
  virtual void Reserved() {}
};

}  // namespace ComponentManagement
