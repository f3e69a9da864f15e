#include <zxmgm/record_agents.h>

#include <algorithm>
#include <cstring>

namespace zxcomm {

using recording::Frame;
using recording::Kind;

// --- RecordingAgent ---------------------------------------------------------------------------

RecordingAgent::RecordingAgent(Agent& inner, const std::string& path, std::FILE* messages)
    : AgentWrapper(inner), recorder_(path, messages) {}

RecordingAgent::RecordingAgent(std::unique_ptr<Agent> inner, const std::string& path,
                               std::FILE* messages)
    : AgentWrapper(std::move(inner)), recorder_(path, messages) {}

std::uint32_t RecordingAgent::Open() {
  if (!recorder_.active()) {
    recorder_.Missed();
    return target().Open();
  }
  const std::uint64_t time = recorder_.Now();
  const std::uint32_t handle = target().Open();
  recorder_.Open(time, handle);
  return handle;
}

std::uint32_t RecordingAgent::Command(std::uint32_t handle, std::uint32_t command,
                                      const void* request, std::uint32_t requestLength,
                                      void* response, std::uint32_t responseLength,
                                      std::uint32_t* returnedLength) {
  if (!recorder_.active()) {
    recorder_.Missed();
    return target().Command(handle, command, request, requestLength, response, responseLength,
                          returnedLength);
  }
  const std::uint64_t time = recorder_.Now();
  const std::uint32_t status = target().Command(handle, command, request, requestLength, response,
                                              responseLength, returnedLength);
  recorder_.Command(time, handle, command, request, requestLength, response, responseLength,
                    returnedLength, status);
  return status;
}

std::uint32_t RecordingAgent::CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                                           std::uint32_t count) {
  if (!recorder_.active()) {
    recorder_.Missed();
    return target().CommandBatch(handle, entries, count);
  }
  const std::uint64_t time = recorder_.Now();
  const std::uint32_t status = target().CommandBatch(handle, entries, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const ZxCommMgBatchEntry& e = entries[i];
    recorder_.Command(time, handle, e.command, e.request, e.requestLength, e.response,
                      e.responseLength, &e.returnedLength, e.status);
  }
  return status;
}

std::uint32_t RecordingAgent::Close(std::uint32_t handle) {
  if (!recorder_.active()) {
    recorder_.Missed();
    return target().Close(handle);
  }
  const std::uint64_t time = recorder_.Now();
  const std::uint32_t result = target().Close(handle);
  recorder_.Close(time, handle, result);
  return result;
}

std::uint32_t RecordingAgent::NameRef(const char16_t* text) {
  if (!recorder_.active()) {
    recorder_.Missed();
    return target().NameRef(text);
  }
  const std::uint64_t time = recorder_.Now();
  const std::uint32_t ref = target().NameRef(text);
  recorder_.NameRef(time, text, ref);
  return ref;
}

std::uint32_t RecordingAgent::NameText(std::uint32_t nameRef, char16_t* buffer,
                                       std::uint32_t capacity) {
  if (!recorder_.active()) {
    recorder_.Missed();
    return target().NameText(nameRef, buffer, capacity);
  }
  const std::uint64_t time = recorder_.Now();
  const std::uint32_t length = target().NameText(nameRef, buffer, capacity);
  recorder_.NameText(time, nameRef, buffer, capacity, length);
  return length;
}

std::vector<std::string> IncompleteRecordings() { return recording::Recorder::Incomplete(); }

// --- ReplayAgent ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kReportedMisses = 8;
constexpr std::size_t kShownBytes = 64;

