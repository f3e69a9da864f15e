#include "request.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace zxexp {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

void Join(std::string& to, string_view value) {
  if (!to.empty()) to += ',';
  to.append(value.data(), value.size());
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One element of a list field (RFC 9110, 5.6.1): its value (type or coding) and the
// parameters the exporter reads; the weight is 1 unless given ("q=0.5"), 0 when it is no qvalue.
struct Element {
  std::string_view value;
  double quality = 1;
  bool hasVersion = false;
  std::string version;  // a version parameter, for media types, unquoted
};

// A qvalue (RFC 9110, 12.4.2): "0" or "1", or "0." and up to three digits, or "1." and up to
// three zeros.
std::optional<double> QualityOf(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  if (v.size() == 1) return v[0] - '0';
  if (v[1] != '.') return std::nullopt;
  int thousandths = 0;
  int digits = 0;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9' || (v[0] == '1' && c != '0')) return std::nullopt;
    thousandths = thousandths * 10 + (c - '0');
    ++digits;
  }
  for (; digits < 3; ++digits) thousandths *= 10;
  return (v[0] - '0') + thousandths / 1000.0;
}

// The length of text up to the first sep outside a quoted string (all of it when none).
std::size_t UpTo(std::string_view text, char sep) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == sep) {
      return i;
    }
  }
  return text.size();
}

std::string Unquoted(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

template <class Visit>
void ForEachElement(std::string_view list, Visit visit) {
  while (!list.empty()) {
    const std::size_t comma = UpTo(list, ',');
    std::string_view item = list.substr(0, comma);
    list.remove_prefix(std::min(comma + 1, list.size()));
    Element e;
    const std::size_t semicolon = UpTo(item, ';');
    e.value = Trim(item.substr(0, semicolon));
    item.remove_prefix(semicolon);
    while (!item.empty()) {
      item.remove_prefix(1);  // the ';'
      const std::size_t next = UpTo(item, ';');
      const std::string_view param = Trim(item.substr(0, next));
      item.remove_prefix(next);
      const std::size_t equals = param.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view name = Trim(param.substr(0, equals));
      const std::string value = Unquoted(Trim(param.substr(equals + 1)));
      if (EqualsNoCase(name, "q")) {
        // Anything but a qvalue counts as not acceptable.
        e.quality = QualityOf(value).value_or(0);
      } else if (EqualsNoCase(name, "version")) {
        e.hasVersion = true;
        e.version = value;
      }
    }
    if (!e.value.empty()) visit(e);
  }
}

}  // namespace

