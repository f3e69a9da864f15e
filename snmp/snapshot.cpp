#include "snapshot.h"

#include <algorithm>
#include <string>

#include <zxmgm/zxcomm_protocol.h>
#include <zxmgm/zxmgm.h>

namespace zxsnmp {
namespace {

using BriefList = CList<CzxMgmDLCIBriefInfo, CzxMgmDLCIBriefInfo&>;

constexpr std::uint32_t kMaxIfIndex = 2147483647;
constexpr std::uint32_t kPortsPerCard = 1000;

// The frame relay summary's fields that the tables show.
struct FrameRelaySummary {
  std::uint16_t lmi, pollSeconds, fullEnquiry, maxCircuits;
  std::uint8_t errorThreshold, monitoredEvents;
};

FrameRelaySummary DecodeSummary(const CzxMgmFrameRelayInfo& info) {
  namespace f = zxcomm::fr_summary;
  static_assert(CzxMgmFrameRelayInfo::kSize == f::kSize);
  const std::uint8_t* b = info.GetBytes();
  return FrameRelaySummary{zxcomm::LoadU16(b + f::kLmi),
                           zxcomm::LoadU16(b + f::kPollSeconds),
                           zxcomm::LoadU16(b + f::kFullEnquiryEvery),
                           zxcomm::LoadU16(b + f::kMaxCircuits),
                           b[f::kErrorThreshold],
                           b[f::kMonitoredEvents]};
}

std::uint32_t StateOf(std::uint16_t status) {
  if (status == kStateActive || status == kStateInactive) return status;
  return kStateInvalid;
}

std::string Where(std::uint32_t card, std::uint32_t port) {
  return "card " + std::to_string(card) + " port " + std::to_string(port);
}

std::string Failed(const std::string& what, const CzxMgmRetVal& r) {
  return what + ": code " + std::to_string(r.GetdwCode()) + ", " +
         zxmgm::CodeMeaning(r.GetdwCode());
}

}  // namespace

bool IfIndexOf(std::uint32_t base, std::uint32_t card, std::uint32_t port, std::uint32_t& ifIndex) {
  if (port >= kPortsPerCard) return false;
  const std::uint64_t v = std::uint64_t{base} + std::uint64_t{card} * kPortsPerCard + port;
  if (v == 0 || v > kMaxIfIndex) return false;
  ifIndex = static_cast<std::uint32_t>(v);
  return true;
}

std::uint32_t ManagerTicks(std::uint32_t event, std::uint32_t hostNow, std::uint32_t sysUpTime) {
  const std::uint32_t age = event >= hostNow ? 0 : hostNow - event;
  return age >= sysUpTime ? 0 : sysUpTime - age;
}

std::uint32_t DlcmiState(std::uint16_t lmi) {
  switch (lmi) {
    case 1:
      return 3;  // ANSI T1.617 Annex D: ansiT1617D
    case 2:
      return 5;  // ITU-T Q.933 Annex A: itut933A
    case 3:
      return 2;  // the consortium's LMI: lmiRev1
    default:
      return 1;  // none, or a type the MIB has no name for: noLmiConfigured
  }
}

SweepResult Sweep(CzxMgmServer& server, const SweepOptions& options, Snapshot& out) {
  SweepResult result;
  out = Snapshot{};
  server.Reset();
  if (const CzxMgmRetVal r = server.Init(); !r.GetBool()) {
    result.code = r.GetdwCode();
    return result;
  }
  result.ok = true;

  // Event times arrive in host uptime; convert them once the sweep knows the host's clock.
  std::vector<CircuitRow> circuits;
  circuits.reserve(options.expectedCircuits);
  std::uint32_t hostUptimeSeconds = 0;
  BriefList brief;
  std::vector<const CzxMgmDLCIBriefInfo*> byDlci;

  for (CzxMgmCard& card : server.GetcardList()) {
    for (const CzxMgmPort& constPort : card.GetportList()) {
      auto& port = const_cast<CzxMgmPort&>(constPort);
      const std::uint32_t c = port.GetdwCardNum(), p = port.GetdwPortNum();
      std::uint32_t ifIndex = 0;
      if (!IfIndexOf(options.ifIndexBase, c, p, ifIndex)) {
        result.problems.push_back(Where(c, p) + ": no interface index under the rule, left out");
        continue;
      }
      CzxMgmProtocol* protocol = nullptr;
      const bool hasProtocol = port.GetProtocol(&protocol).GetBool() && protocol != nullptr;

      PortStatRow stat{ifIndex, c, p, 0, {}};
      if (hasProtocol) {
        stat.protocol = protocol->GetdwProtocol();
      } else {
        // A port of a type the library does not support has no service to ask; its summary
        // still names the type.
        CzxMgmPortInfo summary;
        if (port.GetInfo(summary).GetBool()) stat.protocol = summary.GetdwProtocol();
      }
      CzxMgmPortStat s;
      if (const CzxMgmRetVal r = port.GetStat(s); r.GetBool()) {
        const std::uint32_t w[11] = {s.dwStat0, s.dwStat1, s.dwStat2, s.dwStat3,
                                     s.dwStat4, s.dwStat5, s.dwStat6, s.dwStat7,
                                     s.dwStat8, s.dwStat9, s.dwStat10};
        std::copy(std::begin(w), std::end(w), stat.words);
        hostUptimeSeconds = std::max(hostUptimeSeconds, s.dwStat10);
        out.ports.push_back(stat);
      } else {
        result.problems.push_back(Failed(Where(c, p) + ": statistics", r));
      }

      if (!hasProtocol || protocol->GetdwProtocol() != zxcomm::kProtocolFrameRelay) continue;
      auto* fr = dynamic_cast<CzxMgmFrameRelay*>(protocol);
      if (fr == nullptr) continue;
      CzxMgmFrameRelayInfo info;
      if (const CzxMgmRetVal r = fr->GetInfo(info); !r.GetBool()) {
        result.problems.push_back(Failed(Where(c, p) + ": frame relay summary", r));
        continue;
      }
      if (const CzxMgmRetVal r = fr->GetDlciStatusList(brief); !r.GetBool()) {
        result.problems.push_back(Failed(Where(c, p) + ": circuit list", r));
        continue;
      }
      const FrameRelaySummary sum = DecodeSummary(info);
      PortRow row;
      row.ifIndex = ifIndex;
      row.card = c;
      row.port = p;
      row.state = DlcmiState(sum.lmi);
      row.pollSeconds = sum.pollSeconds;
      row.fullEnquiry = sum.fullEnquiry;
      row.errorThreshold = sum.errorThreshold;
      row.monitoredEvents = sum.monitoredEvents;
      row.maxCircuits = sum.maxCircuits;

      // The circuit list in DLCI order, the agent's order kept among equal DLCIs, so that a
      // lookup finds the first record of a DLCI as the library's own lookups do.
      byDlci.clear();
      for (const CzxMgmDLCIBriefInfo& b : brief) byDlci.push_back(&b);
      std::stable_sort(byDlci.begin(), byDlci.end(), [](const auto* x, const auto* y) {
        return x->GetwDlciNum() < y->GetwDlciNum();
      });
      for (const CzxMgmFrameRelayCircuit& constCircuit : fr->GetdlciList()) {
        auto& circuit = const_cast<CzxMgmFrameRelayCircuit&>(constCircuit);
        const std::uint32_t dlci = circuit.GetdwDlciNum();
        const auto at = std::lower_bound(
            byDlci.begin(), byDlci.end(), dlci,
            [](const CzxMgmDLCIBriefInfo* b, std::uint32_t d) { return b->GetwDlciNum() < d; });
        if (at == byDlci.end() || (*at)->GetwDlciNum() != dlci) continue;  // gone since discovery
        const CzxMgmDLCIBriefInfo* found = *at;
        CzxMgmDLCIStat st;
        if (const CzxMgmRetVal r = circuit.GetCircuitEntry(st); !r.GetBool()) {
          if (r.GetdwCode() != zxmgm::kCodeNoSuchDlci) {
            result.problems.push_back(
                Failed(Where(c, p) + " dlci " + std::to_string(dlci) + ": statistics", r));
          }
          continue;
        }
        if (dlci > 1023) row.addressLen = 3;  // a 16-bit DLCI needs the three-octet address
        CircuitRow cr;
        cr.ifIndex = ifIndex;
        cr.dlci = dlci;
        cr.card = c;
        cr.port = p;
        cr.portRef = found->GetwPortRefNum();
        cr.state = StateOf(found->GetwStatus());
        // The agent's counters are 32 bits wide and wrap; Counter32 carries them modulo 2^32.
        cr.fecn = static_cast<std::uint32_t>(st.Getfecn());
        cr.becn = static_cast<std::uint32_t>(st.Getbecn());
        cr.framesOut = static_cast<std::uint32_t>(st.Getframe_sent());
        cr.octetsOut = static_cast<std::uint32_t>(st.GetBytes_sent());
        cr.framesIn = static_cast<std::uint32_t>(st.Getframe_recv());
        cr.octetsIn = static_cast<std::uint32_t>(st.GetBytes_recv());
        cr.committedBurst = st.GetfrCircuitCommittedBurst();
        cr.excessBurst = st.GetfrCircuitExcessBurst();
        cr.throughput = st.GetfrCircuitThroughput();
        cr.ups = static_cast<std::uint32_t>(st.Getdlci_up());
        cr.downs = static_cast<std::uint32_t>(st.Getdlci_down());
        cr.windowOverflows = static_cast<std::uint32_t>(st.Getrx_window_overflow());
        cr.segmentFlushes = static_cast<std::uint32_t>(st.Getsegm_flush());
        cr.txXid = static_cast<std::uint32_t>(st.Gettxnegxid());
        cr.rxXid = static_cast<std::uint32_t>(st.Getrxnegxid());
        // Host uptime for now; converted below.
        cr.created = static_cast<std::uint32_t>(st.GetfrCircuitCreationTime());
        cr.changed = static_cast<std::uint32_t>(st.GetfrCircuitLastTimeChange());
        circuits.push_back(cr);
      }
      out.frPorts.push_back(row);
    }
  }

  out.hostUptime = hostUptimeSeconds > 0xFFFFFFFFu / 100 ? 0xFFFFFFFFu : hostUptimeSeconds * 100;
  for (CircuitRow& r : circuits) {
    r.created = ManagerTicks(r.created, out.hostUptime, options.sysUpTime);
    r.changed = ManagerTicks(r.changed, out.hostUptime, options.sysUpTime);
  }

  const auto byIfIndex = [](const auto& a, const auto& b) { return a.ifIndex < b.ifIndex; };
  const auto sameIfIndex = [](const auto& a, const auto& b) { return a.ifIndex == b.ifIndex; };
  // Agents list cards and ports in order as a rule; sort only what is not.
  const auto sortBy = [](auto& rows, const auto& less) {
    if (!std::is_sorted(rows.begin(), rows.end(), less)) {
      std::stable_sort(rows.begin(), rows.end(), less);
    }
  };
  sortBy(out.frPorts, byIfIndex);
  sortBy(out.ports, byIfIndex);
  // Two ports can share an index only through the rule's limits, which are checked; two
  // records of one DLCI on a port can happen, and the first in the agent's order is the one the
  // library's lookups find.
  out.frPorts.erase(std::unique(out.frPorts.begin(), out.frPorts.end(), sameIfIndex),
                    out.frPorts.end());
  out.ports.erase(std::unique(out.ports.begin(), out.ports.end(), sameIfIndex), out.ports.end());
  const auto key = [](const CircuitRow& r) { return std::pair(r.ifIndex, r.dlci); };
  sortBy(circuits, [&](const CircuitRow& a, const CircuitRow& b) { return key(a) < key(b); });
  circuits.erase(
      std::unique(circuits.begin(), circuits.end(),
                  [&](const CircuitRow& a, const CircuitRow& b) { return key(a) == key(b); }),
      circuits.end());
  out.circuits = std::move(circuits);
  return result;
}

std::vector<StateChange> Changes(const Snapshot& before, const Snapshot& after) {
  std::vector<StateChange> changes;
  auto a = before.circuits.begin();
  auto b = after.circuits.begin();
  const auto key = [](const CircuitRow& r) { return std::pair(r.ifIndex, r.dlci); };
  while (a != before.circuits.end() || b != after.circuits.end()) {
    if (b == after.circuits.end() || (a != before.circuits.end() && key(*a) < key(*b))) {
      if (a->state != kStateInvalid) changes.push_back({a->ifIndex, a->dlci, kStateInvalid});
      ++a;
    } else if (a == before.circuits.end() || key(*b) < key(*a)) {
      changes.push_back({b->ifIndex, b->dlci, b->state});
      ++b;
    } else {
      if (a->state != b->state) changes.push_back({b->ifIndex, b->dlci, b->state});
      ++a;
      ++b;
    }
  }
  return changes;
}

}  // namespace zxsnmp
