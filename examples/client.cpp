// A small management client: discover the host's cards, print the tree, read one circuit's
// statistics, and say what went wrong when something does.
//
// Build it against the installed library, with CMake (CMakeLists.txt beside this file) or with
// pkg-config alone:
//   g++ -std=c++20 client.cpp $(pkg-config --cflags --libs zxmgm zxmgm-zxcomm) -o client
// zxmgm-zxcomm is the command library: its default agent is the simulated one, on the host
// description named by $ZXMGM_HOST (else a built-in host), or the agent daemon with
// ZXMGM_AGENT=unix:/run/zxmgm/agent.sock.
#include <cstdint>
#include <cstdio>

#include <zxmgm/codes.h>
#include <zxmgm/zxmgm.h>

namespace {

// Every call answers a CzxMgmRetVal: GetBool() says whether it worked, GetdwCode() why not.
// zxmgm::CodeMeaning turns the code into words; code 12 means "no such card" from a card
// lookup and "agent busy" from a command, so the caller says which it asked.
bool Ok(const CzxMgmRetVal& result, const char* what,
        zxmgm::CodeOrigin origin = zxmgm::CodeOrigin::kCommand) {
  if (result.GetBool()) return true;
  std::fprintf(stderr, "%s: code %u: %s\n", what, static_cast<unsigned>(result.GetdwCode()),
               zxmgm::CodeMeaning(result.GetdwCode(), origin));
  return false;
}

}  // namespace

int main() {
  // One server object per program; Init discovers the whole tree through the agent.
  CzxMgmServer server;
  if (!Ok(server.Init(), "discovery")) return 1;

  // The tree: cards, their ports, each port's protocol service, a frame relay service's
  // circuits. The lists belong to the server; they live as long as it does.
  CList<CzxMgmCard, CzxMgmCard&>* cards = nullptr;
  if (!Ok(server.GetCardList(&cards), "card list")) return 1;
  CzxMgmFrameRelayCircuit* someCircuit = nullptr;
  for (CzxMgmCard& card : *cards) {
    std::printf("card %u\n", static_cast<unsigned>(card.GetdwCardNum()));
    CList<CzxMgmPort, CzxMgmPort&>* ports = nullptr;
    if (!Ok(card.GetPortList(&ports), "port list")) continue;
    for (CzxMgmPort& port : *ports) {
      std::printf("  port %u", static_cast<unsigned>(port.GetdwPortNum()));
      // A port whose discovery failed holds no service: its code tells why.
      CzxMgmProtocol* protocol = nullptr;
      if (!port.GetProtocol(&protocol).GetBool() || protocol == nullptr) {
        std::printf("  not initialised\n");
        continue;
      }
      auto* frameRelay = dynamic_cast<CzxMgmFrameRelay*>(protocol);
      if (frameRelay == nullptr) {
        std::printf("  type %u\n", static_cast<unsigned>(protocol->GetdwProtocol()));
        continue;
      }
      std::printf("  frame relay\n");
      CList<CzxMgmFrameRelayCircuit, CzxMgmFrameRelayCircuit&>* circuits = nullptr;
      if (!Ok(frameRelay->GetDlciList(&circuits), "circuit list")) continue;
      for (CzxMgmFrameRelayCircuit& circuit : *circuits) {
        std::printf("    dlci %u\n", static_cast<unsigned>(circuit.GetdwDlciNum()));
        if (someCircuit == nullptr) someCircuit = &circuit;
      }
    }
  }

  // One circuit's statistics: the counters are unsigned 32-bit numbers that wrap.
  if (someCircuit != nullptr) {
    CzxMgmDLCIStat stat;
    if (!Ok(someCircuit->GetCircuitEntry(stat), "circuit statistics")) return 1;
    std::printf("dlci %u: %u frames and %u bytes sent, %u frames and %u bytes received\n",
                static_cast<unsigned>(stat.Getdlci()),
                static_cast<std::uint32_t>(stat.Getframe_sent()),
                static_cast<std::uint32_t>(stat.GetBytes_sent()),
                static_cast<std::uint32_t>(stat.Getframe_recv()),
                static_cast<std::uint32_t>(stat.GetBytes_recv()));
  }

  // A failure, on purpose: no host has card 4000000000. The lookup answers code 12, which a
  // card lookup means as "no such card".
  CzxMgmCard* missing = nullptr;
  if (!Ok(server.GetCard(4000000000u, &missing), "card 4000000000",
          zxmgm::CodeOrigin::kCardLookup)) {
    std::printf("card 4000000000: not there, as expected\n");
  }
  return 0;
}
