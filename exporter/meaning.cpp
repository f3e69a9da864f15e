#include "meaning.h"

namespace zxexp {

// The codes that the library and the agents of this project give; kept here until the
// library's codes header offers the table.
const char* Meaning(std::uint32_t code) {
  switch (code) {
    case 0:
      return "success";
    case 1:
      return "no command handle: the agent cannot be opened";
    case 2:
      return "unknown command";
    case 3:
      return "malformed request";
    case 4:
      return "response buffer too short";
    case 5:
      return "the agent has no such card";
    case 6:
      return "the agent has no such port";
    case 7:
      return "the agent has no such circuit";
    case 8:
      return "not a frame relay port";
    case 9:
      return "no such trace";
    case 11:
      return "agent unreachable";
    case 12:
      return "agent busy or no such card";
    case 13:
      return "no such port";
    case 14:
      return "no such circuit";
    case 16:
      return "no protocol service";
    case 17:
      return "server not initialised";
    case 18:
      return "card not initialised";
    case 19:
      return "port not initialised";
    case 21:
      return "dialer without port";
    case 22:
      return "frame relay service not initialised";
    case 27:
      return "out of memory";
    case 28:
      return "routers not offered";
    case 32:
      return "unsupported protocol type";
    default:
      return "unknown code";
  }
}

}  // namespace zxexp
