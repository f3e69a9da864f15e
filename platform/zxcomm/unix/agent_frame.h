// The frames between the agent daemon and the command library's unix: transport. Both sides
// encode and decode here, so the bounds and layouts exist once; agentd/README.md describes the
// format for readers of the wire.
//
// A frame is an 8-byte header (body length u32, type u16, reserved u16 = 0, little-endian)
// and a body whose length is bounded per type. A reader checks the header against the bound of
// its type before it keeps a byte of the body, and decodes each body to the exact layout of its
// type: anything else is a fault that ends the connection.
#ifndef ZXMGM_AGENT_FRAME_H
#define ZXMGM_AGENT_FRAME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zxcomm::frame {

inline constexpr std::uint32_t kMagic = 0x4741585A;  // "ZXAG" on the wire
// Version 2: the library numbers its handles and neither an open nor a close is answered.
// Version 3: a batch of commands travels in one frame each way, and the agent's uptime is asked.
inline constexpr std::uint16_t kVersion = 3;

inline constexpr std::size_t kHeaderSize = 8;
// Longest request a command carries; the agent's own requests are at most 40 bytes.
inline constexpr std::uint32_t kMaxRequestBytes = 64 * 1024;
// Largest response buffer a command may offer, and so the most bytes an answer carries: a
// trace listing of a million traces fits.
inline constexpr std::uint32_t kMaxResponseBytes = 64 * 1024 * 1024;
// Longest name text, in UTF-16 units, that travels in either direction.
inline constexpr std::uint32_t kMaxNameUnits = 32 * 1024;
// Longest reason text of a refusal.
inline constexpr std::uint32_t kMaxReasonBytes = 256;
// Handles one connection may hold at once: a client cannot take every handle of the agent.
// The library's open beyond them gives no handle, as an agent without one to give does.
inline constexpr std::size_t kMaxHandlesPerConnection = 64;
// Commands in one batch frame; the library sends a longer batch in several frames.
inline constexpr std::uint32_t kMaxBatchCommands = 64 * 1024;
// Body of a batch frame: its head and every command's head and request bytes.
inline constexpr std::uint32_t kMaxBatchRequestBytes = 8 * 1024 * 1024;

// Frame types: requests from the library, answers from the daemon (request | 0x80). Open and
// close have no answer: the library numbers the handle, the daemon opens an agent handle for
// it when the open arrives, and a command on a handle the daemon could not open answers
// status 11.
enum class Type : std::uint16_t {
  kHello = 0x01,        // u32 magic, u16 version, u16 0
  kOpen = 0x02,         // u32 handle, numbered by the library, not 0 (no answer)
  kCommand = 0x03,      // u32 handle, u32 command, u32 response capacity, request bytes
  kClose = 0x04,        // u32 handle (no answer)
  kNameRef = 0x05,      // UTF-16LE units of the text, no terminator
  kNameText = 0x06,     // u32 reference, u32 capacity in units
  kBatch = 0x07,        // u32 handle, u32 count, then per command: u32 command, u32 response
                        // capacity, u32 request length, the request bytes
  kUptime = 0x08,       // no body
  kHelloOk = 0x81,      // u32 magic, u16 version, u16 0
  kAnswer = 0x83,       // u32 status, the bytes the agent delivered
  kNameRefIs = 0x85,    // u32 reference
  kNameTextIs = 0x86,   // u32 full length in units, the units delivered
  kBatchAnswer = 0x87,  // u32 count, then per command: u32 status, u32 length, the bytes
  kUptimeIs = 0x88,     // u32 1 known (0 not), u32 0, u64 uptime in microseconds
  kRefused = 0xFF,      // u32 reason, UTF-8 text
};

// Why a daemon refuses a connection (the kRefused frame's reason).
enum class Refusal : std::uint32_t {
  kNotAllowed = 1,      // the peer's uid and gids are not allowed
  kTooManyClients = 2,  // the connection bound is reached
  kVersion = 3,         // the hello's magic or version is not this one
  kMalformed = 4,       // a frame broke the format; the connection ends
};

inline constexpr std::uint32_t kHelloBody = 8;
inline constexpr std::uint32_t kCommandHead = 12;
inline constexpr std::uint32_t kAnswerHead = 4;
inline constexpr std::uint32_t kNameTextHead = 4;
inline constexpr std::uint32_t kWord = 4;
inline constexpr std::uint32_t kBatchHead = 8;
inline constexpr std::uint32_t kBatchEntryHead = 12;
inline constexpr std::uint32_t kBatchAnswerHead = 4;
inline constexpr std::uint32_t kBatchAnswerEntryHead = 8;
inline constexpr std::uint32_t kUptimeBody = 16;

