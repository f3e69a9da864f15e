#include "render.h"

#include <functional>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "text.h"

namespace zxcli {
namespace {
// Whether circuit states are coloured: set once by the program, for a terminal only.
bool colour = false;
}  // namespace

std::string StateText(const Json& brief) {
  const std::string name = brief["status_name"].get<std::string>();
  const char* code = name == "active"     ? "32"
                     : name == "inactive" ? "33"
                     : name == "invalid"  ? "31"
                                          : "";
  if (!colour || *code == '\0') return name;
  return fmt::format("\x1b[{}m{}\x1b[0m", code, name);
}

namespace {

std::string Num(const Json& value) { return value.is_null() ? "-" : value.dump(); }

std::string ErrorText(const Json& error) {
  return fmt::format("code {}, {}", error["code"].get<std::uint32_t>(),
                     error["meaning"].get<std::string>());
}

// One line of the tree per node, children drawn below with box-drawing characters.
struct Node {
  std::string text;
  std::vector<Node> children;
};

void Draw(const Node& node, const std::string& prefix, bool last, bool root, std::string& out) {
  out += root ? node.text : prefix + (last ? "└── " : "├── ") + node.text;
  out += '\n';
  const std::string inner = root ? "" : prefix + (last ? "    " : "│   ");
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

Node CircuitNode(const Json& c) {
  std::string text = fmt::format("dlci {}", Num(c["dlci"]));
  if (c.contains("status")) text += "  " + StateText(c);
  return Node{text, {}};
}

Node PortNode(const Json& p) {
  Node node{fmt::format("port {}", Num(p["port"])), {}};
  if (!p["initialised"].get<bool>()) {
    if (p.contains("protocol")) node.text += fmt::format("  type {},", Num(p["protocol"]));
    node.text += (p.contains("protocol") ? " " : "  ") + std::string("not initialised: ") +
                 ErrorText(p["error"]);
    return node;
  }
  node.text += "  " + p["protocol_name"].get<std::string>();
  if (p.value("summary_delivered", true) == false) node.text += ", no summary from the agent";
  if (p.contains("error")) {
    node.text += ", circuits not listed: " + ErrorText(p["error"]);
  } else if (p.contains("circuits")) {
    const auto& circuits = p["circuits"];
    node.text +=
        circuits.empty() ? ", no circuits" : ", " + Plural(circuits.size(), "circuit", "circuits");
    for (const auto& c : circuits) node.children.push_back(CircuitNode(c));
  }
  return node;
}

std::string LmiName(std::uint32_t lmi) {
  switch (lmi) {
    case 0:
      return "none";
    case 1:
      return "ANSI Annex D";
    case 2:
      return "Q.933 Annex A";
    case 3:
      return "consortium";
    default:
      return "";
  }
}

std::string RoleName(std::uint32_t role) {
  switch (role) {
    case 1:
      return "DTE";
    case 2:
      return "DCE";
    default:
      return "";
  }
}

// The line speed that hosts put in word 3 of the port summary; 0 is unknown.
std::string Speed(const Json& bits) {
  if (bits.is_null() || bits.get<double>() == 0) return "-";
  return BitRate(bits.get<double>());
}

// The average of a counter over the seconds it ran.
std::string Average(const Json& count, double seconds) {
  if (!(seconds > 0)) return "-";
  return fmt::format("{:.1f}", count.get<double>() / seconds);
}

std::optional<double> Uptime(const Json& doc) {
  if (!doc.contains("host_uptime") || doc["host_uptime"].is_null()) return std::nullopt;
  return doc["host_uptime"].get<double>();
}

// A time of the agent (hundredths of a second of host uptime) as the uptime it was, and how
// long ago when the host's uptime is known: "at 0s, 16m40s ago".
std::string Since(const Json& hundredths, const std::optional<double>& uptime) {
  const double at = hundredths.get<double>() / 100;
  std::string text = "at uptime " + Duration(at);
  if (uptime) text += ", " + Duration(*uptime - at) + " ago";
  return text;
}

// The short form for tables: "16m40s ago", or "at uptime 0s" when the uptime is not known.
std::string Ago(const Json& hundredths, const std::optional<double>& uptime) {
  const double at = hundredths.get<double>() / 100;
  return uptime ? Duration(*uptime - at) + " ago" : "at uptime " + Duration(at);
}

std::string TraceTarget(const Json& doc) {
  const Json& t = doc["trace"];
  const std::string where = fmt::format("card {} port {}", Num(t["card"]), Num(t["port"]));
  return doc["target"] == "frame relay" ? "the frame relay service of " + where : where;
}

}  // namespace

void UseColour(bool on) { colour = on; }

std::string RenderTree(const Json& doc) {
  Node root{"host " + Printable(doc["host"].get<std::string>()), {}};
  for (const auto& card : doc["cards"]) {
    const auto& ports = card["ports"];
    Node node{fmt::format("card {}  {}", Num(card["card"]),
                          card.contains("error") ? "not read: " + ErrorText(card["error"])
                                                 : Plural(ports.size(), "port", "ports")),
              {}};
    for (const auto& port : ports) node.children.push_back(PortNode(port));
    root.children.push_back(node);
  }
  return Draw(root);
}

std::string RenderCards(const Json& doc) {
  // Words 1 and 3 of the card record are the host's own: a model code and a firmware version.
  Table table({{"card"}, {"ports"}, {"model"}, {"firmware"}});
  for (const auto& c : doc["cards"]) {
    table.Row({Num(c["card"]), Num(c["ports"]), Num(c["info1"]), Num(c["info3"])});
  }
  return table.empty() ? "no cards\n" : table.Render();
}

std::string RenderPorts(const Json& doc) {
  Table table(
      {{"port"}, {"protocol", Align::kLeft}, {"line speed", Align::kLeft}, {"word 1"}, {"word 4"}});
  for (const auto& p : doc["ports"]) {
    table.Row({Num(p["port"]), p["protocol_name"].get<std::string>(), Speed(p["info3"]),
               Num(p["info1"]), Num(p["info4"])});
  }
  return fmt::format("card {}\n", Num(doc["card"])) +
         (table.empty() ? "no ports\n" : table.Render());
}

std::string RenderPort(const Json& doc) {
  std::string out = fmt::format("card {} port {}", Num(doc["card"]), Num(doc["port"]));
  const Json& summary = doc["summary"];
  if (summary.is_null()) {
    out += "\n  summary not delivered by the agent\n";
  } else {
    out += fmt::format("  {}, line speed {}\n", summary["protocol_name"].get<std::string>(),
                       Speed(summary["info3"]));
    out += fmt::format("  frame size {}, summary words 1: {}, 4: {}\n", Num(summary["info5"]),
                       Num(summary["info1"]), Num(summary["info4"]));
  }
  const Json& s = doc["statistics"];
  const double seconds = s["counter_seconds"].get<double>();
  out += fmt::format("traffic, counters running for {}\n", Duration(seconds));
  // Averages over the whole time the counters ran: one sample tells no recent rate.
  Table traffic({{""}, {"frames"}, {"bytes"}, {"frames/s"}, {"average", Align::kLeft}});
  for (const auto& [label, frames, bytes] : {std::tuple{"  in", "frames_in", "bytes_in"},
                                             std::tuple{"  out", "frames_out", "bytes_out"}}) {
    traffic.Row({label, Num(s[frames]), Num(s[bytes]), Average(s[frames], seconds),
                 seconds > 0 ? BitRate(s[bytes].get<double>() * 8 / seconds) : "-"});
  }
  out += traffic.Render();
  out += "errors\n";
  Table errors({{"", Align::kLeft}, {"", Align::kRight}});
  errors.Row({"  CRC errors", Num(s["crc_errors"])});
  errors.Row({"  aborts", Num(s["aborts"])});
  errors.Row({"  overruns", Num(s["overruns"])});
  errors.Row({"  underruns", Num(s["underruns"])});
  errors.Row({"  carrier transitions", Num(s["carrier_transitions"])});
  out += errors.Render();
  out += fmt::format("dialer words 0: {}, 1: {}\n", Num(doc["dialer"]["info0"]),
                     Num(doc["dialer"]["info1"]));
  return out;
}

std::string RenderFrameRelay(const Json& doc) {
  const Json& s = doc["summary"];
  const std::uint32_t lmi = s["lmi"].get<std::uint32_t>();
  const std::string role = RoleName(s["role"].get<std::uint32_t>());
  std::string out =
      fmt::format("card {} port {}  frame relay, {}, LMI {}, line state {}\n", Num(doc["card"]),
                  Num(doc["port"]), role.empty() ? "role " + Num(s["role"]) : role,
                  LmiName(lmi).empty() ? Num(s["lmi"]) : LmiName(lmi), Num(s["line_state"]));
  out += fmt::format("  circuits {} (active {}, inactive {}), at most {}\n", Num(s["total"]),
                     Num(s["active"]), Num(s["inactive"]), Num(s["max_circuits"]));
  out += fmt::format("  LMI polls every {} s, full status every {} polls, errors {} of {} events\n",
                     Num(s["poll_seconds"]), Num(s["full_enquiry_every"]),
                     Num(s["error_threshold"]), Num(s["monitored_events"]));
  out += fmt::format("  status enquiries sent {}, answered {}, full status {}, LMI errors {}\n",
                     Num(s["enquiries_sent"]), Num(s["enquiries_answered"]),
                     Num(s["full_enquiries"]), Num(s["errors"]));
  const std::optional<double> uptime = Uptime(doc);
  Table table({{"  DLCI"},
               {"state", Align::kLeft},
               {"frames in"},
               {"frames out"},
               {"bytes in"},
               {"bytes out"},
               {"FECN"},
               {"BECN"},
               {"last change", Align::kLeft}});
  for (const auto& c : doc["circuits"]) {
    std::vector<std::string> row{"  " + Num(c["dlci"]), StateText(c)};
    if (c.contains("statistics")) {
      const Json& st = c["statistics"];
      for (const char* key :
           {"frame_recv", "frame_sent", "Bytes_recv", "Bytes_sent", "fecn", "becn"}) {
        row.push_back(Num(st[key]));
      }
      row.push_back(Ago(st["frCircuitLastTimeChange"], uptime));
    } else {
      row.insert(row.end(), 6, "-");
      row.push_back("counters: " + ErrorText(c["statistics_error"]));
    }
    table.Row(row);
  }
  out += table.empty() ? "  no circuits\n" : table.Render();
  return out;
}

std::string RenderDlci(const Json& doc) {
  const Json& s = doc["statistics"];
  std::string out = fmt::format("card {} port {} dlci {}  {}\n", Num(doc["card"]), Num(doc["port"]),
                                Num(doc["dlci"]), StateText(doc["status"]));
  const std::optional<double> uptime = Uptime(doc);
  Table times({{"", Align::kLeft}, {"", Align::kLeft}});
  times.Row({"  created", Since(s["frCircuitCreationTime"], uptime)});
  times.Row({"  last change", Since(s["frCircuitLastTimeChange"], uptime)});
  times.Row({"  came up / went down",
             fmt::format("{} / {} times", Num(s["dlci_up"]), Num(s["dlci_down"]))});
  times.Row({"  port reference", Num(s["port_ref"])});
  out += times.Render();
  Table traffic({{""}, {"frames"}, {"bytes"}});
  traffic.Row({"  in", Num(s["frame_recv"]), Num(s["Bytes_recv"])});
  traffic.Row({"  out", Num(s["frame_sent"]), Num(s["Bytes_sent"])});
  out += "traffic\n" + traffic.Render();
  Table rest({{"", Align::kLeft}, {"", Align::kRight}});
  rest.Row({"  FECN (forward congestion)", Num(s["fecn"])});
  rest.Row({"  BECN (backward congestion)", Num(s["becn"])});
  rest.Row({"  receive window overflows", Num(s["rx_window_overflow"])});
  rest.Row({"  segments flushed", Num(s["segm_flush"])});
  rest.Row(
      {"  XID sent / received", fmt::format("{} / {}", Num(s["txnegxid"]), Num(s["rxnegxid"]))});
  rest.Row({"  throughput (CIR)", Num(s["frCircuitThroughput"])});
  rest.Row({"  committed burst (Bc)", Num(s["frCircuitCommittedBurst"])});
  rest.Row({"  excess burst (Be)", Num(s["frCircuitExcessBurst"])});
  out += "congestion, discards and rates\n" + rest.Render();
  return out;
}

std::string RenderSummary(const Json& doc) {
  Table table({{"card"},
               {"port"},
               {"protocol", Align::kLeft},
               {"circuits"},
               {"active"},
               {"inactive"},
               {"invalid"},
               {"other"}});
  for (const auto& p : doc["ports"]) {
    std::vector<std::string> row{Num(p["card"]), Num(p["port"])};
    if (!p["initialised"].get<bool>()) {
      row.push_back("not initialised");
    } else {
      row.push_back(ProtocolName(p["protocol"].get<std::uint32_t>()));
    }
    if (p.contains("circuits")) {
      for (const char* key : {"circuits", "active", "inactive", "invalid", "other"}) {
        row.push_back(Num(p[key]));
      }
    } else {
      row.insert(row.end(), 5, "-");
    }
    table.Row(row);
  }
  const Json& t = doc["totals"];
  std::string total = fmt::format(
      "{} ports, {} of them frame relay; {} circuits: {} active, {} inactive, {} invalid",
      Num(t["ports"]), Num(t["frame_relay_ports"]), Num(t["circuits"]), Num(t["active"]),
      Num(t["inactive"]), Num(t["invalid"]));
  if (t["other"].get<int>() != 0) total += fmt::format(", {} in another state", Num(t["other"]));
  return "host " + Printable(doc["host"].get<std::string>()) + "\n" +
         (table.empty() ? "no ports\n" : table.Render()) + total + "\n";
}

std::string RenderTraceCount(const Json& doc) {
  return Plural(doc["count"].get<std::size_t>(), "trace", "traces") + "\n";
}

std::string RenderTraceList(const Json& doc) {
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
  for (const auto& t : doc["traces"]) {
    std::vector<std::string> row{Num(t["card"]), Num(t["port"]),
                                 Printable(t["name"].get<std::string>())};
    for (const auto& p : t["params"]) row.push_back(Num(p));
    table.Row(row);
  }
  return table.empty() ? "no traces\n" : table.Render();
}

std::string RenderTraceChange(const Json& doc) {
  return fmt::format("{} trace \"{}\" on {}\n", doc["action"] == "add" ? "started" : "stopped",
                     Printable(doc["trace"]["name"].get<std::string>()), TraceTarget(doc));
}

std::string RenderUpdate(const Json& doc) {
  if (doc["updated"] == "port") {
    const Json& p = doc["port"];
    return fmt::format("updated card {} port {}\n", Num(doc["card"]), Num(p["port"])) +
           Draw(PortNode(p));
  }
  return "updated every port\n" + RenderTree(doc);
}

std::string RenderResetCard(const Json& doc) {
  return fmt::format("reset card {}\n", Num(doc["reset"]));
}

}  // namespace zxcli
