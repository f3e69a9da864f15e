// Reading and checking a host description. Every refusal names the origin, the JSON pointer
// of the offending value and what is wrong with it; a Host is built only from a description
// that passed every check.
#include "host.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

namespace zxsim {

using nlohmann::json;

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0   ? lead
                  : extra == 1 ? lead & 0x1Fu
                  : extra == 2 ? lead & 0x0Fu
                               : lead & 0x07u;
    for (int k = 1; k <= extra && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

namespace {

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_float:
      return "a fractional number";
    default:
      return "a number";
  }
}

std::string EscapePointerToken(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Which listing a fault may change between its two phases.
using zxcomm::kCmdCardInfo;
using zxcomm::kCmdCardList;
using zxcomm::kCmdFrameRelay;
using zxcomm::kCmdTraceList;

bool InCommandIndex(std::uint64_t c) {
  return c <= UINT32_MAX && zxcomm::IsIndexedCommand(static_cast<std::uint32_t>(c));
}
bool CarriesCard(std::uint32_t c) { return c != kCmdCardList && c != kCmdTraceList; }
bool CarriesPort(std::uint32_t c) { return CarriesCard(c) && c != kCmdCardInfo; }

class Reader {
 public:
  explicit Reader(std::string origin) : origin_(std::move(origin)) {}

  [[noreturn]] void Fail(const std::string& place, const std::string& what) const {
    throw HostError(origin_ + ": " + (place.empty() ? "/" : place) + ": " + what);
  }

  // v must be an object whose keys are all in allowed.
  const json& Object(const json& v, const std::string& place,
                     std::initializer_list<const char*> allowed) const {
    if (!v.is_object()) Fail(place, std::string("must be an object, not ") + TypeName(v));
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) {
        Fail(place + "/" + EscapePointerToken(key), "unknown field");
      }
    }
    return v;
  }

  const json& Array(const json& v, const std::string& place) const {
    if (!v.is_array()) Fail(place, std::string("must be an array, not ") + TypeName(v));
    return v;
  }

  std::uint64_t Unsigned(const json& v, const std::string& place, std::uint64_t min,
                         std::uint64_t max) const {
    if (v.is_number_float() || !v.is_number()) {
      Fail(place, std::string("must be a whole number, not ") + TypeName(v));
    }
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
      Fail(place, std::to_string(v.get<std::int64_t>()) + " is outside " + std::to_string(min) +
                      "-" + std::to_string(max));
    }
    const auto n = v.get<std::uint64_t>();
    if (n < min || n > max) {
      Fail(place,
           std::to_string(n) + " is outside " + std::to_string(min) + "-" + std::to_string(max));
    }
    return n;
  }

  double NonNegative(const json& v, const std::string& place) const {
    if (!v.is_number()) Fail(place, std::string("must be a number, not ") + TypeName(v));
    const auto d = v.get<double>();
    if (!(d >= 0) || !std::isfinite(d)) Fail(place, "must not be negative");
    return d;
  }

  std::string String(const json& v, const std::string& place) const {
    if (!v.is_string()) Fail(place, std::string("must be a string, not ") + TypeName(v));
    return v.get<std::string>();
  }

  // Optional fields of an object.
  template <class T>
  void U(const json& obj, const std::string& place, const char* key, T& out, std::uint64_t min = 0,
         std::uint64_t max = std::numeric_limits<T>::max()) const {
    if (obj.contains(key)) out = static_cast<T>(Unsigned(obj[key], place + "/" + key, min, max));
  }
  void D(const json& obj, const std::string& place, const char* key, double& out) const {
    if (obj.contains(key)) out = NonNegative(obj[key], place + "/" + key);
  }
  const json& Required(const json& obj, const std::string& place, const char* key) const {
    if (!obj.contains(key)) Fail(place, std::string("lacks the field \"") + key + "\"");
    return obj[key];
  }

  Card ReadCard(const json& v, const std::string& place) const;
  Port ReadPort(const json& v, const std::string& place) const;
  Circuit ReadCircuit(const json& v, const std::string& place) const;
  Trace ReadTrace(const json& v, const std::string& place) const;
  Fault ReadFault(const json& v, const std::string& place, const Host& host) const;
  void ReadCircuits(const json& v, const std::string& place, std::vector<Circuit>& out) const;

 private:
  std::string origin_;
};

