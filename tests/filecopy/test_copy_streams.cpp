// The pipe, the chunk streams, the identifier and the restore processors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "filecopy/backup_pipe.h"
#include "filecopy/file_identifier.h"
#include "filecopy/rendezvous_pipe.h"
#include "filecopy/restore_processors.h"
#include "tests/fakes/fake_memory_tree.h"
#include "tests/filecopy/stream_test_support.h"

namespace {

using Fdisk::Files::FileReaderImpl;
using Fdisk::Files::FileWriterImpl;
using Fdisk::Files::RendezvousPipe;
using namespace StreamTests;

// ---- the pipe

struct Call {
  // The tests expect 0 or 1 from Transfer, so a result still at -1 means the call did not finish.
  int result = -1;
  uint32_t count = 0;
};

// Ten bytes go out in one write and come back as 4, 4 and 2. A read answers 1 when it is filled
// and 0 when the piece ends first, which is why the short third read has to wait for the close.
TEST(RendezvousPipe, WriterOfTenServesThreeReadsOfFour) {
  // A buffer smaller than a write makes the writer wait and the bytes wrap
  // round it; a large one takes the write whole at once.
  for (const uint32_t capacity : {3u, 4u, RendezvousPipe::kDefaultCapacity}) {
    SCOPED_TRACE(capacity);
    RendezvousPipe pipe(capacity);
    uint8_t out[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Call writer;
    // With a capacity of 3 or 4 this write cannot finish until the reads below make room, so it
    // needs a thread of its own; on this thread it would block before the first read.
    std::thread w([&] { writer.result = pipe.Transfer(RendezvousPipe::kWrite, out, 10, writer.count); });
    uint8_t in[12] = {};
    Call r1, r2;
    r1.result = pipe.Transfer(RendezvousPipe::kRead, in, 4, r1.count);
    r2.result = pipe.Transfer(RendezvousPipe::kRead, in + 4, 4, r2.count);
    EXPECT_EQ(1, r1.result);
    EXPECT_EQ(4u, r1.count);
    EXPECT_EQ(1, r2.result);
    EXPECT_EQ(4u, r2.count);
    // The third takes the last two and waits for more; the writer is done.
    Call r3;
    // Two bytes are left for a request of four, so this call blocks until the writer's side
    // closes. The close comes from this thread, so the read must run on another.
    std::thread r([&] { r3.result = pipe.Transfer(RendezvousPipe::kRead, in + 8, 4, r3.count); });
    // The join comes before the writer's fields are read, as the thread fills them in without a
    // lock.
    w.join();
    EXPECT_EQ(1, writer.result);
    EXPECT_EQ(10u, writer.count);
    // This ends the piece and wakes the third read, which then answers 0 with the two bytes it
    // already holds.
    pipe.Close(RendezvousPipe::kWrite);
    r.join();
    EXPECT_EQ(0, r3.result);
    EXPECT_EQ(2u, r3.count);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(i, in[i]);
  }
}

TEST(RendezvousPipe, CloseEdges) {
  // Each case is a script on one thread (the buffer holds what the writer
  // sends ahead): 'w' writes the text, 'r' reads up to `length`, 'W' and
  // 'R' close the writer's and the reader's side, 'A' gives the reader up.
  // Then the transfers' results in order and the bytes the reader got.
  struct Step {
    // One letter picks the step; text matters to 'w' and length to 'r', and the closing steps use
    // neither.
    char op;
    const char* text;
    uint32_t length;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // One pair of result and count for each 'w' and 'r' step, in script order; the closes and the
    // giving up add none.
    std::vector<std::pair<int, uint32_t>> expect;
    std::string read;
  };
  // In the third case the read takes 0123 and the close drops 456789; "late" then answers 0 with
  // count 0, and "new" starts a piece that arrives whole. In the fifth the reader closes first, so
  // the writer's close belongs to that same piece. Were it counted as an end of its own, the read
  // would get {0, 0} before it ever saw "x".
  const std::vector<Case> cases = {
      {"the writer sends 3 and closes: a read of 10 gets 3 and the end, the next one the next piece",
       {{'w', "abc", 0}, {'W'}, {'w', "d", 0}, {'W'}, {'r', "", 10}, {'r', "", 10}},
       {{1, 3}, {1, 1}, {0, 3}, {0, 1}},
       "abcd"},
      {"a read of exactly what is there gets it; the end comes at the next read",
       {{'w', "abcd", 0}, {'W'}, {'r', "", 4}, {'r', "", 4}},
       {{1, 4}, {1, 4}, {0, 0}},
       "abcd"},
      {"the reader closes a piece the writer is in: its next write sees it once, then a new piece is whole",
       {{'w', "0123456789", 0}, {'r', "", 4}, {'R'}, {'w', "late", 0}, {'w', "new", 0}, {'W'}, {'r', "", 10}},
       {{1, 10}, {1, 4}, {0, 0}, {1, 3}, {0, 3}},
       "0123new"},
      {"the reader closes a piece the writer has ended: only the rest of it goes",
       {{'w', "AAAA", 0}, {'W'}, {'w', "BB", 0}, {'W'}, {'r', "", 1}, {'R'}, {'r', "", 10}},
       {{1, 4}, {1, 2}, {1, 1}, {0, 2}},
       "ABB"},
      {"the reader closes before the writer ends an untouched piece: the writer's close ends nothing more",
       {{'R'}, {'W'}, {'w', "x", 0}, {'W'}, {'r', "", 5}},
       {{1, 1}, {0, 1}},
       "x"},
      {"the reader gives up: what is buffered goes and every write answers 0",
       {{'w', "abc", 0}, {'A'}, {'w', "d", 0}, {'W'}, {'w', "e", 0}, {'r', "", 5}},
       {{1, 3}, {0, 0}, {0, 0}, {0, 0}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pipe of default capacity for each script: the writes run on the same thread as the
    // reads, so one that had to wait for room would hang the test.
    RendezvousPipe pipe;
    std::vector<std::pair<int, uint32_t>> seen;
    std::string got;
    for (const Step& step : c.steps) {
      const bool writing = step.op == 'w';
      if (writing || step.op == 'r') {
        // Transfer takes one buffer for both directions, so a write sends a copy of the text and a
        // read gets a buffer of exactly the length asked for.
        std::string buffer = writing ? std::string(step.text) : std::string(step.length, '\0');
        uint32_t count = 0;
        const int result = pipe.Transfer(writing ? RendezvousPipe::kWrite : RendezvousPipe::kRead, &buffer[0],
                                         static_cast<uint32_t>(buffer.size()), count);
        seen.emplace_back(result, count);
        // A read may end short of its buffer, so just the first count bytes belong to the stream;
        // the rest is still the filler.
        if (!writing) got += buffer.substr(0, count);
      } else if (step.op == 'A') {
        pipe.Abandon();
      } else {
        pipe.Close(step.op == 'W' ? RendezvousPipe::kWrite : RendezvousPipe::kRead);
      }
    }
    EXPECT_EQ(c.expect, seen);
    EXPECT_EQ(c.read, got);
  }
}

// A growing buffer takes every write at once on one thread, whatever it
// held and wherever its bytes had wrapped to; the reader then gets the same
// bytes in the same pieces.
TEST(RendezvousPipe, AGrowingBufferHoldsAWholeStreamAheadOfItsReader) {
  struct Case {
    uint32_t capacity;
    // Kept below the capacity in each case, so the early read is filled, answers 1 and leaves part
    // of the first piece behind.
    uint32_t readFirst;  // of a first piece of `capacity` bytes, before growing
    std::vector<uint32_t> pieces;
  };
  // In {3, 2, {1, 9, 0, 4}} three bytes go in and two come out before the growth. The reads
  // afterwards must give lengths 1, 1, 9, 0 and 4: the byte left over, then the four later pieces,
  // the empty one included.
  const std::vector<Case> cases = {
      {3, 0, {10}}, {3, 2, {1, 9, 0, 4}}, {4, 3, {4, 4, 4}}, {7, 6, {100, 1}}, {4096, 1000, {5000, 70000, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " after " + std::to_string(c.readFirst));
    RendezvousPipe pipe(c.capacity);
    std::string sent, got;
    // The counter runs on from piece to piece, so a byte dropped at a boundary shifts what follows
    // and shows in the final comparison.
    uint8_t next = 0;
    auto bytes = [&](uint32_t n) {
      std::string out;
      for (uint32_t i = 0; i < n; ++i) out += static_cast<char>(next++ % 251);
      return out;
    };
    std::string first = bytes(c.capacity);
    uint32_t count = 0;
    // The first piece fills the buffer exactly, so this write completes without a reader even
    // before the pipe may grow.
    ASSERT_EQ(1, pipe.Transfer(RendezvousPipe::kWrite, &first[0], c.capacity, count));
    pipe.Close(RendezvousPipe::kWrite);
    std::string head(c.readFirst, '\0');
    if (c.readFirst != 0) ASSERT_EQ(1, pipe.Transfer(RendezvousPipe::kRead, &head[0], c.readFirst, count));
    got += head;
    // The growth happens with capacity minus readFirst bytes still unread, and these must keep
    // their place ahead of the later pieces. It has to come before the loop, whose writes have no
    // reader running to make room for them.
    pipe.GrowWithoutWaiting();
    sent = first;
    for (uint32_t n : c.pieces) {
      std::string piece = bytes(n);
      // An empty piece is written from a null pointer and must still answer 1 with a count of 0.
      ASSERT_EQ(1, pipe.Transfer(RendezvousPipe::kWrite, n ? &piece[0] : nullptr, n, count));
      EXPECT_EQ(count, n);
      pipe.Close(RendezvousPipe::kWrite);
      sent += piece;
    }
    // The rest of the first piece, then each piece up to its end.
    std::vector<uint32_t> lengths;
    // One read more than there are later pieces, because the rest of the first piece comes as a
    // piece of its own.
    for (size_t piece = 0; piece <= c.pieces.size(); ++piece) {
      // Larger than the longest piece, 70000 bytes, so each read runs into the end of its piece
      // and answers 0 rather than 1.
      std::string buffer(200000, '\0');
      ASSERT_EQ(0, pipe.Transfer(RendezvousPipe::kRead, &buffer[0], static_cast<uint32_t>(buffer.size()), count));
      lengths.push_back(count);
      got += buffer.substr(0, count);
    }
    EXPECT_EQ(got, sent);
    // For {4096, 1000, {5000, 70000, 3}} this gives 3096, 5000, 70000 and 3.
    std::vector<uint32_t> expected = {c.capacity - c.readFirst};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(lengths, expected);
  }
}

// The writer offers 64 bytes to a buffer of 4 and is stuck part way through when the reader gives
// up. Its call must come back with 0 and a partial count; otherwise the join would hang.
TEST(RendezvousPipe, GivingUpFreesAWriterWaitingOnAFullBuffer) {
  RendezvousPipe pipe(4);
  uint8_t out[64] = {};
  Call writer;
  std::thread w([&] { writer.result = pipe.Transfer(RendezvousPipe::kWrite, out, sizeof out, writer.count); });
  uint8_t in[2];
  Call first;
  // This read waits for two bytes, so once it returns the writer's transfer is known to be under
  // way.
  first.result = pipe.Transfer(RendezvousPipe::kRead, in, 2, first.count);
  pipe.Abandon();
  w.join();
  EXPECT_EQ(1, first.result);
  EXPECT_EQ(0, writer.result);
  // The exact count depends on timing. Four bytes buffered and two read make at most six of the
  // 64, so the check asks just for less than the whole.
  EXPECT_LT(writer.count, sizeof out);
}

// ---- chunk streams over the pipe

// Runs `produce` on a thread of its own against a writer and `consume` here
// against the reader, as a copy does.
void OverPipe(const std::function<void(FileWriterImpl&)>& produce, const std::function<void(FileReaderImpl&)>& consume) {
  // Both ends share this pipe by reference, and the producer thread uses the writer, so the three
  // objects have to outlive the join at the bottom.
  RendezvousPipe pipe;
  FileWriterImpl writer(pipe);
  FileReaderImpl reader(pipe);
  std::thread t([&] {
    produce(writer);
    // Closing on the producer's thread, after its last chunk, is what lets the reader find the end
    // of the stream.
    writer.Close();
  });
  consume(reader);
  // A consumer may have closed the reader itself, so it is closed here just when it still says it
  // is ready. This must come before the join: a producer waiting for room would otherwise have
  // nobody to free it.
  if (reader.IsReady()) reader.Close();
  t.join();
}

void WriteBytes(file_backup_stream& stream, const std::string& text) {
  // The block is sized to the text, filled, and deleted here after the write, because Write leaves
  // it with its caller.
  raw_data* data = stream.CreateRawData(static_cast<uint32_t>(text.size()));
  std::memcpy(data->buffer, text.data(), text.size());
  stream.Write(data);
  delete data;
}

std::string ReadAll(ri_file& chunk) {
  std::string out;
  // Smaller than the chunks in these tests, so that a chunk is put together from several reads: 16
  // bytes can come as 5, 5, 5 and 1, and a count of 0 then marks the end.
  char buffer[5];
  for (;;) {
    uint32_t n = 0;
    chunk.Read(buffer, sizeof buffer, n);
    if (n == 0) return out;
    out.append(buffer, n);
  }
}

TEST(ChunkStream, EmptyChunkThenEnd) {
  std::vector<std::string> seen;
  OverPipe(
      [](FileWriterImpl& w) {
        // Deleting the stream ends its chunk, so this sends a chunk with a kind and no bytes. It
        // must still reach the reader as a chunk, not vanish or pass for the end of the stream.
        delete w.CreateStream(BackupChunkKind::kData);
        std::unique_ptr<file_backup_stream> s(w.CreateStream(BackupChunkKind::kTimes));
        WriteBytes(*s, "0123456789abcdef");
      },
      [&](FileReaderImpl& r) {
        uint8_t kind = 0;
        for (;;) {
          // The pointer lives inside the loop body, so the previous chunk is closed before the
          // next one is asked for; a request made while one is open is refused.
          std::unique_ptr<ri_file> c(r.NextStream(kind));
          if (!c) break;
          seen.push_back(std::to_string(kind) + ":" + ReadAll(*c));
        }
        // A null stream stands for both the end and a failure, and the error state is what tells
        // them apart.
        EXPECT_FALSE(r.HasError());
        // Finished: a second look is refused.
        EXPECT_EQ(nullptr, r.NextStream(kind));
        EXPECT_EQ(Common::kErrNotSupported, r.TakeError().Code());
      });
  EXPECT_EQ((std::vector<std::string>{"4:", "5:0123456789abcdef"}), seen);
}

// The writer sends 160 bytes and the reader takes 12 of them, one and a half pieces, then drops
// the chunk. The rest is discarded without an error on the writer's side, and the chunk after it
// arrives whole.
TEST(ChunkStream, AbandonedChunkDropsTheRestAndTheNextChunkComes) {
  std::vector<std::string> seen;
  // Starts as true so that a producer that never reaches its check fails the test.
  bool laterWritesFailed = true;
  OverPipe(
      [&](FileWriterImpl& w) {
        std::unique_ptr<file_backup_stream> s(w.CreateStream(BackupChunkKind::kData));
        for (int i = 0; i < 20; ++i) WriteBytes(*s, "abcdefgh");
        laterWritesFailed = s->HasError();
        // The first chunk has to be closed before the next is created, as the writer allows one
        // open chunk at a time.
        s.reset();
        std::unique_ptr<file_backup_stream> t(w.CreateStream(BackupChunkKind::kAttributes));
        ASSERT_TRUE(t);
        WriteBytes(*t, "WXYZ");
      },
      [&](FileReaderImpl& r) {
        uint8_t kind = 0;
        std::unique_ptr<ri_file> c(r.NextStream(kind));
        char half[12];
        uint32_t n = 0;
        c->Read(half, sizeof half, n);
        seen.push_back(std::string(half, n));
        // Dropping the chunk is a step of its own: in the next line NextStream runs before reset
        // lets go of the old pointer, so without this the old chunk would still be open and the
        // request refused.
        c.reset();
        c.reset(r.NextStream(kind));
        ASSERT_TRUE(c);
        seen.push_back(std::to_string(kind) + ":" + ReadAll(*c));
      });
  // Reading the flag here needs no lock, because OverPipe has joined the producer by the time it
  // returns.
  EXPECT_FALSE(laterWritesFailed);
  EXPECT_EQ((std::vector<std::string>{"abcdefghabcd", "1:WXYZ"}), seen);
}

TEST(ChunkStream, ConsumerThatStopsFailsTheNextChunkWithConsumerGone) {
  Common::Error second;
  bool firstMade = false;
  // Holds the producer back until the reader has closed. Without it the second chunk could be
  // created in time and the refusal would depend on scheduling.
  std::promise<void> stopped;
  OverPipe(
      [&](FileWriterImpl& w) {
        std::unique_ptr<file_backup_stream> s(w.CreateStream(BackupChunkKind::kData));
        firstMade = s != nullptr;
        WriteBytes(*s, "data");
        s.reset();
        // The writer may run ahead of the reader; once it has stopped, the
        // next chunk fails.
        stopped.get_future().wait();
        EXPECT_EQ(nullptr, w.CreateStream(BackupChunkKind::kTimes));
        second = w.TakeError();
      },
      [&](FileReaderImpl& r) {
        uint8_t kind = 0;
        delete r.NextStream(kind);
        // The close must come before the signal; the other way round, the producer could wake and
        // create its chunk while the reader was still open.
        r.Close();
        stopped.set_value();
      });
  EXPECT_TRUE(firstMade);
  EXPECT_EQ(Fdisk::Files::kErrConsumerGone, second.Code());
}

// Both ends refuse a second chunk with the same error. The refusal does no harm to the open chunk,
// whose bytes are written and read after it.
TEST(ChunkStream, SecondChunkWhileOneIsOpenIsRefused) {
  OverPipe(
      [](FileWriterImpl& w) {
        std::unique_ptr<file_backup_stream> s(w.CreateStream(BackupChunkKind::kData));
        EXPECT_EQ(nullptr, w.CreateStream(BackupChunkKind::kTimes));
        EXPECT_EQ(Common::kErrNotSupported, w.TakeError().Code());
        WriteBytes(*s, "ok");
      },
      [](FileReaderImpl& r) {
        uint8_t kind = 0;
        std::unique_ptr<ri_file> c(r.NextStream(kind));
        EXPECT_EQ(nullptr, r.NextStream(kind));
        EXPECT_EQ(Common::kErrNotSupported, r.TakeError().Code());
        EXPECT_EQ("ok", ReadAll(*c));
      });
}

// ---- identifiers

TEST(Identifier, BlocksAreSharedAndLiveAsLongAsTheLastCopy) {
  // The zero bytes inside show that an identity goes by its length and is not cut at the first
  // zero, hence the memcmp checks below.
  const uint8_t identity[] = {1, 0, 2, 0, 3};
  // A null name and an empty one, both without identity bytes, must lead to one and the same
  // block.
  std::unique_ptr<the_identifier> empty1(new the_identifier(nullptr, nullptr, 0));
  std::unique_ptr<the_identifier> empty2(new the_identifier(u"", nullptr, 0));
  EXPECT_EQ(empty1->SharedBlock(), empty2->SharedBlock());
  EXPECT_EQ(nullptr, empty1->GetIdentity());
  // Each clone takes and gives back a share of the empty block. After the two owners go as well, a
  // new empty identifier must still read an empty name.
  for (int i = 0; i < 100; ++i) delete empty1->Clone();
  empty1.reset();
  empty2.reset();
  the_identifier again(nullptr, nullptr, 0);
  EXPECT_EQ(std::u16string(u""), std::u16string(again.GetName()));

  // An empty name alone does not lead to the shared empty block; with identity bytes the
  // identifier gets a block of its own.
  the_identifier onlyBytes(u"", identity, sizeof identity);
  EXPECT_NE(again.SharedBlock(), onlyBytes.SharedBlock());
  EXPECT_EQ(std::u16string(u""), std::u16string(onlyBytes.GetName()));
  EXPECT_EQ(0, std::memcmp(identity, onlyBytes.GetIdentity(), sizeof identity));

  the_identifier named(u"name", nullptr, 0);
  EXPECT_EQ(nullptr, named.GetIdentity());

  std::unique_ptr<the_identifier> first(new the_identifier(u"entry", identity, sizeof identity));
  std::unique_ptr<file_identifier> copy(first->Clone());
  EXPECT_EQ(first->SharedBlock(), static_cast<the_identifier*>(copy.get())->SharedBlock());
  // The original goes first, so the name and bytes read below can come just from the share the
  // clone holds.
  first.reset();
  EXPECT_EQ(std::u16string(u"entry"), std::u16string(IdentifierName(copy.get())));
  EXPECT_EQ(0, std::memcmp(identity, static_cast<the_identifier*>(copy.get())->GetIdentity(), sizeof identity));

  // Copies made and dropped on many threads at once.
  std::vector<std::thread> threads;
  // Four threads make and drop 1000 clones each while the identifier they copy stays alive. A
  // miscounted share could free the block early, and the name is read once more after the joins to
  // check it.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) delete copy->Clone();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::u16string(u"entry"), std::u16string(copy->GetName()));
}

// ---- restore processors over hand-built streams

struct Restored {
  Common::Error result;
  // Null when the run left nothing under the name, which is how the tests see that a failed
  // restore cleaned up.
  std::shared_ptr<Fakes::PagedInode> entry;
  std::shared_ptr<Fakes::PagedMemoryTree> tree;
};

// Plays a list of chunks into an entry named "e" in a new in-memory tree. The prepare function
// runs before the processor exists, so it can put something at that name or switch off what the
// tree supports.
Restored Restore(std::vector<Chunk> chunks, uint32_t flags = 0, std::function<void(Fakes::PagedMemoryTree&)> prepare = {},
                 StreamTests::RecordingCallback* callback = nullptr) {
  Restored out;
  out.tree = std::make_shared<Fakes::PagedMemoryTree>();
  if (prepare) prepare(*out.tree);
  Fakes::PagedDirectory root(out.tree, u"");
  ListReader reader(std::move(chunks));
  // The context holds plain pointers to the reader and the callback, so both must outlive the run.
  Fdisk::Files::ConsumerContext context;
  context.reader = &reader;
  context.flags = flags;
  context.callback = callback;
  {
    // The processor lives in a block of its own, so its destructor has finished with the entry
    // before the tree is searched.
    Fdisk::Files::RestoreHelpers::CommonRestoreChunkProcessor processor(root, u"e");
    out.result = processor.Run(context);
  }
  out.entry = out.tree->Find(u"e");
  return out;
}

// The result has `code` and the entry left is of `kind` (-1: none is left);
// true when there is an entry to look into further.
bool RestoredAs(const Restored& r, uint32_t code, int32_t kind) {
  EXPECT_EQ(code, r.result.Code());
  if (kind < 0) {
    EXPECT_EQ(nullptr, r.entry);
    return false;
  }
  EXPECT_NE(nullptr, r.entry);
  // EXPECT_NE lets the test go on, so a missing entry has to stop here before it is dereferenced.
  if (!r.entry) return false;
  EXPECT_EQ(static_cast<uint32_t>(kind), r.entry->kind);
  return true;
}

TEST(RestoreProcessor, EachKindAndEachPosixType) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    uint32_t code;
    int32_t kind;  // -1: no entry left
    // Compared for regular files; for the other kinds and the failures it stays empty and is not
    // looked at.
    std::string data;
  };
  // Sixteen bytes, the modification time before the creation time; the case with 15 bytes is one
  // short of a full record.
  const Bytes times = Cat({U64(5000), U64(4000)});
  // Input that stops early gives kErrFileEnd, and a record that contradicts itself or the entry
  // already made gives kErrFileCorrupted. Either way no entry is left, even when earlier data had
  // already created the file. The record header is five 32-bit words, 20 bytes, so 19 is too
  // short; the next case claims 40 bytes in its first word while its chunk holds 20.
  const std::vector<Case> cases = {
      {"no chunks: an empty file", {}, 0, EntryKinds::kRegular, ""},
      {"attributes with the directory bit", {{1, U32(0x10)}}, 0, EntryKinds::kDirectory, ""},
      {"attributes of a file, then data", {{1, U32(0x20)}, {4, Text("hello")}}, 0, EntryKinds::kRegular, "hello"},
      {"empty data chunk", {{4, {}}}, 0, EntryKinds::kRegular, ""},
      {"data in two chunks", {{4, Text("ab")}, {4, Text("cd")}}, 0, EntryKinds::kRegular, "abcd"},
      {"kinds 0 and above 8 pass", {{0, Text("x")}, {9, Text("y")}, {4, Text("z")}}, 0, EntryKinds::kRegular, "z"},
      {"driver-private first is refused", {{3, Text("p")}}, Common::kErrNotSupported, -1, ""},
      {"driver-private later passes", {{4, Text("d")}, {3, Text("p")}}, 0, EntryKinds::kRegular, "d"},
      {"short attributes", {{1, Bytes(3)}}, Common::kErrFileEnd, -1, ""},
      {"short times", {{4, Text("d")}, {5, Bytes(15)}}, Common::kErrFileEnd, -1, ""},
      {"times", {{4, Text("d")}, {5, times}}, 0, EntryKinds::kRegular, "d"},
      {"type 0", {{6, PosixInfo(0, 1, 2, 0644)}}, 0, EntryKinds::kRegular, ""},
      {"type 1", {{6, PosixInfo(1, 1, 2, 0600, Cat({U32(4), U32(64)}))}}, 0, EntryKinds::kCharDevice, ""},
      {"type 2", {{6, PosixInfo(2, 1, 2, 0600, Cat({U32(8), U32(1)}))}}, 0, EntryKinds::kBlockDevice, ""},
      {"type 1 without device numbers", {{6, PosixInfo(1, 1, 2, 0600)}}, Common::kErrFileCorrupted, -1, ""},
      {"type 3", {{6, PosixInfo(3, 1, 2, 0644)}}, 0, EntryKinds::kFifo, ""},
      {"type 4", {{6, PosixInfo(4, 1, 2, 0644)}}, 0, EntryKinds::kSocket, ""},
      {"type 5", {{6, PosixInfo(5, 1, 2, 0777, LinkTail(u"../t"))}}, 0, EntryKinds::kSymlink, ""},
      {"type 5 with an empty target", {{6, PosixInfo(5, 1, 2, 0777, LinkTail(u""))}}, 0, EntryKinds::kSymlink, ""},
      {"type 5 without its target", {{6, PosixInfo(5, 1, 2, 0777)}}, Common::kErrFileCorrupted, -1, ""},
      {"type 6", {{4, Text("q")}, {6, PosixInfo(6, 1, 2, 0644)}}, 0, EntryKinds::kRegular, "q"},
      {"type 128", {{6, PosixInfo(128, 1, 2, 0755)}}, 0, EntryKinds::kDirectory, ""},
      {"unknown type", {{6, PosixInfo(77, 1, 2, 0644)}}, 0, EntryKinds::kRegular, ""},
      {"record shorter than its header", {{6, Bytes(19)}}, Common::kErrFileEnd, -1, ""},
      {"record longer than its chunk", {{6, Cat({U32(40), U32(0), U32(1), U32(2), U32(3)})}}, Common::kErrFileEnd, -1, ""},
      {"a link record after data removes the file", {{4, Text("d")}, {6, PosixInfo(5, 1, 2, 0777, LinkTail(u"t"))}},
       Common::kErrFileCorrupted, -1, ""},
      {"a directory record after data", {{4, Text("d")}, {6, PosixInfo(128, 1, 2, 0755)}}, Common::kErrFileCorrupted,
       -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restored r = Restore(c.chunks);
    if (RestoredAs(r, c.code, c.kind) && c.kind == EntryKinds::kRegular) {
      EXPECT_EQ(c.data, r.entry->Content());
    }
  }
}

TEST(RestoreProcessor, SettingsComeAfterTheLastChunk) {
  // The attribute word comes first and has no directory bit, yet the entry becomes a device: the
  // later record settles the kind. Settings from all three chunks must end up on that one entry.
  Restored r = Restore({{1, U32(0x21)},
                        {6, PosixInfo(1, 7, 8, 020640, Cat({U32(4), U32(65)}))},
                        {5, Cat({U64(0), U64(9000)})}});
  ASSERT_TRUE(r.entry);
  EXPECT_FALSE(r.result.Failed());
  EXPECT_EQ(0x21u, r.entry->attributes);
  EXPECT_EQ(7u, r.entry->uid);
  EXPECT_EQ(8u, r.entry->gid);
  EXPECT_EQ(020640u, r.entry->mode);
  EXPECT_EQ(4u, r.entry->major);
  EXPECT_EQ(65u, r.entry->minor);
  // No modification time: the creation time stands in, and the last equals the first.
  EXPECT_EQ(9000u, r.entry->modification);
  EXPECT_EQ(9000u, r.entry->creation);
  EXPECT_EQ(9000u, r.entry->access);

  // An absolute link target is stored as it was given, not resolved against the tree.
  Restored link = Restore({{6, PosixInfo(5, 1, 2, 0777, LinkTail(u"/abs/t"))}});
  ASSERT_TRUE(link.entry);
  EXPECT_EQ(u"/abs/t", link.entry->linkTarget);

  // A file's times go through the open file.
  Restored file = Restore({{4, Text("x")}, {5, Cat({U64(11), U64(12)})}});
  ASSERT_TRUE(file.entry);
  EXPECT_EQ(11u, file.entry->modification);
  EXPECT_EQ(12u, file.entry->creation);
  EXPECT_EQ(11u, file.entry->access);

  // Flag 2 leaves the times alone.
  Restored kept = Restore({{4, Text("x")}, {5, Cat({U64(11), U64(12)})}}, BackupFlags::kKeepTargetTimes);
  ASSERT_TRUE(kept.entry);
  EXPECT_EQ(0u, kept.entry->modification);
}

// An extended-attribute record: u16 name length with the NUL, u64 value
// length, the name and its NUL, the value.
Bytes Xattr(const std::string& name, const Bytes& value) {
  Bytes head(2);
  // The length counts the NUL, so "user.a" is stored as 7. With a one-byte value its record is 2 +
  // 8 + 7 + 1 = 18 bytes.
  Common::PutLE16(head.data(), static_cast<uint16_t>(name.size() + 1));
  Bytes n(name.begin(), name.end());
  n.push_back(0);
  return Cat({head, U64(value.size()), n, value});
}

TEST(RestoreProcessor, ExtendedAttributeRecords) {
  using Set = std::map<std::string, Bytes>;
  // A value of 28 bytes, many of them zero, which must come back byte for byte.
  const Bytes acl = Cat({U32(2), U32(0x00060001), U32(~0u), U32(0x00040004), U32(~0u), U32(0x00040020), U32(~0u)});
  // The cases replace its first five characters with "user.", which keeps the name at 255 bytes,
  // or 256 in the length field.
  const std::string longest(255, 'n');
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    uint32_t code;
    int32_t kind;  // -1: no entry left
    Set xattrs;
  };
  // Lengths are judged before the bytes they announce are looked for. The name length {1, 1} is
  // 257 and the value length is 65537; neither has that many bytes behind it, yet both give
  // kErrFileCorrupted and not kErrFileEnd. Lengths within range but with too few bytes, such as 9
  // for "user", give kErrFileEnd.
  const std::vector<Case> cases = {
      {"two records on a file with data",
       {{6, PosixInfo(0, 1, 2, 0644)}, {7, Cat({Xattr("user.a", Text("1")), Xattr("system.posix_acl_access", acl)})},
        {4, Text("data")}},
       0, EntryKinds::kRegular, {{"user.a", Text("1")}, {"system.posix_acl_access", acl}}},
      {"an empty value is set empty", {{7, Xattr("user.e", {})}}, 0, EntryKinds::kRegular, {{"user.e", {}}}},
      {"an empty chunk sets nothing", {{7, {}}}, 0, EntryKinds::kRegular, {}},
      {"on a link, the link's own", {{6, PosixInfo(5, 1, 2, 0777, LinkTail(u"t"))}, {7, Xattr("user.l", Text("v"))}},
       0, EntryKinds::kSymlink, {{"user.l", Text("v")}}},
      {"on a directory", {{1, U32(0x10)}, {7, Xattr("user.d", Text("v"))}}, 0, EntryKinds::kDirectory,
       {{"user.d", Text("v")}}},
      {"a name of 255 bytes", {{7, Xattr("user." + longest.substr(5), Text("x"))}}, 0, EntryKinds::kRegular,
       {{"user." + longest.substr(5), Text("x")}}},
      {"a header cut short", {{7, Bytes(5)}}, Common::kErrFileEnd, -1, {}},
      {"a name cut short", {{7, Cat({Bytes{9, 0}, U64(0), Text("user")})}}, Common::kErrFileEnd, -1, {}},
      {"a value cut short", {{7, Cat({Bytes{3, 0}, U64(10), Text("ab"), Bytes{0}, Text("v")})}}, Common::kErrFileEnd,
       -1, {}},
      {"a name length of 0", {{7, Cat({Bytes{0, 0}, U64(0)})}}, Common::kErrFileCorrupted, -1, {}},
      {"a name that is only its NUL", {{7, Cat({Bytes{1, 0}, U64(0), Bytes{0}})}}, Common::kErrFileCorrupted, -1, {}},
      {"a name without its NUL", {{7, Cat({Bytes{2, 0}, U64(0), Text("ab")})}}, Common::kErrFileCorrupted, -1, {}},
      {"a NUL inside the name", {{7, Cat({Bytes{3, 0}, U64(0), Bytes{'a', 0, 0}})}}, Common::kErrFileCorrupted, -1,
       {}},
      {"a name longer than any", {{7, Cat({Bytes{1, 1}, U64(0)})}}, Common::kErrFileCorrupted, -1, {}},
      {"a value longer than any", {{7, Cat({Bytes{2, 0}, U64(65537), Text("a"), Bytes{0}})}},
       Common::kErrFileCorrupted, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restored r = Restore(c.chunks);
    if (RestoredAs(r, c.code, c.kind)) {
      // Both sides are compared as maps, so the order in which the tree keeps the attributes does
      // not matter.
      EXPECT_TRUE(Set(r.entry->xattrs.begin(), r.entry->xattrs.end()) == c.xattrs);
    }
  }
  // A tree that keeps none still gets the entry, without them.
  Restored plain = Restore({{7, Xattr("user.a", Text("1"))}, {4, Text("d")}}, 0,
                           [](Fakes::PagedMemoryTree& t) { t.extendedAttributes = false; });
  EXPECT_FALSE(plain.result.Failed());
  ASSERT_TRUE(plain.entry);
  EXPECT_EQ("d", plain.entry->Content());
  EXPECT_TRUE(plain.entry->xattrs.empty());
}

TEST(RestoreProcessor, TargetWithoutOwnersStillRestores) {
  // The record still carries an owner and a group. That they cannot be set must not fail the run
  // or cost the file its data.
  Restored r = Restore({{4, Text("x")}, {6, PosixInfo(0, 1, 2, 0600)}}, 0,
                       [](Fakes::PagedMemoryTree& t) { t.owners = false; });
  EXPECT_FALSE(r.result.Failed());
  ASSERT_TRUE(r.entry);
  EXPECT_EQ("x", r.entry->Content());
}

// Restoring a directory over a name in use succeeds when a directory is there. Over a file or a
// link it fails with kErrFileExists, and unlike other failures here it leaves the entry in place,
// since the run did not create it.
TEST(RestoreProcessor, ExistingNames) {
  // A directory of the name is merged into and takes the settings.
  Restored dir = Restore({{1, U32(0x10)}, {5, Cat({U64(70), U64(60)})}}, 0,
                         [](Fakes::PagedMemoryTree& t) { t.AddDirectory(u"e"); });
  EXPECT_FALSE(dir.result.Failed());
  ASSERT_TRUE(dir.entry);
  EXPECT_EQ(70u, dir.entry->modification);
  // A file of that name is not written through as a directory.
  Restored file = Restore({{1, U32(0x10)}, {5, Cat({U64(70), U64(60)})}}, 0,
                          [](Fakes::PagedMemoryTree& t) { t.AddFile(u"e", "keep"); });
  EXPECT_EQ(Common::kErrFileExists, file.result.Code());
  ASSERT_TRUE(file.entry);
  EXPECT_EQ(EntryKinds::kRegular, file.entry->kind);
  EXPECT_EQ("keep", file.entry->Content());
  // The time of 70 from the chunks must not reach the file that was already there.
  EXPECT_EQ(0u, file.entry->modification);
  // A link at that name neither.
  Restored link = Restore({{6, PosixInfo(128, 1, 2, 0755)}}, 0, [](Fakes::PagedMemoryTree& t) {
    t.Add(u"e", EntryKinds::kSymlink)->linkTarget = u"elsewhere";
  });
  EXPECT_EQ(Common::kErrFileExists, link.result.Code());
  ASSERT_TRUE(link.entry);
  // The link is still a link: it was neither followed to its target nor replaced by a directory.
  EXPECT_EQ(EntryKinds::kSymlink, link.entry->kind);
}

TEST(RestoreProcessor, WindowsStreamRecords) {
  struct Case {
    const char* what;
    Bytes records;
    uint32_t code;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> at;  // bytes expected at offsets
    // An upper limit on the pages in use, which shows that gaps are left as holes rather than
    // written out as zeros.
    size_t maxPages;
  };
  // A record of type 9 starts its data with a 64-bit offset. In the first case ten bytes land at 1
  // MiB, and a block with no bytes at 4 MiB just sets the size to 4194304. In the wrapping case
  // the offset is 2^64 - 5 and 16 bytes follow, so the end would come out as 11; it must be
  // refused, not taken for a small offset. Blocks must also not step back, so 50 after 100 is
  // refused.
  const std::vector<Case> cases = {
      {"sparse 1 MiB with ten bytes, then an empty block at 4 MiB",
       Cat({StreamRecord(9, Cat({U64(1048576), Text("0123456789")})), StreamRecord(9, U64(4194304))}), 0, 4194304,
       {{1048576, "0123456789"}, {0, std::string(16, '\0')}, {4194303, std::string(1, '\0')}}, 2},
      {"unnamed data", StreamRecord(1, Text("plain")), 0, 5, {{0, "plain"}}, 1},
      {"named stream and security passed over",
       Cat({StreamRecord(1, Text("ads"), u"alt"), StreamRecord(8, Text("sec")), StreamRecord(1, Text("main"))}), 0, 4,
       {{0, "main"}}, 1},
      {"blocks out of order", Cat({StreamRecord(9, Cat({U64(100), Text("b")})), StreamRecord(9, Cat({U64(50), Text("a")}))}),
       Common::kErrFileCorrupted, 0, {}, 0},
      {"sparse block shorter than its offset", StreamRecord(9, Bytes(7)), Common::kErrFileCorrupted, 0, {}, 0},
      {"a block whose end wraps past 2^64",
       Cat({U32(9), U32(0), U64(8 + 0x10), U32(0), U64(~uint64_t(0) - 4), Bytes(0x10)}), Common::kErrFileCorrupted, 0,
       {}, 0},
      {"a length with its top bit", Cat({U32(1), U32(0), U64(uint64_t(1) << 63), U32(0)}), Common::kErrFileCorrupted, 0,
       {}, 0},
      {"a header cut short", Bytes(12), Common::kErrFileEnd, 0, {}, 0},
      {"data shorter than its record", Cat({U32(1), U32(0), U64(10), U32(0), Text("abc")}), Common::kErrFileEnd, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The records of a case go in as one chunk of kind 2, so the processor has to find the record
    // boundaries inside it.
    Restored r = Restore({{2, c.records}});
    EXPECT_EQ(c.code, r.result.Code());
    if (c.code != 0) {
      EXPECT_EQ(nullptr, r.entry);
      continue;
    }
    ASSERT_TRUE(r.entry);
    EXPECT_EQ(c.size, r.entry->size);
    EXPECT_LE(r.entry->pages.size(), c.maxPages);
    for (const auto& want : c.at) {
      // Filled with 'x' so that reading a hole has to store zeros; a read that left the buffer
      // alone would fail the comparison.
      std::string got(want.second.size(), 'x');
      r.entry->ReadAt(want.first, reinterpret_cast<uint8_t*>(&got[0]), got.size());
      EXPECT_EQ(want.second, got) << "at " << want.first;
    }
  }
}

TEST(RestoreProcessor, CancelAndTheLastQuestion) {
  StreamTests::RecordingCallback cancel;
  // With 0 the callback cancels at the first file, and the entry the run had begun must be gone
  // afterwards.
  cancel.cancelAfterFiles = 0;
  Restored canceled = Restore({{4, Text("x")}}, 0, {}, &cancel);
  EXPECT_EQ(Common::kErrCanceled, canceled.result.Code());
  EXPECT_EQ(nullptr, canceled.entry);

  // Settings refused by the target: the callback may let the entry stand.
  for (int32_t answer : {0, kBackupGoOn}) {
    SCOPED_TRACE(answer);
    StreamTests::RecordingCallback asked;
    asked.answer = answer;
    auto tree = std::make_shared<Fakes::PagedMemoryTree>();
    Fakes::PagedDirectory root(tree, u"");
    // An attribute word on a name that went away between the chunks fails.
    class Vanishing : public file_backup_reader {
     public:
      // The inner list is a complete, ordinary file, so nothing fails until the settings are
      // applied.
      explicit Vanishing(Fakes::PagedMemoryTree& t) : tree_(t), inner_({{1, U32(0x20)}, {4, Text("x")}}) {}
      ri_file* NextStream(uint8_t& kind) override {
        ri_file* c = inner_.NextStream(kind);
        // Null comes after the last chunk, and the settings are applied after that. Erasing the
        // name at this point makes the attribute word fail with the data already taken in.
        if (!c) tree_.nodes.erase(u"e");
        return c;
      }

     private:
      // The tree is held by reference, so it must outlive the reader; it is declared before the
      // reader in the loop body.
      Fakes::PagedMemoryTree& tree_;
      ListReader inner_;
    } reader(*tree);
    Fdisk::Files::ConsumerContext context;
    context.reader = &reader;
    context.callback = &asked;
    Fdisk::Files::RestoreHelpers::CommonRestoreChunkProcessor processor(root, u"e");
    const Common::Error e = processor.Run(context);
    // The callback is asked exactly once and is given kErrSecurityWrite, while the run itself
    // returns the underlying kErrFileNotFound.
    EXPECT_EQ((std::vector<uint32_t>{Fdisk::Files::kErrSecurityWrite}), asked.errors);
    EXPECT_EQ(answer == kBackupGoOn ? 0u : Common::kErrFileNotFound, e.Code());
  }
}

}  // namespace
