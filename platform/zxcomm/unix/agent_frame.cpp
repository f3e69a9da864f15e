#include "agent_frame.h"

#include <algorithm>
#include <cstring>

#include <zxmgm/zxcomm_protocol.h>

namespace zxcomm::frame {
namespace {

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  StoreU32(out.data() + at, v);
}
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  StoreU16(out.data() + at, v);
}

// The header, with room for the whole frame set aside at once.
void PutHeader(std::vector<std::uint8_t>& out, Type type, std::size_t bodySize) {
  const std::size_t need = out.size() + kHeaderSize + bodySize;
  if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
  const std::size_t at = out.size();
  out.resize(at + kHeaderSize);
  StoreU32(out.data() + at, static_cast<std::uint32_t>(bodySize));
  StoreU16(out.data() + at + 4, static_cast<std::uint16_t>(type));
  StoreU16(out.data() + at + 6, 0);
}

void PutUnits(std::vector<std::uint8_t>& out, std::u16string_view units) {
  for (char16_t u : units) Put16(out, static_cast<std::uint16_t>(u));
}

std::u16string Units(std::span<const std::uint8_t> bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(LoadU16(&bytes[2 * i]));
  return text;
}

bool IsRequest(Type type) { return static_cast<std::uint16_t>(type) < 0x80; }

}  // namespace

const Bound* FindBound(Side side, std::uint16_t type) {
  for (const Bound& b : kBounds) {
    if (static_cast<std::uint16_t>(b.type) != type) continue;
    return IsRequest(b.type) == (side == Side::kDaemon) ? &b : nullptr;
  }
  return nullptr;
}

void Reader::Append(const std::uint8_t* data, std::size_t size) {
  if (!fault_.empty() || size == 0) return;
  // Handed-out frames are dropped first, so the buffer holds only what is still to come.
  if (start_ != 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), data, data + size);
}

Reader::Status Reader::Next(Frame& frame) {
  if (!fault_.empty()) return Status::kFault;
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeaderSize) return Status::kNeedMore;
  const std::uint8_t* head = buffer_.data() + start_;
  const std::uint32_t length = LoadU32(head);
  const std::uint16_t type = LoadU16(head + 4);
  const std::uint16_t reserved = LoadU16(head + 6);
  const Bound* bound = FindBound(side_, type);
  if (bound == nullptr) {
    fault_ = "unknown frame type " + std::to_string(type);
  } else if (reserved != 0) {
    fault_ = "reserved header field " + std::to_string(reserved);
  } else if (length < bound->min || length > bound->max) {
    fault_ = "frame type " + std::to_string(type) + " of length " + std::to_string(length) +
             " outside " + std::to_string(bound->min) + "-" + std::to_string(bound->max);
  } else if (bound->evenLength && length % 2 != 0) {
    fault_ = "frame type " + std::to_string(type) + " of odd length " + std::to_string(length);
  }
  if (!fault_.empty()) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
    return Status::kFault;
  }
  if (available - kHeaderSize < length) {
    // The bound is checked: room for the rest of this frame can be set aside now.
    buffer_.reserve(start_ + kHeaderSize + length);
    return Status::kNeedMore;
  }
  frame.type = bound->type;
  frame.body = std::span<const std::uint8_t>(head + kHeaderSize, length);
  // The frame's bytes stay where they are until the next Append drops them.
  start_ += kHeaderSize + length;
  return Status::kFrame;
}

std::optional<Hello> DecodeHello(std::span<const std::uint8_t> body) {
  if (body.size() != kHelloBody || LoadU16(&body[6]) != 0) return std::nullopt;
  return Hello{LoadU32(&body[0]), LoadU16(&body[4])};
}

std::optional<CommandRequest> DecodeCommand(std::span<const std::uint8_t> body) {
  if (body.size() < kCommandHead || body.size() > kCommandHead + kMaxRequestBytes) {
    return std::nullopt;
  }
  CommandRequest r{LoadU32(&body[0]), LoadU32(&body[4]), LoadU32(&body[8]),
                   body.subspan(kCommandHead)};
  if (r.responseCapacity > kMaxResponseBytes) return std::nullopt;
  return r;
}

std::optional<Answer> DecodeAnswer(std::span<const std::uint8_t> body) {
  if (body.size() < kAnswerHead || body.size() > kAnswerHead + kMaxResponseBytes) {
    return std::nullopt;
  }
  return Answer{LoadU32(&body[0]), body.subspan(kAnswerHead)};
}

std::optional<std::uint32_t> DecodeWord(std::span<const std::uint8_t> body) {
  if (body.size() != kWord) return std::nullopt;
  return LoadU32(body.data());
}

std::optional<std::u16string> DecodeNameRef(std::span<const std::uint8_t> body) {
  if (body.empty() || body.size() % 2 != 0 || body.size() > 2 * kMaxNameUnits) return std::nullopt;
  std::u16string text = Units(body);
  if (text.find(u'\0') != std::u16string::npos) return std::nullopt;
  return text;
}

