// The recording agent hands every call to its inner agent unchanged and records what the call
// carried; the replay agent answers from a recording, strictly in order or by key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/record_agents.h>
#include <zxmgm/zxcomm_factory.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "bytes.h"
#include "temp_dir.h"

namespace zxtest {
namespace {

namespace rec = zxcomm::recording;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// What one command carried, as the inner agent saw it.
struct Seen {
  std::uint32_t handle = 0;
  std::uint32_t command = 0;
  // The pointers are kept as passed, not what they point to. They serve for identity checks while
  // the caller's buffers live and must not be read later.
  const void* request = nullptr;
  std::uint32_t requestLength = 0;
  void* response = nullptr;
  std::uint32_t responseLength = 0;
  std::uint32_t* cell = nullptr;
};

// An agent that answers each command as told and keeps what it was handed.
class ProbeAgent : public zxcomm::Agent {
 public:
  struct Reply {
    // Declaring the constructor below removes the implicit default one, which the member holding
    // the next reply needs.
    Reply() = default;
    Reply(std::uint32_t s, Bytes b, std::optional<std::uint32_t> r)
        : status(s), bytes(std::move(b)), returned(r) {}
    std::uint32_t status = 0;
    Bytes bytes;                            // written to the buffer, as far as it goes
    std::optional<std::uint32_t> returned;  // written to the cell when set
  };
  // Stays in force for later commands until a test replaces it; it is not used up by a call.
  Reply next;
  std::vector<Seen> seen;
  std::vector<const char16_t*> texts;
  int opens = 0;
  int closes = 0;

  std::uint32_t Open() override { return 40 + static_cast<std::uint32_t>(++opens); }
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    seen.push_back(
        {handle, command, request, requestLength, response, responseLength, returnedLength});
    if (response != nullptr && !next.bytes.empty()) {
      std::memcpy(response, next.bytes.data(),
                  std::min<std::size_t>(next.bytes.size(), responseLength));
    }
    if (returnedLength != nullptr && next.returned) *returnedLength = *next.returned;
    return next.status;
  }
  std::uint32_t Close(std::uint32_t) override {
    ++closes;
    return 0;
  }
  std::uint32_t NameRef(const char16_t* text) override {
    texts.push_back(text);
    return names.Ref(text);
  }
  std::uint32_t NameText(std::uint32_t ref, char16_t* buffer, std::uint32_t capacity) override {
    return names.Text(ref, buffer, capacity);
  }
  std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override {
    ++batches;
    return Agent::CommandBatch(handle, entries, count);
  }
  int batches = 0;
  std::string LastFailure() const override { return failure; }
  // Keeps the references in kept, forgets the others.
  void ReleaseNames(std::vector<std::uint32_t>& refs) override {
    released.insert(released.end(), refs.begin(), refs.end());
    std::erase_if(refs, [this](std::uint32_t r) { return !kept.contains(r); });
  }
  zxcomm::NameTable names;
  std::string failure;
  std::vector<std::uint32_t> released;
  std::set<std::uint32_t> kept;
};

// Messages the agents write, read back as text.
class Messages {
 public:
  Messages() : file_(std::tmpfile()) {}
  ~Messages() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string text() {
    // The stream is shared with the agent that writes to it, so it has to be flushed and rewound
    // before it is read. Reading to the end puts the position behind the last message again, where
    // the next one is added.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    for (int c; (c = std::fgetc(file_)) != EOF;) all += static_cast<char>(c);
    return all;
  }
  int lines() {
    const std::string all = text();
    return static_cast<int>(std::count(all.begin(), all.end(), '\n'));
  }

