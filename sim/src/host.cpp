// Reading and checking a host description. Every refusal names the origin, the JSON pointer
// of the offending value and what is wrong with it; a Host is built only from a description
// that passed every check.
#include "host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <zxmgm/vocabulary.h>

namespace zxsim {

using nlohmann::json;

namespace {

// Whether cp is a character that must not reach a terminal as it is: C0 and C1 controls, DEL,
// the line and paragraph separators and the bidirectional embeddings, overrides and isolates.
bool Unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

// The length of the UTF-8 sequence at text[i] and its code point, or 0 if it is not one.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t n = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07u;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string PrintableText(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), maxBytes) + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(text, i, cp);
    std::string piece;
    if (n == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      piece = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    } else if (Unprintable(cp)) {
      piece = "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) piece += kHex[(cp >> shift) & 0xF];
    } else {
      piece.assign(text.substr(i, n));
    }
    if (out.size() + piece.size() > maxBytes) {
      out += "\xe2\x80\xa6";  // the ellipsis, U+2026
      return out;
    }
    out += piece;
    i += n == 0 ? 1 : n;
  }
  return out;
}

namespace {

// How long a name from the description (a key, a string) may be in a message.
constexpr std::size_t kMaxNameInMessage = 40;
constexpr std::size_t kMaxOriginInMessage = 200;
constexpr std::size_t kMaxMessage = 1024;

// A string of the description as a message quotes it.
std::string Quote(const std::string& text) {
  return "\"" + PrintableText(text, kMaxNameInMessage) + "\"";
}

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

// A key as a JSON pointer token, fit for a message.
std::string PointerToken(const std::string& key) {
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
  return PrintableText(out, kMaxNameInMessage);
}

// "FILE: PLACE: WHAT", one line whatever the parts hold.
std::string Refusal(const std::string& origin, const std::string& place, const std::string& what) {
  return PrintableText(PrintableText(origin, kMaxOriginInMessage) + ": " +
                           (place.empty() ? "/" : place) + ": " + what,
                       kMaxMessage);
}

// A refusal of the file as a whole (it cannot be read, is a directory, is too large): no
// place inside the document to name.
std::string FileRefusal(const std::string& origin, const std::string& what) {
  return PrintableText(PrintableText(origin, kMaxOriginInMessage) + ": " + what, kMaxMessage);
}
std::string CannotBeRead(const std::string& path, int error) {
  return FileRefusal(path, std::string("cannot be read: ") + std::strerror(error));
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

class HostIndex;

class Reader {
 public:
  Reader(std::string origin, const HostLimits& limits)
      : origin_(std::move(origin)), limits_(limits) {}

  [[noreturn]] void Fail(const std::string& place, const std::string& what) const {
    throw HostError(Refusal(origin_, place, what));
  }

  const HostLimits& limits() const { return limits_; }

  // v must be an object whose keys are all in allowed.
  const json& Object(const json& v, const std::string& place,
                     std::initializer_list<const char*> allowed) const {
    if (!v.is_object()) Fail(place, std::string("must be an object, not ") + TypeName(v));
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) {
        Fail(place + "/" + PointerToken(key), "unknown field");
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
    const std::string range = " is outside " + std::to_string(min) + "-" + std::to_string(max);
    if (v.is_number_float()) {
      // A whole number past 64 bits arrives as a floating-point one.
      const auto d = v.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && (d >= 0x1p64 || d < -0x1p63)) {
        char text[32];
        std::snprintf(text, sizeof text, std::fabs(d) < 1e21 ? "%.0f" : "%g", d);
        Fail(place, std::string(text) + (d > 0 ? " is larger than " + std::to_string(max) : range));
      }
    }
    if (v.is_number_float() || !v.is_number()) {
      Fail(place, std::string("must be a whole number, not ") + TypeName(v));
    }
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
      Fail(place, std::to_string(v.get<std::int64_t>()) + range);
    }
    const auto n = v.get<std::uint64_t>();
    if (n < min || n > max) Fail(place, std::to_string(n) + range);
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
  Fault ReadFault(const json& v, const std::string& place, const HostIndex& host) const;
  std::uint16_t CircuitStatus(const json& v, const std::string& place) const;
  Event ReadEvent(const json& v, const std::string& place) const;
  void ReadCircuits(const json& v, const std::string& place, std::vector<Circuit>& out) const;

 private:
  std::string origin_;
  const HostLimits& limits_;
};

std::uint16_t Reader::CircuitStatus(const json& s, const std::string& place) const {
  if (!s.is_string()) return static_cast<std::uint16_t>(Unsigned(s, place, 0, 0xFFFF));
  const std::string name = s.get<std::string>();
  if (name == "active") return kCircuitActive;
  if (name == "inactive") return kCircuitInactive;
  if (name == "invalid") return kCircuitInvalid;
  Fail(place, Quote(name) + " is not active, inactive or invalid");
}

Circuit Reader::ReadCircuit(const json& v, const std::string& place) const {
  Object(v, place,
         {"dlci", "ref", "status", "cir", "bc", "be", "created", "changed", "ups", "downs",
          "window_overflows", "segment_flushes", "tx_xid", "rx_xid", "traffic"});
  Circuit c;
  c.dlci =
      static_cast<std::uint16_t>(Unsigned(Required(v, place, "dlci"), place + "/dlci", 0, 0xFFFF));
  U(v, place, "ref", c.ref, 1);
  if (v.contains("status")) c.status = CircuitStatus(v["status"], place + "/status");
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
  std::unordered_map<std::uint16_t, std::size_t> dlcis, refs;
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
                            "monitored_events", "max_circuits", "answered", "errors"});
    if (f.contains("lmi")) {
      const std::string lmi = String(f["lmi"], p + "/lmi");
      const char* names[] = {"none", "ansi", "q933", "consortium"};
      const auto* it = std::find(std::begin(names), std::end(names), lmi);
      if (it == std::end(names)) {
        Fail(p + "/lmi", Quote(lmi) + " is not none, ansi, q933 or consortium");
      }
      port.link.lmi = static_cast<std::uint16_t>(it - std::begin(names));
    }
    if (f.contains("role")) {
      const std::string role = String(f["role"], p + "/role");
      if (role != "dte" && role != "dce") Fail(p + "/role", Quote(role) + " is not dte or dce");
      port.link.role = role == "dte" ? 1 : 2;
    }
    U(f, p, "poll_seconds", port.link.pollSeconds, 1);
    U(f, p, "full_enquiry_every", port.link.fullEnquiryEvery, 1);
    U(f, p, "error_threshold", port.link.errorThreshold);
    U(f, p, "monitored_events", port.link.monitoredEvents);
    U(f, p, "max_circuits", port.link.maxCircuits);
    D(f, p, "answered", port.link.answered);
    if (port.link.answered > 1) Fail(p + "/answered", "a share of the enquiries is at most 1");
    D(f, p, "errors", port.link.errorsPerSecond);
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
    // Sets, so that a port's update is checked in time linear in its lists.
    std::unordered_set<std::uint16_t> present, removed;
    for (const Circuit& x : port.dlcis) present.insert(x.dlci);
    if (c.contains("remove_dlcis")) {
      const json& r = Array(c["remove_dlcis"], p + "/remove_dlcis");
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string q = p + "/remove_dlcis/" + std::to_string(i);
        const auto dlci = static_cast<std::uint16_t>(Unsigned(r[i], q, 0, 0xFFFF));
        if (present.count(dlci) == 0) {
          Fail(q, "DLCI " + std::to_string(dlci) + " is not a circuit of this port");
        }
        if (removed.insert(dlci).second) {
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
        const bool kept = present.count(a.dlci) != 0 && removed.count(a.dlci) == 0;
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
    std::unordered_map<std::uint32_t, std::size_t> seen;
    seen.reserve(ports.size());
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
  if (v.contains("name")) t.name = zxmgm::Utf8ToUtf16(String(v["name"], place + "/name"));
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

// Cards and ports by number, so that checking what refers to them stays linear.
class HostIndex {
 public:
  explicit HostIndex(const Host& host) {
    std::size_t ports = 0;
    for (const Card& c : host.cards) ports += c.ports.size();
    cards_.reserve(host.cards.size());
    ports_.reserve(ports);
    for (const Card& c : host.cards) {
      cards_.emplace(c.card, &c);
      for (const Port& p : c.ports) ports_.emplace(Key(c.card, p.port), &p);
    }
  }
  const Card* FindCard(std::uint32_t number) const {
    auto it = cards_.find(number);
    return it == cards_.end() ? nullptr : it->second;
  }
  const Port* FindPort(const Card& card, std::uint32_t number) const {
    auto it = ports_.find(Key(card.card, number));
    return it == ports_.end() ? nullptr : it->second;
  }

 private:
  static std::uint64_t Key(std::uint32_t card, std::uint32_t port) {
    return static_cast<std::uint64_t>(card) << 32 | port;
  }
  std::unordered_map<std::uint32_t, const Card*> cards_;
  std::unordered_map<std::uint64_t, const Port*> ports_;
};

Fault Reader::ReadFault(const json& v, const std::string& place, const HostIndex& host) const {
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
    f.times = Unsigned(v["busy"], place + "/busy", 1, limits_.maxBusy);
    U(v, place, "nth", f.nth, 1);
    return f;
  }
  if (status) {
    if (v.contains("after")) Fail(place + "/after", "applies only to \"drop\" and \"add\"");
    f.kind = FaultKind::kStatus;
    f.status = static_cast<std::uint32_t>(Unsigned(v["status"], place + "/status", 0, UINT32_MAX));
    if (f.status == zxcomm::kStatusBusy) {
      // A retrying sender repeats a busy command without end: busy comes only in a count.
      Fail(place + "/status", "12 (busy) is injected with \"busy\": COUNT, at most " +
                                  std::to_string(limits_.maxBusy));
    }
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
    card = host.FindCard(*f.card);
    if (card == nullptr)
      Fail(place + "/card", "card " + std::to_string(*f.card) + " is not listed");
    if (f.port && host.FindPort(*card, *f.port) == nullptr) {
      Fail(place + "/port",
           "port " + std::to_string(*f.port) + " is not listed on card " + std::to_string(*f.card));
    }
  }
  if (f.command == kCmdFrameRelay &&
      host.FindPort(*card, *f.port)->protocol != kProtocolFrameRelay) {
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
        if (host.FindCard(f.change.addCard->card) != nullptr) {
          Fail(p + "/card",
               "card " + std::to_string(f.change.addCard->card) + " is listed already");
        }
        break;
      case kCmdCardInfo:
        f.change.addPort = ReadPort(v["add"], p);
        if (host.FindPort(*card, f.change.addPort->port) != nullptr) {
          Fail(p + "/port", "port " + std::to_string(f.change.addPort->port) +
                                " is listed already on card " + std::to_string(*f.card));
        }
        break;
      case kCmdFrameRelay: {
        f.change.addCircuit = ReadCircuit(v["add"], p);
        const std::vector<Circuit>& present = host.FindPort(*card, *f.port)->dlcis;
        if (std::any_of(present.begin(), present.end(),
                        [&](const Circuit& c) { return c.dlci == f.change.addCircuit->dlci; })) {
          Fail(p + "/dlci", "DLCI " + std::to_string(f.change.addCircuit->dlci) +
                                " is a circuit of the port already");
        }
        break;
      }
      default:
        f.change.addTrace = ReadTrace(v["add"], p);
        if (const Card* c = host.FindCard(f.change.addTrace->card); c == nullptr) {
          Fail(p + "/card", "card " + std::to_string(f.change.addTrace->card) + " is not listed");
        } else if (host.FindPort(*c, f.change.addTrace->port) == nullptr) {
          Fail(p + "/port", "port " + std::to_string(f.change.addTrace->port) +
                                " is not listed on card " + std::to_string(c->card));
        }
        break;
    }
  }
  return f;
}

