// The result of every operation of the library.
#ifndef ZXMGM_RETVAL_H
#define ZXMGM_RETVAL_H

#include <cstdint>

#include <zxmgm/export.h>

namespace zxmgm {

// hResult is an HRESULT-like companion of the code: 0 (success) for code 0; otherwise a
// failure value with the severity and customer bits set, facility 0x5A, and the low 16 bits
// of the code: 0xA05A0000 | (code & 0xFFFF).
inline constexpr std::uint32_t khResultFailureBase = 0xA05A0000u;

constexpr std::int32_t MakehResult(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<std::int32_t>(khResultFailureBase | (code & 0xFFFFu));
}

}  // namespace zxmgm

class ZXMGM_API CzxMgmRetVal {
 public:
  CzxMgmRetVal() : CzxMgmRetVal(0u) {}
  // The code as given (see <zxmgm/codes.h>), and hResult as MakehResult(code) gives it.
  explicit CzxMgmRetVal(std::uint32_t code);
  CzxMgmRetVal(const CzxMgmRetVal&) = default;
  ~CzxMgmRetVal();

  CzxMgmRetVal& operator=(const CzxMgmRetVal& other) {
    dwCode = other.dwCode;
    hResult = other.hResult;
    return *this;
  }

  // Nonzero exactly when the code is 0.
  int GetBool() const;

  std::uint32_t GetdwCode() const { return dwCode; }
  void SetdwCode(std::uint32_t code) { dwCode = code; }
  std::int32_t GethResult() const { return hResult; }
  void SethResult(std::int32_t value) { hResult = value; }

 private:
  std::uint32_t dwCode;
  std::int32_t hResult;
};

#endif