Circuit Reader::ReadCircuit(const json& v, const std::string& place) const {
  Object(v, place,
         {"dlci", "ref", "status", "cir", "bc", "be", "created", "changed", "ups", "downs",
          "window_overflows", "segment_flushes", "tx_xid", "rx_xid", "traffic"});
  Circuit c;
  c.dlci =
      static_cast<std::uint16_t>(Unsigned(Required(v, place, "dlci"), place + "/dlci", 0, 0xFFFF));
  U(v, place, "ref", c.ref, 1);
  if (v.contains("status")) {
    const json& s = v["status"];
    if (s.is_string()) {
      const std::string name = s.get<std::string>();
      if (name == "active") {
        c.status = kCircuitActive;
      } else if (name == "inactive") {
        c.status = kCircuitInactive;
      } else if (name == "invalid") {
        c.status = kCircuitInvalid;
      } else {
        Fail(place + "/status", "\"" + name + "\" is not active, inactive or invalid");
      }
    } else {
      c.status = static_cast<std::uint16_t>(Unsigned(s, place + "/status", 0, 0xFFFF));
    }
  }
  U(v, place, "cir", c.throughput);
  U(v, place, "bc", c.committedBurst);
  U(v, place, "be", c.excessBurst);
  D(v, place, "created", c.created);
  c.changed = c.created;
  D(v, place, "changed", c.changed);
  c.ups = c.status == kCircuitActive ? 1 : 0;
  c.downs = c.status == kCircuitActive ? 0 : 1;
  U(v, place, "ups", c.ups);
  U(v, place, "downs", c.downs);
  U(v, place, "window_overflows", c.windowOverflows);
  U(v, place, "segment_flushes", c.segmentFlushes);
  U(v, place, "tx_xid", c.txXid);
  U(v, place, "rx_xid", c.rxXid);
  if (v.contains("traffic")) {
    const std::string p = place + "/traffic";
    const json& t = Object(v["traffic"], p,
                           {"frames_out", "frames_in", "bytes_out", "bytes_in", "becn", "fecn"});
    D(t, p, "frames_out", c.traffic.framesOut);
    D(t, p, "frames_in", c.traffic.framesIn);
    D(t, p, "bytes_out", c.traffic.bytesOut);
    D(t, p, "bytes_in", c.traffic.bytesIn);
    D(t, p, "becn", c.traffic.becn);
    D(t, p, "fecn", c.traffic.fecn);
  }
  return c;
}

// Circuits of one port: DLCIs and port reference numbers unique, references given to those
// without one, at most 255.
void Reader::ReadCircuits(const json& v, const std::string& place,
                          std::vector<Circuit>& out) const {
  Array(v, place);
  if (v.size() > kMaxCircuitsPerPort) {
    Fail(place, std::to_string(v.size()) + " circuits; a port has at most 255");
  }
  std::map<std::uint16_t, std::size_t> dlcis, refs;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::string p = place + "/" + std::to_string(i);
    Circuit c = ReadCircuit(v[i], p);
    if (auto [it, fresh] = dlcis.emplace(c.dlci, i); !fresh) {
      Fail(p + "/dlci", "DLCI " + std::to_string(c.dlci) + " is listed twice (first at " + place +
                            "/" + std::to_string(it->second) + ")");
    }
    if (c.ref != 0) {
      if (auto [it, fresh] = refs.emplace(c.ref, i); !fresh) {
        Fail(p + "/ref", "port reference " + std::to_string(c.ref) + " is listed twice (first at " +
                             place + "/" + std::to_string(it->second) + ")");
      }
    }
    out.push_back(c);
  }
  std::uint16_t next = 1;
  for (Circuit& c : out) {
    if (c.ref != 0) continue;
    while (refs.count(next) != 0) ++next;
    c.ref = next;
    refs.emplace(next, 0);
  }
}

