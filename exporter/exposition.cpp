#include "exposition.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zxmgm/codes.h>
#include <zxmgm/vocabulary.h>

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
  // The same from padded texts.
  void Line(Padded name, Padded labels, std::uint64_t value) {
    char* p = Start(name, labels, Padded{kNothing, 0}, kMaxNumber);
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

// Whether an OpenMetrics answer carries _created samples.
bool Created(const Writer& w, const ExpositionOptions& options) {
  return w.OpenMetrics() && options.created;
}

void FormatExporter(Writer& w, const Sample& sample, const ScrapeFacts& facts,
                    const ExpositionOptions& options) {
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
    if (Created(w, options)) w.Line("zxmgm_collect_errors_created", labels, sample.startTime);
  }
}

void FormatCards(Writer& w, const Sample& sample, const ExpositionOptions& options) {
  if ((options.groups & kGroupCard) == 0) return;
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

// A port word's metric name and help, from the vocabulary.
struct PortFamily {
  std::string name;
  std::string created;  // a counter's _created series
  std::string help;
  bool counter;
};
const std::vector<PortFamily>& PortFamilies() {
  static const std::vector<PortFamily> families = [] {
    std::vector<PortFamily> f;
    for (const zxmgm::PortStatWord& word : zxmgm::kPortStatWords) {
      const std::string stem = fmt::format("zxmgm_port_{}", word.key);
      std::string help = word.label;
      help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
      f.push_back({word.counter ? stem + "_total" : stem, word.counter ? stem + "_created" : "",
                   fmt::format("{} (port statistics word {}).", help, word.word), word.counter});
    }
    return f;
  }();
  return families;
}

void FormatPorts(Writer& w, const Sample& sample, const ExpositionOptions& options) {
  if ((options.groups & kGroupPort) == 0) return;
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
  const std::vector<PortFamily>& families = PortFamilies();
  for (std::size_t i = 0; i < families.size(); ++i) {
    const PortFamily& f = families[i];
    w.Family(f.name.c_str(), f.counter ? "counter" : "gauge", f.help.c_str());
    const bool created = Created(w, options) && f.counter;
    for (std::size_t k = 0; k < sample.ports.size(); ++k) {
      const PortSample& p = sample.ports[k];
      if (!p.hasStat) continue;
      w.Line(f.name, labels[k], f.counter ? p.counters[i] : std::uint64_t{p.age});
      if (created) w.Line(f.created, labels[k], p.start);
    }
  }
}

}  // namespace

namespace {

struct FamilyText {
  std::string name;
  const char* type;
  std::string help;
  Group group;
  std::string created;  // a counter's _created series
};

// In the order of the exposition: the state, the counters, the gauges, the times.
std::vector<FamilyText> MakeCircuitFamilies() {
  std::vector<FamilyText> f;
  f.push_back({"zxmgm_circuit_state", "gauge",
               "The circuit's state as RFC 2115's frCircuitState: 1 invalid, 2 active, 3 "
               "inactive.",
               kGroupCircuit, ""});
  for (std::size_t i = 0; i < kCircuitCounters; ++i) {
    const zxmgm::CircuitCounter& c = zxmgm::kCircuitCounters[i];
    const std::string stem = fmt::format("zxmgm_circuit_{}", c.key);
    std::string help = c.label;
    help[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(help[0])));
    // The frames and bytes each way, BECN and FECN: the first six.
    f.push_back({stem + "_total", "counter", help + " on the circuit.",
                 i < 6 ? kGroupCircuit : kGroupCircuitEvents, stem + "_created"});
  }
  f.push_back({"zxmgm_circuit_committed_burst", "gauge",
               "Committed burst size (Bc) in bits.",
               kGroupCircuitSettings, ""});
  f.push_back({"zxmgm_circuit_excess_burst", "gauge",
               "Excess burst size (Be) in bits.", kGroupCircuitSettings,
               ""});
  f.push_back({"zxmgm_circuit_throughput", "gauge",
               "Committed information rate (throughput) in bits per second.",
               kGroupCircuitSettings, ""});
  // The agent gives these times in hundredths of a second of the host's uptime.
  f.push_back({"zxmgm_circuit_created_uptime_seconds", "gauge",
               "Host uptime in seconds when the circuit was created.", kGroupCircuitTimes, ""});
  f.push_back({"zxmgm_circuit_changed_uptime_seconds", "gauge",
               "Host uptime in seconds when the circuit's state last changed.", kGroupCircuitTimes,
               ""});
  return f;
}

// The families, with their names in the room behind them that Padded asks for.
struct CircuitFamilies {
  CircuitFamilies() : text(MakeCircuitFamilies()) {
    for (const FamilyText& f : text) names.emplace_back(f.name);
  }
  std::vector<FamilyText> text;
  std::vector<PaddedText> names;
};
const CircuitFamilies& Families() {
  static const CircuitFamilies families;
  return families;
}
bool IsCounter(std::size_t family) { return family >= 1 && family <= kCircuitCounters; }

}  // namespace

