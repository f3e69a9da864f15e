// The exporter's request head reader on any bytes, fed in pieces as a connection delivers
// them (the first input byte picks the pieces' size): it must come to the same end as when fed
// everything at once (a malformed head may wait for its end in pieces), never hold more than the
// head's bound unconsumed while it asks for more, never take more than it was given, and keep its
// bounds on what it accepts (16 KiB, 100 fields, a method and a target). The Accept and
// Accept-Encoding fields it kept go through the exporter's choice of format and encoding, which
// must decide as a plain reading of RFC 9110's rules (below) does.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "request.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "exporter_request_fuzzer: %s\n", what);
  std::abort();
}

struct End {
  zxexp::HeadStatus status;
  std::size_t consumed;  // of all the input
};

// Feeds data in pieces of step bytes (all of it when step is 0), keeping what the reader did
// not take in front of the next piece, as a session does.
End Feed(zxexp::HeadReader& reader, const char* data, std::size_t size, std::size_t step) {
  std::string pending;
  std::size_t given = 0;
  std::size_t consumed = 0;
  zxexp::HeadStatus status = zxexp::HeadStatus::kNeedMore;
  while (status == zxexp::HeadStatus::kNeedMore) {
    const std::size_t n = step == 0 ? size - given : std::min(step, size - given);
    pending.append(data + given, n);
    given += n;
    std::size_t took = 0;
    status = reader.Feed(pending.data(), pending.size(), took);
    if (took > pending.size()) Finding("took more than it was given");
    pending.erase(0, took);
    consumed += took;
    if (status == zxexp::HeadStatus::kNeedMore && pending.size() >= zxexp::kHeadLimit)
      Finding("asks for more with a whole head's bound unconsumed");
    if (given == size && status == zxexp::HeadStatus::kNeedMore) break;
  }
  return {status, consumed};
}

// ---- RFC 9110's content negotiation, read plainly ------------------------------------------
// A field is a list of elements split at commas outside quoted strings (empty elements
// allowed); an element is a value and parameters "; name=value" (a token or a quoted string),
// optional white space around the delimiters; names and values compared without case, but for
// the version. A weight q is a qvalue: "0" or "1", or "0." with up to three digits, or "1."
// with up to three zeros; an element with another q is not acceptable. No field, or an empty
// one, asks for nothing the exporter would choose over its defaults.

struct ModelElement {
  std::string value;  // lower case
  std::optional<std::string> version;
  double q = 1;
};

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Ows(char c) { return c == ' ' || c == '\t'; }

std::string_view Strip(std::string_view s) {
  while (!s.empty() && Ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && Ows(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<double> QValue(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  if (v.size() == 1) return v[0] - '0';
  if (v[1] != '.') return std::nullopt;
  double q = v[0] - '0', scale = 0.1;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (v[0] == '1' && c != '0')) return std::nullopt;
    q += (c - '0') * scale;
    scale /= 10;
  }
  return q;
}

// Splits at sep outside double quotes (a backslash quotes the next byte inside them).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      parts.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  parts.push_back(s.substr(from));
  return parts;
}

std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

std::vector<ModelElement> ModelList(std::string_view field) {
  std::vector<ModelElement> out;
  for (std::string_view item : SplitOutsideQuotes(field, ',')) {
    const std::vector<std::string_view> pieces = SplitOutsideQuotes(item, ';');
    ModelElement e;
    e.value = Lower(Strip(pieces[0]));
    if (e.value.empty()) continue;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string_view param = Strip(pieces[i]);
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = Lower(Strip(param.substr(0, eq)));
      const std::string value = Unquote(Strip(param.substr(eq + 1)));
      if (name == "q") {
        e.q = QValue(value).value_or(0);
      } else if (name == "version") {
        e.version = value;
      }
    }
    out.push_back(e);
  }
  return out;
}

// The weight the field gives a media type with version: that of the most specific range that
// matches it (the type with that version, the type without one, type/*, */*), the highest of
// equally specific ones; -1 when none matches.
double ModelWeight(const std::vector<ModelElement>& list, std::string_view type,
                   std::string_view version) {
  const std::string wildcard = std::string(type.substr(0, type.find('/'))) + "/*";
  int best = 0;
  double q = -1;
  for (const ModelElement& e : list) {
    int rank = 0;
    if (e.value == type && e.version == std::string(version)) {
      rank = 4;
    } else if (e.value == type && !e.version) {
      rank = 3;
    } else if (e.value == wildcard) {
      rank = 2;
    } else if (e.value == "*/*") {
      rank = 1;
    }
    if (rank > best) {
      best = rank;
      q = e.q;
    } else if (rank != 0 && rank == best && e.q > q) {
      q = e.q;
    }
  }
  return q;
}