Port Reader::ReadPort(const json& v, const std::string& place) const {
  Object(v, place,
         {"port", "protocol", "info1", "info3", "info4", "info5", "dialer", "line_state",
          "carrier_transitions", "traffic", "frame_relay", "dlcis", "config"});
  Port port;
  port.port = static_cast<std::uint32_t>(
      Unsigned(Required(v, place, "port"), place + "/port", 0, UINT32_MAX));
  port.protocol = static_cast<std::uint32_t>(
      Unsigned(Required(v, place, "protocol"), place + "/protocol", 0, UINT32_MAX));
  U(v, place, "info1", port.info1);
  U(v, place, "info3", port.info3);
  U(v, place, "info4", port.info4);
  U(v, place, "info5", port.info5);
  U(v, place, "line_state", port.lineState);
  U(v, place, "carrier_transitions", port.carrierTransitions);
  if (v.contains("dialer")) {
    const std::string p = place + "/dialer";
    const json& d = Object(v["dialer"], p, {"info0", "info1"});
    U(d, p, "info0", port.dialer0);
    U(d, p, "info1", port.dialer1);
  }
  if (v.contains("traffic")) {
    const std::string p = place + "/traffic";
    const json& t = Object(v["traffic"], p,
                           {"frames_out", "frames_in", "bytes_out", "bytes_in", "crc_errors",
                            "aborts", "overruns", "underruns"});
    D(t, p, "frames_out", port.traffic.framesOut);
    D(t, p, "frames_in", port.traffic.framesIn);
    D(t, p, "bytes_out", port.traffic.bytesOut);
    D(t, p, "bytes_in", port.traffic.bytesIn);
    D(t, p, "crc_errors", port.traffic.crcErrors);
    D(t, p, "aborts", port.traffic.aborts);
    D(t, p, "overruns", port.traffic.overruns);
    D(t, p, "underruns", port.traffic.underruns);
  }
  if (v.contains("frame_relay")) {
    const std::string p = place + "/frame_relay";
    const json& f = Object(v["frame_relay"], p,
                           {"lmi", "role", "poll_seconds", "full_enquiry_every", "error_threshold",
                            "monitored_events", "max_circuits"});
    if (f.contains("lmi")) {
      const std::string lmi = String(f["lmi"], p + "/lmi");
      const char* names[] = {"none", "ansi", "q933", "consortium"};
      const auto* it = std::find(std::begin(names), std::end(names), lmi);
      if (it == std::end(names)) {
        Fail(p + "/lmi", "\"" + lmi + "\" is not none, ansi, q933 or consortium");
      }
      port.link.lmi = static_cast<std::uint16_t>(it - std::begin(names));
    }
    if (f.contains("role")) {
      const std::string role = String(f["role"], p + "/role");
      if (role != "dte" && role != "dce") Fail(p + "/role", "\"" + role + "\" is not dte or dce");
      port.link.role = role == "dte" ? 1 : 2;
    }
    U(f, p, "poll_seconds", port.link.pollSeconds, 1);
    U(f, p, "full_enquiry_every", port.link.fullEnquiryEvery, 1);
    U(f, p, "error_threshold", port.link.errorThreshold);
    U(f, p, "monitored_events", port.link.monitoredEvents);
    U(f, p, "max_circuits", port.link.maxCircuits);
  }
  if (v.contains("dlcis")) {
    ReadCircuits(v["dlcis"], place + "/dlcis", port.dlcis);
    if (!port.dlcis.empty() && port.protocol != kProtocolFrameRelay) {
      Fail(place + "/dlcis", "a port of protocol " + std::to_string(port.protocol) +
                                 " has no circuits; only frame relay (protocol 1) has");
    }
  }
  if (v.contains("config")) {
    const std::string p = place + "/config";
    const json& c = Object(v["config"], p, {"protocol", "remove_dlcis", "add_dlcis"});
    PortConfig config;
    if (c.contains("protocol")) {
      config.protocol =
          static_cast<std::uint32_t>(Unsigned(c["protocol"], p + "/protocol", 0, UINT32_MAX));
    }
    const std::uint32_t protocol = config.protocol.value_or(port.protocol);
    std::size_t remaining = protocol == kProtocolFrameRelay ? port.dlcis.size() : 0;
    if (c.contains("remove_dlcis")) {
      const json& r = Array(c["remove_dlcis"], p + "/remove_dlcis");
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string q = p + "/remove_dlcis/" + std::to_string(i);
        const auto dlci = static_cast<std::uint16_t>(Unsigned(r[i], q, 0, 0xFFFF));
        if (std::none_of(port.dlcis.begin(), port.dlcis.end(),
                         [&](const Circuit& x) { return x.dlci == dlci; })) {
          Fail(q, "DLCI " + std::to_string(dlci) + " is not a circuit of this port");
        }
        if (std::find(config.removeDlcis.begin(), config.removeDlcis.end(), dlci) ==
            config.removeDlcis.end()) {
          config.removeDlcis.push_back(dlci);
          if (protocol == kProtocolFrameRelay) --remaining;
        }
      }
    }
    if (c.contains("add_dlcis")) {
      ReadCircuits(c["add_dlcis"], p + "/add_dlcis", config.addDlcis);
      // Generated references are given afresh when the update is applied.
      for (std::size_t i = 0; i < config.addDlcis.size(); ++i) {
        if (!c["add_dlcis"][i].contains("ref")) config.addDlcis[i].ref = 0;
      }
      if (!config.addDlcis.empty() && protocol != kProtocolFrameRelay) {
        Fail(p + "/add_dlcis", "a port of protocol " + std::to_string(protocol) +
                                   " has no circuits; only frame relay (protocol 1) has");
      }
      for (const Circuit& a : config.addDlcis) {
        const bool kept = std::any_of(port.dlcis.begin(), port.dlcis.end(), [&](const Circuit& x) {
          return x.dlci == a.dlci && std::find(config.removeDlcis.begin(), config.removeDlcis.end(),
                                               a.dlci) == config.removeDlcis.end();
        });
        if (!kept) ++remaining;
      }
    }
    if (remaining > kMaxCircuitsPerPort) {
      Fail(p,
           "the update leaves " + std::to_string(remaining) + " circuits; a port has at most 255");
    }
    port.config = std::move(config);
  }
  return port;
}

