// gzip of an answer, with libdeflate at its fastest level: on an exposition it is about 1.6x as
// fast as zlib's fastest and its output about 10 % smaller (exporter/bench/README.md).
#ifndef ZXMGM_EXPORTER_GZIP_H
#define ZXMGM_EXPORTER_GZIP_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zxexp {

// The gzip stream of the parts one after the other (one gzip member for each part of 1 MiB or
// less, the parts' bytes gathered into pieces of up to that: a concatenation of members is one
// gzip stream). Empty only when the compressor cannot be had (out of memory).
std::string Gzip(const std::vector<std::string_view>& parts);

}  // namespace zxexp

#endif