// Where two byte strings first differ, for the report; "" when they are equal.
std::string FirstDifference(const char* what, const std::vector<std::uint8_t>& recorded,
                            const std::uint8_t* got, std::size_t gotLength) {
  const std::size_t common = std::min(recorded.size(), gotLength);
  for (std::size_t i = 0; i < common; ++i) {
    if (recorded[i] != got[i]) {
      char text[96];
      std::snprintf(text, sizeof text, "%s byte %zu: recorded 0x%02x, got 0x%02x", what, i,
                    recorded[i], got[i]);
      return text;
    }
  }
  if (recorded.size() != gotLength) {
    return std::string(what) + " of " + std::to_string(gotLength) + " bytes, recorded " +
           std::to_string(recorded.size());
  }
  return "";
}

Frame CommandFrame(std::uint32_t handle, std::uint32_t command, const void* request,
                   std::uint32_t requestLength, const void* response, std::uint32_t responseLength,
                   const std::uint32_t* returnedLength) {
  Frame f;
  f.kind = Kind::kCommand;
  f.handle = handle;
  f.command = command;
  f.requestNull = request == nullptr;
  f.requestLength = requestLength;
  if (request != nullptr) {
    const auto* p = static_cast<const std::uint8_t*>(request);
    f.request.assign(p, p + requestLength);
  }
  f.responseNull = response == nullptr;
  f.responseLength = responseLength;
  f.cellNull = returnedLength == nullptr;
  return f;
}

// The arguments of a call, as a line like a recorded frame's (without results).
std::string DescribeCall(const Frame& f) {
  std::string text = recording::Describe(f, kShownBytes);
  const auto arrow = text.find(" -> ");
  return arrow == std::string::npos ? text : text.substr(0, arrow);
}

void Deliver(const std::vector<std::uint8_t>& bytes, std::size_t count, void* response) {
  if (count > 0 && response != nullptr) std::memcpy(response, bytes.data(), count);
}

}  // namespace

ReplayAgent::ReplayAgent(recording::Recording recording, Mode mode, std::FILE* messages)
    : mode_(mode), messages_(messages) {
  for (std::size_t i = 0; i < recording.frames.size(); ++i) Take(std::move(recording.frames[i]), i);
}

void ReplayAgent::Take(Frame&& frame, std::size_t index) {
  if (frame.kind == Kind::kBegin) return;
  if (mode_ == Mode::kKeyed) {
    Learn(frame);
    return;
  }
  ++total_;
  // Streaming, the calls are read again as they are asked for.
  if (reader_ != nullptr) return;
  frameIndex_.push_back(index);
  calls_.push_back(std::move(frame));
}

bool ReplayAgent::ReadNext() {
  Frame f;
  while (reader_->Next(f)) {
    if (f.kind == Kind::kBegin) continue;
    current_ = std::move(f);
    currentIndex_ = reader_->frames() - 1;
    loaded_ = next_ + 1;
    return true;
  }
  total_ = next_;  // the file changed under the replay: the recording ends here
  return false;
}

std::unique_ptr<ReplayAgent> ReplayAgent::Load(const std::string& path, Mode mode,
                                               std::string& error, std::FILE* messages) {
  // Frame by frame: a keyed replay keeps only the answers, not the file.
  recording::Reader reader;
  if (!reader.Open(path)) {
    error = reader.error();
    return nullptr;
  }
  std::unique_ptr<ReplayAgent> agent(new ReplayAgent(mode, messages));
  if (mode == Mode::kStrict) {
    // Strict holds one call at a time: this pass checks the frames and counts the calls, a
    // second reader hands them out as they are asked for.
    agent->reader_ = std::make_unique<recording::Reader>();
    if (!agent->reader_->Open(path)) {
      error = agent->reader_->error();
      return nullptr;
    }
  }
  Frame frame;
  while (reader.Next(frame)) agent->Take(std::move(frame), reader.frames() - 1);
  if (!reader.error().empty() && !reader.cut()) {
    error = reader.error();
    return nullptr;
  }
  // A recording whose writer stopped in the middle of a frame: the frames before it are whole.
  if (reader.cut() && messages != nullptr) {
    std::fprintf(messages, "zxmgm: replay: %s; answering from the %zu frames before it\n",
                 reader.error().c_str(), reader.frames());
    std::fflush(messages);
  }
  return agent;
}

