// The exporter's request head reader on any bytes, fed in pieces as a connection delivers
// them (the first input byte picks the pieces' size): it must come to the same end as when fed
// everything at once (a malformed head may wait for its end in pieces), never hold more than the
// head's bound unconsumed while it asks for more, never take more than it was given, and keep its
// bounds on what it accepts (16 KiB, 100 fields, a method and a target). The Accept and
// Accept-Encoding fields it kept go through the exporter's choice of format and encoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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
  (void)zxexp::PrefersOpenMetrics(h.accept);
  (void)zxexp::AcceptsGzip(h.acceptEncoding);
  // Any text as the fields, too.
  (void)zxexp::PrefersOpenMetrics(std::string_view(bytes, size));
  (void)zxexp::AcceptsGzip(std::string_view(bytes, size));
  return 0;
}
