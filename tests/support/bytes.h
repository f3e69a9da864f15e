// Little-endian byte builders for scripted answers.
#ifndef ZXMGM_TESTS_SUPPORT_BYTES_H
#define ZXMGM_TESTS_SUPPORT_BYTES_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace zxtest {

using Bytes = std::vector<std::uint8_t>;

// Builds a record field by field: Le().U32(7).U16(1).Pad(2).
class Le {
 public:
  Le& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  Le& U16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Le& U32s(std::initializer_list<std::uint32_t> vs) {
    for (std::uint32_t v : vs) U32(v);
    return *this;
  }
  Le& Pad(std::size_t n, std::uint8_t fill = 0) {
    bytes_.insert(bytes_.end(), n, fill);
    return *this;
  }
  Le& Append(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  template <class T>
  Le& Raw(const T& object) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&object);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
    return *this;
  }
  operator Bytes() const { return bytes_; }
  Bytes bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

inline Bytes U32Bytes(std::initializer_list<std::uint32_t> vs) { return Le().U32s(vs); }

// The bytes of an object, e.g. a caller record, for byte-exact comparisons.
template <class T>
Bytes BytesOf(const T& object) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &object, sizeof(T));
  return b;
}

// Assigns an object to itself through an alias, as a caller's code can.
template <class T>
void SelfAssign(T& object) {
  T* volatile alias = &object;
  object = *alias;
}

}  // namespace zxtest

#endif