// The fields of an event, and which of them each action takes.
constexpr const char* kEventActions[] = {"status",   "add_dlci",   "drop_dlci",
                                         "protocol", "card_state", "jump"};
constexpr const char* kPortCounters[] = {"frames_out", "frames_in", "bytes_out", "bytes_in",
                                         "crc_errors", "aborts",    "overruns",  "underruns"};
constexpr const char* kCircuitCounters[] = {"frames_out", "frames_in", "bytes_out",
                                            "bytes_in",   "becn",      "fecn"};

Event Reader::ReadEvent(const json& v, const std::string& place) const {
  Object(v, place,
         {"at", "card", "port", "dlci", "status", "add_dlci", "drop_dlci", "protocol", "card_state",
          "jump"});
  Event e;
  e.at = NonNegative(Required(v, place, "at"), place + "/at");
  const char* action = nullptr;
  for (const char* a : kEventActions) {
    if (!v.contains(a)) continue;
    if (action != nullptr) {
      Fail(place + "/" + a,
           std::string("an event does one thing; this one has \"") + action + "\" already");
    }
    action = a;
  }
  if (action == nullptr) {
    Fail(place,
         "needs one of \"status\", \"add_dlci\", \"drop_dlci\", \"protocol\", \"card_state\" "
         "and \"jump\"");
  }
  const std::string what = action;
  // Which of card, port and dlci the action takes.
  const bool takesPort = what != "card_state";
  const bool takesDlci = what == "status" || what == "jump";
  if (!takesPort && v.contains("port")) Fail(place + "/port", "does not apply to \"card_state\"");
  if (!takesDlci && v.contains("dlci")) {
    Fail(place + "/dlci", "does not apply to \"" + what + "\"");
  }
  e.card = static_cast<std::uint32_t>(
      Unsigned(Required(v, place, "card"), place + "/card", 0, UINT32_MAX));
  if (takesPort) {
    e.port = static_cast<std::uint32_t>(
        Unsigned(Required(v, place, "port"), place + "/port", 0, UINT32_MAX));
  }
  if (what == "status") {
    e.kind = EventKind::kStatus;
    e.dlci = static_cast<std::uint16_t>(
        Unsigned(Required(v, place, "dlci"), place + "/dlci", 0, 0xFFFF));
    e.status = CircuitStatus(v["status"], place + "/status");
  } else if (what == "add_dlci") {
    e.kind = EventKind::kAddCircuit;
    e.circuit = ReadCircuit(v["add_dlci"], place + "/add_dlci");
  } else if (what == "drop_dlci") {
    e.kind = EventKind::kDropCircuit;
    e.dlci = static_cast<std::uint16_t>(Unsigned(v["drop_dlci"], place + "/drop_dlci", 0, 0xFFFF));
  } else if (what == "protocol") {
    e.kind = EventKind::kProtocol;
    e.protocol =
        static_cast<std::uint32_t>(Unsigned(v["protocol"], place + "/protocol", 0, UINT32_MAX));
  } else if (what == "card_state") {
    const std::string state = String(v["card_state"], place + "/card_state");
    if (state != "gone" && state != "back") {
      Fail(place + "/card_state", Quote(state) + " is not gone or back");
    }
    e.kind = state == "gone" ? EventKind::kCardGone : EventKind::kCardBack;
  } else {
    e.kind = EventKind::kJump;
    if (v.contains("dlci")) {
      e.dlci = static_cast<std::uint16_t>(Unsigned(v["dlci"], place + "/dlci", 0, 0xFFFF));
    }
    const std::string p = place + "/jump";
    const json& j = v["jump"];
    if (!j.is_object()) Fail(p, std::string("must be an object, not ") + TypeName(j));
    const auto* names = e.dlci ? std::begin(kCircuitCounters) : std::begin(kPortCounters);
    const auto* end = e.dlci ? std::end(kCircuitCounters) : std::end(kPortCounters);
    for (auto it = j.begin(); it != j.end(); ++it) {
      const auto* at = std::find_if(names, end, [&](const char* n) { return it.key() == n; });
      if (at == end) {
        Fail(p + "/" + PointerToken(it.key()),
             e.dlci ? "is not a counter of a circuit" : "is not a counter of a port");
      }
      e.jump[static_cast<std::size_t>(at - names)] =
          static_cast<std::uint32_t>(Unsigned(it.value(), p + "/" + it.key(), 0, UINT32_MAX));
    }
  }
  return e;
}