std::optional<NameTextRequest> DecodeNameText(std::span<const std::uint8_t> body) {
  if (body.size() != 2 * kWord) return std::nullopt;
  return NameTextRequest{LoadU32(&body[0]), LoadU32(&body[4])};
}

std::optional<BatchRequest> DecodeBatch(std::span<const std::uint8_t> body) {
  if (body.size() < kBatchHead || body.size() > kMaxBatchRequestBytes) return std::nullopt;
  BatchRequest r{LoadU32(&body[0]), {}, 0};
  const std::uint32_t count = LoadU32(&body[4]);
  // Every command takes at least its head: a count the body cannot hold is refused before
  // room for it is set aside.
  if (count > kMaxBatchCommands || count > (body.size() - kBatchHead) / kBatchEntryHead) {
    return std::nullopt;
  }
  r.commands.reserve(count);
  std::size_t at = kBatchHead;
  std::uint64_t capacities = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < kBatchEntryHead) return std::nullopt;
    const std::uint32_t command = LoadU32(&body[at]);
    const std::uint32_t capacity = LoadU32(&body[at + 4]);
    const std::uint32_t length = LoadU32(&body[at + 8]);
    at += kBatchEntryHead;
    if (capacity > kMaxResponseBytes || length > kMaxRequestBytes || body.size() - at < length) {
      return std::nullopt;
    }
    r.commands.push_back({command, capacity, body.subspan(at, length)});
    at += length;
    capacities += capacity;
  }
  r.answerBound = BatchAnswerBytes(count, capacities);
  if (at != body.size() || r.answerBound > kMaxBody) return std::nullopt;
  return r;
}

std::optional<NameTextAnswer> DecodeNameTextAnswer(std::span<const std::uint8_t> body) {
  if (body.size() < kNameTextHead || body.size() % 2 != 0 ||
      body.size() > kNameTextHead + 2 * kMaxNameUnits) {
    return std::nullopt;
  }
  NameTextAnswer a{LoadU32(&body[0]), Units(body.subspan(kNameTextHead))};
  // Delivered units are a head of the text: never more than its length, and no terminator.
  if (a.units.size() > a.fullLength || a.units.find(u'\0') != std::u16string::npos) {
    return std::nullopt;
  }
  return a;
}