 private:
  std::FILE* file_;
};

// Answers every command with its request, from any number of threads at once.
class EchoAgent : public zxcomm::Agent {
 public:
  // The agent holds no state, so its calls need no lock of their own when several threads go
  // through one recorder.
  std::uint32_t Open() override { return 1; }
  std::uint32_t Command(std::uint32_t, std::uint32_t, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override {
    // A buffer that is too small gets status 4 and neither bytes nor a length. Otherwise the
    // response and the cell are written without a null check, so callers must pass both.
    if (requestLength > responseLength) return 4;
    std::memcpy(response, request, requestLength);
    *returnedLength = requestLength;
    return 0;
  }
  std::uint32_t Close(std::uint32_t) override { return 0; }
  std::uint32_t NameRef(const char16_t*) override { return 0; }
  std::uint32_t NameText(std::uint32_t, char16_t*, std::uint32_t) override { return 0; }
};

struct CommandCase {
  const char* name;
  std::optional<Bytes> request;  // nullopt: a null request
  // Kept apart from the request bytes because a null request can still come with a length, 12 in
  // one of the rows.
  std::uint32_t requestLength;
  std::uint32_t responseLength;
  bool responseNull;
  bool cellNull;
  ProbeAgent::Reply reply;
  // The part of the buffer that the returned length vouches for: 3 of 8 bytes when the answer
  // fits, 4 when 99 is claimed for a buffer of 4, and none when there was no cell to tell the
  // length.
  Bytes delivered;  // what the recording must hold
};

TEST(RecordingAgent, ForwardsEveryCallUnchangedAndRecordsWhatItCarried) {
  const std::vector<CommandCase> cases = {
      {"answer fits", Bytes{1, 0, 0, 0}, 4, 8, false, false, {0, {9, 8, 7}, 3}, {9, 8, 7}},
      {"short buffer", Bytes{1, 0, 0, 0, 2, 0, 0, 0}, 8, 2, false, false, {4, {5, 6}, 2}, {5, 6}},
      {"no request", std::nullopt, 0, 4, false, false, {0, {1, 2, 3, 4}, 4}, {1, 2, 3, 4}},
      {"null request with a length", std::nullopt, 12, 4, false, false, {2, {}, {}}, {}},
      {"no response", Bytes{3, 0, 0, 0}, 4, 0, true, false, {0, {}, 0}, {}},
      {"no cell", Bytes{3, 0, 0, 0}, 4, 8, false, true, {0, {1, 2}, {}}, {}},
      {"failure leaves the cell", Bytes{9, 0, 0, 0}, 4, 8, false, false, {5, {}, {}}, {}},
      {"returned beyond the buffer",
       Bytes{6},
       1,
       4,
       false,
       false,
       {0, {1, 2, 3, 4, 5}, 99},
       {1, 2, 3, 4}},
  };
  TempDir dir;
  ProbeAgent inner;
  Messages messages;
  {
    // The inner block ends the recorder's life before the file is read back, so frames still
    // waiting in memory are written by then.
    zxcomm::RecordingAgent agent(inner, dir.File("r.rec"), messages.file());
    ASSERT_TRUE(agent.recording());
    ASSERT_EQ(agent.Open(), 41u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const CommandCase& c = cases[i];
      SCOPED_TRACE(c.name);
      inner.next = c.reply;
      Bytes request = c.request.value_or(Bytes{});
      Bytes response(c.responseLength, 0xEE);
      // A recognisable start value shows whether the cell was written. When the probe leaves it
      // alone, this same value is what the recording must hold as returned.
      std::uint32_t cell = 0xC0FFEE;
      const void* req = c.request ? static_cast<const void*>(request.data()) : nullptr;
      void* resp = c.responseNull ? nullptr : response.data();
      std::uint32_t* cellPtr = c.cellNull ? nullptr : &cell;
      // Numbering the commands from 100 ties each frame in the file to its row when the recording
      // is checked below.
      EXPECT_EQ(agent.Command(41, 100 + static_cast<std::uint32_t>(i), req, c.requestLength, resp,
                              c.responseLength, cellPtr),
                c.reply.status);
      const Seen& s = inner.seen.back();
      EXPECT_EQ(s.handle, 41u);
      EXPECT_EQ(s.command, 100 + i);
      // The addresses must be the caller's own: a recorder that passed copies would give the right
      // bytes and still fail here.
      EXPECT_EQ(s.request, req);
      EXPECT_EQ(s.requestLength, c.requestLength);
      EXPECT_EQ(s.response, resp);
      EXPECT_EQ(s.responseLength, c.responseLength);
      EXPECT_EQ(s.cell, cellPtr);
      if (!c.cellNull) {
        EXPECT_EQ(cell, c.reply.returned.value_or(0xC0FFEE));
      }
    }
    const char16_t name[] = u"trunk";
    EXPECT_EQ(agent.NameRef(name), 1u);
    EXPECT_EQ(inner.texts.back(), name);
    char16_t text[4] = {u'x', u'x', u'x', u'x'};
    // The name has 5 characters and the buffer room for 3 and the terminator. The full length is
    // returned so that the caller can see the cut.
    EXPECT_EQ(agent.NameText(1, text, 4), 5u);
    EXPECT_EQ(std::u16string(text), u"tru");
    EXPECT_EQ(agent.Close(41), 0u);
  }
  EXPECT_EQ(inner.opens, 1);
  EXPECT_EQ(inner.closes, 1);
  EXPECT_EQ(messages.text(), "");

  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::ReadFile(dir.File("r.rec"), r, error)) << error;
  // The five besides the commands are begin, open, the name reference, the name text and close.
  ASSERT_EQ(r.frames.size(), cases.size() + 5);
  EXPECT_EQ(r.frames[0].kind, rec::Kind::kBegin);
  EXPECT_EQ(r.frames[1].kind, rec::Kind::kOpen);
  EXPECT_EQ(r.frames[1].handle, 41u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CommandCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const rec::Frame& f = r.frames[2 + i];
    EXPECT_EQ(f.kind, rec::Kind::kCommand);
    EXPECT_EQ(f.command, 100 + i);
    EXPECT_EQ(f.requestNull, !c.request.has_value());
    EXPECT_EQ(f.requestLength, c.requestLength);
    // A null request is recorded without bytes but with its claimed length, so the 12 survives in
    // the length field while the content is empty.
    EXPECT_EQ(f.request, c.request.value_or(Bytes{}));
    EXPECT_EQ(f.responseNull, c.responseNull);
    EXPECT_EQ(f.responseLength, c.responseLength);
    EXPECT_EQ(f.cellNull, c.cellNull);
    EXPECT_EQ(f.status, c.reply.status);
    // Without a cell there is nothing to read back, and the frame holds 0.
    EXPECT_EQ(f.returned, c.cellNull ? 0 : c.reply.returned.value_or(0xC0FFEE));
    EXPECT_EQ(f.delivered, c.delivered);
    // Each command is compared with the frame just before it; the first one with the open.
    EXPECT_LE(r.frames[1 + i].time, f.time);
  }
  const rec::Frame& ref = r.frames[2 + cases.size()];
  EXPECT_EQ(ref.text, u"trunk");
  EXPECT_EQ(ref.nameRef, 1u);
  const rec::Frame& text = r.frames[3 + cases.size()];
  // Two different things are kept of a text call: the characters that fitted the buffer and the
  // full length that was returned.
  EXPECT_EQ(text.text, u"tru");
  EXPECT_EQ(text.length, 5u);
  EXPECT_EQ(r.frames.back().kind, rec::Kind::kClose);
}

TEST(RecordingAgent, AFileThatCannotBeWrittenIsReportedOnceAndTheCallsGoOn) {
  TempDir dir;
  const std::string notRecording = dir.File("notes.txt");
  WriteAll(notRecording, Bytes{'h', 'e', 'l', 'l', 'o'});
  // The three paths fail at different points: the first cannot be created, the second opens but,
  // on Linux, refuses every write for lack of space, and the third holds something that is not a
  // recording and must be left as it is.
  for (const std::string& path :
       {dir.File("no/such/dir/r.rec"), std::string("/dev/full"), notRecording}) {
    SCOPED_TRACE(path);
    ProbeAgent inner;
    Messages messages;
    zxcomm::RecordingAgent agent(inner, path, messages.file());
    // Known as soon as the recorder is constructed, before any call has gone through it.
    EXPECT_FALSE(agent.recording());
    inner.next = {4, {1, 2, 3}, 2};
    Bytes response(2);
    std::uint32_t returned = 0;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(agent.Open(), 41u + static_cast<std::uint32_t>(i));
      EXPECT_EQ(agent.Command(41, 2, nullptr, 0, response.data(), 2, &returned), 4u);
      EXPECT_EQ(response, (Bytes{1, 2}));
      EXPECT_EQ(returned, 2u);
      EXPECT_EQ(agent.Close(41), 0u);
    }
    agent.Flush();
    EXPECT_EQ(inner.seen.size(), 3u);
    // Three rounds of calls and a flush add nothing to the single message.
    EXPECT_EQ(messages.lines(), 1);
    EXPECT_THAT(messages.text(), HasSubstr("zxmgm: not recording to " + path + ": "));
    // The program learns at its end that the recording misses the calls.
    std::string why;
    EXPECT_FALSE(agent.whole(why));
    EXPECT_THAT(why, HasSubstr(path + ": "));
    // The same reason also lands in a list kept for the whole process, from which it can be
    // reported without the agent at hand.
    EXPECT_THAT(zxcomm::IncompleteRecordings(), Contains(why));
  }
  // Refusing the file must come before any write to it; the five bytes are still there.
  EXPECT_EQ(ReadAll(notRecording), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST(RecordingAgent, AppendsToARecordingAndWritesInBlocks) {
  TempDir dir;
  const std::string path = dir.File("r.rec");
  ProbeAgent inner;
  for (int run = 0; run < 2; ++run) {
    zxcomm::RecordingAgent agent(inner, path);
    // Taken after the constructor, which has already written what starts a run, so that the
    // difference below is the open frame alone.
    const std::size_t before = ReadAll(path).size();
    agent.Open();
    // Waiting in memory: one write per block, not per call.
    EXPECT_EQ(ReadAll(path).size(), before);
    agent.Flush();
    // Exactly the open frame, 20 bytes long. The close that follows is not flushed here and
    // reaches the file through the destructor.
    EXPECT_EQ(ReadAll(path).size(), before + 20);
    agent.Close(41);
  }
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::ReadFile(path, r, error)) << error;
  std::vector<rec::Kind> kinds;
  for (const rec::Frame& f : r.frames) kinds.push_back(f.kind);
  using K = rec::Kind;
  // The second run adds a begin frame of its own but no second file header, so begin marks where
  // one run ends and the next starts.
  EXPECT_EQ(kinds,
            (std::vector<K>{K::kBegin, K::kOpen, K::kClose, K::kBegin, K::kOpen, K::kClose}));
}

TEST(RecordingAgent, ARecordingOfManyBlocksHoldsItsFramesAndNothingElse) {
  // Large enough for several blocks, and so for disk space allocated ahead of its end: the
  // file's length and bytes must still be exactly its frames, and it must take appends.
  TempDir dir;
  const std::string path = dir.File("r.rec");
  EchoAgent inner;
  // At over 8 KB a frame, 1200 commands come to nearly 10 MB per run, far more than one block.
  constexpr std::uint32_t kCommands = 1200, kBytes = 4096;
  std::vector<std::uint8_t> request(kBytes), response(kBytes);
  for (int run = 0; run < 2; ++run) {
    zxcomm::RecordingAgent agent(inner, path);
    for (std::uint32_t i = 0; i < kCommands; ++i) {
      // The first four bytes number the command, which makes a lost, doubled or reordered frame
      // visible when the file is read back.
      std::memcpy(request.data(), &i, sizeof i);
      std::uint32_t returned = 0;
      agent.Command(1, 9, request.data(), kBytes, response.data(), kBytes, &returned);
    }
  }
  // The payload counts twice because the echoed answer is recorded besides the request. The size
  // is exact, so even one byte of padding left at the end of the file would fail the comparison.
  const std::size_t frame = rec::kFrameHeaderSize + rec::kCommandFixedSize + 2 * kBytes;
  EXPECT_EQ(ReadAll(path).size(),
            rec::kFileHeaderSize + 2 * (rec::kFrameHeaderSize + kCommands * frame));
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::ReadFile(path, r, error)) << error;
  ASSERT_EQ(r.frames.size(), 2 * (1 + kCommands));
  for (std::size_t k = 0; k < r.frames.size(); ++k) {
    // A run takes 1201 frames, so frames 0 and 1201 fall on index 0 and must be begin frames;
    // index 1 is the command numbered 0.
    const std::size_t i = k % (1 + kCommands);
    if (i == 0) {
      ASSERT_EQ(r.frames[k].kind, rec::Kind::kBegin) << k;
      continue;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(i - 1);
    ASSERT_EQ(std::memcmp(r.frames[k].request.data(), &n, sizeof n), 0) << k;
    ASSERT_EQ(r.frames[k].delivered, r.frames[k].request) << k;
  }
}

TEST(RecordingAgent, ARecordingWhoseLastFrameIsCutIsNotAppendedTo) {
  TempDir dir;
  const std::string path = dir.File("r.rec");
  ProbeAgent inner;
  {
    zxcomm::RecordingAgent agent(inner, path);
    agent.Open();
  }
  Bytes cut = ReadAll(path);
  // The whole file is 44 bytes and its open frame starts at 24. Dropping 3 bytes leaves 41, which
  // are the two numbers in the expected message.
  cut.resize(cut.size() - 3);
  WriteAll(path, cut);
  Messages messages;
  zxcomm::RecordingAgent again(inner, path, messages.file());
  EXPECT_FALSE(again.recording());
  // The probe is shared with the first recorder, so this is its second open: the call still goes
  // through although nothing is recorded.
  EXPECT_EQ(again.Open(), 42u);
  EXPECT_THAT(messages.text(),
              HasSubstr("ends inside the frame at offset 24 of 41, not appending"));
  // Frames added behind a cut one could not be found by a reader, so the file has to stay as it
  // was.
  EXPECT_EQ(ReadAll(path), cut);
}

TEST(RecordingAgent, ARecordingThatRunsOutOfRoomSaysSoAtTheEndAndReadsUpToItsCut) {
  // A child whose files may not grow past 1.5 MB: the recorder's second block is cut short.
  TempDir dir;
  const std::string path = dir.File("r.rec");
  constexpr std::uint32_t kCommands = 1000, kBytes = 4096;
  // The file size limit and the ignored signal belong to a process. Setting them in a child keeps
  // them away from the other tests.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going past the limit raises this signal, which by default ends the process. Ignored, the
    // write fails with an error that the recorder can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1'500'000, 1'500'000};
    // A different exit code for each check tells the parent which one failed. _exit skips the exit
    // handlers and buffered output copied from the parent.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    EchoAgent inner;
    std::vector<std::uint8_t> request(kBytes), response(kBytes);
    std::string why;
    {
      zxcomm::RecordingAgent agent(inner, path, nullptr);
      for (std::uint32_t i = 0; i < kCommands; ++i) {
        std::memcpy(request.data(), &i, sizeof i);
        std::uint32_t returned = 0;
        // The calls go on, answered as ever.
        if (agent.Command(1, 9, request.data(), kBytes, response.data(), kBytes, &returned) != 0 ||
            response != request) {
          _exit(11);
        }
      }
      // Asked while the recorder still lives; its reason must be the path and the system's text
      // for the error.
      if (agent.whole(why) || why != path + ": File too large") _exit(12);
    }
    const std::vector<std::string> incomplete = zxcomm::IncompleteRecordings();
    // Counted after the recorder is gone: its end must not enter the same reason a second time.
    if (std::count(incomplete.begin(), incomplete.end(), why) != 1) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The frames up to the cut are whole, in order; a replay answers from them.
  rec::Reader reader;
  ASSERT_TRUE(reader.Open(path)) << reader.error();
  rec::Frame f;
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.kind, rec::Kind::kBegin);
  std::uint32_t commands = 0;
  // Counts the commands that can be read before the cut and checks their numbers, so a gap inside
  // the readable part would fail as well.
  for (; reader.Next(f); ++commands) {
    std::uint32_t n = 0;
    std::memcpy(&n, f.request.data(), sizeof n);
    ASSERT_EQ(n, commands);
  }
  EXPECT_TRUE(reader.cut());
  EXPECT_THAT(reader.error(), HasSubstr(": truncated frame: "));
  // A frame holds over 8192 bytes, so 1,500,000 bytes have room for fewer than 184 commands. The
  // lower bound shows that more than a token part survived.
  EXPECT_GT(commands, 100u);
  EXPECT_LT(commands, kCommands);
  Messages messages;
  std::string error;
  // Loading succeeds even in strict mode: a cut end is reported as a message, not as an error. The
  // count of frames in it includes the begin frame, hence the one added to the commands.
  auto replay =
      zxcomm::ReplayAgent::Load(path, zxcomm::ReplayAgent::Mode::kStrict, error, messages.file());
  ASSERT_NE(replay, nullptr) << error;
  EXPECT_THAT(messages.text(),
              HasSubstr("zxmgm: replay: " + reader.error() + "; answering from the " +
                        std::to_string(commands + 1) + " frames before it"));
  // The zero-filled request equals that of command 0, the first call recorded. No open comes first
  // because the child made none, and strict replay goes by the recorded order.
  std::vector<std::uint8_t> request(kBytes), response(kBytes);
  std::uint32_t returned = 0;
  EXPECT_EQ(replay->Command(1, 9, request.data(), kBytes, response.data(), kBytes, &returned), 0u);
  EXPECT_EQ(response, request);
}