// The host as the events leave it, one event after the other, so that an event that names a
// card, port or circuit that is not there at its time is refused. Ports are copied from the
// description when an event first names them.
class EventModel {
 public:
  EventModel(const HostIndex& index, const Reader& reader) : index_(index), r_(reader) {}

  void Apply(const Event& e, const std::string& place) {
    const Card* card = index_.FindCard(e.card);
    if (card == nullptr)
      r_.Fail(place + "/card", "card " + std::to_string(e.card) + " is not listed");
    const auto state = gone_.try_emplace(e.card).first;
    if (e.kind == EventKind::kCardGone || e.kind == EventKind::kCardBack) {
      const bool gone = e.kind == EventKind::kCardGone;
      if (!state->second.empty() == gone) {
        r_.Fail(place + "/card_state",
                "card " + std::to_string(e.card) +
                    (gone ? " is gone already (since " + state->second + ")" : " is not gone"));
      }
      state->second = gone ? place : "";
      return;
    }
    if (!state->second.empty()) {
      r_.Fail(place + "/card",
              "card " + std::to_string(e.card) + " is gone then (since " + state->second + ")");
    }
    const Port* described = index_.FindPort(*card, e.port);
    if (described == nullptr) {
      r_.Fail(place + "/port", "port " + std::to_string(e.port) + " is not listed on card " +
                                   std::to_string(e.card));
    }
    auto [it, added] = ports_.try_emplace(static_cast<std::uint64_t>(e.card) << 32 | e.port);
    PortModel& port = it->second;
    if (added) {
      port.protocol = described->protocol;
      for (const Circuit& c : described->dlcis) port.dlcis.insert(c.dlci);
    }
    if (e.kind == EventKind::kProtocol) {
      port.protocol = e.protocol;
      if (port.protocol != kProtocolFrameRelay) port.dlcis.clear();
      return;
    }
    if (e.kind == EventKind::kJump && !e.dlci) return;
    if (port.protocol != kProtocolFrameRelay) {
      r_.Fail(place + "/port", "port " + std::to_string(e.port) +
                                   " is not a frame relay port then (protocol " +
                                   std::to_string(port.protocol) + ")");
    }
    if (e.kind == EventKind::kAddCircuit) {
      if (port.dlcis.count(e.circuit.dlci) != 0) {
        r_.Fail(place + "/add_dlci/dlci", "DLCI " + std::to_string(e.circuit.dlci) +
                                              " is a circuit of the port then already");
      }
      if (port.dlcis.size() >= kMaxCircuitsPerPort) {
        r_.Fail(place + "/add_dlci", "the port has 255 circuits then; a port has at most 255");
      }
      port.dlcis.insert(e.circuit.dlci);
      return;
    }
    if (port.dlcis.count(*e.dlci) == 0) {
      r_.Fail(place + (e.kind == EventKind::kDropCircuit ? "/drop_dlci" : "/dlci"),
              "DLCI " + std::to_string(*e.dlci) + " is not a circuit of the port then");
    }
    if (e.kind == EventKind::kDropCircuit) port.dlcis.erase(*e.dlci);
  }