std::string ReplayAgent::Key(std::uint32_t command, const void* request, std::uint32_t length) {
  std::string key(4 + (request != nullptr ? length : 0), '\0');
  std::memcpy(key.data(), &command, 4);
  if (request != nullptr && length > 0) std::memcpy(key.data() + 4, request, length);
  return key;
}

void ReplayAgent::Learn(const Frame& f) {
  switch (f.kind) {
    case Kind::kOpen:
      if (f.handle != 0) handle_ = f.handle;
      break;
    case Kind::kCommand: {
      Keyed& keyed =
          answers_[Key(f.command, f.requestNull ? nullptr : f.request.data(), f.requestLength)];
      keyed.last = Answer{f.status, f.returned, f.cellNull, f.delivered};
      if (f.status == kStatusOk && !f.cellNull && !f.responseNull) {
        keyed.hasComplete = true;
        keyed.complete = keyed.last;
      } else if (keyed.hasComplete && (f.status != kStatusShortBuffer ||
                                       f.delivered.size() > keyed.complete.delivered.size() ||
                                       !std::equal(f.delivered.begin(), f.delivered.end(),
                                                   keyed.complete.delivered.begin()))) {
        // A later answer that is not a head of the complete one: the agent has moved on, and
        // the complete answer no longer describes it.
        keyed.hasComplete = false;
      }
      break;
    }
    case Kind::kNameRef:
      if (f.nameRef != 0 && !f.text.empty()) {
        refs_[f.text] = f.nameRef;
        names_[f.nameRef] = Name{f.text, static_cast<std::uint32_t>(f.text.size())};
      }
      nextRef_ = std::max(nextRef_, f.nameRef + 1);
      break;
    case Kind::kNameText:
      if (!f.textNull && f.capacity > 0) {
        Name& name = names_[f.nameRef];
        // A longer delivery of the same reference tells more of its text.
        if (f.text.size() >= name.text.size()) name = Name{f.text, f.length};
      }
      nextRef_ = std::max(nextRef_, f.nameRef + 1);
      break;
    case Kind::kBegin:
    case Kind::kClose:
      break;
  }
  if (nextRef_ == 0) nextRef_ = 1;  // a recorded reference 0xFFFFFFFF wrapped it
}

std::size_t ReplayAgent::replayed() const {
  std::lock_guard lock(mutex_);
  return next_;
}

bool ReplayAgent::diverged() const {
  std::lock_guard lock(mutex_);
  return diverged_;
}

std::string ReplayAgent::difference() const {
  std::lock_guard lock(mutex_);
  return difference_;
}

bool ReplayAgent::finished() const {
  std::lock_guard lock(mutex_);
  return !diverged_ && next_ == total_;
}

void ReplayAgent::Diverge(const std::string& what) {
  diverged_ = true;
  difference_ = what;
  if (messages_ != nullptr) {
    std::fprintf(messages_, "zxmgm: replay: %s\n", what.c_str());
    std::fflush(messages_);
  }
}

const Frame* ReplayAgent::Next(Kind kind, const Frame& got) {
  if (diverged_) return nullptr;
  const std::string call = "call " + std::to_string(next_ + 1);
  if (!Ready()) {
    Diverge(call + " (" + DescribeCall(got) + ") is beyond the recording, which ends after " +
            std::to_string(total_) + " calls");
    return nullptr;
  }
  const Frame& recorded = At();
  if (recorded.kind != kind) {
    Diverge(call + " (frame " + std::to_string(AtIndex()) + ") differs: recorded " +
            DescribeCall(recorded) + ", got " + DescribeCall(got));
    return nullptr;
  }
  return &recorded;
}

