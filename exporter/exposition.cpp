#include "exposition.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zxmgm/codes.h>

namespace zxexp {
namespace {

// A text readable for at least kPad bytes from its start (for all of its size when longer), so
// that it is copied with one copy of fixed size, a few vector moves, instead of a call that
// looks at the size first: a large host's exposition is more than a million lines of such
// short copies.
inline constexpr std::size_t kPad = 64;
struct Padded {
  const char* text;
  std::size_t length;
  std::size_t size() const { return length; }
  const char* data() const { return text; }
};

// A text of its own with the room behind it that Padded asks for.
class PaddedText {
 public:
  explicit PaddedText(std::string_view text) : text_(text), length_(text.size()) {
    text_.resize(std::max(length_, kPad));
  }
  Padded View() const { return {text_.data(), length_}; }

 private:
  std::string text_;
  std::size_t length_;
};

// Appends to a text through a chunk of its own: a line is one room check and a few copies into
// the chunk, and a full chunk is appended to the text in one copy. The exposition of a large host
// is tens of megabytes of short lines; writing them into the text's own storage would need that
// storage grown first, and growing a string fills it with zeros: one more pass over all of it.
class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(&out),
        chunk_(std::make_unique_for_overwrite<char[]>(kChunk)),
        base_(chunk_.get()),
        capacity_(kChunk) {}
  // Writes at the end of buffer, growing it as needed.
  explicit Writer(Buffer& buffer)
      : buffer_(&buffer),
        base_(buffer.data.get()),
        used_(buffer.size),
        capacity_(buffer.capacity) {}
  ~Writer() { Flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void SetDialect(Dialect d) { dialect_ = d; }
  Dialect GetDialect() const { return dialect_; }
  bool OpenMetrics() const { return dialect_ == Dialect::kOpenMetrics; }

  void Family(const char* name, const char* type, const char* help) {
    std::string_view family(name);
    std::string_view unit;
    if (OpenMetrics()) {
      // A counter's family is named without _total; a name that ends in a unit says so.
      if (std::string_view(type) == "counter" && family.ends_with("_total"))
        family.remove_suffix(6);
      if (family.ends_with("_seconds")) unit = "seconds";
      if (family.ends_with("_bytes")) unit = "bytes";
    }
    for (std::string_view part :
         {std::string_view("# HELP "), family, std::string_view(" "), std::string_view(help),
          std::string_view("\n# TYPE "), family, std::string_view(" "), std::string_view(type),
          std::string_view("\n")}) {
      Append(part);
    }
    if (!unit.empty()) {
      for (std::string_view part : {std::string_view("# UNIT "), family, std::string_view(" "),
                                    unit, std::string_view("\n")})
        Append(part);
    }
  }
  // name, then labels already written as {...} (or empty), then the value.
  void Line(std::string_view name, std::string_view labels, std::uint64_t value) {
    char* p = Start(name, labels, std::string_view(), kMaxNumber);
    const fmt::format_int text(value);
    p = Copy(p, std::string_view(text.data(), text.size()));
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - base_);
  }
  // The same from padded texts, with the labels in one or two parts (a circuit's, then the
  // state that closes them).
  void Line(Padded name, Padded labels, std::uint64_t value) {
    char* p = Start(name, labels, Padded{kNothing, 0}, kMaxNumber);
    const fmt::format_int text(value);
    p = Copy(p, std::string_view(text.data(), text.size()));
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - base_);
  }
  void Line(Padded name, Padded labels, Padded more, std::uint64_t value) {
    char* p = Start(name, labels, more, kMaxNumber);
    const fmt::format_int text(value);
    p = Copy(p, std::string_view(text.data(), text.size()));
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - base_);
  }
  // A value in hundredths, written as a decimal number.
  void LineHundredths(Padded name, Padded labels, std::int32_t hundredths) {
    char* p = Start(name, labels, Padded{kNothing, 0}, kMaxNumber);
    const std::int64_t v = hundredths;
    const std::uint64_t magnitude = static_cast<std::uint64_t>(v < 0 ? -v : v);
    if (v < 0) *p++ = '-';
    const fmt::format_int whole(magnitude / 100);
    p = Copy(p, std::string_view(whole.data(), whole.size()));
    if (const std::uint64_t cents = magnitude % 100; cents != 0) {
      *p++ = '.';
      *p++ = static_cast<char>('0' + cents / 10);
      if (cents % 10 != 0) *p++ = static_cast<char>('0' + cents % 10);
    }
    *p++ = '\n';
    used_ = static_cast<std::size_t>(p - base_);
  }
  void Line(std::string_view name, std::string_view labels, double value) {
    Append(name);
    Append(labels);
    Append(fmt::format(" {}\n", value));
  }
  void Append(std::string_view text) {
    if (out_ != nullptr && text.size() > kChunk) {
      Flush();
      out_->append(text);
      return;
    }
    used_ = static_cast<std::size_t>(Copy(Room(text.size()), text) - base_);
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr char kNothing[kPad] = {};
  // A 64-bit number, a sign, a point, two decimals and the line feed.
  static constexpr std::size_t kMaxNumber = 20 + 4 + 1;

  void Flush() {
    if (out_ != nullptr) {
      out_->append(base_, used_);
      used_ = 0;
    } else {
      buffer_->size = used_;
    }
  }
  // Room for more bytes (into a text, more is at most kChunk).
  char* Room(std::size_t more) {
    if (capacity_ - used_ < more) {
      if (out_ != nullptr) {
        Flush();
      } else {
        Grow(more);
      }
    }
    return base_ + used_;
  }
  void Grow(std::size_t more) {
    const std::size_t capacity = std::max({2 * capacity_, used_ + more, kChunk});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (used_ != 0) std::memcpy(data.get(), base_, used_);
    base_ = data.get();
    capacity_ = capacity;
    buffer_->data = std::move(data);
    buffer_->capacity = capacity;
  }
  static char* Copy(char* p, std::string_view text) {
    // An empty view may have no storage at all, which memcpy must not be given.
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  // Writes kPad bytes at p for a short text: the room behind a line (kPad) takes them.
  static char* Copy(char* p, Padded text) {
    if (text.length <= kPad) {
      std::memcpy(p, text.text, kPad);
    } else {
      std::memcpy(p, text.text, text.length);
    }
    return p + text.length;
  }
  // A line's name and labels and the space before its value. Names and labels are the
  // exporter's own and short; a line that would not fit a chunk goes through Append.
  template <class Text>
  char* Start(const Text& name, const Text& labels, const Text& more, std::size_t valueRoom) {
    const std::size_t need = name.size() + labels.size() + more.size() + 1 + valueRoom + kPad;
    if (need > kChunk) {
      Append({name.data(), name.size()});
      Append({labels.data(), labels.size()});
      Append({more.data(), more.size()});
      Append(" ");
      return Room(valueRoom);
    }
    char* p = Room(need);
    p = Copy(p, name);
    p = Copy(p, labels);
    p = Copy(p, more);
    *p++ = ' ';
    return p;
  }

  Dialect dialect_ = Dialect::kText;
  std::string* out_ = nullptr;  // a text, written through chunk_
  Buffer* buffer_ = nullptr;    // or a buffer, written in place
  std::unique_ptr<char[]> chunk_;
  char* base_;
  std::size_t used_ = 0;
  std::size_t capacity_;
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

void FormatExporter(Writer& w, const Sample& sample, const ScrapeFacts& facts) {
  w.Family("zxmgm_up", "gauge", "1 when the last sweep got a handle and read the card list.");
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
    if (w.OpenMetrics()) w.Line("zxmgm_collect_errors_created", labels, sample.startTime);
  }
}

void FormatCards(Writer& w, const Sample& sample) {
  w.Family("zxmgm_card_info", "gauge",
           "A card of the host; info1 and info3 are its summary words.");
  for (const auto& c : sample.cards) {
    w.Line("zxmgm_card_info",
           fmt::format("{{card=\"{}\",info1=\"{}\",info3=\"{}\"}}", c.card, c.info1, c.info3),
           std::uint64_t{1});
  }
  w.Family("zxmgm_card_present", "gauge",
           "1 for a card the last collection found, 0 for one an earlier collection of this "
           "exporter found that is gone.");
  if (sample.up) {
    for (const auto& c : sample.cards)
      w.Line("zxmgm_card_present", CardLabels(c.card), std::uint64_t{1});
    for (const std::uint32_t card : sample.cardsGone)
      w.Line("zxmgm_card_present", CardLabels(card), std::uint64_t{0});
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
                       "info4=\"{}\"}}",
                       p.card, p.port, p.protocol, p.info[0], p.info[1], p.info[2]),
           std::uint64_t{1});
  }
  std::vector<std::string> labels;
  labels.reserve(sample.ports.size());
  for (const auto& p : sample.ports) labels.push_back(PortLabels(p.card, p.port));
  for (std::size_t i = 0; i < kPortWords.size(); ++i) {
    const PortWord& word = kPortWords[i];
    w.Family(word.name, word.counter ? "counter" : "gauge", word.help);
    std::string created;
    if (w.OpenMetrics() && word.counter) {
      created = word.name;
      created.replace(created.size() - 6, 6, "_created");
    }
    for (std::size_t k = 0; k < sample.ports.size(); ++k) {
      const PortSample& p = sample.ports[k];
      if (!p.hasStat) continue;
      w.Line(word.name, labels[k], word.counter ? p.counters[i] : std::uint64_t{p.age});
      // The port's counters started counter-age seconds before the collection.
      if (!created.empty()) w.Line(created, labels[k], sample.wallTime - p.age);
    }
  }
}

}  // namespace