 private:
  struct PortModel {
    std::uint32_t protocol = 0;
    std::unordered_set<std::uint16_t> dlcis;
  };
  const HostIndex& index_;
  const Reader& r_;
  std::unordered_map<std::uint32_t, std::string> gone_;  // card: where it went, "" if present
  std::unordered_map<std::uint64_t, PortModel> ports_;
};

std::shared_ptr<const Host> Read(const json& doc, const Reader& r, const std::string& origin) {
  r.Object(doc, "", {"description", "uptime", "cards", "traces", "faults", "events"});
  auto host = std::make_shared<Host>();
  host->origin = origin;
  if (doc.contains("description")) r.String(doc["description"], "/description");
  r.D(doc, "", "uptime", host->uptime);
  const json& cards = r.Array(r.Required(doc, "", "cards"), "/cards");
  std::unordered_map<std::uint32_t, std::size_t> seen;
  seen.reserve(cards.size());
  host->cards.reserve(cards.size());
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
  const HostIndex index(*host);
  if (doc.contains("traces")) {
    const json& traces = r.Array(doc["traces"], "/traces");
    // Card and port number, name: where the trace was first listed.
    struct TraceKey {
      std::uint64_t where;
      std::u16string name;
      bool operator==(const TraceKey&) const = default;
    };
    struct TraceHash {
      std::size_t operator()(const TraceKey& k) const {
        return std::hash<std::uint64_t>()(k.where) ^ (std::hash<std::u16string>()(k.name) * 31);
      }
    };
    std::unordered_map<TraceKey, std::size_t, TraceHash> listed;
    listed.reserve(traces.size());
    host->traces.reserve(traces.size());
    for (std::size_t i = 0; i < traces.size(); ++i) {
      const std::string p = "/traces/" + std::to_string(i);
      Trace t = r.ReadTrace(traces[i], p);
      const Card* card = index.FindCard(t.card);
      if (card == nullptr) r.Fail(p + "/card", "card " + std::to_string(t.card) + " is not listed");
      if (index.FindPort(*card, t.port) == nullptr) {
        r.Fail(p + "/port", "port " + std::to_string(t.port) + " is not listed on card " +
                                std::to_string(t.card));
      }
      TraceKey key{static_cast<std::uint64_t>(t.card) << 32 | t.port, t.name};
      if (auto [it, fresh] = listed.emplace(std::move(key), i); !fresh) {
        r.Fail(p, "the same trace (card, port and name) is listed at /traces/" +
                      std::to_string(it->second));
      }
      host->traces.push_back(std::move(t));
    }
  }
  if (doc.contains("faults")) {
    const json& faults = r.Array(doc["faults"], "/faults");
    std::uint64_t busy = 0;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const std::string p = "/faults/" + std::to_string(i);
      host->faults.push_back(r.ReadFault(faults[i], p, index));
      if (host->faults.back().kind != FaultKind::kBusy) continue;
      busy += host->faults.back().times;
      if (busy > r.limits().maxBusy) {
        r.Fail(p + "/busy", "the faults answer busy " + std::to_string(busy) + " times; at most " +
                                std::to_string(r.limits().maxBusy) + " in all");
      }
    }
  }
  if (doc.contains("events")) {
    const json& events = r.Array(doc["events"], "/events");
    std::vector<std::pair<Event, std::size_t>> listed;
    listed.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      listed.emplace_back(r.ReadEvent(events[i], "/events/" + std::to_string(i)), i);
    }
    std::stable_sort(listed.begin(), listed.end(),
                     [](const auto& a, const auto& b) { return a.first.at < b.first.at; });
    EventModel model(index, r);
    host->events.reserve(listed.size());
    for (auto& [event, i] : listed) {
      model.Apply(event, "/events/" + std::to_string(i));
      host->events.push_back(std::move(event));
    }
  }
  return host;
}