void CircuitLines::Clear(const ExpositionOptions& options) {
  options_ = options;
  for (Buffer& b : families_) b.size = 0;
  for (Buffer& b : withCreated_) b.size = 0;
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
  Padded operator()(std::size_t k) const {
    const std::size_t from = k == 0 ? 0 : ends_[k - 1];
    return Padded{arena_.data() + from, ends_[k] - from};
  }

 private:
  std::string& arena_;
  std::vector<std::size_t>& ends_;
};

// The lines of one circuit family (its index in Families()) for circuits [begin, end); with
// created, a counter's _created line after each of its lines.
void WriteFamily(Writer& w, std::size_t family, const CircuitSample* begin,
                 const CircuitSample* end, const CircuitLabels& labels, bool created = false) {
  const CircuitFamilies& families = Families();
  const Padded name = families.names[family].View();
  const std::size_t count = static_cast<std::size_t>(end - begin);
  if (family == 0) {
    // A status word of no known meaning has no RFC 2115 value to be served as.
    for (std::size_t k = 0; k < count; ++k) {
      if (const auto state = zxmgm::CircuitStateOf(begin[k].status)) {
        w.Line(name, labels(k),
               static_cast<std::uint64_t>(zxmgm::CircuitStateRfc2115(*state)));
      }
    }
    return;
  }
  if (IsCounter(family)) {
    const std::size_t i = family - 1;
    const std::string& createdName = families.text[family].created;
    for (std::size_t k = 0; k < count; ++k) {
      if (!begin[k].hasStat) continue;
      w.Line(name, labels(k), begin[k].counters[i]);
      if (created) {
        const Padded l = labels(k);
        w.Line(createdName, std::string_view(l.data(), l.size()), begin[k].start);
      }
    }
    return;
  }
  static constexpr std::uint16_t CircuitSample::*kGauges[] = {
      &CircuitSample::committedBurst, &CircuitSample::excessBurst, &CircuitSample::throughput};
  if (family <= kCircuitCounters + std::size(kGauges)) {
    const auto field = kGauges[family - 1 - kCircuitCounters];
    for (std::size_t k = 0; k < count; ++k) {
      // The agent's words count thousands (zxmgm::kCircuitRateUnitBits); the series, bits.
      if (begin[k].hasStat) {
        w.Line(name, labels(k), std::uint64_t{begin[k].*field} * zxmgm::kCircuitRateUnitBits);
      }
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

}  // namespace

void CircuitLines::Add(const CircuitSample* begin, const CircuitSample* end) {
  const CircuitLabels labels(arena_, ends_, begin, end);
  const CircuitFamilies& families = Families();
  for (std::size_t f = 0; f < kFamilies; ++f) {
    if ((options_.groups & families.text[f].group) == 0) continue;
    {
      Writer w(families_[f]);
      WriteFamily(w, f, begin, end, labels);
    }
    if (options_.created && IsCounter(f)) {
      Writer w(withCreated_[f - 1]);
      WriteFamily(w, f, begin, end, labels, true);
    }
  }
}

void CircuitLines::AppendParts(std::vector<std::string_view>& parts, Dialect dialect,
                               unsigned groups) const {
  // The families' headers in each dialect, written once.
  static const std::array<std::array<std::string, kFamilies>, 2> headers = [] {
    std::array<std::array<std::string, kFamilies>, 2> h;
    for (const Dialect d : {Dialect::kText, Dialect::kOpenMetrics}) {
      for (std::size_t f = 0; f < kFamilies; ++f) {
        const FamilyText& text = Families().text[f];
        auto& out = h[d == Dialect::kText ? 0 : 1][f];
        Writer w(out);
        w.SetDialect(d);
        w.Family(text.name.c_str(), text.type, text.help.c_str());
      }
    }
    return h;
  }();
  const CircuitFamilies& families = Families();
  const bool openMetrics = dialect == Dialect::kOpenMetrics;
  for (std::size_t f = 0; f < kFamilies; ++f) {
    if ((groups & options_.groups & families.text[f].group) == 0) continue;
    parts.emplace_back(headers[openMetrics ? 1 : 0][f]);
    const Buffer& b =
        openMetrics && options_.created && IsCounter(f) ? withCreated_[f - 1] : families_[f];
    if (b.size != 0) parts.emplace_back(b.data.get(), b.size);
  }
}

void FormatHead(const Sample& sample, const ScrapeFacts& facts, std::string& out, Dialect dialect,
                const ExpositionOptions& options) {
  Writer w(out);
  w.SetDialect(dialect);
  FormatExporter(w, sample, facts, options);
  FormatCards(w, sample, options);
  FormatPorts(w, sample, options);
}

std::string_view Tail(Dialect dialect) {
  return dialect == Dialect::kOpenMetrics ? "# EOF\n" : "";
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

void Format(const Sample& sample, const ScrapeFacts& facts, std::string& out, Dialect dialect,
            const ExpositionOptions& options) {
  FormatHead(sample, facts, out, dialect, options);
  CircuitLines lines;
  lines.Clear(options);
  lines.Add(sample.circuits.data(), sample.circuits.data() + sample.circuits.size());
  std::vector<std::string_view> parts;
  lines.AppendParts(parts, dialect, options.groups);
  std::size_t size = out.size();
  for (std::string_view part : parts) size += part.size();
  out.reserve(size + 8);
  for (std::string_view part : parts) out.append(part);
  out.append(Tail(dialect));
}

}  // namespace zxexp