namespace {

struct FamilyText {
  const char* name;
  const char* type;
  const char* help;
};
// In the order of the exposition: the state, the counters, the gauges, the times.
constexpr std::array<FamilyText, CircuitLines::kFamilies> CircuitFamilies() {
  std::array<FamilyText, CircuitLines::kFamilies> f{};
  f[0] = {"zxmgm_circuit_state", "gauge",
          "The circuit's state as the agent lists it: 1 for the state it is in, 0 for the others."};
  for (std::size_t i = 0; i < kCircuitCounters; ++i)
    f[1 + i] = {kCircuitCounterNames[i].name, "counter", kCircuitCounterNames[i].help};
  std::size_t k = 1 + kCircuitCounters;
  f[k++] = {"zxmgm_circuit_committed_burst", "gauge",
            "Committed burst size (Bc) in bits, as the agent reports it."};
  f[k++] = {"zxmgm_circuit_excess_burst", "gauge",
            "Excess burst size (Be) in bits, as the agent reports it."};
  f[k++] = {"zxmgm_circuit_throughput", "gauge",
            "Committed information rate (throughput) in bits per second, as the agent reports it."};
  // The agent gives these times in hundredths of a second of the host's uptime.
  f[k++] = {"zxmgm_circuit_created_uptime_seconds", "gauge",
            "Host uptime in seconds when the circuit was created."};
  f[k++] = {"zxmgm_circuit_changed_uptime_seconds", "gauge",
            "Host uptime in seconds when the circuit's state last changed."};
  return f;
}
constexpr std::array<FamilyText, CircuitLines::kFamilies> kCircuitFamilies = CircuitFamilies();

// The families' names with the room behind them that Padded asks for.
struct CircuitNames {
  CircuitNames() {
    for (const FamilyText& f : kCircuitFamilies) names.emplace_back(f.name);
    for (const CircuitCounter& c : kCircuitCounterNames) {
      std::string name = c.name;
      created.push_back(name.replace(name.size() - 6, 6, "_created"));
    }
  }
  std::vector<PaddedText> names;
  std::vector<std::string> created;  // each counter's _created series, in their order
};

}  // namespace