std::uint32_t ReplayAgent::Open() {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::kKeyed) {
    // Handles of its own, so that opens held at once differ, as from an agent.
    if (handle_ == 0) return 0;
    if (++nextHandle_ == 0) nextHandle_ = 1;
    return nextHandle_;
  }
  Frame got;
  got.kind = Kind::kOpen;
  const Frame* f = Next(Kind::kOpen, got);
  if (f == nullptr) return 0;
  ++next_;
  return f->handle;
}

std::uint32_t ReplayAgent::Command(std::uint32_t handle, std::uint32_t command, const void* request,
                                   std::uint32_t requestLength, void* response,
                                   std::uint32_t responseLength, std::uint32_t* returnedLength) {
  // Written on every return, as the agent contract asks: a refused or diverged call, and an
  // answer recorded without a cell, returned nothing.
  if (returnedLength != nullptr) *returnedLength = 0;
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::kKeyed) {
    // The key on the stack when it is short, as nearly every request is.
    char stack[4 + 64];
    std::string heap;
    std::string_view key;
    const std::uint32_t bytes = request != nullptr ? requestLength : 0;
    if (bytes <= sizeof stack - 4) {
      std::memcpy(stack, &command, 4);
      if (bytes > 0) std::memcpy(stack + 4, request, bytes);
      key = std::string_view(stack, 4 + bytes);
    } else {
      heap = Key(command, request, requestLength);
      key = heap;
    }
    const auto it = answers_.find(key);
    if (it == answers_.end()) {
      if (misses_ < kReportedMisses && messages_ != nullptr) {
        std::fprintf(messages_, "zxmgm: replay: %s is not in the recording%s\n",
                     DescribeCall(CommandFrame(handle, command, request, requestLength, response,
                                               responseLength, returnedLength))
                         .c_str(),
                     misses_ + 1 == kReportedMisses ? " (further ones not reported)" : "");
        std::fflush(messages_);
      }
      ++misses_;
      if (returnedLength != nullptr) *returnedLength = 0;
      return kStatusUnreachable;
    }
    const Keyed& keyed = it->second;
    const bool wantsMore =
        keyed.last.status == kStatusShortBuffer && responseLength > keyed.last.delivered.size();
    const Answer& answer = wantsMore && keyed.hasComplete ? keyed.complete : keyed.last;
    if (response == nullptr) responseLength = 0;
    if (answer.status == kStatusOk || answer.status == kStatusShortBuffer) {
      const std::size_t size = answer.delivered.size();
      const std::size_t count = std::min<std::size_t>(size, responseLength);
      Deliver(answer.delivered, count, response);
      if (returnedLength != nullptr) *returnedLength = static_cast<std::uint32_t>(count);
      return count < size ? kStatusShortBuffer : answer.status;
    }
    Deliver(answer.delivered, std::min<std::size_t>(answer.delivered.size(), responseLength),
            response);
    if (returnedLength != nullptr && !answer.cellNull) *returnedLength = answer.returned;
    return answer.status;
  }

  if (diverged_) return kStatusMalformed;
  const Frame got = CommandFrame(handle, command, request, requestLength, response, responseLength,
                                 returnedLength);
  const Frame* f = Next(Kind::kCommand, got);
  if (f == nullptr) return kStatusMalformed;
  std::string what;
  if (f->command != command) {
    what = "command number";
  } else if (f->handle != handle) {
    what = "handle";
  } else if (f->requestLength != requestLength ||
             (requestLength > 0 && f->requestNull != got.requestNull)) {
    // A null request and an empty one carry the same: nothing.
    what = "request length";
  } else if (std::string bytes =
                 FirstDifference("request", f->request, got.request.data(), got.request.size());
             !bytes.empty()) {
    what = bytes;
  } else if (f->responseLength != responseLength ||
             (responseLength > 0 && f->responseNull != got.responseNull)) {
    what = "response length";
  } else if (f->cellNull != got.cellNull) {
    what = "returned-length cell";
  }
  if (!what.empty()) {
    Diverge("call " + std::to_string(next_ + 1) + " (frame " + std::to_string(AtIndex()) +
            ") differs in its " + what + ": recorded " + DescribeCall(*f) + ", got " +
            DescribeCall(got));
    return kStatusMalformed;
  }
  ++next_;
  Deliver(f->delivered,
          response != nullptr ? std::min<std::size_t>(f->delivered.size(), responseLength) : 0,
          response);
  if (returnedLength != nullptr) *returnedLength = f->returned;
  return f->status;
}

