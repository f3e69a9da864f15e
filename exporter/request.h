// The head of one HTTP request, read byte by byte as it comes, bounded whatever its shape:
// the request line and all header fields together at most kHeadLimit bytes, at most
// kMaxFields fields, and only the few fields the exporter uses kept. Nothing it is fed is
// held beyond what it keeps, so a peer's head costs the reader's caller no more than the
// bytes that it has not yet fed.
#ifndef ZXMGM_EXPORTER_REQUEST_H
#define ZXMGM_EXPORTER_REQUEST_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zxexp {

// The request line and every header field with their line ends, the blank line included.
inline constexpr std::size_t kHeadLimit = 16 * 1024;
inline constexpr std::size_t kMaxFields = 100;

struct RequestHead {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string target;  // as sent, query included
  unsigned version = 11;
  bool keepAlive = false;
  bool hasBody = false;        // Content-Length or Transfer-Encoding given: nothing reads it
  std::string accept;          // the Accept fields, joined by commas
  std::string acceptEncoding;  // the Accept-Encoding fields, the same
  std::size_t hosts = 0;       // Host fields given
  std::size_t fields = 0;
  std::size_t bytes = 0;  // of the whole head

  std::string_view Path() const;   // the target up to its query
  std::string_view Query() const;  // after '?', or empty
};

enum class HeadStatus {
  kNeedMore,   // feed more
  kComplete,   // Head() holds the request; bytes after it were not consumed
  kTooLarge,   // past kHeadLimit bytes or kMaxFields fields: answer 431
  kMalformed,  // not an HTTP/1.x request head: answer 400
};

class HeadReader {
 public:
  HeadReader();
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Starts a new head.
  void Reset();
  // Feeds the bytes received and not yet consumed; consumed is set to those it took (it may
  // take only part and ask for more, the rest to be fed again with what follows). Once it has
  // said anything but kNeedMore it says the same until Reset.
  HeadStatus Feed(const char* data, std::size_t size, std::size_t& consumed);
  const RequestHead& Head() const;
  // Why the head was refused (a short phrase), empty otherwise.
  std::string_view Error() const;

  struct Parser;

 private:
  std::unique_ptr<Parser> parser_;
};

// Whether an Accept field prefers OpenMetrics 1.0 (application/openmetrics-text, version 1.0.0
// or none given) to the text format (text/plain, version 0.0.4 or none): each weighs what the
// most specific range that names it gives (the type with that version, the type without a
// version, type/*, */*), and OpenMetrics must weigh more, and more than 0. A weight that is no
// qvalue is 0.
bool PrefersOpenMetrics(std::string_view accept);
// Whether an Accept-Encoding field lets gzip be sent (gzip or * with a quality above 0).
bool AcceptsGzip(std::string_view acceptEncoding);
// The values of every parameter called name in a query (name=value&...), both percent-decoded
// and '+' read as a space, in their order.
std::vector<std::string> QueryValues(std::string_view query, std::string_view name);
// Whether two field names or tokens are equal, ASCII letters in either case.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace zxexp

#endif