TEST(RecordingAgent, TellsTheInnerAgentsLastFailureAndReleasesItsNames) {
  TempDir dir;
  ProbeAgent inner;
  zxcomm::RecordingAgent agent(inner, dir.File("r.rec"));
  EXPECT_EQ(agent.LastFailure(), "");
  inner.failure = "unix:/x.sock: connect: No such file or directory";
  EXPECT_EQ(agent.LastFailure(), inner.failure);
  // A daemon serving a recorder offers the names its clients left to the agent behind it.
  inner.kept = {7};
  std::vector<std::uint32_t> refs = {5, 7, 9};
  agent.ReleaseNames(refs);
  EXPECT_EQ(inner.released, (std::vector<std::uint32_t>{5, 7, 9}));
  EXPECT_EQ(refs, (std::vector<std::uint32_t>{7}));
  // And through the factory, over a daemon that is not there.
  std::string error;
  auto made = zxcomm::MakeAgent("record:" + dir.File("u.rec") + ",unix:" + dir.File("none.sock"),
                                "", &error);
  ASSERT_NE(made, nullptr) << error;
  EXPECT_EQ(made->Open(), 0u);
  EXPECT_THAT(made->LastFailure(), HasSubstr(dir.File("none.sock")));
}

TEST(RecordingAgent, ABatchGoesOnWholeAndIsRecordedAndReplayedAsItsCommands) {
  TempDir dir;
  ProbeAgent inner;
  inner.next = {0, {7, 8, 9}, 3};
  const Bytes first = {1, 0, 0, 0}, second = {2, 0, 0, 0};
  Bytes a(4, 0), b(2, 0);
  std::vector<ZxCommMgBatchEntry> entries = {{3, first.data(), 4, a.data(), 4, 0, 0},
                                             {4, second.data(), 4, b.data(), 2, 0, 0}};
  {
    zxcomm::RecordingAgent agent(inner, dir.File("r.rec"));
    const std::uint32_t h = agent.Open();
    ASSERT_EQ(agent.CommandBatch(h, entries.data(), 2), 0u);
    agent.Close(h);
  }
  EXPECT_EQ(inner.batches, 1);
  ASSERT_EQ(inner.seen.size(), 2u);
  EXPECT_EQ(inner.seen[1].response, b.data());

  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::ReadFile(dir.File("r.rec"), r, error)) << error;
  ASSERT_EQ(r.frames.size(), 5u);  // begin, open, the two commands, close
  for (std::size_t i = 0; i < 2; ++i) {
    const rec::Frame& f = r.frames[2 + i];
    EXPECT_EQ(f.kind, rec::Kind::kCommand);
    EXPECT_EQ(f.command, entries[i].command);
    EXPECT_EQ(f.request, i == 0 ? first : second);
    EXPECT_EQ(f.returned, 3u);
    EXPECT_EQ(f.delivered, i == 0 ? (Bytes{7, 8, 9}) : (Bytes{7, 8}));
  }

  // Replayed command by command, as a batch or one at a time.
  zxcomm::ReplayAgent replay(r, zxcomm::ReplayAgent::Mode::kStrict, stderr);
  const std::uint32_t h = replay.Open();
  Bytes again(4, 0);
  std::uint32_t returned = 0;
  EXPECT_EQ(replay.Command(h, 3, first.data(), 4, again.data(), 4, &returned), 0u);
  EXPECT_EQ(again, a);
  ZxCommMgBatchEntry rest = {4, second.data(), 4, again.data(), 2, 0, 99};
  EXPECT_EQ(replay.CommandBatch(h, &rest, 1), 0u);
  EXPECT_EQ(rest.status, 0u);
  EXPECT_EQ(rest.returnedLength, 3u);
  EXPECT_FALSE(replay.diverged());
}