void CircuitLines::Clear() {
  for (Buffer& b : families_) b.size = 0;
}

namespace {

// Every circuit's labels, written once into one text and viewed by every family.
class CircuitLabels {
 public:
  CircuitLabels(std::string& arena, std::vector<std::size_t>& ends, const CircuitSample* begin,
                const CircuitSample* end)
      : arena_(arena), ends_(ends) {
    // {card="C",port="P",dlci="D"}: three numbers of at most 10 digits and 26 other bytes.
    constexpr std::size_t kMaxLabels = 26 + 3 * 10;
    arena_.assign(static_cast<std::size_t>(end - begin) * kMaxLabels + kPad, '\0');  // padded
    ends_.clear();
    char* p = arena_.data();
    auto put = [&p](std::string_view text) {
      std::memcpy(p, text.data(), text.size());
      p += text.size();
    };
    auto number = [&put](std::uint32_t v) {
      const fmt::format_int text(v);
      put({text.data(), text.size()});
    };
    for (const CircuitSample* c = begin; c != end; ++c) {
      put("{card=\"");
      number(c->card);
      put("\",port=\"");
      number(c->port);
      put("\",dlci=\"");
      number(c->dlci);
      put("\"}");
      ends_.push_back(static_cast<std::size_t>(p - arena_.data()));
    }
  }
  Padded operator()(std::size_t k, std::size_t dropLast = 0) const {
    const std::size_t from = k == 0 ? 0 : ends_[k - 1];
    return Padded{arena_.data() + from, ends_[k] - from - dropLast};
  }