// Keeps the method, target and version, counts the fields and keeps only those the exporter
// uses; a body is never parsed (the parser stops after the head).
struct HeadReader::Parser final : http::basic_parser<true> {
  RequestHead head;
  std::size_t seen = 0;  // bytes of this head consumed so far
  // The head's own check of its line ends and bytes, ahead of the parser (which, given a head
  // in pieces, would wait for a CR LF that never comes): how far it has looked, in bytes of the
  // stream, the byte before, whether that ended a line, and whether the blank line was seen.
  std::size_t scanned = 0;
  char previous = 0;
  bool lineStart = false;
  bool crAtLineStart = false;
  bool ended = false;
  // The request line's last bytes, for its version: it is checked as soon as the line ends,
  // whether or not the rest of the head comes.
  bool firstLine = true;
  std::string tail;
  std::size_t fieldLines = 0;
  HeadStatus status = HeadStatus::kNeedMore;
  std::string error;

  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code& ec) override {
    if (++head.fields > kMaxFields) {
      ec = http::error::header_limit;
      return;
    }
    switch (name) {
      case http::field::accept:
        Join(head.accept, value);
        break;
      case http::field::accept_encoding:
        Join(head.acceptEncoding, value);
        break;
      case http::field::host:
        ++head.hosts;
        break;
      case http::field::content_length:
      case http::field::transfer_encoding:
        head.hasBody = true;
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

HeadReader::HeadReader() : parser_(std::make_unique<Parser>()) { Reset(); }
HeadReader::~HeadReader() = default;

void HeadReader::Reset() {
  parser_ = std::make_unique<Parser>();
  // The parser's own limit counts only what it holds at once; the count of all the head's
  // bytes is kept here.
  parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
  parser_->eager(false);
}

HeadStatus HeadReader::Feed(const char* data, std::size_t size, std::size_t& consumed) {
  consumed = 0;
  Parser& p = *parser_;
  if (p.status != HeadStatus::kNeedMore) return p.status;
  // Every line of a head ends in CR LF and no byte is NUL; what follows the head is not looked
  // at.
  for (std::size_t i = p.scanned > p.seen ? p.scanned - p.seen : 0; i < size && !p.ended; ++i) {
    const char c = data[i];
    const char before = p.previous;
    p.previous = c;
    p.scanned = p.seen + i + 1;
    if (c == '\0') {
      p.status = HeadStatus::kMalformed;
      p.error = "NUL in the request head";
      return p.status;
    }
    if (c == '\n') {
      if (before != '\r') {
        p.status = HeadStatus::kMalformed;
        p.error = "a line of the request head ends without CR";
        return p.status;
      }
      if (p.firstLine && p.tail != " HTTP/1.1" && p.tail != " HTTP/1.0") {
        p.status = HeadStatus::kMalformed;
        p.error = "not an HTTP/1.0 or HTTP/1.1 request line";
        return p.status;
      }
      // Field lines are counted as they come too, so that a head in pieces is refused for
      // them as soon as a whole one.
      if (!p.firstLine && !p.crAtLineStart && ++p.fieldLines > kMaxFields) {
        p.status = HeadStatus::kTooLarge;
        p.error = "request head too large";
        return p.status;
      }
      p.firstLine = false;
      p.ended = p.crAtLineStart;
      p.lineStart = true;
      continue;
    }
    if (p.firstLine && c != '\r') {
      if (p.tail.size() == 9) p.tail.erase(0, 1);
      p.tail += c;
    }
    // A field line that starts with white space continues the one before (obsolete folding):
    // refused, as a server may, rather than joined.
    if (p.lineStart && (c == ' ' || c == '\t')) {
      p.status = HeadStatus::kMalformed;
      p.error = "a header field folded over lines";
      return p.status;
    }
    p.crAtLineStart = c == '\r' && p.lineStart;
    p.lineStart = false;
  }
  error_code ec;
  if (size != 0) consumed = p.put(boost::asio::const_buffer(data, size), ec);
  p.seen += consumed;
  if (!ec && p.is_header_done()) {
    p.head.bytes = p.seen;
    p.head.keepAlive = p.keep_alive();
    p.status = p.seen <= kHeadLimit ? HeadStatus::kComplete : HeadStatus::kTooLarge;
  } else if (ec == http::error::header_limit) {
    p.status = HeadStatus::kTooLarge;
  } else if (ec && ec != http::error::need_more) {
    p.status = HeadStatus::kMalformed;
    p.error = ec.message();
  } else if (p.seen + (size - consumed) >= kHeadLimit) {
    // What has come is the limit already, and the head goes on.
    p.status = HeadStatus::kTooLarge;
  }
  if (p.status == HeadStatus::kTooLarge) p.error = "request head too large";
  return p.status;
}

const RequestHead& HeadReader::Head() const { return parser_->head; }
std::string_view HeadReader::Error() const { return parser_->error; }

std::string_view RequestHead::Path() const {
  return std::string_view(target).substr(0, target.find('?'));
}
std::string_view RequestHead::Query() const {
  const std::size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

namespace {

// The weight an Accept field gives a media type of a version: that of the most specific range
// that names it (RFC 9110, 12.5.1): the type with that version, the type without a version, its
// type/*, */*; the highest of equally specific ones; -1 when none does.
struct Weight {
  int rank = 0;
  double quality = -1;
  void Offer(int r, double q) {
    if (r > rank || (r == rank && q > quality)) {
      rank = r;
      quality = q;
    }
  }
  void See(const Element& e, std::string_view type, std::string_view range,
           std::string_view version) {
    if (EqualsNoCase(e.value, type)) {
      if (!e.hasVersion) {
        Offer(3, e.quality);
      } else if (e.version == version) {
        Offer(4, e.quality);
      }
    } else if (EqualsNoCase(e.value, range)) {
      Offer(2, e.quality);
    } else if (e.value == "*/*") {
      Offer(1, e.quality);
    }
  }
};

}  // namespace

bool PrefersOpenMetrics(std::string_view accept) {
  Weight openMetrics, text;
  ForEachElement(accept, [&](const Element& e) {
    openMetrics.See(e, "application/openmetrics-text", "application/*", "1.0.0");
    text.See(e, "text/plain", "text/*", "0.0.4");
  });
  // Without a preference, the text format: every scraper reads it.
  return openMetrics.quality > 0 && openMetrics.quality > text.quality;
}

bool AcceptsGzip(std::string_view acceptEncoding) {
  double gzip = -1, any = -1;
  ForEachElement(acceptEncoding, [&](const Element& e) {
    if (EqualsNoCase(e.value, "gzip") || EqualsNoCase(e.value, "x-gzip")) {
      gzip = std::max(gzip, e.quality);
    } else if (e.value == "*") {
      any = std::max(any, e.quality);
    }
  });
  return (gzip >= 0 ? gzip : any) > 0;
}

namespace {

std::string Unescape(std::string_view text) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];  // a '%' not followed by two hex digits stands for itself
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> QueryValues(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    const std::size_t equals = std::min(pair.find('='), pair.size());
    if (Unescape(pair.substr(0, equals)) != name) continue;
    out.push_back(Unescape(pair.substr(std::min(equals + 1, pair.size()))));
  }
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace zxexp
