// The two handlers a command's run hands its engine operation to.
#include <gtest/gtest.h>

#include "api/commandbase/command_base.h"
#include "api/commands/command_data_holder.h"
#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/bind_operation_vars.h"
#include "tests/support/command_execution.h"

namespace {

using ExecutionTests::ChainOf;
using ExecutionTests::NewHandle;
using ExecutionTests::ScriptedOperation;
using Fdisk::NamedVars::VarContainer;
using Fdisk::NamedVars::VarKey;
namespace V = Fdisk::OperationVars;

class PlainCommand : public Zoapi::CommandBase {
 public:
  explicit PlainCommand(const VarContainer& bag) : CommandBase(bag) {}
  const char* GetName() const override { return "Plain"; }
  boost::shared_ptr<CommandBase> Clone() const override { return boost::make_shared<PlainCommand>(GetParameters()); }
  void Run(Zoapi::ProviderPtr, Handler) override {}
};

class EngineHandlers : public ::testing::Test {
 protected:
  Zoapi::SymbolMapping mapping = ExecutionTests::NewMapping();
  bool volatile cancel = false;
  Zoapi::CommandObserver observer;
  Zoapi::ProviderPtr provider =
      Zoapi::DefaultCommandExecutionDataProvider::Create(Fdisk::WiseObject<Fdisk::Stage>(), &mapping, &cancel, &observer);
  ScriptedOperation operation;
};

TEST_F(EngineHandlers, ExecutionFailuresAndSuccess) {
  PlainCommand command{VarContainer()};
  command.RunEngineOperation(provider, operation);
  operation.execute = [] { return Common::Error(COMMON_LINE_TAG, 0); };
  command.RunEngineOperation(provider, operation);  // code 0 is success
  operation.execute = [] { return Common::Error(COMMON_LINE_TAG, 0x103030, u"cancelled"); };
  EXPECT_EQ(ChainOf([&] { command.RunEngineOperation(provider, operation); }),
            (std::vector<uint32_t>{0x360192, 0x360199, 0x103030}));
  operation.execute = []() -> Common::Error { Fdisk::Error::Throw(COMMON_LINE_TAG, 0x103030, u"cancelled"); };
  EXPECT_EQ(ChainOf([&] { command.RunEngineOperation(provider, operation); }),
            (std::vector<uint32_t>{0x360193, 0x103030}));
  operation.execute = []() -> Common::Error { throw std::runtime_error("other"); };
  EXPECT_THROW(command.RunEngineOperation(provider, operation), std::runtime_error);
}

TEST_F(EngineHandlers, ProbeKeepsWhatTheEngineMadeOfTheBagAlsoWhenItFails) {
  const Fdisk::ObjectHandle portion = NewHandle(), other = NewHandle();
  const Zoapi::Symbol symbol = mapping.GetOrCreateSymbol(portion);
  const Zoapi::Symbol otherSymbol = mapping.GetOrCreateSymbol(other);
  VarContainer bag;
  bag.Set(Zoapi::VmTagPortionSymbol, symbol);
  PlainCommand command(bag);
  operation.probe = [&](VarContainer& engine) {
    EXPECT_EQ(engine.Get(V::PortionHandle), portion);
    engine.Set(V::PortionHandle, other);
    engine.Set(VarKey<uint64_t>("Size"), uint64_t(9));
    return Common::Error(COMMON_LINE_TAG, 0x10040A, u"read");
  };
  EXPECT_EQ(ChainOf([&] { command.ProbeEngineOperation(provider, operation); }),
            (std::vector<uint32_t>{0x360194, 0x3602BD, 0x10040A}));
  EXPECT_EQ(command.GetParameters().Get(Zoapi::VmTagPortionSymbol), otherSymbol);
  EXPECT_EQ(command.GetParameters().Get(VarKey<uint64_t>("Size")), 9u);
  EXPECT_FALSE(command.GetParameters().Has(V::PortionHandle.name));
}

TEST_F(EngineHandlers, ProbeFailuresBeforeAndAfterTheEngine) {
  VarContainer bag;
  bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol::FromText("01234567-89AB-CDEF-0123-456789ABCDEF"));
  PlainCommand unknown(bag);
  EXPECT_EQ(ChainOf([&] { unknown.ProbeEngineOperation(provider, operation); }), std::vector<uint32_t>{0x360197});
  EXPECT_EQ(operation.probes, 0);

  PlainCommand thrower{VarContainer()};
  thrower.GetParameters().Set(VarKey<uint32_t>("Kept"), 1u);
  operation.probe = [](VarContainer&) -> Common::Error { Fdisk::Error::Throw(COMMON_LINE_TAG, 0x101801, u"x"); };
  EXPECT_EQ(ChainOf([&] { thrower.ProbeEngineOperation(provider, operation); }),
            (std::vector<uint32_t>{0x360193, 0x101801}));
  EXPECT_EQ(thrower.GetParameters().Get(VarKey<uint32_t>("Kept")), 1u);

  // A handle the engine names but the mapping does not know.
  operation.probe = [](VarContainer& engine) {
    engine.Set(V::DeviceHandle, NewHandle());
    return Common::Error();
  };
  EXPECT_EQ(ChainOf([&] { thrower.ProbeEngineOperation(provider, operation); }),
            (std::vector<uint32_t>{0x360193, 0x360197}));
}

TEST_F(EngineHandlers, BaseAnalyzeIsNotSupported) {
  PlainCommand command{VarContainer()};
  EXPECT_EQ(ExecutionTests::CodeOf([&] { command.Analyze(provider, {}); }), 0x360005u);
}

}  // namespace