// The body bounds of each type: a header outside them is refused before any body is kept.
struct Bound {
  Type type;
  std::uint32_t min;
  std::uint32_t max;
  bool evenLength;  // bodies of UTF-16 units
};
inline constexpr Bound kBounds[] = {
    {Type::kHello, kHelloBody, kHelloBody, false},
    {Type::kOpen, kWord, kWord, false},
    {Type::kCommand, kCommandHead, kCommandHead + kMaxRequestBytes, false},
    {Type::kClose, kWord, kWord, false},
    {Type::kNameRef, 2, 2 * kMaxNameUnits, true},
    {Type::kNameText, 2 * kWord, 2 * kWord, false},
    {Type::kBatch, kBatchHead, kMaxBatchRequestBytes, false},
    {Type::kUptime, 0, 0, false},
    {Type::kHelloOk, kHelloBody, kHelloBody, false},
    {Type::kAnswer, kAnswerHead, kAnswerHead + kMaxResponseBytes, false},
    {Type::kNameRefIs, kWord, kWord, false},
    {Type::kNameTextIs, kNameTextHead, kNameTextHead + 2 * kMaxNameUnits, true},
    {Type::kBatchAnswer, kBatchAnswerHead, kAnswerHead + kMaxResponseBytes, false},
    {Type::kUptimeIs, kUptimeBody, kUptimeBody, false},
    {Type::kRefused, kWord, kWord + kMaxReasonBytes, false},
};
inline constexpr std::uint32_t kMaxBody = kAnswerHead + kMaxResponseBytes;
static_assert(kHeaderSize + kMaxBody <= UINT32_MAX, "a whole frame's size fits 32 bits");
static_assert(kMaxRequestBytes + kCommandHead < kMaxBody, "the largest body is an answer");
static_assert(2ull * kMaxNameUnits + kNameTextHead < kMaxBody);
static_assert(kMaxBatchRequestBytes < kMaxBody);
static_assert(kBatchHead + 1ull * kMaxBatchCommands * kBatchEntryHead <= kMaxBatchRequestBytes,
              "a batch of the most commands without request bytes fits its bound");
static_assert(kBatchAnswerHead + 1ull * kMaxBatchCommands * kBatchAnswerEntryHead < kMaxBody);
static_assert([] {
  for (const Bound& b : kBounds) {
    if (b.min > b.max || b.max > kMaxBody || (b.evenLength && b.min % 2 != 0)) return false;
  }
  return true;
}());

// Which frames a reader takes: the daemon reads requests, the library reads answers.
enum class Side { kDaemon, kLibrary };

// The bound of type for a reader on side, or nullptr when that side never receives it.
const Bound* FindBound(Side side, std::uint16_t type);

struct Frame {
  Type type;
  std::span<const std::uint8_t> body;
};

// Takes bytes as they arrive and hands out whole frames. Between Next() calls it holds at most
// one frame's header and body plus the bytes of the latest Append.
class Reader {
 public:
  enum class Status { kFrame, kNeedMore, kFault };

  explicit Reader(Side side) : side_(side) {}

  void Append(const std::uint8_t* data, std::size_t size);
  // kFrame: frame holds the next frame, valid until the next Append or Next. kFault: the
  // stream broke the format; fault() says how, and the reader takes nothing more.
  Status Next(Frame& frame);
  const std::string& fault() const { return fault_; }
  // Bytes received and not yet handed out.
  std::size_t Pending() const { return buffer_.size() - start_; }

 private:
  Side side_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::string fault_;
};

// ---- the bodies, decoded. Each Decode returns nullopt unless the body is exactly its layout.

struct Hello {
  std::uint32_t magic;
  std::uint16_t version;
};
struct CommandRequest {
  std::uint32_t handle;
  std::uint32_t command;
  std::uint32_t responseCapacity;
  std::span<const std::uint8_t> request;
};
struct Answer {
  std::uint32_t status;
  std::span<const std::uint8_t> delivered;
};
// One command of a batch frame; request points into the frame's body.
struct BatchCommand {
  std::uint32_t command;
  std::uint32_t responseCapacity;
  std::span<const std::uint8_t> request;
};
struct BatchRequest {
  std::uint32_t handle;
  std::vector<BatchCommand> commands;
  // Bytes of the answer frame's body when every command fills its capacity: within the body
  // bound, checked by Decode, so the answer never needs more than that.
  std::uint64_t answerBound;
};
// The answer of one command of a batch; delivered points into the frame's body.
struct BatchAnswerEntry {
  std::uint32_t status;
  std::span<const std::uint8_t> delivered;
};
struct NameTextRequest {
  std::uint32_t ref;
  std::uint32_t capacity;
};
struct NameTextAnswer {
  std::uint32_t fullLength;
  std::u16string units;
};
struct RefusedBody {
  std::uint32_t reason;
  std::string text;
};

