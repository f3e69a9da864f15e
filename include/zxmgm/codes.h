// Every code a CzxMgmRetVal can carry from this project: the codes the library produces itself
// and the statuses of the command library and of this project's agents, which reach a caller
// unchanged as codes. The agents take their statuses from here too, so that one number has
// one name and one meaning.
//
// Only 12 means two things: from CzxMgmServer::GetCard it is "no such card"; from a command
// it is the agent's "busy", which only the plain sender (starting or stopping a trace) hands
// on, since the retrying sender repeats the command instead.
#ifndef ZXMGM_CODES_H
#define ZXMGM_CODES_H

#include <cstdint>

namespace zxmgm {

// Codes of the library's own.
inline constexpr std::uint32_t kCodeSuccess = 0;  // success
// The command library opened no handle; nothing was sent.
inline constexpr std::uint32_t kCodeNoHandle = 1;
inline constexpr std::uint32_t kCodeNoSuchCard = 12;  // GetCard: no card has that number
inline constexpr std::uint32_t kCodeNoSuchPort = 13;  // GetPort: no port has that number
// GetDlci: no circuit has that DLCI; a circuit query: the agent no longer lists the DLCI.
inline constexpr std::uint32_t kCodeNoSuchDlci = 14;
// GetProtocol: the port is initialised but holds no protocol service.
inline constexpr std::uint32_t kCodeNoProtocol = 16;
inline constexpr std::uint32_t kCodeServerNotInit = 17;  // the server is not initialised
inline constexpr std::uint32_t kCodeCardNotInit = 18;    // the card is not initialised
inline constexpr std::uint32_t kCodePortNotInit = 19;    // the port is not initialised
inline constexpr std::uint32_t kCodeDialerNoOwner = 21;  // the dialer has no owning port
// The frame relay service is not initialised, or a circuit belongs to no service.
inline constexpr std::uint32_t kCodeFrameRelayNotInit = 22;
// A listing's response buffer or a port's protocol service could not be allocated.
inline constexpr std::uint32_t kCodeNoMemory = 27;
inline constexpr std::uint32_t kCodeNoRouter = 28;  // GetRouter: no router object is offered
// The port summary names a protocol type other than 0, 1 and 200.
inline constexpr std::uint32_t kCodeUnsupportedProtocol = 32;

// Statuses of the command library and of this project's agents, passed through as codes.
inline constexpr std::uint32_t kStatusOk = kCodeSuccess;   // the command was carried out
inline constexpr std::uint32_t kStatusUnknownCommand = 2;  // the command is not in the index
inline constexpr std::uint32_t kStatusMalformed = 3;       // wrong request length or fields
// The response buffer is too short: it holds the head of the answer.
inline constexpr std::uint32_t kStatusShortBuffer = 4;
inline constexpr std::uint32_t kStatusNoCard = 5;         // the agent has no such card
inline constexpr std::uint32_t kStatusNoPort = 6;         // the agent has no such port
inline constexpr std::uint32_t kStatusNoCircuit = 7;      // the agent has no such circuit
inline constexpr std::uint32_t kStatusNotFrameRelay = 8;  // the port does not run frame relay
inline constexpr std::uint32_t kStatusNoTrace = 9;        // no trace matches the request
// The agent is reached but gives this client no handle: those it may hold (a daemon's share of
// each user) or all the agent has are in use. Final for that handle; a later open may succeed.
inline constexpr std::uint32_t kStatusNoHandleFree = 10;
// The agent is gone; a transport that loses its agent says so, never busy.
inline constexpr std::uint32_t kStatusUnreachable = 11;
// The agent is busy; the same command may be sent again.
inline constexpr std::uint32_t kStatusBusy = 12;

// Where a code arose, for code 12.
enum class CodeOrigin {
  kCommand,     // the result of a command: 12 is the agent's busy
  kCardLookup,  // CzxMgmServer::GetCard: 12 is no such card
};

// A one-line meaning of code as it arises at origin; "unknown code" for a number that no
// part of this project produces. Never null.
constexpr const char* CodeMeaning(std::uint32_t code, CodeOrigin origin) {
  switch (code) {
    case kCodeSuccess:
      return "success";
    case kCodeNoHandle:
      return "no command handle: the agent cannot be opened";
    case kStatusUnknownCommand:
      return "unknown command";
    case kStatusMalformed:
      return "malformed request";
    case kStatusShortBuffer:
      return "response buffer too short";
    case kStatusNoCard:
      return "the agent has no such card";
    case kStatusNoPort:
      return "the agent has no such port";
    case kStatusNoCircuit:
      return "the agent has no such circuit";
    case kStatusNotFrameRelay:
      return "not a frame relay port";
    case kStatusNoTrace:
      return "no such trace";
    case kStatusNoHandleFree:
      return "no handle free: the agent's handles for this client are in use";
    case kStatusUnreachable:
      return "agent unreachable";
    case kStatusBusy:
      static_assert(kStatusBusy == kCodeNoSuchCard);
      return origin == CodeOrigin::kCardLookup ? "no such card" : "agent busy";
    case kCodeNoSuchPort:
      return "no such port";
    case kCodeNoSuchDlci:
      return "no such circuit";
    case kCodeNoProtocol:
      return "no protocol service";
    case kCodeServerNotInit:
      return "server not initialised";
    case kCodeCardNotInit:
      return "card not initialised";
    case kCodePortNotInit:
      return "port not initialised";
    case kCodeDialerNoOwner:
      return "dialer without port";
    case kCodeFrameRelayNotInit:
      return "frame relay service not initialised";
    case kCodeNoMemory:
      return "out of memory";
    case kCodeNoRouter:
      return "routers not offered";
    case kCodeUnsupportedProtocol:
      return "unsupported protocol type";
    default:
      return "unknown code";
  }
}

// A one-line meaning of code where its origin is not known: 12 names both of its meanings.
constexpr const char* CodeMeaning(std::uint32_t code) {
  return code == kStatusBusy ? "agent busy (from GetCard: no such card)"
                             : CodeMeaning(code, CodeOrigin::kCommand);
}

}  // namespace zxmgm

#endif