TEST(RecordingAgent, AWholeRecordingIsNotReportedIncomplete) {
  TempDir dir;
  const std::string path = dir.File("r.rec");
  ProbeAgent inner;
  {
    zxcomm::RecordingAgent agent(inner, path);
    agent.Open();
    // A value other than empty, to see that the string is cleared when the recording is whole.
    std::string why = "unset";
    EXPECT_TRUE(agent.whole(why));
    EXPECT_EQ(why, "");
    agent.Close(41);
  }
  // The list belongs to the process and may hold entries from other tests, so only this path is
  // looked for and not an empty list.
  for (const std::string& lost : zxcomm::IncompleteRecordings()) {
    EXPECT_THAT(lost, Not(HasSubstr(path)));
  }
}

// After a fork both processes hold the same pending open in memory. The child must drop its copy,
// otherwise that call would be in the file twice.
TEST(RecordingAgent, AForkedChildRecordsItsOwnCallsAndNotItsParents) {
  TempDir dir;
  const std::string path = dir.File("r.rec");
  ProbeAgent inner;
  zxcomm::RecordingAgent agent(inner, path);
  agent.Open();  // waiting in the parent's block when the child is made
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    agent.Close(7);
    // _exit runs no destructors, so the child has to flush its close itself.
    agent.Flush();
    _exit(0);
  }
  int status = 0;
  // Waiting before the parent's own flush fixes the order of the two blocks in the file.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  agent.Close(41);
  agent.Flush();
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::ReadFile(path, r, error)) << error;
  std::vector<std::string> frames;
  for (const rec::Frame& f : r.frames) frames.push_back(rec::Describe(f));
  // The first begin was written when the recorder was made. The child then adds its own begin and
  // its close of handle 7, and the parent's waiting open follows with its close.
  EXPECT_EQ(frames, (std::vector<std::string>{"begin", "begin", "close handle 7 -> 0",
                                              "open -> handle 41", "close handle 41 -> 0"}));
}