std::optional<Hello> DecodeHello(std::span<const std::uint8_t> body);
std::optional<CommandRequest> DecodeCommand(std::span<const std::uint8_t> body);
std::optional<Answer> DecodeAnswer(std::span<const std::uint8_t> body);
// One u32: kOpen, kClose, kNameRefIs.
std::optional<std::uint32_t> DecodeWord(std::span<const std::uint8_t> body);
// The text of a kNameRef body: units without a terminator, none of them 0.
std::optional<std::u16string> DecodeNameRef(std::span<const std::uint8_t> body);
std::optional<NameTextRequest> DecodeNameText(std::span<const std::uint8_t> body);
// Every command's head and request within the body, at most kMaxBatchCommands of them, each
// request at most kMaxRequestBytes, each capacity at most kMaxResponseBytes, and the answer's
// bound (BatchAnswerBytes) within the body bound; the count is checked against the body's
// length before any command is kept.
std::optional<BatchRequest> DecodeBatch(std::span<const std::uint8_t> body);
// Bytes of a batch answer's body for these capacities filled.
inline constexpr std::uint64_t BatchAnswerBytes(std::uint64_t count, std::uint64_t capacities) {
  return kBatchAnswerHead + count * kBatchAnswerEntryHead + capacities;
}
std::optional<NameTextAnswer> DecodeNameTextAnswer(std::span<const std::uint8_t> body);
std::optional<RefusedBody> DecodeRefused(std::span<const std::uint8_t> body);

// ---- the library's checks of an answer against the request it answers: its type, its
// layout, and that it delivers no more than was asked. nullopt: the answer breaks the format.

// kHelloOk of this magic and version.
std::optional<Hello> CheckHelloOk(const Frame& f);
// kNameRefIs: one word of type type.
std::optional<std::uint32_t> CheckWord(const Frame& f, Type type);
// kAnswer to a command that offered capacity bytes.
std::optional<Answer> CheckAnswer(const Frame& f, std::uint32_t capacity);
// kBatchAnswer to a batch whose commands offered capacities: one answer per command, each
// delivering no more than its command offered, and nothing after the last.
std::optional<std::vector<BatchAnswerEntry>> CheckBatchAnswer(
    const Frame& f, std::span<const std::uint32_t> capacities);
// kUptimeIs: the uptime in microseconds, or nullopt inside when the agent does not know it.
std::optional<std::optional<std::uint64_t>> CheckUptime(const Frame& f);
// kNameTextIs to a request for capacity units (the terminator's included), delivering exactly
// the head of the text that fits with its terminator.
std::optional<NameTextAnswer> CheckNameTextAnswer(const Frame& f, std::uint32_t capacity);

// ---- encoding: each appends one whole frame to out.

void EncodeHello(std::vector<std::uint8_t>& out, Type type, std::uint16_t version = kVersion);
void EncodeOpen(std::vector<std::uint8_t>& out, std::uint32_t handle);
// request.size() must be at most kMaxRequestBytes and capacity at most kMaxResponseBytes.
void EncodeCommand(std::vector<std::uint8_t>& out, std::uint32_t handle, std::uint32_t command,
                   std::uint32_t capacity, std::span<const std::uint8_t> request);
// delivered.size() must be at most kMaxResponseBytes.
void EncodeAnswer(std::vector<std::uint8_t>& out, std::uint32_t status,
                  std::span<const std::uint8_t> delivered);
// kOpen, kClose, kNameRefIs.
void EncodeWord(std::vector<std::uint8_t>& out, Type type, std::uint32_t value);
// 1 to kMaxNameUnits units, none of them 0.
void EncodeNameRef(std::vector<std::uint8_t>& out, std::u16string_view text);
void EncodeNameText(std::vector<std::uint8_t>& out, std::uint32_t ref, std::uint32_t capacity);
// units.size() must be at most kMaxNameUnits.
void EncodeNameTextAnswer(std::vector<std::uint8_t>& out, std::uint32_t fullLength,
                          std::u16string_view units);
// A batch frame's head; each command follows with AppendBatchCommand. The caller keeps to the
// bounds DecodeBatch checks and patches nothing: the head's length and count are final.
void EncodeBatchHead(std::vector<std::uint8_t>& out, std::uint32_t handle, std::uint32_t count,
                     std::uint32_t bodySize);
void AppendBatchCommand(std::vector<std::uint8_t>& out, std::uint32_t command,
                        std::uint32_t capacity, std::span<const std::uint8_t> request);
// Bytes of one command in a batch frame's body.
inline constexpr std::uint64_t BatchCommandBytes(std::uint64_t requestLength) {
  return kBatchEntryHead + requestLength;
}
// The answer's head, for bodySize bytes in all; each answer follows with AppendBatchAnswer.
void EncodeBatchAnswerHead(std::vector<std::uint8_t>& out, std::uint32_t count,
                           std::uint32_t bodySize);
void AppendBatchAnswer(std::vector<std::uint8_t>& out, std::uint32_t status,
                       std::span<const std::uint8_t> delivered);
// nullopt: the agent does not know its uptime.
void EncodeUptime(std::vector<std::uint8_t>& out, std::optional<std::uint64_t> microseconds);
void EncodeUptimeRequest(std::vector<std::uint8_t>& out);
// text is cut to kMaxReasonBytes.
void EncodeRefused(std::vector<std::uint8_t>& out, Refusal reason, std::string_view text);

}  // namespace zxcomm::frame

#endif
