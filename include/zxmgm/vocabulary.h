// The words of the domain, each said once: what the port statistics words and the circuit
// counters are called, what a circuit's status word means (and its RFC 2115 value), how the
// agent's signed 32-bit counters widen, how circuits are counted by state, how a busy agent is
// asked again, and how the agent's UTF-16 text becomes UTF-8. The library, the agents and every
// program take these from here; nothing here allocates except the text functions, and nothing
// keeps state.
#ifndef ZXMGM_VOCABULARY_H
#define ZXMGM_VOCABULARY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zxmgm/codes.h>
#include <zxmgm/dlcistat.h>
#include <zxmgm/os_wait.h>
#include <zxmgm/records.h>

namespace zxmgm {

// ---- Port statistics: the eleven words of command 4 -------------------------------------

// One word of the port statistics record, by its meaning on this project's agents (the library
// passes the words on uninterpreted). key is the stem of metric names and of new JSON keys
// (snake_case); jsonKey is the console's --json key, kept as scripts already read it.
struct PortStatWord {
  std::uint8_t word;  // index: dwStat<word>
  const char* key;
  const char* jsonKey;
  const char* label;  // an operator's words
  const char* unit;   // "frames", "bytes", "errors", "transitions", "seconds"
  bool counter;       // wraps at 2^32 and only grows; else a gauge
};

// Word 8 (the line state) is absent: the library never writes it into the caller's record.
inline constexpr std::array<PortStatWord, 10> kPortStatWords{{
    {0, "sent_frames", "frames_out", "frames sent", "frames", true},
    {1, "received_frames", "frames_in", "frames received", "frames", true},
    {2, "sent_bytes", "bytes_out", "bytes sent", "bytes", true},
    {3, "received_bytes", "bytes_in", "bytes received", "bytes", true},
    {4, "crc_errors", "crc_errors", "frames with a CRC error", "errors", true},
    {5, "aborts", "aborts", "aborted frames", "errors", true},
    {6, "overruns", "overruns", "receive overruns", "errors", true},
    {7, "underruns", "underruns", "transmit underruns", "errors", true},
    {9, "carrier_transitions", "carrier_transitions", "carrier transitions", "transitions", true},
    {10, "counters_age_seconds", "counter_seconds", "seconds since the counters started",
     "seconds", false},
}};
inline constexpr std::size_t kPortStatCounters = 9;  // the counter entries of kPortStatWords
// Word 10: seconds since the port's (and its circuits') counters started, boot or card reset.
inline constexpr std::uint8_t kPortAgeWord = 10;

// The word whose key is key ("overruns", ...); 8, the word never delivered, for a key of no word.
constexpr std::uint8_t PortStatWordOf(std::string_view key) {
  for (const auto& w : kPortStatWords) {
    if (key == w.key) return w.word;
  }
  return 8;
}

// The value of word (0-10) of a port statistics record; 0 for any other index.
constexpr std::uint32_t PortStatValue(const CzxMgmPortStat& s, std::size_t word) {
  switch (word) {
    case 0: return s.dwStat0;
    case 1: return s.dwStat1;
    case 2: return s.dwStat2;
    case 3: return s.dwStat3;
    case 4: return s.dwStat4;
    case 5: return s.dwStat5;
    case 6: return s.dwStat6;
    case 7: return s.dwStat7;
    case 8: return s.dwStat8;
    case 9: return s.dwStat9;
    case 10: return s.dwStat10;
    default: return 0;
  }
}

// ---- Circuit statistics: the counters of command 10 -------------------------------------

// One counter of the circuit statistics record. jsonKey is the record's own field name, which
// the console's --json has always used.
struct CircuitCounter {
  std::int32_t FRBS_STATS::*field;
  const char* key;
  const char* jsonKey;
  const char* label;
  const char* unit;  // "frames", "bytes", "events"
};

inline constexpr std::size_t kCircuitCounterCount = 12;
inline constexpr std::array<CircuitCounter, kCircuitCounterCount> kCircuitCounters{{
    {&FRBS_STATS::frame_sent, "sent_frames", "frame_sent", "frames sent", "frames"},
    {&FRBS_STATS::frame_recv, "received_frames", "frame_recv", "frames received", "frames"},
    {&FRBS_STATS::Bytes_sent, "sent_bytes", "Bytes_sent", "bytes sent", "bytes"},
    {&FRBS_STATS::Bytes_recv, "received_bytes", "Bytes_recv", "bytes received", "bytes"},
    {&FRBS_STATS::becn, "becn", "becn", "frames received with BECN", "frames"},
    {&FRBS_STATS::fecn, "fecn", "fecn", "frames received with FECN", "frames"},
    {&FRBS_STATS::rx_window_overflow, "window_overflows", "rx_window_overflow",
     "receive window overflows", "events"},
    {&FRBS_STATS::segm_flush, "segment_flushes", "segm_flush", "segment flushes", "events"},
    {&FRBS_STATS::txnegxid, "sent_xid", "txnegxid", "XID negotiations sent", "events"},
    {&FRBS_STATS::rxnegxid, "received_xid", "rxnegxid", "XID negotiations received", "events"},
    {&FRBS_STATS::dlci_up, "ups", "dlci_up", "times gone active", "events"},
    {&FRBS_STATS::dlci_down, "downs", "dlci_down", "times gone inactive", "events"},
}};

// The statistics record's throughput word (the circuit's CIR) counts this many bit/s, and its
// committed and excess bursts (Bc, Be) this many bits, as this project's agents fill them: a
// 16-bit word of bit/s could not name the rate of a 2 Mbit/s line's circuit.
inline constexpr std::uint32_t kCircuitRateUnitBits = 1000;

// ---- Counters: the agent's signed 32-bit words -------------------------------------------

// The agent's counters are signed 32-bit words that wrap: read as unsigned they count on
// through 2^31, and only their difference modulo 2^32 tells growth.
constexpr std::uint32_t CounterWord(std::int32_t raw) { return static_cast<std::uint32_t>(raw); }
constexpr std::uint32_t CounterWord(std::uint32_t raw) { return raw; }
constexpr std::uint32_t CounterWord(const FRBS_STATS& s, std::size_t counter) {
  return counter < kCircuitCounters.size() ? CounterWord(s.*kCircuitCounters[counter].field) : 0;
}
// Growth from before to now, across one wrap. The one limit: growth of 2^32 or more between two
// readings cannot be told from growth by the remainder.
constexpr std::uint32_t CounterGrowth(std::uint32_t before, std::uint32_t now) {
  return now - before;
}
// wide (a 64-bit counter whose low 32 bits were the last reading) moved on to the reading now.
constexpr std::uint64_t WidenCounter(std::uint64_t wide, std::uint32_t now) {
  return wide + CounterGrowth(static_cast<std::uint32_t>(wide), now);
}

// ---- Circuit states ---------------------------------------------------------------------

// A circuit's status word in the listing of command 6. The numbers are RFC 2115's
// frCircuitState values too, so the word is served to SNMP as it is.
enum class CircuitState : std::uint16_t { kInvalid = 1, kActive = 2, kInactive = 3 };

// The state a status word names, or none for a word of no known meaning.
constexpr std::optional<CircuitState> CircuitStateOf(std::uint16_t status) {
  if (status >= 1 && status <= 3) return static_cast<CircuitState>(status);
  return std::nullopt;
}
constexpr const char* CircuitStateName(CircuitState state) {
  switch (state) {
    case CircuitState::kInvalid: return "invalid";
    case CircuitState::kActive: return "active";
    case CircuitState::kInactive: return "inactive";
  }
  return "other";
}
// "active", "inactive", "invalid", or "other" for a word of no known meaning.
constexpr const char* CircuitStateName(std::uint16_t status) {
  const auto state = CircuitStateOf(status);
  return state ? CircuitStateName(*state) : "other";
}
// frCircuitState (RFC 2115): invalid(1), active(2), inactive(3).
constexpr std::int32_t CircuitStateRfc2115(CircuitState state) {
  return static_cast<std::int32_t>(state);
}
// The state of a name as written above ("active", ...), or none.
constexpr std::optional<CircuitState> CircuitStateNamed(std::string_view name) {
  for (auto s : {CircuitState::kActive, CircuitState::kInactive, CircuitState::kInvalid}) {
    if (name == CircuitStateName(s)) return s;
  }
  return std::nullopt;
}

// Circuits counted by state; a status word of no known meaning counts as other.
struct CircuitCounts {
  std::uint32_t active = 0;
  std::uint32_t inactive = 0;
  std::uint32_t invalid = 0;
  std::uint32_t other = 0;