// Builds the document while it is parsed, refusing as early as possible what the bounds do
// not allow: a value nested too deep, an array entry past its bound, a string too long, a key
// given twice in one object (which JSON parsers otherwise settle silently by keeping one of
// the two). Tracks the JSON pointer of the value being parsed for the refusal. Each check
// costs constant time (a key is looked up in its own object), so parsing stays linear.
class DocumentBuilder {
 public:
  DocumentBuilder(const std::string& origin, const HostLimits& limits)
      : origin_(origin), limits_(limits) {}
  DocumentBuilder(const DocumentBuilder&) = delete;
  DocumentBuilder& operator=(const DocumentBuilder&) = delete;
  // The JSON library destroys a container by first moving its entries to a vector that it
  // allocates; out of memory that terminates. Taking the document apart leaf first needs no
  // allocation, and the depth bound keeps the recursion short.
  ~DocumentBuilder() { Teardown(root_); }

  json& document() { return root_; }
  const std::string& error() const { return error_; }

  bool null() { return Value(nullptr); }
  bool boolean(bool v) { return Value(v); }
  bool number_integer(json::number_integer_t v) { return Value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return Value(v); }
  bool string(std::string& v) {
    if (v.size() > limits_.maxString) return TooLong(v.size(), "string");
    return Value(std::move(v));
  }
  bool binary(json::binary_t&) { return Fail(Pointer(true), "binary values are not JSON"); }

