#include "gzip.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <libdeflate.h>

namespace zxexp {
namespace {

// Each member is compressed from one contiguous piece of this size at most: large enough that
// a member's 18 bytes of frame do not count, small enough to stay in the cache.
constexpr std::size_t kPiece = 1 << 20;

struct FreeCompressor {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string Gzip(const std::vector<std::string_view>& parts) {
  // Level 1: the scrape waits for it, and the answer is mostly repeated labels.
  std::unique_ptr<libdeflate_compressor, FreeCompressor> c(libdeflate_alloc_compressor(1));
  if (!c) return {};
  std::string out;
  std::string piece;
  piece.reserve(kPiece);
  const std::size_t bound = libdeflate_gzip_compress_bound(c.get(), kPiece);
  auto emit = [&](const char* data, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + bound);
    const std::size_t n = libdeflate_gzip_compress(c.get(), data, size, out.data() + at, bound);
    out.resize(at + n);
  };
  for (std::string_view part : parts) {
    while (!part.empty()) {
      if (piece.empty() && part.size() >= kPiece) {
        emit(part.data(), kPiece);  // straight from the part: no gathering copy
        part.remove_prefix(kPiece);
        continue;
      }
      const std::size_t n = std::min(part.size(), kPiece - piece.size());
      piece.append(part.data(), n);
      part.remove_prefix(n);
      if (piece.size() == kPiece) {
        emit(piece.data(), piece.size());
        piece.clear();
      }
    }
  }
  if (!piece.empty() || out.empty()) emit(piece.data(), piece.size());
  return out;
}

}  // namespace zxexp
