/*
 * Exercises RoutineImpl, which turns a request packet into a call of a bound method and its
 * outcome into a reply. LoadArguments reads the arguments from the request and keeps them in the
 * routine; Invoke passes them to a Recorder method, writes the result and the out-arguments, and
 * hands the packet to the handler. Recorder methods that keep an incoming value do so before
 * overwriting it, so a test can compare request, call and reply. Each argument has a name and a
 * direction: 1 is read from the request, 2 is written to the reply, 3 is both.
 */
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/line_tag.h"
#include "component/binding/binding_errors.h"
#include "component/binding/routine_impl.h"
#include "component/packets/routine_parameters.h"
#include "component/packets/view.h"
#include "tests/component/binding/binding_testing.h"

namespace {

using namespace BindingTesting;
using Binding::Detail::RoutineIdentity;
using Binding::Detail::RoutineImpl;
using DiskManagementEx::Checkpoint;
using DiskManagementEx::CheckFileSystemContext;
using DiskManagementEx::ComputerIdentifier;
using DiskManagementEx::Guid;
using DiskManagementEx::View;

// An out-argument whose writing fails.
struct Unwritable {
  int value = 0;
};

}  // namespace

namespace Serialization {
// The specialization has to stand in namespace Serialization and before the first routine that
// uses Unwritable, which is why the unnamed namespace is closed and opened again around it.
template <>
struct Codec<Unwritable> {
  static constexpr uint64_t kClassVersion = 0;
  // The code thrown here comes back as the reason of the 0xAD0010 answer when Explode's
  // out-argument is written.
  static void Save(Serializer&, const Unwritable&) { throw Common::Error(COMMON_LINE_TAG, 0x9C0001); }
  static void Load(Deserializer& d, Unwritable& v) { d.Read(ElementInfo(""), reinterpret_cast<uint32_t&>(v.value)); }
};
}  // namespace Serialization

namespace {

// Methods of the signatures the binding serves; each records what it saw
// and answers what the test asks.
class Recorder {
 public:
  virtual ~Recorder() = default;

  virtual Common::Error Refresh(View& view) {
    ++calls;
    // The copy is taken before Script is overwritten, so seenView holds the request's view and the
    // reply carries "refreshed".
    seenView = view;
    view.Script = "refreshed";
    return Answer();
  }
  virtual Common::Error GetView(View& view, ComputerIdentifier compID) {
    ++calls;
    seenView = view;
    seenComputer = compID.ID;
    view.Script = "got";
    return Answer();
  }
  virtual Common::Error GetCheckpoints(const View&, std::list<Checkpoint>& checkpoints) {
    ++calls;
    seenCount = checkpoints.size();
    checkpoints.resize(2);
    return Answer();
  }
  virtual Common::Error GetAvailableOperations(const View&, Guid, const std::vector<uint32_t>& in,
                                               std::vector<uint32_t>& out) {
    ++calls;
    seenIn = in;
    // Kept before the assignment below replaces the contents; a request with {5} gives seenOut {5}
    // and a reply of {7, 9}.
    seenOut = out;
    out = {7, 9};
    return Answer();
  }
  virtual Common::Error CheckFileSystem(View&, boost::shared_ptr<CheckFileSystemContext>& context) {
    ++calls;
    seenContext = context;
    return Answer();
  }
  virtual Common::Error Read(const View&, const Guid&, std::vector<uint8_t>& buf, uint64_t start, uint64_t size) {
    ++calls;
    seenBuf = buf;
    seenStart = start;
    // The reply's length follows the size argument: 4 gives four bytes 0xAB, and a size of 0 gives
    // an empty buffer.
    buf.assign(size, 0xAB);
    return Answer();
  }
  virtual Common::Error Write(const View&, const Guid&, const std::vector<uint8_t>& buf, uint64_t start) {
    ++calls;
    seenBuf = buf;
    seenStart = start;
    return Answer();
  }
  virtual Common::Error Search(const View&, const Guid&, const DiskManagementEx::SearchRequest&, uint64_t, uint64_t,
                               DiskManagementEx::SearchResult& result) {
    ++calls;
    result.Position = 4096;
    return Answer();
  }
  virtual Common::Error Explode(Unwritable& out) {
    ++calls;
    out.value = 1;
    return Answer();
  }