  bool start_object(std::size_t) { return Open(json::object(), false); }
  bool key(std::string& k) {
    if (k.size() > limits_.maxString) return TooLong(k.size(), "key");
    Frame& top = stack_.back();
    auto [it, fresh] = top.value->get_ref<json::object_t&>().try_emplace(std::move(k), nullptr);
    top.key = &it->first;
    top.hasKey = true;
    if (!fresh) return Fail(Pointer(true), "is given twice");
    slot_ = &it->second;
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(json::array(), true); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    if (e.id == 406) {  // a number that no double holds
      return Fail(Pointer(true),
                  "the number " + PrintableText(token, kMaxNameInMessage) + " is too large");
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while
    // parsing value - invalid literal; last read: 'NaN'"
    std::string what = e.what();
    std::string at;
    const std::string marker = "parse error at ";
    if (auto p = what.find(marker); p != std::string::npos) {
      what = what.substr(p + marker.size());
      if (auto colon = what.find(": "); colon != std::string::npos) {
        at = " (" + what.substr(0, colon) + ")";
        what = what.substr(colon + 2);
      }
    }
    // The token read last may be long: it is cut.
    const std::string lastRead = "; last read: '";
    if (auto p = what.find(lastRead); p != std::string::npos) {
      std::string tail = what.substr(p + lastRead.size());
      std::string rest;
      if (auto end = tail.rfind("'; expected "); end != std::string::npos) {
        rest = tail.substr(end + 1);
        tail.resize(end);
      } else if (!tail.empty() && tail.back() == '\'') {
        tail.pop_back();
      }
      what = what.substr(0, p) + lastRead + PrintableText(tail, kMaxNameInMessage) + "'" + rest;
    }
    return Fail(Pointer(true), "not valid JSON" + at + ": " + what);
  }

 private:
  struct Frame {
    json* value;
    bool array;
    bool hasKey = false;
    std::size_t bound = 0;
    const char* what = "entries";
    const std::string* key = nullptr;  // the current key of an object, in the object
  };

  static void Teardown(json& v) noexcept {
    if (v.is_object()) {
      auto& entries = v.get_ref<json::object_t&>();
      while (!entries.empty()) {
        Teardown(entries.begin()->second);
        entries.erase(entries.begin());
      }
    } else if (v.is_array()) {
      auto& entries = v.get_ref<json::array_t&>();
      while (!entries.empty()) {
        Teardown(entries.back());
        entries.pop_back();
      }
    }
  }

  bool Fail(const std::string& pointer, const std::string& what) {
    if (error_.empty()) error_ = Refusal(origin_, pointer, what);
    return false;
  }

  bool TooLong(std::size_t size, const char* what) {
    return Fail(Pointer(true), std::string("a ") + what + " of " + std::to_string(size) +
                                   " bytes; at most " + std::to_string(limits_.maxString));
  }

  // The pointer of the value being parsed (slot) or of the innermost container.
  std::string Pointer(bool slot) const {
    std::string pointer;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      const Frame& f = stack_[i];
      const bool last = i + 1 == stack_.size();
      if (last && !slot) break;
      if (f.array) {
        const std::size_t n = f.value->size();
        pointer += '/';
        pointer += std::to_string(last ? n : n - 1);
      } else if (f.hasKey) {
        pointer += '/';
        pointer += PointerToken(*f.key);
      } else {
        break;
      }
    }
    return pointer;
  }