TEST(RecordingAgent, CallsFromSeveralThreadsAreRecordedWholeInTheOrderTheyWereMade) {
  TempDir dir;
  const std::string path = dir.File("r.rec");
  EchoAgent inner;
  constexpr std::uint32_t kThreads = 4, kCalls = 5000;
  {
    zxcomm::RecordingAgent agent(inner, path);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      // The thread number is also used as the handle, so a frame can be traced to its thread
      // without further bookkeeping.
      threads.emplace_back([&agent, t] {
        for (std::uint32_t i = 0; i < kCalls; ++i) {
          const std::uint32_t request[2] = {t, i};
          std::uint8_t response[8] = {};
          std::uint32_t returned = 0;
          agent.Command(t, 9, request, sizeof request, response, sizeof response, &returned);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::ReadFile(path, r, error)) << error;
  ASSERT_EQ(r.frames.size(), 1 + kThreads * kCalls);
  // Holds the next call number expected for each thread. The threads may interleave in any way,
  // but within one of them the numbers must run from 0 without a gap.
  std::vector<std::uint32_t> next(kThreads, 0);
  std::uint64_t time = 0;
  for (std::size_t k = 1; k < r.frames.size(); ++k) {
    const rec::Frame& f = r.frames[k];
    ASSERT_EQ(f.kind, rec::Kind::kCommand) << k;
    // Checked across all threads: the order of frames in the file is also the order of their
    // times.
    ASSERT_GE(f.time, time) << k;
    time = f.time;
    ASSERT_LT(f.handle, kThreads) << k;
    const Bytes request = U32Bytes({f.handle, next[f.handle]++});
    // Thread and call number come from the bookkeeping here, so a frame mixed from two calls or
    // written out of turn fails, and the echoed answer must match it too.
    ASSERT_EQ(f.request, request) << k;
    ASSERT_EQ(f.delivered, request) << k;
  }
}

// A recording of one conversation with the probe: two commands, a name and its text.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zxcomm::RecordingAgent agent(inner_, dir_.File("r.rec"));
    recorded_ = Converse(agent);
    // The recorder still lives when the file is read on the next lines, so its waiting frames have
    // to be written now.
    agent.Flush();
    std::string error;
    ASSERT_TRUE(rec::ReadFile(dir_.File("r.rec"), recording_, error)) << error;
  }

  // What the caller got from each call.
  struct Result {
    std::vector<std::uint32_t> words;
    std::vector<Bytes> buffers;
    std::u16string texts;
    bool operator==(const Result&) const = default;
  };

  // Makes the same six calls on whatever agent it is given, once to record and again to replay. A
  // changed byte of 4 turns the request's 3 into 4 in both commands, which makes the first of them
  // differ from the recording.
  Result Converse(zxcomm::Agent& agent, int changedByte = -1) {
    Result r;
    const std::uint32_t h = agent.Open();
    r.words.push_back(h);
    Bytes request = {1, 0, 0, 0, 3, 0, 0, 0};
    if (changedByte >= 0) ++request[static_cast<std::size_t>(changedByte)];
    Bytes response(16, 0);
    std::uint32_t returned = 0;
    // Matters only while the probe is behind the agent. On a replay these answers are ignored and
    // the results must come from the recording.
    inner_.next = {0, {10, 11, 12, 13, 14, 15}, 6};
    r.words.push_back(agent.Command(h, 3, request.data(), 8, response.data(), 16, &returned));
    r.words.push_back(returned);
    r.buffers.push_back(response);
    inner_.next = {5, {}, {}};
    // The failing command sets no length, so 77 must come back unchanged, in the replay too.
    returned = 77;
    r.words.push_back(agent.Command(h, 4, request.data(), 8, response.data(), 16, &returned));
    r.words.push_back(returned);
    const std::uint32_t ref = agent.NameRef(u"trunk");
    r.words.push_back(ref);
    char16_t text[3] = {};
    // Room for two characters and the terminator: the text becomes \"tr\" and the call returns 5.
    r.words.push_back(agent.NameText(ref, text, 3));
    r.texts += text;
    r.words.push_back(agent.Close(h));
    return r;
  }

  // A strict replay from the recording in memory, or from the file (read call by call).
  std::unique_ptr<zxcomm::ReplayAgent> Strict(bool fromFile, std::FILE* messages) {
    if (!fromFile) {
      return std::make_unique<zxcomm::ReplayAgent>(recording_, zxcomm::ReplayAgent::Mode::kStrict,
                                                   messages);
    }
    std::string error;
    auto replay = zxcomm::ReplayAgent::Load(dir_.File("r.rec"), zxcomm::ReplayAgent::Mode::kStrict,
                                            error, messages);
    EXPECT_NE(replay, nullptr) << error;
    return replay;
  }

  TempDir dir_;
  ProbeAgent inner_;
  rec::Recording recording_;
  Result recorded_;
};

TEST_F(ReplayTest, StrictReplayGivesTheRecordedAnswers) {
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile);
    auto strict = Strict(fromFile, stderr);
    ASSERT_NE(strict, nullptr);
    zxcomm::ReplayAgent& replay = *strict;
    const Result got = Converse(replay);
    EXPECT_EQ(got.words, recorded_.words);
    EXPECT_EQ(got.buffers, recorded_.buffers);
    EXPECT_EQ(got.texts, u"tr");
    // Pins the recorded side to literals, so that recording and replay cannot agree on the same
    // wrong values. They are the handle, status and length of the first command, status and length
    // of the second, the reference, the text's length and the close.
    EXPECT_EQ(recorded_.words, (std::vector<std::uint32_t>{41, 0, 6, 5, 77, 1, 5, 0}));
    EXPECT_TRUE(replay.finished());
    EXPECT_FALSE(replay.diverged());
    // The begin frame is not a call: seven frames hold six calls.
    EXPECT_EQ(replay.replayed(), 6u);
  }
}

