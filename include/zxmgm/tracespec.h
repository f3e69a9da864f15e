// Trace records: the elements of the server's trace list and the requests that start and stop
// traces. The first 40 bytes of each are a trace record as commands 13, 14 and 15 carry it.
#ifndef ZXMGM_TRACESPEC_H
#define ZXMGM_TRACESPEC_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <zxmgm/export.h>
#include <zxmgm/wstring.h>
#include <zxmgm/zxcomm_protocol.h>

// The 40-byte trace record. The name travels as a name reference of the command library
// (ZxCommMgNameRef), never as an address.
struct CzxMgmTraceRecord {
  std::uint32_t dwCardNum = 0;
  std::uint32_t dwPortNum = 0;
  std::uint32_t dwNameRef = 0;
  std::uint32_t dwParam1 = 0;
  std::uint32_t dwParam2 = 0;
  std::uint32_t dwParam3 = 0;
  std::uint32_t dwParam4 = 0;
  std::uint32_t dwParam5 = 0;
  std::uint32_t dwParam6 = 0;
  std::uint32_t dwParam7 = 0;
};

static_assert(std::is_standard_layout_v<CzxMgmTraceRecord>);
static_assert(sizeof(CzxMgmTraceRecord) == zxcomm::trace_record::kSize);
static_assert(offsetof(CzxMgmTraceRecord, dwCardNum) == zxcomm::trace_record::kCard);
static_assert(offsetof(CzxMgmTraceRecord, dwPortNum) == zxcomm::trace_record::kPort);
static_assert(offsetof(CzxMgmTraceRecord, dwNameRef) == zxcomm::trace_record::kNameRef);
static_assert(offsetof(CzxMgmTraceRecord, dwParam1) == zxcomm::trace_record::kParams);
static_assert(offsetof(CzxMgmTraceRecord, dwParam7) ==
              zxcomm::trace_record::kParams + 4 * (zxcomm::trace_record::kParamCount - 1));

// A trace record that owns its name. dwNameRef holds the reference of the object's own text,
// and GetlpszName() points at that text: never at another object's text or the agent's.
class ZXMGM_API CzxMgmTraceSpec : public CzxMgmTraceRecord {
 public:
  CzxMgmTraceSpec() = default;
  // Sends: what SetstrName sends for the copied name. Writes: every field of other, with the
  //   name copied into this object's own text under its own reference. Codes: none.
  CzxMgmTraceSpec(const CzxMgmTraceSpec& other);
  CzxMgmTraceSpec& operator=(const CzxMgmTraceSpec& other);
  ~CzxMgmTraceSpec() = default;

  // Sends: ZxCommMgNameRef of the copied text, unless it is empty.
  // Writes: the object's own copy of the text (null gives the empty name) and its reference
  //   into dwNameRef (0 for the empty name). Codes: none; it cannot fail.
  void SetstrName(const char16_t* lpszName);
  CzxWString GetstrName() const { return strName; }
  // Never null; valid until the name changes or the object is destroyed.
  const char16_t* GetlpszName() const { return strName.c_str(); }

 private:
  CzxWString strName;
};

static_assert(!std::is_polymorphic_v<CzxMgmTraceSpec>);

// Request of a port trace; bytes 8-39 are sent as the caller set them.
class CzxMgmTrSpecPort : public CzxMgmTraceSpec {};

// Request of a frame relay trace; bytes 8-39 are sent as the caller set them.
class CzxMgmTrSpecFrameR : public CzxMgmTraceSpec {};

#endif