Card Reader::ReadCard(const json& v, const std::string& place) const {
  Object(v, place, {"card", "info1", "info3", "ports"});
  Card card;
  card.card = static_cast<std::uint32_t>(
      Unsigned(Required(v, place, "card"), place + "/card", 0, UINT32_MAX));
  U(v, place, "info1", card.info1);
  U(v, place, "info3", card.info3);
  if (v.contains("ports")) {
    const json& ports = Array(v["ports"], place + "/ports");
    std::map<std::uint32_t, std::size_t> seen;
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const std::string p = place + "/ports/" + std::to_string(i);
      Port port = ReadPort(ports[i], p);
      if (auto [it, fresh] = seen.emplace(port.port, i); !fresh) {
        Fail(p + "/port", "port " + std::to_string(port.port) + " is listed twice on card " +
                              std::to_string(card.card) + " (first at " + place + "/ports/" +
                              std::to_string(it->second) + ")");
      }
      card.ports.push_back(std::move(port));
    }
  }
  return card;
}

Trace Reader::ReadTrace(const json& v, const std::string& place) const {
  Object(v, place, {"card", "port", "name", "params"});
  Trace t;
  t.card = static_cast<std::uint32_t>(
      Unsigned(Required(v, place, "card"), place + "/card", 0, UINT32_MAX));
  t.port = static_cast<std::uint32_t>(
      Unsigned(Required(v, place, "port"), place + "/port", 0, UINT32_MAX));
  if (v.contains("name")) t.name = Utf16FromUtf8(String(v["name"], place + "/name"));
  if (v.contains("params")) {
    const json& params = Array(v["params"], place + "/params");
    if (params.size() > t.params.size()) Fail(place + "/params", "holds more than 7 parameters");
    for (std::size_t i = 0; i < params.size(); ++i) {
      t.params[i] = static_cast<std::uint32_t>(
          Unsigned(params[i], place + "/params/" + std::to_string(i), 0, UINT32_MAX));
    }
  }
  return t;
}