TEST_F(ReplayTest, StrictReplayNamesTheFirstCallThatDiffers) {
  for (const bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile);
    Messages messages;
    auto strict = Strict(fromFile, messages.file());
    ASSERT_NE(strict, nullptr);
    zxcomm::ReplayAgent& replay = *strict;
    const Result got = Converse(replay, 4);
    // The first command is refused with status 3; the rest fail too, each returning nothing
    // (the second was handed a cell holding 77).
    EXPECT_EQ(got.words[1], zxcomm::kStatusMalformed);
    EXPECT_EQ(got.words[2], 0u);
    EXPECT_EQ(got.words[3], zxcomm::kStatusMalformed);
    EXPECT_EQ(got.words[4], 0u);
    EXPECT_EQ(got.words[5], 0u);  // no reference
    EXPECT_EQ(got.buffers[0], Bytes(16, 0));
    EXPECT_TRUE(replay.diverged());
    EXPECT_THAT(
        replay.difference(),
        HasSubstr("call 2 (frame 2) differs in its request byte 4: recorded 0x03, got 0x04"));
    EXPECT_EQ(messages.lines(), 1);
    EXPECT_THAT(messages.text(), HasSubstr("zxmgm: replay: call 2 (frame 2)"));

    struct Case {
      const char* name;
      std::function<void(zxcomm::Agent&)> calls;
      const char* difference;
    };
    const std::vector<Case> cases = {
        {"another command",
         [](zxcomm::Agent& a) {
           a.Open();
           a.Command(41, 9, nullptr, 0, nullptr, 0, nullptr);
         },
         "call 2 (frame 2) differs in its command number"},
        {"another response length",
         [](zxcomm::Agent& a) {
           Bytes request = {1, 0, 0, 0, 3, 0, 0, 0};
           Bytes response(8);
           std::uint32_t returned = 0;
           a.Open();
           a.Command(41, 3, request.data(), 8, response.data(), 8, &returned);
         },
         "differs in its response length"},
        {"another kind of call",
         [](zxcomm::Agent& a) {
           a.Open();
           a.Close(41);
         },
         "call 2 (frame 2) differs: recorded command 3"},
        {"beyond the end",
         [this](zxcomm::Agent& a) {
           Converse(a);
           a.Open();
         },
         "call 7 (open) is beyond the recording, which ends after 6 calls"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto again = Strict(fromFile, nullptr);
      ASSERT_NE(again, nullptr);
      c.calls(*again);
      EXPECT_THAT(again->difference(), HasSubstr(c.difference));
      EXPECT_EQ(again->Open(), 0u);
    }
  }
}

