#include "render.h"

#include <tuple>

#include <fmt/format.h>
#include <zxmgm/codes.h>
#include <zxmgm/vocabulary.h>
#include <zxmgm/zxcomm_protocol.h>

#include "codes.h"
#include "text.h"

namespace zxcli {
namespace {
// Set once by the program: colour for a terminal (or --color=always), ASCII lines for a
// locale that cannot show box-drawing characters.
bool colour = false;
bool ascii = false;

std::string ErrorText(std::uint32_t code) { return fmt::format("code {}, {}", code, Meaning(code)); }

// One line of the tree per node, children drawn below with box-drawing characters.
struct Node {
  std::string text;
  std::vector<Node> children;
};

void Draw(const Node& node, const std::string& prefix, bool last, bool root, std::string& out) {
  const char* branch = ascii ? (last ? "`-- " : "|-- ") : (last ? "└── " : "├── ");
  const char* stem = ascii ? (last ? "    " : "|   ") : (last ? "    " : "│   ");
  out += root ? node.text : prefix + branch + node.text;
  out += '\n';
  const std::string inner = root ? "" : prefix + stem;
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    Draw(node.children[i], inner, i + 1 == node.children.size(), false, out);
  }
}

std::string Draw(const Node& root) {
  std::string out;
  Draw(root, "", true, true, out);
  return out;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  if (n == 0) return fmt::format("no {}", many);
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

Node PortTreeNode(const PortNode& p) {
  const auto& r = p.record;
  Node node{fmt::format("port {}", r.port), {}};
  if (!p.initialised()) {
    const std::uint32_t code =
        r.result.GetBool() ? r.serviceResult.GetdwCode() : r.result.GetdwCode();
    node.text += fmt::format("  type {}, not initialised: {}", r.info.dwProtocol, ErrorText(code));
    return node;
  }
  node.text += "  " + ProtocolName(r.info.dwProtocol);
  if (r.info.dwProtocol == zxcomm::kProtocolDefault && r.info.dwInfo1 == 0) {
    node.text += ", no summary from the agent";
  }
  if (const std::uint32_t code = p.readFailure(); code != 0) {
    node.text += ", circuits not listed: " + ErrorText(code);
  } else if (p.service) {
    std::size_t listed = 0;
    for (const auto& c : p.circuits) {
      if (!c.result.GetBool()) continue;
      ++listed;
      node.children.push_back(
          Node{fmt::format("dlci {}  {}", c.brief.wDlciNum, StateText(c.brief.wStatus)), {}});
    }
    node.text += listed == 0 ? ", no circuits" : ", " + Plural(listed, "circuit", "circuits");
  }
  return node;
}

// The line speed that hosts put in word 3 of the port summary; 0 is unknown.
std::string Speed(std::uint32_t bits) { return bits == 0 ? "-" : BitRate(bits); }

// The average of a counter over the seconds it ran.
std::string Average(double count, double seconds) {
  if (!(seconds > 0)) return "-";
  return fmt::format("{:.1f}", count / seconds);
}

// A time of the agent (hundredths of a second of host uptime) as the uptime it was, and how
// long ago when the host's uptime is known: "at uptime 0s, 16m40s ago".
std::string Since(std::int32_t hundredths, const std::optional<double>& uptime) {
  const double at = hundredths / 100.0;
  std::string text = "at uptime " + Duration(at);
  if (uptime) text += ", " + Duration(*uptime - at) + " ago";
  return text;
}

// The short form for tables: "16m40s ago", or "at uptime 0s" when the uptime is not known.
std::string Ago(std::int32_t hundredths, const std::optional<double>& uptime) {
  const double at = hundredths / 100.0;
  return uptime ? Duration(*uptime - at) + " ago" : "at uptime " + Duration(at);
}

std::string Count(std::int32_t raw) { return std::to_string(zxmgm::CounterWord(raw)); }

}  // namespace

void UseColour(bool on) { colour = on; }
void UseAscii(bool on) { ascii = on; }

std::string StateText(std::uint16_t status) {
  const auto state = zxmgm::CircuitStateOf(status);
  if (!state) return fmt::format("status {}", status);
  const char* name = zxmgm::CircuitStateName(*state);
  if (!colour) return name;
  const char* code = "";
  switch (*state) {
    case zxmgm::CircuitState::kActive: code = "32"; break;
    case zxmgm::CircuitState::kInactive: code = "31"; break;
    case zxmgm::CircuitState::kInvalid: code = "33"; break;
  }
  return fmt::format("\x1b[{}m{}\x1b[0m", code, name);
}

std::string Render(const TreeDoc& doc) {
  Node root{"host " + Printable(doc.host), {}};
  for (const CardNode& card : doc.tree.cards) {
    Node node{fmt::format("card {}  {}", card.record.card,
                          card.record.result.GetBool()
                              ? Plural(card.ports.size(), "port", "ports")
                              : "not read: " + ErrorText(card.record.result.GetdwCode())),
              {}};
    for (const PortNode& port : card.ports) node.children.push_back(PortTreeNode(port));
    root.children.push_back(std::move(node));
  }
  return Draw(root);
}

std::string Render(const CardsDoc& doc) {
  // Words 1 and 3 of the card record are the host's own: a model code and the firmware
  // version, a byte a part.
  Table table({{"card"}, {"ports"}, {"model"}, {"firmware", Align::kLeft}});
  for (const auto& c : doc.cards) {
    table.Row({std::to_string(c.GetdwCardNum()), std::to_string(c.GetdwPortCount()),
               std::to_string(c.GetdwInfo1()), zxmgm::FirmwareVersion(c.GetdwInfo3())});
  }
  return table.empty() ? "no cards\n" : table.Render();
}

std::string Render(const PortsDoc& doc) {
  // Word 1 nonzero is what makes the agent's summary count; word 4 is the agent's own.
  Table table({{"port"},
               {"protocol", Align::kLeft},
               {"line speed", Align::kLeft},
               {"summary", Align::kLeft},
               {"word 4 (uninterpreted)"}});
  for (const auto& p : doc.ports) {
    table.Row({std::to_string(p.GetdwPortNum()), ProtocolName(p.GetdwProtocol()),
               Speed(p.GetdwInfo3()), p.GetdwInfo1() != 0 ? "delivered" : "not delivered",
               std::to_string(p.GetdwInfo4())});
  }
  return fmt::format("card {}\n", doc.card) + (table.empty() ? "no ports\n" : table.Render());
}

std::string Render(const PortDoc& doc) {
  std::string out = fmt::format("card {} port {}", doc.card, doc.port);
  if (!doc.summary) {
    out += "\n  summary not delivered by the agent\n";
  } else {
    const CzxMgmPortInfo& s = *doc.summary;
    out += fmt::format("  {}, line speed {}\n", ProtocolName(s.GetdwProtocol()),
                       Speed(s.GetdwInfo3()));
    out += fmt::format("  frame size {} bytes, summary word 4 (uninterpreted) {}\n",
                       s.GetdwInfo5(), s.GetdwInfo4());
  }
  const CzxMgmPortStat& s = doc.stat;
  const double seconds = s.dwStat10;
  out += fmt::format("traffic, counters running for {}\n", Duration(seconds));
  // Averages over the whole time the counters ran: one sample tells no recent rate.
  Table traffic({{""}, {"frames"}, {"bytes"}, {"frames/s"}, {"average", Align::kLeft}});
  for (const auto& [label, frames, bytes] :
       {std::tuple{"  out", s.dwStat0, s.dwStat2}, std::tuple{"  in", s.dwStat1, s.dwStat3}}) {
    traffic.Row({label, std::to_string(frames), std::to_string(bytes), Average(frames, seconds),
                 seconds > 0 ? BitRate(bytes * 8.0 / seconds) : "-"});
  }
  out += traffic.Render();
  out += "errors\n";
  Table errors({{"", Align::kLeft}, {"", Align::kRight}});
  for (const auto& w : zxmgm::kPortStatWords) {
    if (!w.counter || w.word < 4) continue;  // the errors and transitions, after the traffic
    errors.Row({std::string("  ") + w.label, std::to_string(zxmgm::PortStatValue(s, w.word))});
  }
  out += errors.Render();
  out += fmt::format("dialer words (uninterpreted): 0 is {}, 1 is {}\n", doc.dialer.GetdwInfo0(),
                     doc.dialer.GetdwInfo1());
  return out;
}

std::string Render(const FrameRelayDoc& doc) {
  const zxmgm::FrameRelaySummary& s = doc.summary;
  const char* role = zxmgm::RoleName(s.role);
  const zxmgm::LmiType* lmi = zxmgm::LmiTypeOf(s.lmi);
  std::string out = fmt::format(
      "card {} port {}  frame relay, {}, LMI {}, line {}\n", doc.card, doc.port,
      role != nullptr ? role : fmt::format("role {}", s.role),
      lmi != nullptr ? lmi->name : fmt::format("type {}", s.lmi), zxmgm::LineStateName(s.lineState));
  out += fmt::format("  circuits {} (active {}, inactive {}), at most {}\n", s.total, s.active,
                     s.inactive, s.maxCircuits);
  out += fmt::format(
      "  LMI settings: polls every {} s, full status every {} polls,\n"
      "                error threshold {} of the last {} events\n",
      s.pollSeconds, s.fullEnquiryEvery, s.errorThreshold, s.monitoredEvents);
  out += fmt::format("  status enquiries sent {}, answered {}, full status {}, LMI errors {}\n",
                     s.enquiriesSent, s.enquiriesAnswered, s.fullEnquiries, s.errors);
  Table table({{"  DLCI"},
               {"state", Align::kLeft},
               {"frames out"},
               {"frames in"},
               {"bytes out"},
               {"bytes in"},
               {"FECN"},
               {"BECN"},
               {"last change", Align::kLeft}});
  for (const auto& c : doc.circuits) {
    if (!c.result.GetBool()) continue;
    std::vector<std::string> row{fmt::format("  {}", c.brief.wDlciNum), StateText(c.brief.wStatus)};
    if (c.hasStat) {
      const CzxMgmDLCIStat& st = c.stat;
      for (std::int32_t v : {st.Getframe_sent(), st.Getframe_recv(), st.GetBytes_sent(),
                             st.GetBytes_recv(), st.Getfecn(), st.Getbecn()}) {
        row.push_back(Count(v));
      }
      row.push_back(Ago(st.GetfrCircuitLastTimeChange(), doc.uptime));
    } else {
      row.insert(row.end(), 6, "-");
      // In short: the command's messages after the table say it in full.
      const std::uint32_t code = c.statResult.GetdwCode();
      row.push_back(AnswersFromRecording() && code == zxmgm::kStatusUnreachable
                        ? "counters: not in the recording"
                        : "counters: " + ErrorText(code));
    }
    table.Row(row);
  }
  out += table.empty() ? "  no circuits\n" : table.Render();
  return out;
}

std::string Render(const DlciDoc& doc) {
  const CzxMgmDLCIStat& s = doc.stat;
  std::string out = fmt::format("card {} port {} dlci {}  {}\n", doc.card, doc.port, doc.dlci,
                                StateText(doc.brief.GetwStatus()));
  Table times({{"", Align::kLeft}, {"", Align::kLeft}});
  times.Row({"  created", Since(s.GetfrCircuitCreationTime(), doc.uptime)});
  times.Row({"  last change", Since(s.GetfrCircuitLastTimeChange(), doc.uptime)});
  times.Row({"  came up / went down",
             fmt::format("{} / {} times", Count(s.Getdlci_up()), Count(s.Getdlci_down()))});
  times.Row({"  port reference", std::to_string(s.Getport_ref())});
  out += times.Render();
  Table traffic({{""}, {"frames"}, {"bytes"}});
  traffic.Row({"  out", Count(s.Getframe_sent()), Count(s.GetBytes_sent())});
  traffic.Row({"  in", Count(s.Getframe_recv()), Count(s.GetBytes_recv())});
  out += "traffic\n" + traffic.Render();
  Table events({{"", Align::kLeft}, {"", Align::kRight}});
  events.Row({"  FECN (forward congestion)", Count(s.Getfecn())});
  events.Row({"  BECN (backward congestion)", Count(s.Getbecn())});
  events.Row({"  receive window overflows", Count(s.Getrx_window_overflow())});
  events.Row({"  segments flushed", Count(s.Getsegm_flush())});
  events.Row({"  XID sent / received",
              fmt::format("{} / {}", Count(s.Gettxnegxid()), Count(s.Getrxnegxid()))});
  out += "congestion and link events\n" + events.Render();
  Table rates({{"", Align::kLeft}, {"", Align::kRight}});
  // The agent's words count thousands of bits (per second for the rate).
  constexpr double kUnit = zxmgm::kCircuitRateUnitBits;
  rates.Row({"  committed rate (CIR)", BitRate(s.GetfrCircuitThroughput() * kUnit)});
  rates.Row({"  committed burst (Bc)", BitSize(s.GetfrCircuitCommittedBurst() * kUnit)});
  rates.Row({"  excess burst (Be)", BitSize(s.GetfrCircuitExcessBurst() * kUnit)});
  out += "agreed rates\n" + rates.Render();
  return out;
}

std::string Render(const SummaryDoc& doc) {
  Table table({{"card"},
               {"port"},
               {"protocol", Align::kLeft},
               {"circuits"},
               {"active"},
               {"inactive"},
               {"invalid"},
               {"other"}});
  for (const SummaryRow& p : doc.ports) {
    std::vector<std::string> row{std::to_string(p.card), std::to_string(p.port)};
    row.push_back(p.initialised ? ProtocolName(p.protocol.value_or(0)) : "not initialised");
    if (p.counts) {
      const zxmgm::CircuitCounts& n = *p.counts;
      for (std::uint32_t v : {n.total(), n.active, n.inactive, n.invalid, n.other}) {
        row.push_back(std::to_string(v));
      }
    } else {
      row.insert(row.end(), 5, "-");
    }
    table.Row(row);
  }
  const zxmgm::CircuitCounts& t = doc.totals;
  std::string total = fmt::format(
      "{} ports, {} of them frame relay; {} circuits: {} active, {} inactive, {} invalid",
      doc.portCount, doc.frameRelayPorts, t.total(), t.active, t.inactive, t.invalid);
  if (t.other != 0) total += fmt::format(", {} in another state", t.other);
  return "host " + Printable(doc.host) + "\n" + (table.empty() ? "no ports\n" : table.Render()) +
         total + "\n";
}

std::string Render(const TraceCountDoc& doc) {
  return Plural(doc.count, "trace", "traces") + "\n";
}

std::string Render(const TraceListDoc& doc) {
  Table table({{"card"},
               {"port"},
               {"name", Align::kLeft},
               {"p1"},
               {"p2"},
               {"p3"},
               {"p4"},
               {"p5"},
               {"p6"},
               {"p7"}});
  for (const auto& t : doc.traces) {
    std::vector<std::string> row{std::to_string(t.dwCardNum), std::to_string(t.dwPortNum),
                                 Printable(zxmgm::Utf16ToUtf8(t.GetstrName()))};
    for (std::uint32_t p : {t.dwParam1, t.dwParam2, t.dwParam3, t.dwParam4, t.dwParam5,
                            t.dwParam6, t.dwParam7}) {
      row.push_back(std::to_string(p));
    }
    table.Row(row);
  }
  return table.empty() ? "no traces\n" : table.Render();
}

std::string Render(const TraceChangeDoc& doc) {
  const std::string where = fmt::format("card {} port {}", doc.trace.dwCardNum, doc.trace.dwPortNum);
  return fmt::format("{} trace \"{}\" on {}\n", doc.add ? "started" : "stopped",
                     Printable(doc.name),
                     doc.frameRelay ? "the frame relay service of " + where : where);
}

namespace {

std::string ChangesText(const Changes& c) {
  std::string out;
  const auto list = [&](const std::vector<CircuitPlace>& places, const char* what) {
    // Grouped by port: "added on card 1 port 1: dlci 18, 20".
    for (std::size_t i = 0; i < places.size();) {
      std::string dlcis;
      std::size_t j = i;
      for (; j < places.size() && places[j].card == places[i].card &&
             places[j].port == places[i].port;
           ++j) {
        dlcis += (j == i ? "" : ", ") + std::to_string(places[j].dlci);
      }
      out += fmt::format("  {} on card {} port {}: dlci {}\n", what, places[i].card,
                         places[i].port, dlcis);
      i = j;
    }
  };
  list(c.removed, "circuits removed");
  list(c.added, "circuits added");
  for (const TypeChange& t : c.typeChanged) {
    out += fmt::format("  card {} port {}: {} became {}\n", t.card, t.port, ProtocolName(t.before),
                       ProtocolName(t.after));
  }
  return out.empty() ? "  nothing changed\n" : out;
}

}  // namespace

std::string Render(const UpdateDoc& doc) {
  if (doc.port) {
    std::string out = fmt::format("updated card {} port {}\n", (*doc.port)[0], (*doc.port)[1]) +
                      ChangesText(doc.changes);
    const auto& cards = doc.tree.tree.cards;
    if (!cards.empty() && !cards.front().ports.empty()) {
      out += Draw(PortTreeNode(cards.front().ports.front()));
    }
    return out;
  }
  return "updated every port\n" + ChangesText(doc.changes) + Render(doc.tree);
}

std::string Render(const ResetCardDoc& doc) { return fmt::format("reset card {}\n", doc.card); }

}  // namespace zxcli