 private:
  std::string& arena_;
  std::vector<std::size_t>& ends_;
};

// When the circuits' counters started, for OpenMetrics: the agent gives a circuit's creation
// in hundredths of the host's uptime and each port's counter age in seconds; the host's boot is
// taken as the collection's time less the oldest port counter age (exact unless every port's
// counters restarted since), and a circuit's counters start at its creation or at its port's
// restart, whichever is later.
struct CounterStarts {
  bool known = false;
  double boot = 0;
  double wall = 0;
  double Of(const CircuitSample& c) const {
    const double created = boot + c.created / 100.0;
    return c.hasPortAge ? std::max(created, wall - c.portAge) : created;
  }
};

CounterStarts StartsOf(const Sample& sample) {
  CounterStarts s;
  std::uint32_t oldest = 0;
  for (const PortSample& p : sample.ports) {
    if (!p.hasStat) continue;
    s.known = true;
    oldest = std::max(oldest, p.age);
  }
  s.wall = sample.wallTime;
  s.boot = sample.wallTime - oldest;
  return s;
}

// The lines of one circuit family (its index in kCircuitFamilies) for circuits [begin, end);
// with starts, a counter's _created line after each of its lines.
void WriteFamily(Writer& w, std::size_t family, const CircuitSample* begin,
                 const CircuitSample* end, const CircuitLabels& labels,
                 const CounterStarts* starts = nullptr) {
  static const CircuitNames names;
  const Padded name = names.names[family].View();
  const std::size_t count = static_cast<std::size_t>(end - begin);
  if (family == 0) {
    struct State {
      std::uint16_t status;
      const char* labels;  // closes the circuit's labels
    };
    static constexpr State kStates[] = {
        {2, ",state=\"active\"}"}, {3, ",state=\"inactive\"}"}, {1, ",state=\"invalid\"}"}};
    static const PaddedText stateLabels[] = {PaddedText(kStates[0].labels),
                                             PaddedText(kStates[1].labels),
                                             PaddedText(kStates[2].labels)};
    for (std::size_t k = 0; k < count; ++k) {
      const CircuitSample& c = begin[k];
      if (CircuitStateName(c.status) == nullptr) continue;
      for (std::size_t i = 0; i < std::size(kStates); ++i) {
        w.Line(name, labels(k, 1), stateLabels[i].View(),
               std::uint64_t{c.status == kStates[i].status ? 1u : 0u});
      }
    }
    return;
  }
  if (family <= kCircuitCounters) {
    const std::size_t i = family - 1;
    if (starts != nullptr && starts->known) {
      const std::string& created = names.created[i];
      for (std::size_t k = 0; k < count; ++k) {
        if (!begin[k].hasStat) continue;
        w.Line(name, labels(k), begin[k].counters[i]);
        const Padded l = labels(k);
        w.Line(created, std::string_view(l.data(), l.size()), starts->Of(begin[k]));
      }
      return;
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (begin[k].hasStat) w.Line(name, labels(k), begin[k].counters[i]);
    }
    return;
  }
  static constexpr std::uint16_t CircuitSample::*kGauges[] = {
      &CircuitSample::committedBurst, &CircuitSample::excessBurst, &CircuitSample::throughput};
  if (family <= kCircuitCounters + std::size(kGauges)) {
    const auto field = kGauges[family - 1 - kCircuitCounters];
    for (std::size_t k = 0; k < count; ++k) {
      if (begin[k].hasStat) w.Line(name, labels(k), std::uint64_t{begin[k].*field});
    }
    return;
  }
  static constexpr std::int32_t CircuitSample::*kTimes[] = {&CircuitSample::created,
                                                            &CircuitSample::changed};
  const auto field = kTimes[family - 1 - kCircuitCounters - std::size(kGauges)];
  for (std::size_t k = 0; k < count; ++k) {
    if (begin[k].hasStat) w.LineHundredths(name, labels(k), begin[k].*field);
  }
}

void FamilyHeader(Writer& w, std::size_t family) {
  w.Family(kCircuitFamilies[family].name, kCircuitFamilies[family].type,
           kCircuitFamilies[family].help);
}

}  // namespace

