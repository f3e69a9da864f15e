#include "render.h"

#include <functional>

#include <fmt/format.h>

#include "text.h"

namespace zxcli {
namespace {

std::string Num(const Json& value) { return value.is_null() ? "-" : value.dump(); }

std::string ErrorText(const Json& error) {
  return fmt::format("code {}, {}", error["code"].get<std::uint32_t>(),
                     error["meaning"].get<std::string>());
}

// "lmi 1 (ANSI Annex D)": a number with the agent's meaning, when one is known.
std::string Named(const Json& value, const std::string& name) {
  return name.empty() ? Num(value) : fmt::format("{} ({})", name, Num(value));
}

// Rows of name and value under a section title, indented.
std::string Section(
    const std::string& title, const Json& fields,
    const std::function<std::string(const std::string&, const Json&)>& show = nullptr) {
  Table table({{"", Align::kLeft}, {"", Align::kRight}});
  for (const auto& [key, value] : fields.items()) {
    std::string label = key;
    for (char& c : label) c = c == '_' ? ' ' : c;
    table.Row({"  " + label, show ? show(key, value) : Num(value)});
  }
  return title + "\n" + table.Render();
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
  if (c.contains("status")) text += "  " + c["status_name"].get<std::string>();
  if (c.value("listed", true) == false) text += "  no longer listed by the agent";
  if (c.value("discovered", true) == false) text += "  (new since discovery)";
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
    node.text += ", circuits not discovered: " + ErrorText(p["error"]);
  } else if (p.contains("circuits")) {
    const auto& circuits = p["circuits"];
    node.text +=
        circuits.empty() ? ", no circuits" : ", " + Plural(circuits.size(), "circuit", "circuits");
    if (p.contains("status_error")) {
      node.text += ", status unavailable: " + ErrorText(p["status_error"]);
    }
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

std::string TraceTarget(const Json& doc) {
  const Json& t = doc["trace"];
  const std::string where = fmt::format("card {} port {}", Num(t["card"]), Num(t["port"]));
  return doc["target"] == "frame relay" ? "the frame relay service of " + where : where;
}

}  // namespace

std::string RenderTree(const Json& doc) {
  Node root{"host " + Printable(doc["host"].get<std::string>()), {}};
  for (const auto& card : doc["cards"]) {
    const auto& ports = card["ports"];
    Node node{fmt::format("card {}  {}", Num(card["card"]), Plural(ports.size(), "port", "ports")),
              {}};
    for (const auto& port : ports) node.children.push_back(PortNode(port));
    root.children.push_back(node);
  }
  return Draw(root);
}

std::string RenderCards(const Json& doc) {
  Table table({{"card"}, {"ports"}, {"info1"}, {"info3"}});
  for (const auto& c : doc["cards"]) {
    table.Row({Num(c["card"]), Num(c["ports"]), Num(c["info1"]), Num(c["info3"])});
  }
  return table.empty() ? "no cards\n" : table.Render();
}

std::string RenderPorts(const Json& doc) {
  Table table({{"port"}, {"protocol", Align::kLeft}, {"info1"}, {"info3"}, {"info4"}});
  for (const auto& p : doc["ports"]) {
    table.Row({Num(p["port"]), p["protocol_name"].get<std::string>(), Num(p["info1"]),
               Num(p["info3"]), Num(p["info4"])});
  }
  return fmt::format("card {}\n", Num(doc["card"])) +
         (table.empty() ? "no ports\n" : table.Render());
}

std::string RenderPort(const Json& doc) {
  std::string out = fmt::format("card {} port {}\n", Num(doc["card"]), Num(doc["port"]));
  if (doc["summary"].is_null()) {
    out += "summary\n  not delivered by the agent\n";
  } else {
    Json summary = doc["summary"];
    const std::string name = summary["protocol_name"].get<std::string>();
    summary.erase("protocol_name");
    out += Section("summary", summary, [&](const std::string& key, const Json& value) {
      return key == "protocol" ? Named(value, name) : Num(value);
    });
  }
  out += Section("statistics", doc["statistics"]);
  out += Section("dialer", doc["dialer"]);
  return out;
}

std::string RenderFrameRelay(const Json& doc) {
  std::string out =
      fmt::format("card {} port {}  frame relay\n", Num(doc["card"]), Num(doc["port"]));
  out += Section("summary", doc["summary"], [](const std::string& key, const Json& value) {
    if (key == "lmi") return Named(value, LmiName(value.get<std::uint32_t>()));
    if (key == "role") return Named(value, RoleName(value.get<std::uint32_t>()));
    return Num(value);
  });
  Table table({{"  dlci"}, {"port ref"}, {"status", Align::kLeft}});
  for (const auto& c : doc["circuits"]) {
    table.Row({"  " + Num(c["dlci"]), Num(c["port_ref"]),
               Named(c["status"], c["status_name"].get<std::string>())});
  }
  out += "circuits\n" + (table.empty() ? "  none\n" : table.Render());
  return out;
}

std::string RenderDlci(const Json& doc) {
  std::string out = fmt::format("card {} port {} dlci {}\n", Num(doc["card"]), Num(doc["port"]),
                                Num(doc["dlci"]));
  const Json& s = doc["status"];
  out += Section("status", Json{{"port_ref", s["port_ref"]}, {"status", s["status"]}},
                 [&](const std::string& key, const Json& value) {
                   return key == "status" ? Named(value, s["status_name"].get<std::string>())
                                          : Num(value);
                 });
  Table table({{"", Align::kLeft}, {"", Align::kRight}});
  for (const auto& [key, value] : doc["statistics"].items()) table.Row({"  " + key, Num(value)});
  out += "statistics\n" + table.Render();
  return out;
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