  // Where the next value goes; null when the bound of its array is reached.
  json* Slot() {
    if (stack_.empty()) return &root_;
    Frame& top = stack_.back();
    if (!top.array) return slot_;
    if (top.value->size() >= top.bound) {
      Fail(Pointer(false), "more than " + std::to_string(top.bound) + " " + top.what);
      return nullptr;
    }
    top.value->push_back(nullptr);
    return &top.value->back();
  }

  template <class T>
  bool Value(T&& v) {
    json* slot = Slot();
    if (slot == nullptr) return false;
    *slot = json(std::forward<T>(v));
    if (!stack_.empty() && !stack_.back().array) stack_.back().hasKey = false;
    return true;
  }

  // The bound of an array, by the field that holds it.
  void Bound(Frame& f) const {
    const std::string_view key = stack_.empty() || stack_.back().array || !stack_.back().hasKey
                                     ? std::string_view()
                                     : std::string_view(*stack_.back().key);
    f.bound = limits_.maxArray;
    if (key == "cards") {
      f.bound = limits_.maxCards;
      f.what = "cards";
    } else if (key == "ports") {
      f.bound = limits_.maxPortsPerCard;
      f.what = "ports on a card";
    } else if (key == "traces") {
      f.bound = limits_.maxTraces;
      f.what = "traces";
    } else if (key == "faults") {
      f.bound = limits_.maxFaults;
      f.what = "faults";
    } else if (key == "events") {
      f.bound = limits_.maxEvents;
      f.what = "events";
    } else if (key == "dlcis" || key == "add_dlcis" || key == "remove_dlcis") {
      f.bound = kMaxCircuitsPerPort;
      f.what = "circuits on a port";
    } else if (key == "params") {
      f.bound = 7;
      f.what = "parameters";
    }
  }