// OpenMetrics 1.0.0 only where it weighs more than the text format 0.0.4, and above 0.
bool ModelPrefersOpenMetrics(std::string_view accept) {
  const std::vector<ModelElement> list = ModelList(accept);
  const double om = ModelWeight(list, "application/openmetrics-text", "1.0.0");
  const double text = ModelWeight(list, "text/plain", "0.0.4");
  return om > 0 && om > text;
}

// gzip (x-gzip is the same coding) by its own weight where listed, else by *'s.
bool ModelAcceptsGzip(std::string_view acceptEncoding) {
  double gzip = -1, any = -1;
  for (const ModelElement& e : ModelList(acceptEncoding)) {
    if (e.value == "gzip" || e.value == "x-gzip") gzip = std::max(gzip, e.q);
    if (e.value == "*") any = std::max(any, e.q);
  }
  return (gzip >= 0 ? gzip : any) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  --size;

  zxexp::HeadReader whole;
  const End a = Feed(whole, bytes, size, 0);
  zxexp::HeadReader pieces;
  const End b = Feed(pieces, bytes, size, step);
  // Accepted whole, accepted in pieces, and the other way round. A head with two faults may be
  // refused for either (431 or 400), whichever is seen first; and the parser, once it has
  // asked for more, looks at the head again only when its blank line has come, so a malformed
  // head whose end has not come may be refused whole and still wait in pieces.
  using zxexp::HeadStatus;
  const bool ended = std::string_view(bytes, size).find("\r\n\r\n") != std::string_view::npos;
  const auto refused = [](HeadStatus s) {
    return s == HeadStatus::kTooLarge || s == HeadStatus::kMalformed;
  };
  if (a.status != b.status && !(refused(a.status) && refused(b.status)) &&
      (ended || !refused(a.status) || b.status != HeadStatus::kNeedMore))
    Finding("pieces came to another end than the whole");
  // Said once, said until Reset.
  std::size_t took = 0;
  if (a.status != zxexp::HeadStatus::kNeedMore &&
      (whole.Feed(bytes, size, took) != a.status || took != 0))
    Finding("changed its mind");
  if (a.status == zxexp::HeadStatus::kMalformed && whole.Error().empty())
    Finding("refused without a reason");
  if (a.status != zxexp::HeadStatus::kComplete) return 0;

  const zxexp::RequestHead& h = whole.Head();
  const zxexp::RequestHead& p = pieces.Head();
  if (a.consumed != b.consumed || h.bytes != a.consumed) Finding("head bytes differ");
  if (h.bytes > zxexp::kHeadLimit) Finding("accepted a head past its bound");
  if (h.fields > zxexp::kMaxFields) Finding("accepted too many fields");
  if (h.method.empty() || h.target.empty()) Finding("accepted a head without method or target");
  if (h.method != p.method || h.target != p.target || h.version != p.version ||
      h.keepAlive != p.keepAlive || h.hasBody != p.hasBody || h.accept != p.accept ||
      h.acceptEncoding != p.acceptEncoding || h.fields != p.fields)
    Finding("pieces read another head");
  if (h.Path().size() + h.Query().size() > h.target.size()) Finding("path and query overlap");
  if (zxexp::PrefersOpenMetrics(h.accept) != ModelPrefersOpenMetrics(h.accept))
    Finding("Accept: another format than RFC 9110's rules choose");
  if (zxexp::AcceptsGzip(h.acceptEncoding) != ModelAcceptsGzip(h.acceptEncoding))
    Finding("Accept-Encoding: another decision on gzip than RFC 9110's rules");
  // Any text as the fields, too: a field value never holds a line end or NUL.
  const std::string_view any(bytes, size);
  if (any.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    if (zxexp::PrefersOpenMetrics(any) != ModelPrefersOpenMetrics(any))
      Finding("Accept: another format than RFC 9110's rules choose");
    if (zxexp::AcceptsGzip(any) != ModelAcceptsGzip(any))
      Finding("Accept-Encoding: another decision on gzip than RFC 9110's rules");
  }
  return 0;
}