TEST(KeyedReplay, AnswersByCommandAndRequestWithTheLastAnswer) {
  // The recording is assembled frame by frame, since its mix of an older answer, a newer one and a
  // truncated repeat could not come from one steady agent.
  Bytes bytes;
  rec::AppendFileHeader(bytes);
  const Bytes key = {2, 0, 0, 0};
  const Bytes other = {3, 0, 0, 0};
  Bytes full(20);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i + 1);
  // The earlier answer to the same key. None of its 0x55 bytes may appear in a reply, as the later
  // full answer replaces it.
  Bytes older(20, 0x55);
  std::uint32_t n = 20;
  std::uint32_t four = 4;
  std::uint32_t zero = 0;
  rec::AppendOpen(bytes, 0, 9);
  rec::AppendCommand(bytes, 0, 9, 2, key.data(), 4, older.data(), 20, &n, 0);
  rec::AppendCommand(bytes, 0, 9, 2, key.data(), 4, full.data(), 20, &n, 0);
  // Recorded last but holding just 4 of the 20 bytes. It must not displace the complete answer, or
  // the 64-byte question below could not be met.
  rec::AppendCommand(bytes, 0, 9, 2, key.data(), 4, full.data(), 4, &four, 4);  // a head, last
  rec::AppendCommand(bytes, 0, 9, 2, other.data(), 4, nullptr, 0, &zero, 5);
  rec::AppendNameRef(bytes, 0, u"lmi", 3);
  const char16_t trunk[] = u"trunk";
  rec::AppendNameText(bytes, 0, 4, trunk, 16, 5);
  rec::AppendOpen(bytes, 0, 0);  // a refused open keeps the last handle
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::Decode(bytes, r, error)) << error;

  Messages messages;
  zxcomm::ReplayAgent replay(r, zxcomm::ReplayAgent::Mode::kKeyed, messages.file());
  const std::uint32_t first = replay.Open();
  EXPECT_NE(first, 0u);
  // Opens are not looked up in the recording: each gets a handle of its own, although the last
  // recorded open was refused.
  EXPECT_NE(replay.Open(), first);
  struct Ask {
    std::uint32_t length;
    std::uint32_t status;
    Bytes got;
  };
  const Bytes head(full.begin(), full.begin() + 4);
  // The status is worked out from the buffer and the complete 20-byte answer. Lengths 2, 4 and 10
  // get that many bytes with status 4, although the recording has no entry for 2 or 10, and 64
  // gets all 20 with status 0.
  for (const Ask& ask : std::vector<Ask>{{4, 4, head},
                                         {2, 4, Bytes(full.begin(), full.begin() + 2)},
                                         {10, 4, Bytes(full.begin(), full.begin() + 10)},
                                         {64, 0, full}}) {
    SCOPED_TRACE(ask.length);
    Bytes response(ask.length, 0xEE);
    std::uint32_t returned = 0xDEAD;
    // Asked on handle 1 while the recording used 9: the key is the command and the request, not
    // the handle.
    EXPECT_EQ(replay.Command(1, 2, key.data(), 4, response.data(), ask.length, &returned),
              ask.status);
    EXPECT_EQ(returned, ask.got.size());
    EXPECT_EQ(Bytes(response.begin(), response.begin() + static_cast<long>(returned)), ask.got);
    // The rest of the buffer keeps its filler, so nothing may be written past the returned length.
    EXPECT_TRUE(std::all_of(response.begin() + static_cast<long>(returned), response.end(),
                            [](std::uint8_t b) { return b == 0xEE; }));
  }
  std::uint32_t returned = 0xDEAD;
  // A recorded failure is given back as it was, with a length of 0, and is not taken for an
  // unknown request.
  EXPECT_EQ(replay.Command(1, 2, other.data(), 4, nullptr, 0, &returned), 5u);
  EXPECT_EQ(returned, 0u);

  // Not recorded: status 11, said on stderr for the first few only.
  const Bytes unknown = {7, 0, 0, 0};
  for (int i = 0; i < 12; ++i) {
    returned = 0xDEAD;
    EXPECT_EQ(replay.Command(1, 2, unknown.data(), 4, nullptr, 0, &returned),
              zxcomm::kStatusUnreachable);
    EXPECT_EQ(returned, 0u);
  }
  // Twelve unanswered calls give eight lines, and the text closing them says that the rest are not
  // reported.
  EXPECT_EQ(messages.lines(), 8);
  EXPECT_THAT(messages.text(), HasSubstr("command 2 handle 1 request [07000000] response null "
                                         "is not in the recording"));
  EXPECT_THAT(messages.text(), HasSubstr("(further ones not reported)"));

  EXPECT_EQ(replay.NameRef(u"lmi"), 3u);
  const std::uint32_t fresh = replay.NameRef(u"new");
  // The recording already uses references up to 4, the highest from the text frame. A new name
  // must get a number above them, and the same one when asked again.
  EXPECT_GT(fresh, 4u);
  EXPECT_EQ(replay.NameRef(u"new"), fresh);
  EXPECT_EQ(replay.NameRef(u""), 0u);
  char16_t text[16] = {u'x'};
  EXPECT_EQ(replay.NameText(4, text, 16), 5u);
  EXPECT_EQ(std::u16string(text), u"trunk");
  // The recorded name call gives the text for reference 3 even though no text frame exists for it.
  // Three places hold \"lm\" and the terminator, while the length returned is the full 3.
  EXPECT_EQ(replay.NameText(3, text, 3), 3u);
  EXPECT_EQ(std::u16string(text), u"lm");
  EXPECT_EQ(replay.NameText(fresh, text, 16), 3u);
  EXPECT_EQ(std::u16string(text), u"new");
  // An unknown reference returns 0 and also clears the buffer, which still held the previous name.
  EXPECT_EQ(replay.NameText(99, text, 16), 0u);
  EXPECT_EQ(std::u16string(text), u"");
}

}  // namespace
}  // namespace zxtest