  // Called last by each method, after the out-arguments have changed, so a failure test also shows
  // that changed values stay out of the reply. throwCommon is looked at before throwOther; with
  // neither set, the stored answer is returned, a success unless a test replaced it.
  Common::Error Answer() {
    if (throwCommon) throw Common::Error(COMMON_LINE_TAG, 0x950001);
    if (throwOther) throw std::logic_error("not an error record");
    return answer;
  }

  int calls = 0;
  Common::Error answer;
  bool throwCommon = false;
  bool throwOther = false;
  View seenView;
  Guid seenComputer;
  size_t seenCount = 0;
  std::vector<uint32_t> seenIn, seenOut;
  boost::shared_ptr<CheckFileSystemContext> seenContext;
  std::vector<uint8_t> seenBuf;
  uint64_t seenStart = 0;
};

using RefreshRoutine = RoutineImpl<Recorder, decltype(&Recorder::Refresh)>;

// The version stands for the host's, which holds for records that carry no version of their own.
// whenIncomplete keeps its default here; the test of refused sector writes sets it itself.
RoutineIdentity Identity(const char* routine, uint64_t version = 0, const char* component = "DiskManagerEx") {
  RoutineIdentity identity;
  identity.componentName = component;
  identity.routineName = routine;
  identity.version = version;
  return identity;
}

Guid SomeGuid(uint32_t first) {
  Guid guid;
  guid.data1 = first;
  guid.data4[7] = 0x5A;
  return guid;
}

// GoogleTest makes a new fixture for each test, so the call count and the answers start fresh.
// Routines are given a plain pointer to recorder and must not be invoked after it is gone.
class RoutineBinding : public ::testing::Test {
 protected:
  // Builds a Refresh routine and reads the request into it. A request that does not fit throws out
  // of LoadArguments, and the half-ready routine is freed by its unique_ptr. Callers pass a
  // temporary request and invoke later, so Invoke must not depend on the request bytes still being
  // there.
  std::unique_ptr<RefreshRoutine> Refresh(const Bytes& request) {
    auto routine = std::make_unique<RefreshRoutine>(Identity("Refresh"), handler, &recorder, &Recorder::Refresh,
                                                    RefreshRoutine::Specs{{{"view", 3}}});
    routine->LoadArguments(request.data(), static_cast<uint32_t>(request.size()));
    return routine;
  }

  Bytes RefreshRequest() {
    View view;
    view.Script = "from the host";
    return Request("Refresh", [&](Serialization::Serializer& s) { Arg(s, "view", view); });
  }