const Card* FindCard(const Host& host, std::uint32_t number) {
  for (const Card& c : host.cards) {
    if (c.card == number) return &c;
  }
  return nullptr;
}

const Port* FindPort(const Card& card, std::uint32_t number) {
  for (const Port& p : card.ports) {
    if (p.port == number) return &p;
  }
  return nullptr;
}

Fault Reader::ReadFault(const json& v, const std::string& place, const Host& host) const {
  Object(
      v, place,
      {"command", "card", "port", "busy", "status", "nth", "after", "drop", "add", "refuse_open"});
  Fault f;
  const bool busy = v.contains("busy");
  const bool status = v.contains("status");
  const bool change = v.contains("drop") || v.contains("add");
  const bool refuse = v.contains("refuse_open");
  if (busy + status + change + refuse != 1) {
    Fail(place, "needs exactly one of \"busy\", \"status\", \"drop\"/\"add\" and \"refuse_open\"");
  }
  if (refuse) {
    for (const char* key : {"command", "card", "port", "after"}) {
      if (v.contains(key)) Fail(place + "/" + key, "does not apply to \"refuse_open\"");
    }
    f.kind = FaultKind::kRefuseOpen;
    f.times = Unsigned(v["refuse_open"], place + "/refuse_open", 1, UINT32_MAX);
    U(v, place, "nth", f.nth, 1);
    return f;
  }
  const std::uint64_t command =
      Unsigned(Required(v, place, "command"), place + "/command", 0, UINT32_MAX);
  if (!InCommandIndex(command)) {
    Fail(place + "/command", std::to_string(command) + " is not a command of the index");
  }
  f.command = static_cast<std::uint32_t>(command);
  if (v.contains("card")) {
    if (!CarriesCard(f.command)) {
      Fail(place + "/card", "command " + std::to_string(f.command) + " carries no card number");
    }
    f.card = static_cast<std::uint32_t>(Unsigned(v["card"], place + "/card", 0, UINT32_MAX));
  }
  if (v.contains("port")) {
    if (!CarriesPort(f.command)) {
      Fail(place + "/port", "command " + std::to_string(f.command) + " carries no port number");
    }
    f.port = static_cast<std::uint32_t>(Unsigned(v["port"], place + "/port", 0, UINT32_MAX));
  }
  if (busy) {
    if (v.contains("after")) Fail(place + "/after", "applies only to \"drop\" and \"add\"");
    f.kind = FaultKind::kBusy;
    f.times = Unsigned(v["busy"], place + "/busy", 1, UINT32_MAX);
    U(v, place, "nth", f.nth, 1);
    return f;
  }
  if (status) {
    if (v.contains("after")) Fail(place + "/after", "applies only to \"drop\" and \"add\"");
    f.kind = FaultKind::kStatus;
    f.status = static_cast<std::uint32_t>(Unsigned(v["status"], place + "/status", 0, UINT32_MAX));
    if (v.contains("nth")) {
      f.nth = Unsigned(v["nth"], place + "/nth", 1, UINT64_MAX);
      f.times = 1;
    }
    return f;
  }
  if (v.contains("nth")) Fail(place + "/nth", "a listing change counts answers with \"after\"");
  f.kind = FaultKind::kChange;
  U(v, place, "after", f.nth, 1);
  const Card* card = nullptr;
  switch (f.command) {
    case kCmdCardList:
    case kCmdTraceList:
      break;
    case kCmdCardInfo:
      if (!f.card) Fail(place, "a change of a card's port list needs \"card\"");
      break;
    case kCmdFrameRelay:
      if (!f.card || !f.port) Fail(place, "a change of a circuit list needs \"card\" and \"port\"");
      break;
    default:
      Fail(place + "/command", "only the listings 1, 2, 6 and 15 change between their phases");
  }
  if (f.card) {
    card = FindCard(host, *f.card);
    if (card == nullptr)
      Fail(place + "/card", "card " + std::to_string(*f.card) + " is not listed");
    if (f.port && FindPort(*card, *f.port) == nullptr) {
      Fail(place + "/port",
           "port " + std::to_string(*f.port) + " is not listed on card " + std::to_string(*f.card));
    }
  }
  if (f.command == kCmdFrameRelay && FindPort(*card, *f.port)->protocol != kProtocolFrameRelay) {
    Fail(place + "/port", "port " + std::to_string(*f.port) + " is not a frame relay port");
  }
  if (v.contains("drop")) {
    const std::uint64_t max = f.command == kCmdFrameRelay ? 0xFFFF : UINT32_MAX;
    f.change.drop = static_cast<std::uint32_t>(Unsigned(v["drop"], place + "/drop", 0, max));
  }
  if (v.contains("add")) {
    const std::string p = place + "/add";
    switch (f.command) {
      case kCmdCardList:
        f.change.addCard = ReadCard(v["add"], p);
        if (FindCard(host, f.change.addCard->card) != nullptr) {
          Fail(p + "/card",
               "card " + std::to_string(f.change.addCard->card) + " is listed already");
        }
        break;
      case kCmdCardInfo:
        f.change.addPort = ReadPort(v["add"], p);
        if (FindPort(*card, f.change.addPort->port) != nullptr) {
          Fail(p + "/port", "port " + std::to_string(f.change.addPort->port) +
                                " is listed already on card " + std::to_string(*f.card));
        }
        break;
      case kCmdFrameRelay: {
        f.change.addCircuit = ReadCircuit(v["add"], p);
        const std::vector<Circuit>& present = FindPort(*card, *f.port)->dlcis;
        if (std::any_of(present.begin(), present.end(),
                        [&](const Circuit& c) { return c.dlci == f.change.addCircuit->dlci; })) {
          Fail(p + "/dlci", "DLCI " + std::to_string(f.change.addCircuit->dlci) +
                                " is a circuit of the port already");
        }
        break;
      }
      default:
        f.change.addTrace = ReadTrace(v["add"], p);
        if (const Card* c = FindCard(host, f.change.addTrace->card); c == nullptr) {
          Fail(p + "/card", "card " + std::to_string(f.change.addTrace->card) + " is not listed");
        } else if (FindPort(*c, f.change.addTrace->port) == nullptr) {
          Fail(p + "/port", "port " + std::to_string(f.change.addTrace->port) +
                                " is not listed on card " + std::to_string(c->card));
        }
        break;
    }
  }
  return f;
}

