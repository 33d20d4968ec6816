#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "component/entry/interface_map.h"

namespace {

class Probe {
 public:
  virtual ~Probe() = default;
};

// A component with one further interface, as the registration makes them.
class ProbeComponent : public Probe, public ComponentManagement::Component {
 public:
  uint32_t GetId() const override { return 42; }
  const std::string& GetDescription() const override { return description_; }
  uint64_t GetMajorVersion() const override { return 3; }

 private:
  std::string description_ = "probe";
};

TEST(InterfaceMap, KeysAreTheCompilersNamesOfPointerTypes) {
  EXPECT_STREQ(Common::DynamicCasterImpl::InterfaceName<Common::DynamicCaster>(), "PN6Common13DynamicCasterE");
  EXPECT_STREQ(Common::DynamicCasterImpl::InterfaceName<ComponentManagement::Component>(),
               "PN19ComponentManagement9ComponentE");
}

TEST(InterfaceMap, AnswersOnlyExactlyRegisteredNames) {
  ProbeComponent object;
  object.RegisterInterface<ComponentManagement::Component>();
  object.RegisterInterface<Probe>();

  Common::DynamicCaster* root = &object;
  EXPECT_EQ(object.Cast("PN6Common13DynamicCasterE"), static_cast<void*>(root));
  EXPECT_EQ(object.Cast("PN19ComponentManagement9ComponentE"),
            static_cast<void*>(static_cast<ComponentManagement::Component*>(&object)));
  EXPECT_EQ(object.Cast(Common::DynamicCasterImpl::InterfaceName<Probe>()),
            static_cast<void*>(static_cast<Probe*>(&object)));

  for (const char* name : {"pN6Common13DynamicCasterE", "PN6Common12DynamicCasterE", "PN6Common13DynamicCaster",
                           "", "PN19ComponentManagement9ComponentEX"})
    EXPECT_EQ(object.Cast(name), nullptr) << name;
  EXPECT_EQ(object.Cast(nullptr), nullptr);
}

TEST(InterfaceMap, ASecondRegistrationReplacesThePointer) {
  ProbeComponent object;
  int first = 0, second = 0;
  object.Register("PN5Probe5ValueE", &first);
  object.Register("PN5Probe5ValueE", &second);
  EXPECT_EQ(object.Cast("PN5Probe5ValueE"), &second);
}

TEST(InterfaceMap, AnInterfaceTheObjectLacksIsNotEntered) {
  class Other {
   public:
    virtual ~Other() = default;
  };
  ProbeComponent object;
  object.RegisterInterface<Other>();
  EXPECT_EQ(object.Cast(Common::DynamicCasterImpl::InterfaceName<Other>()), nullptr);
}

TEST(ComponentInterface, DefaultsOfTheOptionalOperations) {
  ProbeComponent object;
  ComponentManagement::Component& component = object;
  EXPECT_EQ(component.GetMinorVersion(), 1u);
  component.Initialize(nullptr);
  component.Release();
  component.Reserved();
  EXPECT_EQ(component.GetId(), 42u);
  EXPECT_EQ(component.GetMajorVersion(), 3u);
}

}  // namespace

namespace {

class CountedComponent : public ProbeComponent {
 public:
  explicit CountedComponent(int& alive) : alive_(alive) { ++alive_; }
  ~CountedComponent() override { --alive_; }

 private:
  int& alive_;
};

TEST(ComponentList, AppendMovesBothObjectsInAndTheListOwnsThem) {
  int alive = 0;
  {
    Core::ComponentList list;
    for (int i = 0; i < 2; ++i) {
      Core::ComponentList::ComponentHolder component(new CountedComponent(alive));
      Core::ComponentList::StubHolder stub;
      list.Append(component, stub);
      EXPECT_EQ(component, nullptr);
    }
    EXPECT_EQ(list.Size(), 2u);
    EXPECT_EQ(alive, 2);
    for (const auto& entry : list) EXPECT_EQ(entry.second, nullptr);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