  Recorder recorder;
  std::shared_ptr<KeepingHandler> handler = std::make_shared<KeepingHandler>();
};

TEST_F(RoutineBinding, ASuccessRepliesTheEmptyResultThenTheOutArguments) {
  auto routine = Refresh(RefreshRequest());
  EXPECT_EQ(recorder.calls, 0) << "reading the request calls nothing";

  const Common::Error result = routine->Invoke();
  EXPECT_EQ(result.Code(), 0u);
  EXPECT_EQ(recorder.seenView.Script, "from the host");
  ASSERT_EQ(handler->calls, 1);
  EXPECT_EQ(handler->result.Code(), 0u);
  EXPECT_TRUE(PacketTesting::WellFormed(handler->packet)) << PacketTesting::Text(handler->packet);
  const std::vector<std::string> paths = PacketTesting::ElementPaths(handler->packet);
  EXPECT_EQ(PacketTesting::ChildrenOf(paths, "XML_SERIALIZER/reply_DiskManagerEx_Refresh"),
            (std::vector<std::string>{"result", "view"}));

  EXPECT_EQ(ReplyArgument<View>(handler->packet, "Refresh", "view").Script, "refreshed");

  // A second Invoke calls again with what the first left behind.
  routine->Invoke();
  // The arguments live in the routine, not in the call: the view changed by the first Invoke is
  // the input of the second, and the request is not read again.
  EXPECT_EQ(recorder.seenView.Script, "refreshed");
  EXPECT_EQ(handler->calls, 2);
}

TEST_F(RoutineBinding, FailuresOfTheMethodAreAnsweredWithOnlyTheResult) {
  struct Case {
    const char* what;
    Common::Error answer;
    bool throwCommon, throwOther;
    uint32_t code, reason;
  };
  // An error the method returns passes through unchanged. A thrown one is wrapped: the code
  // becomes 0xAD000F and the thrown code, 0x950001, moves to the reason. An exception that is not
  // a Common::Error has no code to give, so the reason stays 0.
  const Case cases[] = {
      {"returned error", Common::Error(COMMON_LINE_TAG, 0x950031), false, false, 0x950031, 0},
      {"thrown error record", Common::Error(), true, false, 0xAD000F, 0x950001},
      {"other exception", Common::Error(), false, true, 0xAD000F, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder is shared by the cases, so all three settings are written each time; a flag
    // left from the case before would decide the outcome instead.
    recorder.answer = c.answer;
    recorder.throwCommon = c.throwCommon;
    recorder.throwOther = c.throwOther;
    auto routine = Refresh(RefreshRequest());
    const Common::Error result = routine->Invoke();
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_EQ(ReasonCode(result), c.reason);
    EXPECT_EQ(handler->result.Code(), c.code);
    EXPECT_TRUE(PacketTesting::WellFormed(handler->packet));
    EXPECT_EQ(PacketTesting::ChildrenOf(PacketTesting::ElementPaths(handler->packet),
                                        "XML_SERIALIZER/reply_DiskManagerEx_Refresh"),
              std::vector<std::string>{"result"})
        << "no out-argument after a failure, even of direction 3";
  }
}

TEST_F(RoutineBinding, AnOutArgumentThatCannotBeWrittenAnswersTheSerializeFailureWithNoPacket) {
  using ExplodeRoutine = RoutineImpl<Recorder, decltype(&Recorder::Explode)>;
  const Bytes request = Request("Explode", [](Serialization::Serializer&) {});
  ExplodeRoutine routine(Identity("Explode"), handler, &recorder, &Recorder::Explode, {{{"out", 2}}});
  routine.LoadArguments(request.data(), static_cast<uint32_t>(request.size()));
  const Common::Error result = routine.Invoke();
  // The method has already run when writing fails: an 0xAD0010 answer does not mean that nothing
  // was done.
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(result.Code(), 0xAD0010u);
  EXPECT_EQ(ReasonCode(result), 0x9C0001u);
  EXPECT_EQ(handler->result.Code(), 0xAD0010u);
  // The handler gets a null pointer, not merely a size of 0; the flag tells the two apart, as the
  // kept packet is empty in both cases.
  EXPECT_TRUE(handler->nullPacket);
  EXPECT_TRUE(handler->packet.empty());
}

TEST_F(RoutineBinding, AGoneHandlerGetsNothingAndAThrowingHandlerIsNotCaught) {
  auto routine = Refresh(RefreshRequest());
  std::weak_ptr<KeepingHandler> watch = handler;
  // The fixture held the only owning pointer. That watch expires while the routine still exists
  // shows that the routine does not keep its handler alive.
  handler.reset();
  EXPECT_TRUE(watch.expired());
  // A lost handler is no error: the method runs and its result is still returned.
  EXPECT_EQ(routine->Invoke().Code(), 0u);
  EXPECT_EQ(recorder.calls, 1);

  handler = std::make_shared<KeepingHandler>();
  handler->throwFromReply = true;
  auto second = Refresh(RefreshRequest());
  EXPECT_THROW(second->Invoke(), std::runtime_error);
  // One call only: the exception from OnReply leaves Invoke directly and is not turned into a
  // second, failing reply.
  EXPECT_EQ(handler->calls, 1);
}

// ---------------------------------------------------------------------------
// Reading the request

using GetViewRoutine = RoutineImpl<Recorder, decltype(&Recorder::GetView)>;

std::unique_ptr<GetViewRoutine> GetView(Recorder& recorder, const Bytes& request, uint64_t version = 0) {
  auto routine = std::make_unique<GetViewRoutine>(Identity("GetView", version), nullptr, &recorder,
                                                  &Recorder::GetView,
                                                  GetViewRoutine::Specs{{{"view", 3}, {"compID", 1}}});
  routine->LoadArguments(request.data(), static_cast<uint32_t>(request.size()));
  return routine;
}

// A computer identifier as the host writes it (the record has no writer here).
void ComputerArg(Serialization::Serializer& s, const Guid& id) {
  Serialization::SerializerElementGuard element(s, Serialization::ElementInfo("compID"));
  s.Write(Serialization::ElementInfo("ID"), id);
}

TEST(RequestReading, ArgumentsAreReadStrictlyInOrderAndAMisfitKeepsEveryLaterDefault) {
  View view;
  view.Script = "host view";
  const Guid computer = SomeGuid(0x1234);
  struct Case {
    const char* what;
    std::function<void(Serialization::Serializer&)> write;
    std::string script;
    Guid computer;
  };
  // Each argument is tried only against the element at the current position; there is no search
  // ahead. A misfit is not made good later: with compID alone in the packet, view meets it and
  // stays at its default, and compID has nothing left.
  const Case cases[] = {
      {"both in order", [&](Serialization::Serializer& s) { Arg(s, "view", view), ComputerArg(s, computer); },
       "host view", computer},
      {"only compID: view consumes it, compID finds nothing",
       [&](Serialization::Serializer& s) { ComputerArg(s, computer); }, "", Guid()},
      {"an extra element first shifts every argument",
       [&](Serialization::Serializer& s) {
         // view meets this element first, so both arguments stay at their defaults although
         // fitting elements follow.
         Arg(s, "extra", uint32_t{1});
         Arg(s, "view", view);
         ComputerArg(s, computer);
       },
       "", Guid()},
      {"elements after the last argument are ignored",
       [&](Serialization::Serializer& s) {
         Arg(s, "view", view);
         ComputerArg(s, computer);
         Arg(s, "later", uint32_t{2});
       },
       "host view", computer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    auto routine = GetView(recorder, Request("GetView", c.write));
    // The caller cannot tell a misfit from the result: code 0 comes back in all four cases.
    EXPECT_EQ(routine->Invoke().Code(), 0u);
    EXPECT_EQ(recorder.calls, 1) << "the method runs all the same";
    EXPECT_EQ(recorder.seenView.Script, c.script);
    EXPECT_EQ(recorder.seenComputer, c.computer);
  }
}

TEST(RequestReading, AMissingOrMisnamedRequestElementMakesNoRoutine) {
  Recorder recorder;
  const Bytes misnamed = Request("Refresh", [](Serialization::Serializer&) {});
  const Bytes empty = PacketTesting::Fixture("");
  const Bytes garbage = {'n', 'o', 't', ' ', 'x', 'm', 'l'};
  for (const Bytes* request : {&misnamed, &empty, &garbage}) {
    try {
      // LoadArguments runs inside the helper, so the throw comes before any Invoke.
      GetView(recorder, *request);
      ADD_FAILURE() << "a routine was made";
    } catch (const Common::Error& e) {
      EXPECT_TRUE(e.Code() == 0x9C0002u || e.Code() == 0x9C0003u) << std::hex << e.Code();
    }
  }
}

TEST(RequestReading, TheBinaryFormOfARequestGivesTheSameReplyAsItsText) {
  View view;
  view.Script = "host view";
  const Bytes text = Request("GetView", [&](Serialization::Serializer& s) {
    Arg(s, "view", view);
    ComputerArg(s, SomeGuid(77));
  });
  const Bytes binary = PacketTesting::ToBinary(text);
  ASSERT_FALSE(binary.empty());
  // If the conversion left the bytes alone, the test would compare the text form with itself and
  // prove nothing.
  ASSERT_NE(binary, text);

  Bytes replies[2];
  const Bytes* requests[2] = {&text, &binary};
  for (int i = 0; i < 2; ++i) {
    Recorder recorder;
    auto handler = std::make_shared<KeepingHandler>();
    GetViewRoutine routine(Identity("GetView"), handler, &recorder, &Recorder::GetView, {{{"view", 3}, {"compID", 1}}});
    routine.LoadArguments(requests[i]->data(), static_cast<uint32_t>(requests[i]->size()));
    routine.Invoke();
    EXPECT_EQ(recorder.seenComputer, SomeGuid(77));
    replies[i] = handler->packet;
  }
  // Equal byte for byte: the reply does not take on the form of the request.
  EXPECT_EQ(replies[0], replies[1]);
  EXPECT_TRUE(PacketTesting::WellFormed(text));
  EXPECT_TRUE(PacketTesting::WellFormed(replies[0]));
}

// ---------------------------------------------------------------------------
// Containers and shared pointers

TEST(ArgumentForms, CheckpointListsAreReadAndEachRepliedItemIsMarkedWithItsVersion) {
  using Routine = RoutineImpl<Recorder, decltype(&Recorder::GetCheckpoints)>;
  const std::list<Checkpoint> three(3);
  const Bytes request = Request("GetCheckpoints", [&](Serialization::Serializer& s) {
    Arg(s, "view", View());
    // The guard stays open to the end of the lambda, so "other" is written inside checkpoints,
    // after the items. The reader has to stop there without counting it.
    Serialization::SerializerElementGuard element(s, Serialization::ElementInfo("checkpoints"));
    Serialization::Save(s, three);
    s.Write(Serialization::ElementInfo("other"), uint32_t{1});
  });
  Recorder recorder;
  auto handler = std::make_shared<KeepingHandler>();
  Routine routine(Identity("GetCheckpoints"), handler, &recorder, &Recorder::GetCheckpoints,
                  {{{"view", 1}, {"checkpoints", 3}}});
  routine.LoadArguments(request.data(), static_cast<uint32_t>(request.size()));
  routine.Invoke();
  EXPECT_EQ(recorder.seenCount, 3u) << "three items, the element after them left unread";

  const std::vector<std::string> paths = PacketTesting::ElementPaths(handler->packet);
  const std::string list = "XML_SERIALIZER/reply_DiskManagerEx_GetCheckpoints/checkpoints/list";
  EXPECT_EQ(PacketTesting::ChildrenOf(paths, list), (std::vector<std::string>{"item", "item"}));
  size_t marked = 0;
  // Each comparison adds 0 or 1, so marked counts the items that carry a version attribute.
  for (const std::string& path : paths) marked += path == list + "/item/@version";
  EXPECT_EQ(marked, 2u);
  EXPECT_EQ(PacketTesting::ChildrenOf(paths, "XML_SERIALIZER/reply_DiskManagerEx_GetCheckpoints"),
            (std::vector<std::string>{"result", "checkpoints"}));
}

TEST(ArgumentForms, NumberVectorsTravelBothWaysAndAnEmptyVectorIsEmpty) {
  using Routine = RoutineImpl<Recorder, decltype(&Recorder::GetAvailableOperations)>;
  // outIn differs from the {7, 9} the method answers, so a reply that merely echoed the request
  // would be noticed.
  const std::vector<uint32_t> in = {1, 2, 3}, outIn = {5};
  const std::vector<uint32_t> none;
  for (const std::vector<uint32_t>* given : {&in, &none}) {
    const Bytes request = Request("GetAvailableOperations", [&](Serialization::Serializer& s) {
      Arg(s, "view", View());
      Arg(s, "id", SomeGuid(3));
      Arg(s, "operationsIn", *given);
      Arg(s, "operationsOut", outIn);
    });
    Recorder recorder;
    auto handler = std::make_shared<KeepingHandler>();
    Routine routine(Identity("GetAvailableOperations"), handler, &recorder, &Recorder::GetAvailableOperations,
                    {{{"view", 1}, {"id", 1}, {"operationsIn", 1}, {"operationsOut", 3}}});
    routine.LoadArguments(request.data(), static_cast<uint32_t>(request.size()));
    routine.Invoke();
    // For the empty vector this would hold even if nothing had been read; the next check settles
    // it, as operationsOut can only arrive as {5} when the empty element before it was read in its
    // turn.
    EXPECT_EQ(recorder.seenIn, *given);
    EXPECT_EQ(recorder.seenOut, outIn) << "in-and-out arguments are read too";

    EXPECT_EQ(ReplyArgument<std::vector<uint32_t>>(handler->packet, "GetAvailableOperations", "operationsOut"),
              (std::vector<uint32_t>{7, 9}));
  }
}

TEST(ArgumentForms, FileSystemContextsTravelAsSharedPointersUnderTheHostsVersion) {
  using Routine = RoutineImpl<Recorder, decltype(&Recorder::CheckFileSystem)>;
  boost::shared_ptr<CheckFileSystemContext> given(new CheckFileSystemContext);
  given->VolumeID = SomeGuid(9);
  given->CheckFSMode = 2;
  const boost::shared_ptr<CheckFileSystemContext> empty;

  const Bytes full = Request("CheckFileSystem", [&](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "context", given);
  });
  // The same record without its last field, marked with the version 5 the
  // writer gives "ptr_value" or with none (the host's version then holds).
  const std::vector<std::string> valuePath = {"request_DiskManagerEx_CheckFileSystem", "context", "shared_ptr",
                                              "raw_ptr", "ptr_value"};
  const Bytes lackingAt5 = PacketTesting::Edited(full, valuePath, PacketTesting::Without("CheckFSMode", 5));
  const Bytes lackingUnmarked = PacketTesting::Edited(full, valuePath, PacketTesting::Without("CheckFSMode", 0));
  const Bytes nullPointer = Request("CheckFileSystem", [&](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "context", empty);
  });

  struct Case {
    const char* what;
    const Bytes* request;
    uint64_t version;
    bool made;
  };
  // Host version 3 accepts the record without CheckFSMode and version 5 does not. A mark in the
  // packet outranks the host's version: the record marked 5 is refused though the identity says 0.
  // A refused record leaves the pointer null, the same as a null pointer that was sent.
  const Case cases[] = {
      {"whole record", &full, 0, true},
      {"null pointer", &nullPointer, 0, false},
      {"record lacking a field at version 5", &lackingAt5, 0, false},
      {"record lacking a field, host version 3", &lackingUnmarked, 3, true},
      {"record lacking a field, host version 5", &lackingUnmarked, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    auto handler = std::make_shared<KeepingHandler>();
    Routine routine(Identity("CheckFileSystem", c.version), handler, &recorder, &Recorder::CheckFileSystem,
                    {{{"view", 3}, {"context", 3}}});
    routine.LoadArguments(c.request->data(), static_cast<uint32_t>(c.request->size()));
    routine.Invoke();
    ASSERT_EQ(recorder.seenContext != nullptr, c.made);
    if (c.made) { EXPECT_EQ(recorder.seenContext->VolumeID, SomeGuid(9)); }

    const std::vector<std::string> paths = PacketTesting::ElementPaths(handler->packet);
    const std::string raw = "XML_SERIALIZER/reply_DiskManagerEx_CheckFileSystem/context/shared_ptr/raw_ptr";
    // ptr_mark is written for a null pointer too; only ptr_value is left out. The method does not
    // change the pointer, so the reply mirrors what was read.
    EXPECT_EQ(PacketTesting::ChildrenOf(paths, raw),
              c.made ? (std::vector<std::string>{"ptr_mark", "ptr_value"}) : std::vector<std::string>{"ptr_mark"});
  }
}

// ---------------------------------------------------------------------------
// The sector editor's routines

TEST(SectorEditorForms, ReadNeverReadsItsBufferAndSearchRepliesTwoResults) {
  using ReadRoutine = RoutineImpl<Recorder, decltype(&Recorder::Read)>;
  // A buf element in the request is out of place: the argument has direction 2 and is not read, so
  // start meets buf and keeps its default, and so does size after it.
  const Bytes read = Request("SectoriaManager", "Read", [&](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "object", SomeGuid(1));
    Arg(s, "buf", std::vector<uint8_t>{1, 2, 3});
    Arg(s, "start", uint64_t{512});
    Arg(s, "size", uint64_t{4});
  });
  Recorder recorder;
  auto handler = std::make_shared<KeepingHandler>();
  ReadRoutine routine(Identity("Read", 0, "SectoriaManager"), handler, &recorder, &Recorder::Read,
                      {{{"view", 1}, {"object", 1}, {"buf", 2}, {"start", 1}, {"size", 1}}});
  routine.LoadArguments(read.data(), static_cast<uint32_t>(read.size()));
  routine.Invoke();
  EXPECT_TRUE(recorder.seenBuf.empty());
  EXPECT_EQ(recorder.seenStart, 0u) << "the skipped buffer element shifts the later ones";
  EXPECT_EQ(PacketTesting::ChildrenOf(PacketTesting::ElementPaths(handler->packet),
                                      "XML_SERIALIZER/reply_SectoriaManager_Read"),
            (std::vector<std::string>{"result", "buf"}));

  const Bytes plain = Request("SectoriaManager", "Read", [&](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "object", SomeGuid(1));
    Arg(s, "start", uint64_t{512});
    Arg(s, "size", uint64_t{4});
  });
  ReadRoutine reading(Identity("Read", 0, "SectoriaManager"), handler, &recorder, &Recorder::Read,
                      {{{"view", 1}, {"object", 1}, {"buf", 2}, {"start", 1}, {"size", 1}}});
  reading.LoadArguments(plain.data(), static_cast<uint32_t>(plain.size()));
  reading.Invoke();
  EXPECT_EQ(recorder.seenStart, 512u);
  // The handler is reused and replaces its packet on each reply, so this is the second reply: size
  // 4 gives four bytes.
  EXPECT_EQ(ReplyArgument<std::vector<uint8_t>>(handler->packet, "Read", "buf", "SectoriaManager"),
            std::vector<uint8_t>(4, 0xAB));

