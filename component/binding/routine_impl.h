#pragma once
// The routine object of one method signature: an argument storage per
// parameter (its name and direction beside it), the request read into them
// when the object is made, the method called with them, and the written
// out-arguments of the reply.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/serialization/bxml_reader.h"
#include "component/binding/argument_marshalling.h"
#include "component/binding/routine_base.h"

namespace Binding {
namespace Detail {

struct ParameterSpec {
  const char* name;
  uint32_t direction;
};

template <class Arg>
struct Parameter {
  using Value = std::remove_const_t<std::remove_reference_t<Arg>>;
  // Only what the method may change can go back to the host.
  static constexpr bool kWritable =
      std::is_lvalue_reference<Arg>::value && !std::is_const<std::remove_reference_t<Arg>>::value;

  Value storage{};
  std::string name;
  uint32_t direction = kDirectionIn;
};

template <class Interface, class Method>
class RoutineImpl;

template <class Interface, class... Args>
class RoutineImpl<Interface, Common::Error (Interface::*)(Args...)> final : public RoutineBase {
 public:
  using Method = Common::Error (Interface::*)(Args...);
  using Specs = std::array<ParameterSpec, sizeof...(Args)>;

  RoutineImpl(const RoutineIdentity& identity, const std::shared_ptr<Core::ReplyHandler>& handler,
              Interface* component, Method method, const Specs& specs)
      : RoutineBase(identity, handler), component_(component), method_(method) {
    size_t index = 0;
    std::apply(
        [&](auto&... parameter) {
          ((parameter.name = specs[index].name, parameter.direction = specs[index].direction, ++index), ...);
        },
        parameters_);
  }

  // Throws only when the request element itself cannot be entered or left.
  void LoadArguments(const uint8_t* request, uint32_t size) {
    std::unique_ptr<Serialization::Deserializer> reader;
    Serialization::CreateXMLPacketDeserializer(reader, request, size, Version());
    Serialization::DeserializerElementGuard element(
        *reader, Serialization::ElementInfo(RequestElementName(ComponentName(), RoutineName())));
    std::apply([&](auto&... parameter) { (LoadParameter(*reader, parameter), ...); }, parameters_);
    element.End();
  }

  template <size_t I>
  auto& Argument() {
    return std::get<I>(parameters_).storage;
  }

 private:
  Common::Error Call() override {
    return std::apply([this](auto&... parameter) { return (component_->*method_)(parameter.storage...); },
                      parameters_);
  }

  void SaveArguments(Serialization::Serializer& writer) override {
    std::apply([&](auto&... parameter) { (SaveParameter(writer, parameter), ...); }, parameters_);
  }

  template <class Arg>
  void LoadParameter(Serialization::Deserializer& reader, Parameter<Arg>& parameter) {
    if (!IsRead(parameter.direction)) return;
    if (!LoadArgument(reader, parameter.storage, parameter.name)) MarkArgumentUnread();
  }

  template <class Arg>
  static void SaveParameter(Serialization::Serializer& writer, const Parameter<Arg>& parameter) {
    if constexpr (Parameter<Arg>::kWritable) {
      if (IsWritten(parameter.direction)) SaveArgument(writer, parameter.storage, parameter.name);
    }
  }

  Interface* component_;
  Method method_;
  std::tuple<Parameter<Args>...> parameters_;
};

}  // namespace Detail
}  // namespace Binding
