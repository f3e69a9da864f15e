// Starting and stopping traces on ports and frame relay services, and the server's trace list.
#include <zxmgm/codes.h>
#include <zxmgm/commlink.h>
#include <zxmgm/framerelay.h>
#include <zxmgm/port.h>
#include <zxmgm/server.h>
#include <zxmgm/tracetarget.h>
#include <zxmgm/zxcomm.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "frame/wire.h"

namespace {

// Units of the first read of a name; longer names take a second read sized by the agent.
constexpr std::uint32_t kNameFirstRead = 64;

using TraceList = CList<CzxMgmTraceSpec, CzxMgmTraceSpec&>;

// The names of one trace listing side by side, each followed by its terminating 0, in one
// buffer that grows without throwing: reading them costs no allocation per name, and a name
// that cannot be held is a code, not an exception.
class NameBuffer {
 public:
  // Zeroed room for units more behind the names kept so far; null when it cannot be had. The
  // room is valid until the next Reserve.
  char16_t* Reserve(std::uint32_t units) {
    const std::size_t needed = used_ + kHead + units;
    if (needed > capacity_) {
      const std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t{256}});
      std::unique_ptr<char16_t[]> grown(new (std::nothrow) char16_t[capacity]);
      if (!grown) return nullptr;
      std::copy_n(data_.get(), used_, grown.get());
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    char16_t* room = data_.get() + used_ + kHead;
    std::fill_n(room, units, u'\0');
    return room;
  }
  // Keeps the terminated name at the start of the room, behind its length.
  const char16_t* Commit() {
    char16_t* head = data_.get() + used_;
    const std::size_t length = std::char_traits<char16_t>::length(head + kHead);
    // Names fit 32 bits: the longest read is UINT32_MAX units, its terminator included.
    head[0] = static_cast<char16_t>(length & 0xFFFFu);
    head[1] = static_cast<char16_t>(length >> 16);
    used_ += kHead + length + 1;
    return head + kHead;
  }
  // The names in the order they were kept: each call returns the next; at starts at 0.
  const char16_t* Next(std::size_t& at) const {
    const char16_t* head = data_.get() + at;
    const std::size_t length = static_cast<std::size_t>(head[0]) | static_cast<std::size_t>(head[1])
                                                                       << 16;
    at += kHead + length + 1;
    return head + kHead;
  }

 private:
  // Each name is kept behind two units that hold its length, so the walk that hands the names
  // out need not look for their ends again.
  static constexpr std::size_t kHead = 2;

  std::unique_ptr<char16_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Reads the text of an agent's name reference into names. The reference is only ever handed
// back to the command library, never dereferenced; 0 and unknown references give the empty
// name. False when the buffer for the name cannot be had.
bool ReadName(std::uint32_t nameRef, NameBuffer& names, const char16_t*& name) {
  if (nameRef == 0) {
    char16_t* empty = names.Reserve(1);
    if (empty == nullptr) return false;
    name = names.Commit();
    return true;
  }
  char16_t* text = names.Reserve(kNameFirstRead);
  if (text == nullptr) return false;
  std::uint32_t capacity = kNameFirstRead;
  const std::uint32_t length = ZxCommMgNameText(nameRef, text, capacity);
  if (length >= kNameFirstRead) {
    // The agent's length sizes this read: one that does not fit 32 bits cannot be had.
    const std::uint64_t units = static_cast<std::uint64_t>(length) + 1;
    if (units > UINT32_MAX) return false;
    capacity = static_cast<std::uint32_t>(units);
    text = names.Reserve(capacity);
    if (text == nullptr) return false;
    ZxCommMgNameText(nameRef, text, capacity);
  }
  // The room is zeroed and the agent writes at most capacity - 1 units: terminated either way.
  text[capacity - 1] = 0;
  name = names.Commit();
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

  // Traces may have stopped since the count: only the records the agent wrote are taken. The
  // names are read first, so that a name that cannot be held leaves the caller's list as it was.
  // The agent is asked for each name's reference twice there and once more when the element
  // takes its own copy: the agent sees the listing's calls as they have always been.
  const std::uint32_t written = std::min(count, zxmgm::wire::LoadU32(buffer.data()));
  const std::uint8_t* records = buffer.data() + zxcomm::count_head::kSize;
  NameBuffer names;
  for (std::uint32_t i = 0; i < written; ++i) {
    const CzxMgmTraceRecord record =
        zxmgm::wire::DecodeTraceRecord(records + i * zxcomm::trace_record::kSize);
    const char16_t* name = nullptr;
    if (!ReadName(record.dwNameRef, names, name)) return CzxMgmRetVal(zxmgm::kCodeNoMemory);
    if (*name != u'\0') {
      ZxCommMgNameRef(name);
      ZxCommMgNameRef(name);
    }
  }
  // Each element is appended empty and filled where the list keeps it, taking its own name.
  const CzxMgmTraceSpec empty;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < written; ++i) {
    const CzxMgmTraceRecord record =
        zxmgm::wire::DecodeTraceRecord(records + i * zxcomm::trace_record::kSize);
    list.AddTail(empty);
    CzxMgmTraceSpec& trace = list.GetTail();
    trace.dwCardNum = record.dwCardNum;
    trace.dwPortNum = record.dwPortNum;
    trace.SetstrName(names.Next(at));
    trace.dwParam1 = record.dwParam1;
    trace.dwParam2 = record.dwParam2;
    trace.dwParam3 = record.dwParam3;
    trace.dwParam4 = record.dwParam4;
    trace.dwParam5 = record.dwParam5;
    trace.dwParam6 = record.dwParam6;
    trace.dwParam7 = record.dwParam7;
  }
  return result;
}