  bool Open(json value, bool array) {
    if (stack_.size() >= limits_.maxDepth) {
      return Fail(Pointer(true),
                  "nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
    }
    Frame f{nullptr, array};
    if (array) Bound(f);
    json* slot = Slot();
    if (slot == nullptr) return false;
    *slot = std::move(value);
    f.value = slot;
    stack_.push_back(std::move(f));
    return true;
  }

  bool Close() {
    stack_.pop_back();
    if (!stack_.empty() && !stack_.back().array) stack_.back().hasKey = false;
    return true;
  }

  const std::string& origin_;
  const HostLimits& limits_;
  json root_;
  json* slot_ = nullptr;
  std::vector<Frame> stack_;
  std::string error_;
};

// A refusal that the loader's own checks did not word: running out of memory, or (should the
// parser throw) whatever it said.
std::string Unexpected(const std::string& origin, const char* what) noexcept {
  try {
    return Refusal(origin, "", what);
  } catch (...) {
    return std::string();
  }
}

HostLoad Refused(std::string error) noexcept {
  HostLoad load;
  load.error = std::move(error);
  return load;
}

std::shared_ptr<const Host> Parse(std::string_view text, const std::string& origin,
                                  const HostLimits& limits) {
  DocumentBuilder builder(origin, limits);
  if (!json::sax_parse(text, &builder) || !builder.error().empty()) {
    throw HostError(builder.error().empty() ? Refusal(origin, "", "not valid JSON")
                                            : builder.error());
  }
  const Reader reader(origin, limits);
  return Read(builder.document(), reader, origin);
}

// The text of the file at path, read no further than maxBytes.
std::string ReadBounded(const std::string& path, std::size_t maxBytes) {
  // Opened without blocking, so that a FIFO without a writer does not hold the loader up; the
  // reads then block as usual (a pipe on standard input may be slow).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    throw HostError(CannotBeRead(path, errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw HostError(CannotBeRead(path, errno));
  }
  const std::string tooLarge = "is larger than " + std::to_string(maxBytes) + " bytes";
  if (S_ISDIR(st.st_mode)) throw HostError(FileRefusal(path, "is a directory"));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    throw HostError(FileRefusal(path, tooLarge));
  }
  std::string text;
  if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw HostError(errno == EISDIR ? FileRefusal(path, "is a directory")
                                      : CannotBeRead(path, errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - text.size()) {
      throw HostError(FileRefusal(path, tooLarge));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs load, turning every exception into a refusal.
template <class F>
HostLoad Guarded(const std::string& origin, F&& load) noexcept {
  try {
    HostLoad result;
    result.host = load();
    return result;
  } catch (const HostError& e) {
    try {
      return Refused(e.what());
    } catch (...) {
      return HostLoad();
    }
  } catch (const std::bad_alloc&) {
    return Refused(Unexpected(origin, "not enough memory to load it"));
  } catch (const std::exception& e) {
    return Refused(Unexpected(origin, e.what()));
  } catch (...) {
    return Refused(Unexpected(origin, "cannot be loaded"));
  }
}

std::shared_ptr<const Host> OrThrow(HostLoad load) {
  if (!load.host) throw HostError(load.error.empty() ? "host description refused" : load.error);
  return load.host;
}

}  // namespace

HostLoad TryParseHost(std::string_view text, const std::string& origin,
                      const HostLimits& limits) noexcept {
  return Guarded(origin, [&] {
    if (text.size() > limits.maxFileBytes) {
      throw HostError(
          FileRefusal(origin, "is larger than " + std::to_string(limits.maxFileBytes) + " bytes"));
    }
    return Parse(text, origin, limits);
  });
}

HostLoad TryLoadHostFile(const std::string& path, const HostLimits& limits) noexcept {
  return Guarded(path, [&] { return Parse(ReadBounded(path, limits.maxFileBytes), path, limits); });
}

HostLoad TrySelectHost(const std::string& hostFileOrEmpty, const HostLimits& limits) noexcept {
  if (!hostFileOrEmpty.empty()) return TryLoadHostFile(hostFileOrEmpty, limits);
  const char* env = std::getenv("ZXMGM_HOST");
  if (env != nullptr && *env != '\0') {
    // The path's own copy may fail to allocate; a message this short needs no allocation.
    try {
      return TryLoadHostFile(env, limits);
    } catch (...) {
      return Refused("out of memory");
    }
  }
  return Guarded("default host", [] { return DefaultHost(); });
}

std::shared_ptr<const Host> ParseHost(const std::string& text, const std::string& origin) {
  return OrThrow(TryParseHost(text, origin));
}

std::shared_ptr<const Host> LoadHostFile(const std::string& path) {
  return OrThrow(TryLoadHostFile(path));
}

std::shared_ptr<const Host> DefaultHost() {
  static const std::shared_ptr<const Host> host = ParseHost(DefaultHostJson(), "default host");
  return host;
}

std::shared_ptr<const Host> SelectHost(const std::string& hostFileOrEmpty) {
  return OrThrow(TrySelectHost(hostFileOrEmpty));
}

double HostUptimeAtStart(const Host& host) noexcept { return host.uptime; }

}  // namespace zxsim
