// The recording format: every kind of frame survives encoding and decoding, frames hold only
// what their call carried, and a reader refuses every frame whose sizes or fields lie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zxmgm/recording.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "bytes.h"
#include "temp_dir.h"

namespace zxtest {
namespace {

namespace rec = zxcomm::recording;
using ::testing::HasSubstr;

// A recording with one frame of every kind, and where each frame starts.
struct Sample {
  // Built only with the recorder's own Append calls, so it is valid until a test damages it.
  Bytes bytes;
  // Where frame i starts. It ends at the next offset, or at the end of the bytes for the last
  // frame, and these values are not updated when a test edits the bytes.
  std::vector<std::size_t> offsets;
};

// The order is fixed: 0 begin, 1 open, 2 command, 3 close, 4 nameref, 5 nametext. The tests below
// index the offsets by these numbers and spell out sizes, so a new, moved or resized frame changes
// their expected values too.
Sample MakeSample() {
  Sample s;
  rec::AppendFileHeader(s.bytes);
  // Must run right before each append, because the size at that moment is the start of the next
  // frame.
  const auto mark = [&s] { s.offsets.push_back(s.bytes.size()); };
  const Bytes request = {1, 0, 0, 0, 2, 0, 0, 0};
  Bytes response(16, 0xEE);
  // Only the first six of the 16 bytes differ from 0xEE, matching the returned length of 6, so a
  // recorder that stored the whole buffer would show up.
  for (int i = 0; i < 6; ++i) response[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::uint32_t returned = 6;
  mark();
  rec::AppendBegin(s.bytes, 0);
  mark();
  rec::AppendOpen(s.bytes, 10, 7);
  mark();
  EXPECT_TRUE(
      rec::AppendCommand(s.bytes, 20, 7, 3, request.data(), 8, response.data(), 16, &returned, 0));
  mark();
  rec::AppendClose(s.bytes, 30, 7, 0);
  mark();
  // Four UTF-16 units, the last one outside ASCII, so a text stored one byte per unit would not
  // survive.
  EXPECT_TRUE(rec::AppendNameRef(s.bytes, 40, u"lmi\u00e9", 5));
  mark();
  // The units after the three letters are 0. The frame stores the text up to the first 0, three
  // units, and keeps the capacity 8 and the length 4 as separate numbers.
  const char16_t text[8] = u"lmi";
  rec::AppendNameText(s.bytes, 50, 5, text, 8, 4);
  return s;
}

TEST(RecordingFormat, EveryKindRoundTripsAndHoldsOnlyWhatTheCallCarried) {
  const Sample s = MakeSample();
  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::Decode(s.bytes, r, error)) << error;
  ASSERT_EQ(r.frames.size(), 6u);
  EXPECT_EQ(r.frames[0].kind, rec::Kind::kBegin);
  EXPECT_EQ(r.frames[1].handle, 7u);
  EXPECT_EQ(r.frames[1].time, 10u);
  const rec::Frame& c = r.frames[2];
  EXPECT_EQ(c.command, 3u);
  EXPECT_EQ(c.request, (Bytes{1, 0, 0, 0, 2, 0, 0, 0}));
  // The size of the caller's buffer is kept although only six of its bytes are stored.
  EXPECT_EQ(c.responseLength, 16u);
  EXPECT_EQ(c.returned, 6u);
  // Six bytes delivered, not the caller's ten 0xEE bytes behind them.
  EXPECT_EQ(c.delivered, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  EXPECT_EQ(r.frames[4].text, u"lmi\u00e9");
  EXPECT_EQ(r.frames[4].nameRef, 5u);
  EXPECT_EQ(r.frames[5].text, u"lmi");
  EXPECT_EQ(r.frames[5].capacity, 8u);
  EXPECT_EQ(r.frames[5].length, 4u);
  // Sizes: header 8; begin 16, open 20, command 16 + 24 + 8 + 6, close 24, nameref 16 + 8 + 8,
  // nametext 16 + 16 + 6.
  EXPECT_EQ(s.offsets, (std::vector<std::size_t>{8, 24, 44, 98, 122, 154}));
  // The last frame starts at 154 and takes 38 bytes, which gives 192.
  EXPECT_EQ(s.bytes.size(), 192u);

  Bytes again;
  rec::AppendFileHeader(again);
  // Encoding the decoded frames again must give the same bytes, so a field that decoding dropped
  // or altered is caught even if no check above names it.
  for (const rec::Frame& f : r.frames) ASSERT_TRUE(rec::AppendFrame(again, f));
  EXPECT_EQ(again, s.bytes);
}

TEST(RecordingFormat, NullArgumentsAndLyingAgentsAreRecordedWithinTheCall) {
  Bytes out;
  rec::AppendFileHeader(out);
  Bytes response(4, 0x11);
  std::uint32_t lying = 1000;  // more than the 4-byte buffer
  // A null request keeps its stated length of 5 but has no bytes. The returned length is recorded
  // as the 1000 that was claimed, while the delivered bytes stop at the 4 the buffer has.
  ASSERT_TRUE(rec::AppendCommand(out, 0, 1, 9, nullptr, 5, response.data(), 4, &lying, 0));
  ASSERT_TRUE(rec::AppendCommand(out, 0, 1, 9, nullptr, 0, response.data(), 4, nullptr, 4));
  // With a null response nothing may be copied, whatever the returned length claims.
  ASSERT_TRUE(rec::AppendCommand(out, 0, 1, 9, nullptr, 0, nullptr, 8, &lying, 0));
  // No 0 ends this text, so the capacity of 3 is the only limit on how far the recorder may read.
  const char16_t unterminated[3] = {u'a', u'b', u'c'};
  rec::AppendNameText(out, 0, 2, unterminated, 3, 9);
  rec::AppendNameText(out, 0, 2, nullptr, 0, 9);
  ASSERT_TRUE(rec::AppendNameRef(out, 0, nullptr, 0));

  rec::Recording r;
  std::string error;
  ASSERT_TRUE(rec::Decode(out, r, error)) << error;
  // No begin frame was written, and decoding accepts that.
  ASSERT_EQ(r.frames.size(), 6u);
  EXPECT_TRUE(r.frames[0].requestNull);
  EXPECT_EQ(r.frames[0].requestLength, 5u);
  EXPECT_TRUE(r.frames[0].request.empty());
  EXPECT_EQ(r.frames[0].returned, 1000u);
  EXPECT_EQ(r.frames[0].delivered, Bytes(4, 0x11));
  EXPECT_TRUE(r.frames[1].cellNull);
  EXPECT_TRUE(r.frames[1].delivered.empty());
  EXPECT_TRUE(r.frames[2].responseNull);
  EXPECT_TRUE(r.frames[2].delivered.empty());
  EXPECT_EQ(r.frames[3].text, u"ab");  // never past capacity - 1
  EXPECT_TRUE(r.frames[4].textNull);
  EXPECT_TRUE(r.frames[5].textNull);
}

// One way to damage a fresh sample, and how the decoder must answer. For damage inside a frame,
// framesBefore is also the index of that frame.
struct Fault {
  const char* name;
  std::function<void(Sample&)> apply;
  const char* error;
  std::size_t framesBefore;  // frames decoded before the refusal
};

// Writes the low byte first, the order the format uses: 53 becomes 35 00 00 00 in hex. An offset
// past the end throws instead of writing.
void PutU32At(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(RecordingFormat, ReaderRefusesTruncatedLyingAndForeignInput) {
  // Offsets add up from the frame start: size at 0, kind at 4, flags at 5, then the body at 16. A
  // command has its request length at body + 8 and its returned length at body + 20, so a request
  // length of 9 makes 24 + 9 + 6 = 39 against the 38 bytes present. The size 0xFFFFFFF0 less the
  // 16-byte header is 4294967264, and the message shows that an open body is checked against its
  // lengths before the bytes left are.
  const std::vector<Fault> faults = {
      {"empty", [](Sample& s) { s.bytes.clear(); }, "no recording header", 0},
      {"other magic", [](Sample& s) { s.bytes[0] = 'X'; }, "no recording header", 0},
      {"version 2", [](Sample& s) { s.bytes[4] = 2; }, "recording version 2", 0},
      {"header flags", [](Sample& s) { s.bytes[6] = 1; }, "unknown flags", 0},
      {"truncated frame header", [](Sample& s) { s.bytes.resize(s.offsets[5] + 10); },
       "frame 5 at offset 154: truncated frame header", 5},
      {"truncated frame", [](Sample& s) { s.bytes.pop_back(); },
       "frame 5 at offset 154: truncated frame: size 38, 37 bytes left", 5},
      {"size below the header", [](Sample& s) { PutU32At(s.bytes, s.offsets[1], 8); },
       "frame 1 at offset 24: frame size 8 too small", 1},
      {"size beyond the file", [](Sample& s) { PutU32At(s.bytes, s.offsets[1], 0xFFFFFFF0); },
       "frame 1 at offset 24: open: body of 4294967264 bytes where its lengths say 4", 1},
      {"size shorter than the body",
       [](Sample& s) {
         // The frame takes 54 bytes. With 53 the body is 37, one short of 24 + 8 + 6.
         PutU32At(s.bytes, s.offsets[2], 53);
         // The frame's last byte goes too, so the close frame still starts where the smaller size
         // says and only the command's own lengths disagree.
         s.bytes.erase(s.bytes.begin() + static_cast<long>(s.offsets[3]) - 1);
       },
       "frame 2 at offset 44: command: body of 37 bytes where its lengths say 38", 2},
      {"unknown kind", [](Sample& s) { s.bytes[s.offsets[1] + 4] = 9; }, "unknown kind 9", 1},
      {"kind 0", [](Sample& s) { s.bytes[s.offsets[0] + 4] = 0; }, "unknown kind 0", 0},
      {"flag of another kind", [](Sample& s) { s.bytes[s.offsets[2] + 5] = rec::kTextNull; },
       "unknown flags 8", 2},
      {"reserved field", [](Sample& s) { s.bytes[s.offsets[3] + 7] = 1; }, "reserved field", 3},
      {"request length lies", [](Sample& s) { PutU32At(s.bytes, s.offsets[2] + 16 + 8, 9); },
       "command: body of 38 bytes where its lengths say 39", 2},
      {"returned length lies", [](Sample& s) { PutU32At(s.bytes, s.offsets[2] + 16 + 20, 7); },
       "command: body of 38 bytes where its lengths say 39", 2},
      {"returned length without a cell",
       [](Sample& s) { s.bytes[s.offsets[2] + 5] = rec::kCellNull; },
       "a returned length without a cell", 2},
      {"name units lie", [](Sample& s) { PutU32At(s.bytes, s.offsets[4] + 16 + 4, 5); },
       "nameref: body of 16 bytes where its lengths say 18", 4},
      {"name text beyond its buffer",
       [](Sample& s) { PutU32At(s.bytes, s.offsets[5] + 16 + 4, 3); },
       "more text units than the buffer holds", 5},
      {"a 0 inside a name", [](Sample& s) { s.bytes[s.offsets[4] + 16 + 8 + 2] = 0; },
       "nameref: a 0 inside the text", 4},
      {"open body too short",
       [](Sample& s) {
         PutU32At(s.bytes, s.offsets[1], 18);
         // Drops the last two bytes of the open frame, leaving 18 - 16 = 2 bytes of body with the
         // next frame directly behind.
         s.bytes.erase(s.bytes.begin() + static_cast<long>(s.offsets[1]) + 18,
                       s.bytes.begin() + static_cast<long>(s.offsets[2]));
       },
       "open: body of 2 bytes is too short", 1},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    // Each fault gets its own sample, so damage does not add up from one case to the next.
    Sample s = MakeSample();
    fault.apply(s);
    rec::Recording r;
    std::string error;
    EXPECT_FALSE(rec::Decode(s.bytes, r, error));
    EXPECT_THAT(error, HasSubstr(fault.error));
    // Frames decoded before the refusal stay in the result.
    EXPECT_EQ(r.frames.size(), fault.framesBefore);
  }
}

// Descriptors the process has open.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  // The listing holds a descriptor of its own while it runs. It is counted in every call, so two
  // results can be compared but one is not an exact count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Bytes the process has read so far.
std::uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file is made of pairs such as "rchar: 1234", so reading key and value in turn walks it
  // line by line. The rchar value counts bytes returned by read calls, including those served from
  // the page cache.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(RecordingFormat, TheReaderStopsAtTheLastWholeFrameOfACutRecordingAndSaysWhere) {
  TempDir dir;
  const Sample s = MakeSample();
  rec::Recording all;
  std::string error;
  ASSERT_TRUE(rec::Decode(s.bytes, all, error)) << error;
  // Cut after every byte: the frames before the cut are read whole, and the cut is named.
  for (std::size_t length = rec::kFileHeaderSize; length <= s.bytes.size(); ++length) {
    SCOPED_TRACE(length);
    WriteAll(dir.File("r.rec"),
             Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<long>(length)));
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(dir.File("r.rec"))) << reader.error();
    std::vector<rec::Frame> frames;
    rec::Frame f;
    while (reader.Next(f)) frames.push_back(f);
    // Frames that end within the cut, and whether it falls between two frames.
    std::size_t expected = 0;
    // A file with just its header is a complete recording without frames, not a cut one.
    bool atBoundary = length == rec::kFileHeaderSize;
    for (std::size_t i = 0; i < s.offsets.size(); ++i) {
      // For a cut at 100, frames end at 24, 44 and 98 within it, so three are expected and the
      // error must name frame 3 at offset 98.
      const std::size_t end = i + 1 < s.offsets.size() ? s.offsets[i + 1] : s.bytes.size();
      if (end <= length) ++expected;
      if (end == length) atBoundary = true;
    }
    // Has to stop the test on a mismatch, since the comparison below would run past the end of
    // all.frames if there were too many frames.
    ASSERT_EQ(frames.size(), expected);
    EXPECT_EQ(reader.frames(), expected);
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), all.frames.begin()));
    EXPECT_EQ(reader.cut(), !atBoundary);
    if (atBoundary) {
      EXPECT_EQ(reader.error(), "");
    } else {
      // The index is in range here: with all six frames whole the length equals the file size,
      // which is a boundary.
      EXPECT_THAT(reader.error(),
                  HasSubstr(dir.File("r.rec") + ": frame " + std::to_string(expected) +
                            " at offset " + std::to_string(s.offsets[expected]) + ": truncated"));
    }
    // Next has already returned false once, and asking again must not start over or yield a frame.
    EXPECT_FALSE(reader.Next(f));
  }
}

