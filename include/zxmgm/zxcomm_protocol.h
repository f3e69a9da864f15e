// The agent's protocol: the numbered commands, the length of each request, and the layout of
// every request and answer record, with the little-endian loads and stores that read and
// write them. The library, the simulated agent, the console, the benchmarks and the fuzz
// targets all take these facts from here; the tests keep their own bytes as the independent
// check. Records are little-endian with fixed offsets; nothing here is ever cast to a struct.
#ifndef ZXMGM_ZXCOMM_PROTOCOL_H
#define ZXMGM_ZXCOMM_PROTOCOL_H

#include <bit>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "records are exchanged with the command library in host byte order");

namespace zxcomm {

// ---- Little-endian loads and stores on byte buffers.

constexpr std::uint16_t LoadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
constexpr std::uint32_t LoadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
constexpr void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void StoreU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// ---- The command index: the only commands there are.

inline constexpr std::uint32_t kCmdCardList = 1;      // card records, count then fetch
inline constexpr std::uint32_t kCmdCardInfo = 2;      // one card record and its port records
inline constexpr std::uint32_t kCmdPortInfo = 3;      // port summary
inline constexpr std::uint32_t kCmdPortStat = 4;      // port statistics
inline constexpr std::uint32_t kCmdFrameRelay = 6;    // frame relay summary and circuit records
inline constexpr std::uint32_t kCmdCircuitStat = 10;  // statistics of one circuit
inline constexpr std::uint32_t kCmdDialerInfo = 12;   // dialer summary
inline constexpr std::uint32_t kCmdTraceAdd = 13;     // start a trace (no answer)
inline constexpr std::uint32_t kCmdTraceRemove = 14;  // stop a trace (no answer)
inline constexpr std::uint32_t kCmdTraceList = 15;    // trace records, count then fetch
inline constexpr std::uint32_t kCmdRefresh = 16;  // port update from configuration, or card reset

inline constexpr std::uint32_t kCommands[] = {
    kCmdCardList,   kCmdCardInfo, kCmdPortInfo,    kCmdPortStat,  kCmdFrameRelay, kCmdCircuitStat,
    kCmdDialerInfo, kCmdTraceAdd, kCmdTraceRemove, kCmdTraceList, kCmdRefresh};

constexpr bool IsIndexedCommand(std::uint32_t command) {
  for (std::uint32_t c : kCommands) {
    if (c == command) return true;
  }
  return false;
}

// ---- Records. Each namespace names one record: kSize, then the offset of each field.

// Head of a counted answer (commands 1 and 15).
namespace count_head {
inline constexpr std::uint32_t kSize = 4;
inline constexpr std::uint32_t kCount = 0;  // u32: number of records that follow
}  // namespace count_head

// Request of command 2.
namespace card_request {
inline constexpr std::uint32_t kSize = 4;
inline constexpr std::uint32_t kCard = 0;  // u32: card number
}  // namespace card_request

// Request of commands 3, 4, 6 and 12; the head of the circuit and refresh requests too.
namespace port_request {
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kCard = 0;  // u32: card number
inline constexpr std::uint32_t kPort = 4;  // u32: port number
}  // namespace port_request

// Request of command 10.
namespace circuit_request {
inline constexpr std::uint32_t kSize = 12;
inline constexpr std::uint32_t kCard = 0;      // u32: card number
inline constexpr std::uint32_t kPort = 4;      // u32: port number
inline constexpr std::uint32_t kPortRef = 8;   // u16: the circuit's port reference number
inline constexpr std::uint32_t kPadding = 10;  // u16: zero
}  // namespace circuit_request

// Request of command 16.
namespace refresh_request {
inline constexpr std::uint32_t kSize = 12;
inline constexpr std::uint32_t kCard = 0;     // u32: card number
inline constexpr std::uint32_t kPort = 4;     // u32: port number; 0 resets the whole card
inline constexpr std::uint32_t kAction = 8;   // u32: always kRefresh
inline constexpr std::uint32_t kRefresh = 7;  // the one action there is
}  // namespace refresh_request

// Answers of command 16: the library reads neither, it only offers the buffer.
namespace card_reset_answer {
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kCard = 0;           // u32: card number
inline constexpr std::uint32_t kTracesStopped = 4;  // u32: traces the reset removed
}  // namespace card_reset_answer
namespace port_update_answer {
inline constexpr std::uint32_t kSize = 4;
inline constexpr std::uint32_t kProtocol = 0;  // u32: the port's protocol type afterwards
}  // namespace port_update_answer

// Card record of commands 1 (behind the count) and 2 (at the head).
namespace card_record {
inline constexpr std::uint32_t kSize = 16;
inline constexpr std::uint32_t kCard = 0;       // u32: card number
inline constexpr std::uint32_t kInfo1 = 4;      // u32: uninterpreted
inline constexpr std::uint32_t kPortCount = 8;  // u32: number of port records command 2 holds
inline constexpr std::uint32_t kInfo3 = 12;     // u32: uninterpreted
}  // namespace card_record

// Port summary of command 3; behind the card record of command 2 the same six words are a port
// record, of which the library takes words 0-4.
namespace port_record {
inline constexpr std::uint32_t kSize = 24;
inline constexpr std::uint32_t kPort = 0;      // u32: port number
inline constexpr std::uint32_t kInfo1 = 4;     // u32: nonzero when the summary is delivered
inline constexpr std::uint32_t kProtocol = 8;  // u32: protocol type, kProtocol* below
inline constexpr std::uint32_t kInfo3 = 12;    // u32: uninterpreted
inline constexpr std::uint32_t kInfo4 = 16;    // u32: uninterpreted
inline constexpr std::uint32_t kInfo5 = 20;    // u32: uninterpreted; not taken from command 2
}  // namespace port_record

// Protocol types of a port record.
inline constexpr std::uint32_t kProtocolPlain = 0;       // a plain service
inline constexpr std::uint32_t kProtocolFrameRelay = 1;  // a frame relay service with circuits
inline constexpr std::uint32_t kProtocolDefault = 200;   // a plain service of type 200

// Port statistics of command 4: eleven u32 words.
namespace port_stat {
inline constexpr std::uint32_t kSize = 44;
inline constexpr std::uint32_t kFramesOut = 0;            // u32: frames sent
inline constexpr std::uint32_t kFramesIn = 4;             // u32: frames received
inline constexpr std::uint32_t kBytesOut = 8;             // u32: bytes sent
inline constexpr std::uint32_t kBytesIn = 12;             // u32: bytes received
inline constexpr std::uint32_t kCrcErrors = 16;           // u32: frames with a bad check sequence
inline constexpr std::uint32_t kAborts = 20;              // u32: aborted frames
inline constexpr std::uint32_t kOverruns = 24;            // u32: receive overruns
inline constexpr std::uint32_t kUnderruns = 28;           // u32: transmit underruns
inline constexpr std::uint32_t kLineState = 32;           // u32: word 8, never taken over
inline constexpr std::uint32_t kCarrierTransitions = 36;  // u32: carrier changes
inline constexpr std::uint32_t kCounterSeconds = 40;      // u32: seconds the counters ran
}  // namespace port_stat

// Dialer summary of command 12: two uninterpreted u32 words.
namespace dialer_answer {
inline constexpr std::uint32_t kSize = 8;
inline constexpr std::uint32_t kInfo0 = 0;  // u32
inline constexpr std::uint32_t kInfo1 = 4;  // u32
}  // namespace dialer_answer

// Frame relay summary at the head of command 6; the circuit records follow it.
namespace fr_summary {
inline constexpr std::uint32_t kSize = 104;
inline constexpr std::uint32_t kCard = 0;   // u32: card number
inline constexpr std::uint32_t kPort = 4;   // u32: port number
inline constexpr std::uint32_t kLmi = 8;    // u16: 0 none, 1 Annex D, 2 Annex A, 3 consortium
inline constexpr std::uint32_t kRole = 10;  // u16: 1 DTE, 2 DCE
inline constexpr std::uint32_t kPollSeconds = 12;         // u16: link integrity poll interval
inline constexpr std::uint32_t kFullEnquiryEvery = 14;    // u16: polls per full status enquiry
inline constexpr std::uint32_t kMaxCircuits = 16;         // u16: circuits the port may carry
inline constexpr std::uint32_t kCircuitCount = 18;        // u8: circuit records that follow (0-255)
inline constexpr std::uint32_t kErrorThreshold = 19;      // u8: errors before the link is down
inline constexpr std::uint32_t kMonitoredEvents = 20;     // u8: window of monitored polls
inline constexpr std::uint32_t kLineState = 21;           // u8: the port's line state
inline constexpr std::uint32_t kEnquiriesSent = 24;       // u32: status enquiries sent
inline constexpr std::uint32_t kEnquiriesAnswered = 28;   // u32: status enquiries answered
inline constexpr std::uint32_t kFullEnquiries = 32;       // u32: full status enquiries
inline constexpr std::uint32_t kErrors = 36;              // u32: link errors
inline constexpr std::uint32_t kActive = 40;              // u32: active circuits
inline constexpr std::uint32_t kInactive = 44;            // u32: circuits not active
inline constexpr std::uint32_t kTotal = 48;               // u32: circuits on the port
inline constexpr std::uint32_t kReserved = 52;            // bytes 22-23 and 52-103 are zero
inline constexpr std::uint32_t kMaxCircuitRecords = 255;  // what the count byte can say
}  // namespace fr_summary

// Brief status of one circuit, behind the frame relay summary of command 6.
namespace circuit_record {
inline constexpr std::uint32_t kSize = 6;
inline constexpr std::uint32_t kDlci = 0;      // u16: DLCI number
inline constexpr std::uint32_t kPortRef = 2;   // u16: the agent's key for the circuit's statistics
inline constexpr std::uint32_t kStatus = 4;    // u16: kInvalid, kActive, kInactive
inline constexpr std::uint16_t kInvalid = 1;   // status: the circuit is configured but invalid
inline constexpr std::uint16_t kActive = 2;    // status: the circuit carries traffic
inline constexpr std::uint16_t kInactive = 3;  // status: the circuit is down
}  // namespace circuit_record

// Statistics of one circuit, the answer of command 10; natural alignment, signed counters.
namespace circuit_stat {
inline constexpr std::uint32_t kSize = 72;
inline constexpr std::uint32_t kUnit = 0;              // u16: card number
inline constexpr std::uint32_t kPortRef = 2;           // u16: port reference number
inline constexpr std::uint32_t kDlci = 4;              // u16: DLCI number
inline constexpr std::uint32_t kPadding1 = 6;          // 2 bytes, zero
inline constexpr std::uint32_t kFramesSent = 8;        // i32
inline constexpr std::uint32_t kFramesReceived = 12;   // i32
inline constexpr std::uint32_t kBytesSent = 16;        // i32
inline constexpr std::uint32_t kBytesReceived = 20;    // i32
inline constexpr std::uint32_t kUps = 24;              // i32: times the circuit came up
inline constexpr std::uint32_t kDowns = 28;            // i32: times it went down
inline constexpr std::uint32_t kBecn = 32;             // i32: backward congestion notices
inline constexpr std::uint32_t kFecn = 36;             // i32: forward congestion notices
inline constexpr std::uint32_t kCreationTime = 40;     // i32: hundredths of a second of uptime
inline constexpr std::uint32_t kLastChange = 44;       // i32: hundredths of a second of uptime
inline constexpr std::uint32_t kWindowOverflows = 48;  // i32: receive window overflows
inline constexpr std::uint32_t kSegmentFlushes = 52;   // i32: flushed segments
inline constexpr std::uint32_t kCommittedBurst = 56;   // u16
inline constexpr std::uint32_t kExcessBurst = 58;      // u16
inline constexpr std::uint32_t kThroughput = 60;       // u16
inline constexpr std::uint32_t kPadding2 = 62;         // 2 bytes, zero
inline constexpr std::uint32_t kTxNegXid = 64;         // i32: negotiation frames sent
inline constexpr std::uint32_t kRxNegXid = 68;         // i32: negotiation frames received
}  // namespace circuit_stat

// Trace record: the request of commands 13 and 14, and each record of command 15.
namespace trace_record {
inline constexpr std::uint32_t kSize = 40;
inline constexpr std::uint32_t kCard = 0;     // u32: card number
inline constexpr std::uint32_t kPort = 4;     // u32: port number
inline constexpr std::uint32_t kNameRef = 8;  // u32: a name reference, never an address
inline constexpr std::uint32_t kParams = 12;  // u32 × kParamCount: the caller's parameters
inline constexpr std::uint32_t kParamCount = 7;
}  // namespace trace_record

// The request length of command, or kNotACommand outside the index.
inline constexpr std::uint32_t kNotACommand = UINT32_MAX;
constexpr std::uint32_t RequestSize(std::uint32_t command) {
  switch (command) {
    case kCmdCardList:
    case kCmdTraceList:
      return 0;
    case kCmdCardInfo:
      return card_request::kSize;
    case kCmdPortInfo:
    case kCmdPortStat:
    case kCmdFrameRelay:
    case kCmdDialerInfo:
      return port_request::kSize;
    case kCmdCircuitStat:
      return circuit_request::kSize;
    case kCmdRefresh:
      return refresh_request::kSize;
    case kCmdTraceAdd:
    case kCmdTraceRemove:
      return trace_record::kSize;
    default:
      return kNotACommand;
  }
}

// Size of a listing's answer: head + count records, 64 bits wide so that it never wraps.
constexpr std::uint64_t ListingBytes(std::uint32_t head, std::uint32_t count,
                                     std::uint32_t record) {
  return static_cast<std::uint64_t>(head) + static_cast<std::uint64_t>(count) * record;
}

// ---- Compile-time checks of the layouts.

static_assert(card_record::kInfo3 + 4 == card_record::kSize);
static_assert(port_record::kInfo5 + 4 == port_record::kSize);
static_assert(port_stat::kCounterSeconds + 4 == port_stat::kSize && port_stat::kSize == 11 * 4);
static_assert(dialer_answer::kInfo1 + 4 == dialer_answer::kSize);
static_assert(fr_summary::kTotal + 4 == fr_summary::kReserved &&
              fr_summary::kReserved < fr_summary::kSize);
static_assert(fr_summary::kLineState + 1 + 2 == fr_summary::kEnquiriesSent);
static_assert(circuit_record::kStatus + 2 == circuit_record::kSize);
static_assert(circuit_stat::kRxNegXid + 4 == circuit_stat::kSize);
static_assert(trace_record::kParams + 4 * trace_record::kParamCount == trace_record::kSize);
static_assert(circuit_request::kPadding + 2 == circuit_request::kSize);
static_assert(refresh_request::kAction + 4 == refresh_request::kSize);
static_assert(port_request::kPort + 4 == port_request::kSize &&
              port_request::kSize <= circuit_request::kSize);

}  // namespace zxcomm

#endif