void CircuitLines::Add(const CircuitSample* begin, const CircuitSample* end) {
  const CircuitLabels labels(arena_, ends_, begin, end);
  for (std::size_t f = 0; f < kFamilies; ++f) {
    Writer w(families_[f]);
    WriteFamily(w, f, begin, end, labels);
  }
}

void CircuitLines::AppendParts(std::vector<std::string_view>& parts) const {
  // The families' headers, written once.
  static const std::array<std::string, kFamilies> headers = [] {
    std::array<std::string, kFamilies> h;
    for (std::size_t f = 0; f < kFamilies; ++f) {
      Writer w(h[f]);
      FamilyHeader(w, f);
    }
    return h;
  }();
  for (std::size_t f = 0; f < kFamilies; ++f) {
    parts.emplace_back(headers[f]);
    if (families_[f].size != 0) parts.emplace_back(families_[f].data.get(), families_[f].size);
  }
}

void FormatHead(const Sample& sample, const ScrapeFacts& facts, std::string& out) {
  Writer w(out);
  FormatExporter(w, sample, facts);
  FormatCards(w, sample);
  FormatPorts(w, sample);
}

std::string Exposition::Joined() const {
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts) out.append(part);
  return out;
}

std::shared_ptr<const Exposition> Exposition::Of(std::shared_ptr<const std::string> text) {
  auto e = std::make_shared<Exposition>();
  e->parts.emplace_back(*text);
  e->size = text->size();
  e->keep = std::move(text);
  return e;
}

void Format(const Sample& sample, const ScrapeFacts& facts, std::string& out, Dialect dialect) {
  Writer w(out);
  w.SetDialect(dialect);
  FormatExporter(w, sample, facts);
  FormatCards(w, sample);
  FormatPorts(w, sample);
  const CircuitSample* begin = sample.circuits.data();
  const CircuitSample* end = begin + sample.circuits.size();
  std::string arena;
  std::vector<std::size_t> ends;
  const CircuitLabels labels(arena, ends, begin, end);
  const CounterStarts starts = StartsOf(sample);
  const bool openMetrics = dialect == Dialect::kOpenMetrics;
  for (std::size_t f = 0; f < CircuitLines::kFamilies; ++f) {
    FamilyHeader(w, f);
    WriteFamily(w, f, begin, end, labels, openMetrics ? &starts : nullptr);
  }
  if (openMetrics) w.Append("# EOF\n");
}

}  // namespace zxexp