TEST(RecordingFormat, ALyingSizeIsRefusedOrTakenForACutWithoutReadingTheFile) {
  // A sparse file of 1,000 MB: its first frame is zeros, or a command whose lengths agree with
  // a size the file cannot hold.
  TempDir dir;
  const std::string path = dir.File("sparse.rec");
  Bytes zeros;
  rec::AppendFileHeader(zeros);
  Bytes huge = zeros;
  // Chosen so that header, fixed part and request add up to exactly 0xFFFFFF00. The frame then
  // passes the check of its lengths, and only the bytes left in the file can give it away.
  const std::uint32_t request = 0xFFFFFF00u - rec::kFrameHeaderSize - rec::kCommandFixedSize;
  Bytes body(rec::kFrameHeaderSize + rec::kCommandFixedSize);
  PutU32At(body, 0, 0xFFFFFF00u);
  body[rec::kFrameKindOffset] = static_cast<std::uint8_t>(rec::Kind::kCommand);
  PutU32At(body, rec::kFrameHeaderSize + 8, request);
  PutU32At(body, rec::kFrameHeaderSize + 16, 11);  // a status that delivers nothing
  huge.insert(huge.end(), body.begin(), body.end());
  const struct {
    // What is written at the start of the file. The rest reads as zeros.
    Bytes head;
    const char* error;
    bool cut;
  } cases[] = {
      {zeros, ": frame 0 at offset 8: frame size 0 too small", false},
      {huge, ": frame 0 at offset 8: truncated frame: size 4294967040, 999999992 bytes left", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    WriteAll(path, c.head);
    // Extends the file with zeros that need no disk blocks where the file system supports sparse
    // files. After the 8-byte file header 999999992 bytes are left, the number in the second
    // message.
    std::filesystem::resize_file(path, 1'000'000'000);
    const std::uint64_t before = BytesRead();
    rec::Reader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.error();
    rec::Frame f;
    EXPECT_FALSE(reader.Next(f));
    EXPECT_EQ(reader.error(), path + c.error);
    // A size of 0 can never be right and is a refusal, while a consistent frame larger than the
    // rest of the file counts as a cut.
    EXPECT_EQ(reader.cut(), c.cut);
    rec::Recording r;
    std::string error;
    EXPECT_FALSE(rec::ReadFile(path, r, error));
    EXPECT_EQ(error, path + c.error);
    // Covers both the Reader and ReadFile: together they may read less than 1 MiB, so neither may
    // load the file or the claimed body before checking the size.
    EXPECT_LT(BytesRead() - before, 1u << 20);
  }
}

TEST(RecordingFormat, ReadFileNamesTheFileItRefuses) {
  TempDir dir;
  rec::Recording r;
  std::string error;
  EXPECT_FALSE(rec::ReadFile(dir.File("missing"), r, error));
  EXPECT_THAT(error, HasSubstr(dir.File("missing") + ": No such file"));
  EXPECT_FALSE(rec::ReadFile(dir.File(""), r, error));
  EXPECT_THAT(error, HasSubstr("not a regular file"));
  Sample s = MakeSample();
  s.bytes.resize(s.bytes.size() - 3);
  WriteAll(dir.File("cut"), s.bytes);
  EXPECT_FALSE(rec::ReadFile(dir.File("cut"), r, error));
  EXPECT_THAT(error, HasSubstr(dir.File("cut") + ": frame 5 at offset 154: truncated frame"));
  WriteAll(dir.File("whole"), MakeSample().bytes);
  EXPECT_TRUE(rec::ReadFile(dir.File("whole"), r, error)) << error;
  EXPECT_EQ(r.frames.size(), 6u);
  // These bytes still lack their last three, but the unknown kind in frame 2 is met first, so this
  // file ends a read by refusal and not by a cut.
  s.bytes[s.offsets[2] + 4] = 9;
  WriteAll(dir.File("refused"), s.bytes);
  // However a read ends, the file's descriptor is closed.
  const std::size_t descriptors = OpenDescriptors();
  // Repeated so that even one descriptor left open per round would leave the count 100 higher. The
  // five names cover a failed open, a cut, a full read and a refusal.
  for (int i = 0; i < 100; ++i) {
    for (const char* name : {"missing", "", "cut", "whole", "refused"}) {
      rec::ReadFile(dir.File(name), r, error);
      // Declared inside the loop so that it is destroyed on each pass, before the descriptors are
      // counted.
      rec::Reader reader;
      if (reader.Open(dir.File(name))) {
        rec::Frame f;
        while (reader.Next(f)) {
        }
      }
    }
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
}  // namespace zxtest
