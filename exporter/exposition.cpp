#include "exposition.h"

#include <fmt/format.h>
#include <zxmgm/codes.h>

namespace zxexp {
namespace {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // name, then labels already written as {…} (or empty), then the value.
  void Line(std::string_view name, std::string_view labels, std::uint64_t value) {
    Start(name, labels);
    out_ += fmt::format_int(value).c_str();
    out_ += '\n';
  }
  void Line(std::string_view name, std::string_view labels, std::int64_t value) {
    Start(name, labels);
    out_ += fmt::format_int(value).c_str();
    out_ += '\n';
  }
  void Line(std::string_view name, std::string_view labels, double value) {
    Start(name, labels);
    fmt::format_to(std::back_inserter(out_), "{}\n", value);
  }

 private:
  void Start(std::string_view name, std::string_view labels) {
    out_ += name;
    out_ += labels;
    out_ += ' ';
  }
  std::string& out_;
};

// A label value with backslash, double quote and line feed escaped.
void AppendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string CardLabels(std::uint32_t card) { return fmt::format("{{card=\"{}\"}}", card); }
std::string PortLabels(std::uint32_t card, std::uint32_t port) {
  return fmt::format("{{card=\"{}\",port=\"{}\"}}", card, port);
}
std::string CircuitLabels(const CircuitSample& c) {
  return fmt::format("{{card=\"{}\",port=\"{}\",dlci=\"{}\"}}", c.card, c.port, c.dlci);
}

const char* StateName(std::uint16_t status) {
  switch (status) {
    case 1:
      return "invalid";
    case 2:
      return "active";
    case 3:
      return "inactive";
    default:
      return nullptr;
  }
}

void FormatExporter(Writer& w, std::string& out, const Sample& sample, const ScrapeFacts& facts) {
  w.Family("zxmgm_up", "gauge", "1 when the last discovery of the tree succeeded.");
  w.Line("zxmgm_up", "", std::uint64_t{sample.up ? 1u : 0u});
  w.Family("zxmgm_scrape_duration_seconds", "gauge", "Seconds the collection of this scrape took.");
  w.Line("zxmgm_scrape_duration_seconds", "", facts.durationSeconds);
  w.Family("zxmgm_scrape_timeout", "gauge",
           "1 when the collection ran past the scrape timeout and this answer holds only part.");
  w.Line("zxmgm_scrape_timeout", "", std::uint64_t{facts.timedOut ? 1u : 0u});
  w.Family("zxmgm_collect_errors_total", "counter",
           "Failed library operations since the exporter started, by operation and code.");
  for (const auto& [key, count] : sample.errors) {
    std::string labels = "{operation=\"";
    AppendEscaped(labels, key.first);
    labels += fmt::format("\",code=\"{}\",meaning=\"", key.second);
    AppendEscaped(labels, zxmgm::CodeMeaning(key.second, zxmgm::CodeOrigin::kCommand));
    labels += "\"}";
    w.Line("zxmgm_collect_errors_total", labels, count);
  }
  (void)out;
}

void FormatCards(Writer& w, const Sample& sample) {
  w.Family("zxmgm_card_info", "gauge",
           "A card of the host; info1 and info3 are its summary words.");
  for (const auto& c : sample.cards) {
    w.Line("zxmgm_card_info",
           fmt::format("{{card=\"{}\",info1=\"{}\",info3=\"{}\"}}", c.card, c.info1, c.info3),
           std::uint64_t{1});
  }
  w.Family("zxmgm_card_ports", "gauge", "Ports of the card.");
  for (const auto& c : sample.cards)
    w.Line("zxmgm_card_ports", CardLabels(c.card), std::uint64_t{c.ports});
}

void FormatPorts(Writer& w, const Sample& sample) {
  w.Family("zxmgm_port_info", "gauge",
           "A port of a card with its protocol type (1 frame relay) and summary words.");
  for (const auto& p : sample.ports) {
    if (!p.hasInfo) continue;
    w.Line("zxmgm_port_info",
           fmt::format("{{card=\"{}\",port=\"{}\",protocol=\"{}\",info1=\"{}\",info3=\"{}\","
                       "info4=\"{}\",info5=\"{}\"}}",
                       p.card, p.port, p.protocol, p.info[0], p.info[1], p.info[2], p.info[3]),
           std::uint64_t{1});
  }
  std::vector<std::string> labels;
  labels.reserve(sample.ports.size());
  for (const auto& p : sample.ports) labels.push_back(PortLabels(p.card, p.port));
  for (std::size_t i = 0; i < kPortWords.size(); ++i) {
    const PortWord& word = kPortWords[i];
    w.Family(word.name, word.counter ? "counter" : "gauge", word.help);
    for (std::size_t k = 0; k < sample.ports.size(); ++k) {
      const PortSample& p = sample.ports[k];
      if (!p.hasStat) continue;
      w.Line(word.name, labels[k], word.counter ? p.counters[i] : std::uint64_t{p.age});
    }
  }
}

void FormatCircuits(Writer& w, const Sample& sample) {
  const auto& circuits = sample.circuits;
  std::vector<std::string> labels;
  labels.reserve(circuits.size());
  for (const auto& c : circuits) labels.push_back(CircuitLabels(c));

  w.Family(
      "zxmgm_circuit_state", "gauge",
      "The circuit's state as the agent lists it: 1 for the state it is in, 0 for the others.");
  static constexpr std::uint16_t kStates[] = {2, 3, 1};
  for (std::size_t k = 0; k < circuits.size(); ++k) {
    const CircuitSample& c = circuits[k];
    if (StateName(c.status) == nullptr) continue;
    // The circuit's labels with the state added before the closing brace.
    const std::string& base = labels[k];
    for (std::uint16_t state : kStates) {
      std::string l(base, 0, base.size() - 1);
      l += ",state=\"";
      l += StateName(state);
      l += "\"}";
      w.Line("zxmgm_circuit_state", l, std::uint64_t{c.status == state ? 1u : 0u});
    }
  }
  for (std::size_t i = 0; i < kCircuitCounters; ++i) {
    w.Family(kCircuitCounterNames[i].name, "counter", kCircuitCounterNames[i].help);
    for (std::size_t k = 0; k < circuits.size(); ++k) {
      if (circuits[k].hasStat)
        w.Line(kCircuitCounterNames[i].name, labels[k], circuits[k].counters[i]);
    }
  }
  struct Gauge {
    const char* name;
    const char* help;
    std::uint16_t CircuitSample::*field;
  };
  static constexpr Gauge kGauges[] = {
      {"zxmgm_circuit_committed_burst",
       "Committed burst size (Bc) in bits, as the agent reports it.",
       &CircuitSample::committedBurst},
      {"zxmgm_circuit_excess_burst", "Excess burst size (Be) in bits, as the agent reports it.",
       &CircuitSample::excessBurst},
      {"zxmgm_circuit_throughput",
       "Committed information rate (throughput) in bits per second, as the agent reports it.",
       &CircuitSample::throughput},
  };
  for (const Gauge& g : kGauges) {
    w.Family(g.name, "gauge", g.help);
    for (std::size_t k = 0; k < circuits.size(); ++k) {
      if (circuits[k].hasStat) w.Line(g.name, labels[k], std::uint64_t{circuits[k].*g.field});
    }
  }
  // The agent gives these times in hundredths of a second of the host's uptime.
  w.Family("zxmgm_circuit_created_uptime_seconds", "gauge",
           "Host uptime in seconds when the circuit was created.");
  for (std::size_t k = 0; k < circuits.size(); ++k) {
    if (circuits[k].hasStat)
      w.Line("zxmgm_circuit_created_uptime_seconds", labels[k], circuits[k].created / 100.0);
  }
  w.Family("zxmgm_circuit_changed_uptime_seconds", "gauge",
           "Host uptime in seconds when the circuit's state last changed.");
  for (std::size_t k = 0; k < circuits.size(); ++k) {
    if (circuits[k].hasStat)
      w.Line("zxmgm_circuit_changed_uptime_seconds", labels[k], circuits[k].changed / 100.0);
  }
}

}  // namespace

void Format(const Sample& sample, const ScrapeFacts& facts, std::string& out) {
  Writer w(out);
  FormatExporter(w, out, sample, facts);
  FormatCards(w, sample);
  FormatPorts(w, sample);
  FormatCircuits(w, sample);
}

}  // namespace zxexp