std::shared_ptr<const Host> Read(const json& doc, const std::string& origin) {
  const Reader r(origin);
  r.Object(doc, "", {"description", "uptime", "cards", "traces", "faults"});
  auto host = std::make_shared<Host>();
  host->origin = origin;
  if (doc.contains("description")) r.String(doc["description"], "/description");
  r.D(doc, "", "uptime", host->uptime);
  const json& cards = r.Array(r.Required(doc, "", "cards"), "/cards");
  std::map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string p = "/cards/" + std::to_string(i);
    Card card = r.ReadCard(cards[i], p);
    if (auto [it, fresh] = seen.emplace(card.card, i); !fresh) {
      r.Fail(p + "/card", "card " + std::to_string(card.card) +
                              " is listed twice (first at /cards/" + std::to_string(it->second) +
                              ")");
    }
    host->cards.push_back(std::move(card));
  }
  if (doc.contains("traces")) {
    const json& traces = r.Array(doc["traces"], "/traces");
    for (std::size_t i = 0; i < traces.size(); ++i) {
      const std::string p = "/traces/" + std::to_string(i);
      Trace t = r.ReadTrace(traces[i], p);
      const Card* card = FindCard(*host, t.card);
      if (card == nullptr) r.Fail(p + "/card", "card " + std::to_string(t.card) + " is not listed");
      if (FindPort(*card, t.port) == nullptr) {
        r.Fail(p + "/port", "port " + std::to_string(t.port) + " is not listed on card " +
                                std::to_string(t.card));
      }
      for (std::size_t k = 0; k < host->traces.size(); ++k) {
        const Trace& o = host->traces[k];
        if (o.card == t.card && o.port == t.port && o.name == t.name) {
          r.Fail(p,
                 "the same trace (card, port and name) is listed at /traces/" + std::to_string(k));
        }
      }
      host->traces.push_back(std::move(t));
    }
  }
  if (doc.contains("faults")) {
    const json& faults = r.Array(doc["faults"], "/faults");
    for (std::size_t i = 0; i < faults.size(); ++i) {
      host->faults.push_back(r.ReadFault(faults[i], "/faults/" + std::to_string(i), *host));
    }
  }
  return host;
}