  using SearchRoutine = RoutineImpl<Recorder, decltype(&Recorder::Search)>;
  const Bytes search = Request("SectoriaManager", "Search", [](Serialization::Serializer&) {});
  SearchRoutine searching(Identity("Search", 0, "SectoriaManager"), handler, &recorder, &Recorder::Search,
                          {{{"view", 1}, {"object", 1}, {"searchRequest", 1}, {"start", 1}, {"size", 1}, {"result", 2}}});
  searching.LoadArguments(search.data(), static_cast<uint32_t>(search.size()));
  searching.Invoke();
  EXPECT_TRUE(PacketTesting::WellFormed(handler->packet));
  // The first result is the outcome of the call, the second the out-argument that bears the same
  // name. A reader must tell them apart by position.
  EXPECT_EQ(PacketTesting::ChildrenOf(PacketTesting::ElementPaths(handler->packet),
                                      "XML_SERIALIZER/reply_SectoriaManager_Search"),
            (std::vector<std::string>{"result", "result"}));
}

}  // namespace

namespace {

TEST(SectorEditorForms, WritesRefuseARequestThatLeftAnArgumentUnread) {
  using WriteRoutine = RoutineImpl<Recorder, decltype(&Recorder::Write)>;
  const std::vector<uint8_t> data(512, 0xEE);
  const auto whole = [&](Serialization::Serializer& s) {
    Arg(s, "view", View());
    Arg(s, "object", SomeGuid(1));
    Arg(s, "buf", data);
    Arg(s, "start", uint64_t{2048});
  };
  struct Case {
    const char* what;
    const char* routine;
    std::function<void(Serialization::Serializer&)> write;
    uint32_t code;  // 0: the method runs
  };
  // The code depends on the routine that was refused, 0x16F0002 for Write, 0x16F0008 for Fill and
  // 0x16F000C for Copy, while the reason 0x16F0007 is common to the three.
  const Case cases[] = {
      {"whole Write request", "Write", whole, 0},
      {"Write without its start", "Write",
       [&](Serialization::Serializer& s) {
         Arg(s, "view", View());
         Arg(s, "object", SomeGuid(1));
         Arg(s, "buf", data);
       },
       0x16F0002},
      {"Write with an unreadable start", "Write",
       [&](Serialization::Serializer& s) {
         Arg(s, "view", View());
         Arg(s, "object", SomeGuid(1));
         Arg(s, "buf", data);
         // The element is there, in place and with the right name, but its text is no number; it
         // counts as unread just like a missing one.
         Arg(s, "start", std::string("twelve"));
       },
       0x16F0002},
      {"Fill missing an argument", "Fill", [](Serialization::Serializer&) {}, 0x16F0008},
      {"Copy missing an argument", "Copy", [](Serialization::Serializer&) {}, 0x16F000C},
      {"other routines keep the defaults", "Read", [](Serialization::Serializer&) {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    auto handler = std::make_shared<KeepingHandler>();
    RoutineIdentity identity = Identity(c.routine, 0, "SectoriaManager");
    // Chosen by routine name. For Read it brings no refusal, so the method runs on defaults after
    // an empty request.
    identity.whenIncomplete = Binding::Detail::SectorEditorIncompleteAnswer(c.routine);
    // Every routine is bound to Write here: only the answer to a short
    // request is looked at.
    WriteRoutine routine(identity, handler, &recorder, &Recorder::Write,
                         {{{"view", 1}, {"object", 1}, {"buf", 1}, {"start", 1}}});
    // The element is named after c.routine, as the identity is. With Write's name throughout, the
    // Fill, Copy and Read cases would throw in LoadArguments instead of reaching Invoke.
    const Bytes request = Request("SectoriaManager", c.routine, c.write);
    routine.LoadArguments(request.data(), static_cast<uint32_t>(request.size()));
    const Common::Error result = routine.Invoke();
    EXPECT_EQ(result.Code(), c.code);
    EXPECT_EQ(handler->result.Code(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(ReasonCode(result), 0x16F0007u);
      // The refusal comes from Invoke, before the method, and not from LoadArguments: the host
      // gets a reply instead of a throw.
      EXPECT_EQ(recorder.calls, 0) << "nothing is written";
      EXPECT_TRUE(PacketTesting::WellFormed(handler->packet));
    } else {
      EXPECT_EQ(recorder.calls, 1);
    }
  }
}

}  // namespace