std::uint32_t ReplayAgent::Close(std::uint32_t handle) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::kKeyed) return 0;
  Frame got;
  got.kind = Kind::kClose;
  got.handle = handle;
  const Frame* f = Next(Kind::kClose, got);
  if (f == nullptr) return kStatusMalformed;
  if (f->handle != handle) {
    Diverge("call " + std::to_string(next_ + 1) + " (frame " + std::to_string(AtIndex()) +
            ") differs in its handle: recorded " + DescribeCall(*f) + ", got " + DescribeCall(got));
    return kStatusMalformed;
  }
  ++next_;
  return f->status;
}

std::uint32_t ReplayAgent::NameRef(const char16_t* text) {
  std::lock_guard lock(mutex_);
  if (mode_ == Mode::kKeyed) {
    if (text == nullptr || *text == u'\0') return 0;
    const std::u16string key(text);
    const auto it = refs_.find(key);
    if (it != refs_.end()) return it->second;
    // A reference of its own, above every recorded one, so no recorded request names it.
    const std::uint32_t ref = nextRef_++;
    if (nextRef_ == 0) nextRef_ = 1;
    refs_[key] = ref;
    names_[ref] = Name{key, static_cast<std::uint32_t>(key.size())};
    return ref;
  }
  Frame got;
  got.kind = Kind::kNameRef;
  got.textNull = text == nullptr;
  if (text != nullptr) got.text = text;
  const Frame* f = Next(Kind::kNameRef, got);
  if (f == nullptr) return 0;
  if (f->textNull != got.textNull || f->text != got.text) {
    Diverge("call " + std::to_string(next_ + 1) + " (frame " + std::to_string(AtIndex()) +
            ") differs in its text: recorded " + DescribeCall(*f) + ", got " + DescribeCall(got));
    return 0;
  }
  ++next_;
  return f->nameRef;
}

std::uint32_t ReplayAgent::NameText(std::uint32_t nameRef, char16_t* buffer,
                                    std::uint32_t capacity) {
  std::lock_guard lock(mutex_);
  const auto copy = [buffer, capacity](const std::u16string& text) {
    if (buffer == nullptr || capacity == 0) return;
    const std::size_t units = std::min<std::size_t>(text.size(), capacity - 1);
    std::copy_n(text.data(), units, buffer);
    buffer[units] = u'\0';
  };
  if (mode_ == Mode::kKeyed) {
    const auto it = names_.find(nameRef);
    if (nameRef == 0 || it == names_.end()) {
      copy(u"");
      return 0;
    }
    copy(it->second.text);
    return it->second.length;
  }
  Frame got;
  got.kind = Kind::kNameText;
  got.nameRef = nameRef;
  got.textNull = buffer == nullptr;
  got.capacity = capacity;
  const Frame* f = Next(Kind::kNameText, got);
  if (f == nullptr || f->nameRef != nameRef || f->textNull != got.textNull ||
      f->capacity != capacity) {
    if (f != nullptr) {
      Diverge("call " + std::to_string(next_ + 1) + " (frame " + std::to_string(AtIndex()) +
              ") differs in its reference or buffer: " + "recorded " + DescribeCall(*f) + ", got " +
              DescribeCall(got));
    }
    copy(u"");
    return 0;
  }
  ++next_;
  copy(f->text);
  return f->length;
}

}  // namespace zxcomm