// Refuses a key given twice in one object, which JSON parsers otherwise settle silently by
// keeping one of the two. Tracks the JSON pointer of the value being parsed.
class DuplicateKeys {
 public:
  explicit DuplicateKeys(const Reader& reader) : reader_(reader) {}

  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames_.push_back(Frame{event == json::parse_event_t::array_start, 0, {}, {}});
        break;
      case json::parse_event_t::key: {
        Frame& top = frames_.back();
        top.key = parsed.get<std::string>();
        if (!top.keys.insert(top.key).second) reader_.Fail(Pointer(), "is given twice");
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames_.pop_back();
        [[fallthrough]];
      case json::parse_event_t::value:
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool array;
    std::size_t index;
    std::string key;
    std::set<std::string> keys;
  };

  std::string Pointer() const {
    std::string pointer;
    for (const Frame& f : frames_) {
      pointer += "/" + (f.array ? std::to_string(f.index) : EscapePointerToken(f.key));
    }
    return pointer;
  }

  const Reader& reader_;
  std::vector<Frame> frames_;
};

}  // namespace

std::shared_ptr<const Host> ParseHost(const std::string& text, const std::string& origin) {
  json doc;
  try {
    const Reader reader(origin);
    doc = json::parse(text, DuplicateKeys(reader));
  } catch (const json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 5: ..." -> the place
    // and the reason.
    std::string what = e.what();
    const std::string marker = "parse error at ";
    if (auto at = what.find(marker); at != std::string::npos)
      what = what.substr(at + marker.size());
    if (auto colon = what.find(": "); colon != std::string::npos) {
      throw HostError(origin + ": " + what.substr(0, colon) +
                      ": not valid JSON: " + what.substr(colon + 2));
    }
    throw HostError(origin + ": /: not valid JSON: " + what);
  }
  return Read(doc, origin);
}

std::shared_ptr<const Host> LoadHostFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw HostError(path + ": /: cannot be read" +
                    (errno != 0 ? std::string(" (") + std::strerror(errno) + ")" : std::string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw HostError(path + ": /: cannot be read");
  return ParseHost(text.str(), path);
}

std::shared_ptr<const Host> DefaultHost() {
  static const std::shared_ptr<const Host> host = ParseHost(DefaultHostJson(), "default host");
  return host;
}

std::shared_ptr<const Host> SelectHost(const std::string& hostFileOrEmpty) {
  if (!hostFileOrEmpty.empty()) return LoadHostFile(hostFileOrEmpty);
  const char* env = std::getenv("ZXMGM_HOST");
  if (env != nullptr && *env != '\0') return LoadHostFile(env);
  return DefaultHost();
}

}  // namespace zxsim