  constexpr void Add(std::uint16_t status) {
    const auto state = CircuitStateOf(status);
    if (!state) {
      ++other;
      return;
    }
    switch (*state) {
      case CircuitState::kActive: ++active; break;
      case CircuitState::kInactive: ++inactive; break;
      case CircuitState::kInvalid: ++invalid; break;
    }
  }
  constexpr CircuitCounts& operator+=(const CircuitCounts& o) {
    active += o.active;
    inactive += o.inactive;
    invalid += o.invalid;
    other += o.other;
    return *this;
  }
  constexpr std::uint32_t total() const { return active + inactive + invalid + other; }
};

// ---- The frame relay summary's settings -------------------------------------------------

// The LMI type word: 0 none, 1 ANSI T1.617 Annex D, 2 ITU-T Q.933 Annex A, 3 the consortium's.
struct LmiType {
  std::uint16_t word;
  const char* name;     // an operator's words
  const char* key;      // JSON and label value
  std::int32_t rfc2115;  // frDlcmiState: noLmiConfigured(1), lmiRev1(2), ansiT1617D(3), itut933A(5)
};
inline constexpr std::array<LmiType, 4> kLmiTypes{{
    {0, "none", "none", 1},
    {1, "ANSI Annex D", "ansi", 3},
    {2, "Q.933 Annex A", "q933", 5},
    {3, "consortium", "consortium", 2},
}};
// The LMI type of a word, or null for one of no known meaning.
constexpr const LmiType* LmiTypeOf(std::uint16_t word) {
  for (const auto& t : kLmiTypes) {
    if (t.word == word) return &t;
  }
  return nullptr;
}
// The role word: 1 DTE, 2 DCE; null for any other.
constexpr const char* RoleName(std::uint16_t word) {
  return word == 1 ? "DTE" : word == 2 ? "DCE" : nullptr;
}
// The summary's line state byte: 1 is up, anything else down.
constexpr bool LineUp(std::uint8_t lineState) { return lineState == 1; }
constexpr const char* LineStateName(std::uint8_t lineState) {
  return LineUp(lineState) ? "up" : "down";
}

// A card's firmware word (the card record's word 3 on this project's hosts) holds its version
// a byte a part, 0x030202 for 3.2.2: at most "255.255.255.255", no leading zero parts.
inline std::string FirmwareVersion(std::uint32_t word) {
  std::string out;
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const std::uint32_t part = (word >> shift) & 0xFF;
    if (!started && part == 0 && shift > 16) continue;
    started = true;
    if (!out.empty()) out += '.';
    out += std::to_string(part);
  }
  return out;
}

