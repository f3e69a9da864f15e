// Starting and stopping traces on ports and frame relay services, and the server's trace list.
#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/framerelay.h>
#include <zxmgm/port.h>
#include <zxmgm/server.h>
#include <zxmgm/tracetarget.h>
#include <zxmgm/zxcomm.h>
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>

#include "frame/wire.h"

namespace {

// Units of the first read of a name; longer names take a second read sized by the agent.
constexpr std::uint32_t kNameFirstRead = 64;

using TraceList = CList<CzxMgmTraceSpec, CzxMgmTraceSpec&>;

// Reads the text of an agent's name reference into spec's own name. The reference is only ever
// handed back to the command library, never dereferenced; 0 and unknown references give the
// empty name. False when the buffer for a long name cannot be had.
bool ReadName(std::uint32_t nameRef, CzxMgmTraceSpec& spec) {
  if (nameRef == 0) {
    spec.SetstrName(nullptr);
    return true;
  }
  std::array<char16_t, kNameFirstRead> first{};
  const std::uint32_t length = ZxCommMgNameText(nameRef, first.data(), kNameFirstRead);
  if (length < kNameFirstRead) {
    // The buffer is zeroed and the agent writes at most capacity - 1 units: always terminated.
    first.back() = 0;
    spec.SetstrName(first.data());
    return true;
  }
  // The agent's length sizes this buffer: one that does not fit 32 bits cannot be had.
  const std::uint64_t units = static_cast<std::uint64_t>(length) + 1;
  if (units > UINT32_MAX) return false;
  std::unique_ptr<char16_t[]> text(new (std::nothrow) char16_t[units]());
  if (!text) return false;
  const auto capacity = static_cast<std::uint32_t>(units);
  ZxCommMgNameText(nameRef, text.get(), capacity);
  text[capacity - 1] = 0;
  spec.SetstrName(text.get());
  return true;
}

}  // namespace

CzxMgmRetVal CzxMgmTraceTarget::SendAddTrace(const CzxMgmTraceRecord* lpTrace) {
  return CzxMgmCommLink().SendPlain(zxcomm::kCmdTraceAdd, lpTrace, zxcomm::trace_record::kSize);
}

CzxMgmRetVal CzxMgmTraceTarget::SendRemoveTrace(const CzxMgmTraceRecord* lpTrace) {
  return CzxMgmCommLink().SendPlain(zxcomm::kCmdTraceRemove, lpTrace, zxcomm::trace_record::kSize);
}

// The node's numbers go into the caller's request before the send, whatever its outcome; the
// rest of the record is the caller's.
CzxMgmRetVal CzxMgmPort::AddTrace(CzxMgmTrSpecPort& spec) {
  spec.dwCardNum = dwCardNum;
  spec.dwPortNum = dwPortNum;
  return SendAddTrace(&spec);
}

CzxMgmRetVal CzxMgmPort::RemoveTrace(CzxMgmTrSpecPort& spec) {
  spec.dwCardNum = dwCardNum;
  spec.dwPortNum = dwPortNum;
  return SendRemoveTrace(&spec);
}

CzxMgmRetVal CzxMgmFrameRelay::AddTrace(CzxMgmTrSpecFrameR& spec) {
  spec.dwCardNum = GetdwCardNum();
  spec.dwPortNum = GetdwPortNum();
  return SendAddTrace(&spec);
}

CzxMgmRetVal CzxMgmFrameRelay::RemoveTrace(CzxMgmTrSpecFrameR& spec) {
  spec.dwCardNum = GetdwCardNum();
  spec.dwPortNum = GetdwPortNum();
  return SendRemoveTrace(&spec);
}

CzxMgmRetVal CzxMgmServer::GetTraceNumber(std::uint32_t& count) {
  CzxMgmRetVal result(0);
  // The caller's variable is the response buffer: only the agent writes it.
  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdTraceList, nullptr, 0, &count,
                                         zxcomm::count_head::kSize, nullptr);
  // Only the count is asked for: a short buffer is the normal answer when there are traces.
  if (result.GetdwCode() == zxmgm::kStatusShortBuffer) result.SetdwCode(0);
  return result;
}

CzxMgmRetVal CzxMgmServer::GetTraceList(TraceList& list) {
  CzxMgmRetVal result(0);
  std::uint32_t count = 0;
  result = GetTraceNumber(count);
  if (!result.GetBool()) return result;

  // A count whose answer size does not fit 32 bits is a buffer that cannot be had.
  zxmgm::wire::ResponseBuffer buffer(
      zxmgm::wire::ListingSize(zxcomm::count_head::kSize, count, zxcomm::trace_record::kSize));
  if (!buffer.ok()) return CzxMgmRetVal(zxmgm::kCodeNoMemory);

  result = CzxMgmCommLink().SendRetrying(zxcomm::kCmdTraceList, nullptr, 0, buffer.data(),
                                         buffer.size(), nullptr);
  if (!result.GetBool()) return result;

  // Traces may have stopped since the count: only the records the agent wrote are taken. They
  // are gathered first, so that a name that cannot be read leaves the caller's list as it was.
  const std::uint32_t written = std::min(count, zxmgm::wire::LoadU32(buffer.data()));
  TraceList traces;
  CzxMgmTraceSpec spec;
  for (std::uint32_t i = 0; i < written; ++i) {
    const CzxMgmTraceRecord record = zxmgm::wire::DecodeTraceRecord(
        buffer.data() + zxcomm::count_head::kSize + i * zxcomm::trace_record::kSize);
    spec.dwCardNum = record.dwCardNum;
    spec.dwPortNum = record.dwPortNum;
    if (!ReadName(record.dwNameRef, spec)) return CzxMgmRetVal(zxmgm::kCodeNoMemory);
    spec.dwParam1 = record.dwParam1;
    spec.dwParam2 = record.dwParam2;
    spec.dwParam3 = record.dwParam3;
    spec.dwParam4 = record.dwParam4;
    spec.dwParam5 = record.dwParam5;
    spec.dwParam6 = record.dwParam6;
    spec.dwParam7 = record.dwParam7;
    traces.AddTail(spec);
  }
  for (CzxMgmTraceSpec& trace : traces) list.AddTail(trace);
  return result;
}