namespace zxtest {
namespace {

TEST(RecordSpecs, TheFactoryMakesRecordersAndReplayersOrSaysWhyNot) {
  TempDir dir;
  Bytes empty;
  rec::AppendFileHeader(empty);
  WriteAll(dir.File("empty.rec"), empty);
  // Five bytes are less than the file header, so this file must be refused both as a recording to
  // append to and as one to replay.
  WriteAll(dir.File("cut.rec"), Bytes(empty.begin(), empty.begin() + 5));
  struct Case {
    std::string spec;
    std::string host;
    const char* error;  // nullptr: made
  };
  const std::vector<Case> cases = {
      {"record:" + dir.File("a.rec") + ",embedded", "", nullptr},
      {"record:" + dir.File("b.rec"), "", nullptr},  // embedded when left out
      {"record:" + dir.File("c.rec") + ",record:" + dir.File("d.rec") + ",embedded", "", nullptr},
      {"record:", "", "record: needs a file"},
      {"record:" + dir.File("e.rec") + ",nosuch:x", "", "record: unknown agent 'nosuch:x'"},
      // A recording that cannot start is refused, with its reason.
      {"record:" + dir.File("no/such/f.rec") + ",embedded", "",
       "/no/such/f.rec: No such file or directory"},
      {"record:" + dir.File("cut.rec"), "", "cut.rec: not a recording of version 1"},
      {"record:" + dir.File("g.rec") + ",record:" + dir.File("no/h.rec"), "",
       "/no/h.rec: No such file"},
      {"replay:" + dir.File("empty.rec"), "", nullptr},
      {"replay-strict:" + dir.File("empty.rec"), "", nullptr},
      {"replay:", "", "replay: needs a recording"},
      {"replay:" + dir.File("empty.rec"), "host.json", "a host description is for the embedded"},
      {"replay:" + dir.File("cut.rec"), "", "recording refused: "},
      {"replay-strict:" + dir.File("missing.rec"), "", "recording refused: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    std::string error;
    // The agent lives for one round of the loop, so its file is finished and closed before the
    // next row and before the check at the end.
    auto agent = zxcomm::MakeAgent(c.spec, c.host, &error);
    if (c.error == nullptr) {
      EXPECT_NE(agent, nullptr) << error;
    } else {
      EXPECT_EQ(agent, nullptr);
      // The table holds fragments of the message, because the full text contains the path of the
      // temporary directory.
      EXPECT_THAT(error, HasSubstr(c.error));
    }
  }
  // The recorders made above wrote their headers; the nested one records the outer's calls.
  rec::Recording r;
  std::string error;
  EXPECT_TRUE(rec::ReadFile(dir.File("d.rec"), r, error)) << error;
}

}  // namespace
}  // namespace zxtest