// ---- The busy agent ---------------------------------------------------------------------

// Milliseconds between a busy answer and the command sent again.
inline constexpr std::uint32_t kBusyWaitMs = 100;

// send() once, and again after each kBusyWaitMs wait for as long as it answers busy, without
// limit; the last status, never busy. An agent answers busy only when a later try can succeed.
template <class Send>
std::uint32_t RetryWhileBusy(Send&& send) {
  std::uint32_t status;
  while ((status = send()) == kStatusBusy) zxos::Sleep(kBusyWaitMs);
  return status;
}

// ---- Text: the agent speaks UTF-16 ------------------------------------------------------

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Appends cp (at most U+10FFFF, not a surrogate) as UTF-8.
inline void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point at text[i], advancing i past it; a lone surrogate reads as U+FFFD and only it
// is lost: the units around it are read as they are.
constexpr char32_t NextCodePoint(std::u16string_view text, std::size_t& i) {
  const char16_t unit = text[i++];
  if (unit < 0xD800 || unit > 0xDFFF) return unit;
  if (unit <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF) {
    return 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[i++]} - 0xDC00);
  }
  return kReplacementCharacter;
}

// The agent's text as UTF-8, every lone surrogate as U+FFFD.
inline std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) AppendUtf8(NextCodePoint(text, i), out);
  return out;
}

// The code point at text[i], advancing i past it; a malformed or overlong sequence, a
// surrogate or a value past U+10FFFF reads as U+FFFD and consumes what was malformed.
constexpr char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i++);
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacementCharacter;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= text.size() || (byte(i) & 0xC0) != 0x80) return kReplacementCharacter;
    cp = (cp << 6) | (byte(i++) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementCharacter;
  return cp;
}

// UTF-8 text as UTF-16 for the agent, every malformed sequence as U+FFFD.
inline std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = NextCodePoint(text, i);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Whether cp must not reach a terminal or a table as it is: C0 and C1 controls, DEL, the line
// and paragraph separators, the bidirectional marks, embeddings, overrides and isolates, and the
// other invisible format characters (zero-width joiners and spaces, the byte order mark).
constexpr bool IsControlOrFormat(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x00AD || cp == 0x061C ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

}  // namespace zxmgm

#endif