std::optional<RefusedBody> DecodeRefused(std::span<const std::uint8_t> body) {
  if (body.size() < kWord || body.size() > kWord + kMaxReasonBytes) return std::nullopt;
  RefusedBody r{LoadU32(&body[0]), std::string(body.begin() + kWord, body.end())};
  // Shown to people: printable ASCII only, so a hostile peer cannot steer a terminal.
  for (char& c : r.text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return r;
}

std::optional<Hello> CheckHelloOk(const Frame& f) {
  if (f.type != Type::kHelloOk) return std::nullopt;
  auto hello = DecodeHello(f.body);
  if (!hello || hello->magic != kMagic || hello->version != kVersion) return std::nullopt;
  return hello;
}

std::optional<std::uint32_t> CheckWord(const Frame& f, Type type) {
  if (f.type != type) return std::nullopt;
  return DecodeWord(f.body);
}

std::optional<Answer> CheckAnswer(const Frame& f, std::uint32_t capacity) {
  if (f.type != Type::kAnswer) return std::nullopt;
  auto answer = DecodeAnswer(f.body);
  if (!answer || answer->delivered.size() > capacity) return std::nullopt;
  return answer;
}

std::optional<std::vector<BatchAnswerEntry>> CheckBatchAnswer(
    const Frame& f, std::span<const std::uint32_t> capacities) {
  if (f.type != Type::kBatchAnswer || f.body.size() < kBatchAnswerHead) return std::nullopt;
  if (LoadU32(&f.body[0]) != capacities.size()) return std::nullopt;
  std::vector<BatchAnswerEntry> answers;
  answers.reserve(capacities.size());
  std::size_t at = kBatchAnswerHead;
  for (const std::uint32_t capacity : capacities) {
    if (f.body.size() - at < kBatchAnswerEntryHead) return std::nullopt;
    const std::uint32_t status = LoadU32(&f.body[at]);
    const std::uint32_t length = LoadU32(&f.body[at + 4]);
    at += kBatchAnswerEntryHead;
    if (length > capacity || f.body.size() - at < length) return std::nullopt;
    answers.push_back({status, f.body.subspan(at, length)});
    at += length;
  }
  if (at != f.body.size()) return std::nullopt;
  return answers;
}

std::optional<std::optional<std::uint64_t>> CheckUptime(const Frame& f) {
  if (f.type != Type::kUptimeIs || f.body.size() != kUptimeBody) return std::nullopt;
  const std::uint32_t known = LoadU32(&f.body[0]);
  if (known > 1 || LoadU32(&f.body[4]) != 0) return std::nullopt;
  if (known == 0) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(LoadU32(&f.body[8]) | std::uint64_t{LoadU32(&f.body[12])}
                                                                << 32);
}

std::optional<NameTextAnswer> CheckNameTextAnswer(const Frame& f, std::uint32_t capacity) {
  if (f.type != Type::kNameTextIs) return std::nullopt;
  auto answer = DecodeNameTextAnswer(f.body);
  // Exactly the head that fits with its terminator: more would put the terminator past the
  // buffer, less would leave units the returned length promises unwritten.
  const std::uint32_t fits = capacity == 0 ? 0 : capacity - 1;
  if (!answer || answer->units.size() != std::min(answer->fullLength, fits)) return std::nullopt;
  return answer;
}

void EncodeHello(std::vector<std::uint8_t>& out, Type type, std::uint16_t version) {
  PutHeader(out, type, kHelloBody);
  Put32(out, kMagic);
  Put16(out, version);
  Put16(out, 0);
}

void EncodeOpen(std::vector<std::uint8_t>& out, std::uint32_t handle) {
  EncodeWord(out, Type::kOpen, handle);
}

void EncodeCommand(std::vector<std::uint8_t>& out, std::uint32_t handle, std::uint32_t command,
                   std::uint32_t capacity, std::span<const std::uint8_t> request) {
  PutHeader(out, Type::kCommand, kCommandHead + request.size());
  Put32(out, handle);
  Put32(out, command);
  Put32(out, capacity);
  out.insert(out.end(), request.begin(), request.end());
}

void EncodeAnswer(std::vector<std::uint8_t>& out, std::uint32_t status,
                  std::span<const std::uint8_t> delivered) {
  PutHeader(out, Type::kAnswer, kAnswerHead + delivered.size());
  Put32(out, status);
  out.insert(out.end(), delivered.begin(), delivered.end());
}

void EncodeWord(std::vector<std::uint8_t>& out, Type type, std::uint32_t value) {
  PutHeader(out, type, kWord);
  Put32(out, value);
}

void EncodeNameRef(std::vector<std::uint8_t>& out, std::u16string_view text) {
  PutHeader(out, Type::kNameRef, 2 * text.size());
  PutUnits(out, text);
}

void EncodeNameText(std::vector<std::uint8_t>& out, std::uint32_t ref, std::uint32_t capacity) {
  PutHeader(out, Type::kNameText, 2 * kWord);
  Put32(out, ref);
  Put32(out, capacity);
}

void EncodeNameTextAnswer(std::vector<std::uint8_t>& out, std::uint32_t fullLength,
                          std::u16string_view units) {
  PutHeader(out, Type::kNameTextIs, kNameTextHead + 2 * units.size());
  Put32(out, fullLength);
  PutUnits(out, units);
}

void EncodeBatchHead(std::vector<std::uint8_t>& out, std::uint32_t handle, std::uint32_t count,
                     std::uint32_t bodySize) {
  PutHeader(out, Type::kBatch, bodySize);
  Put32(out, handle);
  Put32(out, count);
}

void AppendBatchCommand(std::vector<std::uint8_t>& out, std::uint32_t command,
                        std::uint32_t capacity, std::span<const std::uint8_t> request) {
  Put32(out, command);
  Put32(out, capacity);
  Put32(out, static_cast<std::uint32_t>(request.size()));
  out.insert(out.end(), request.begin(), request.end());
}

void EncodeBatchAnswerHead(std::vector<std::uint8_t>& out, std::uint32_t count,
                           std::uint32_t bodySize) {
  PutHeader(out, Type::kBatchAnswer, bodySize);
  Put32(out, count);
}

void AppendBatchAnswer(std::vector<std::uint8_t>& out, std::uint32_t status,
                       std::span<const std::uint8_t> delivered) {
  Put32(out, status);
  Put32(out, static_cast<std::uint32_t>(delivered.size()));
  out.insert(out.end(), delivered.begin(), delivered.end());
}

void EncodeUptime(std::vector<std::uint8_t>& out, std::optional<std::uint64_t> microseconds) {
  PutHeader(out, Type::kUptimeIs, kUptimeBody);
  Put32(out, microseconds ? 1 : 0);
  Put32(out, 0);
  const std::uint64_t value = microseconds.value_or(0);
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

void EncodeUptimeRequest(std::vector<std::uint8_t>& out) { PutHeader(out, Type::kUptime, 0); }

void EncodeRefused(std::vector<std::uint8_t>& out, Refusal reason, std::string_view text) {
  text = text.substr(0, kMaxReasonBytes);
  PutHeader(out, Type::kRefused, kWord + text.size());
  Put32(out, static_cast<std::uint32_t>(reason));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace zxcomm::frame
