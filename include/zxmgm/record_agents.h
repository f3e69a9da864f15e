// Agents over recordings (<zxmgm/recording.h>): one that records the conversation with any
// other agent, and one that answers from a recording.
#ifndef ZXMGM_RECORD_AGENTS_H
#define ZXMGM_RECORD_AGENTS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zxmgm/export.h>
#include <zxmgm/recording.h>
#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {

// Hands every call to inner unchanged and appends it to a recording file (see Recorder: a file
// that cannot be written is reported once and the calls go on unrecorded).
class ZXMGM_API RecordingAgent final : public AgentWrapper {
 public:
  RecordingAgent(Agent& inner, const std::string& path, std::FILE* messages = stderr);
  RecordingAgent(std::unique_ptr<Agent> inner, const std::string& path,
                 std::FILE* messages = stderr);

  bool recording() const { return recorder_.active(); }
  // Why it is not recording ("" while it is).
  std::string failure() const { return recorder_.failure(); }
  // Writes what is waiting; the destructor does too.
  void Flush() { recorder_.Flush(); }
  // Writes what is waiting; false, with the file and the reason in why, when the recording
  // misses calls this agent answered.
  bool whole(std::string& why) { return recorder_.whole(why); }
  // Where later failures are said (see Recorder::ReportTo).
  void ReportTo(std::FILE* messages) { recorder_.ReportTo(messages); }

  std::uint32_t Open() override;
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override;
  // Forwarded whole, so the inner agent keeps its round trips; recorded as its commands, one
  // frame each, so that a recording reads as one of single commands.
  std::uint32_t CommandBatch(std::uint32_t handle, ZxCommMgBatchEntry* entries,
                             std::uint32_t count) override;
  std::uint32_t Close(std::uint32_t handle) override;
  std::uint32_t NameRef(const char16_t* text) override;
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override;
  // LastFailure and ReleaseNames are the inner agent's: a recorder fails no call of its own,
  // and names released are no call of the conversation.
  // No uptime: a recording keeps none, so a session recorded shows what its replay will.
  std::optional<double> Uptime() override { return std::nullopt; }

 private:
  recording::Recorder recorder_;
};

// For a program's end: each recording of the process (its record:FILE,INNER agents, living or
// gone) that misses calls its agent answered, as "FILE: REASON" (e.g. "/var/tmp/x.rec: No space
// left on device"); empty when every recording is whole. Writes what is waiting first. A program
// asked to record exits non-zero, with these reasons, when this is not empty.
ZXMGM_API std::vector<std::string> IncompleteRecordings();

// Answers from a recording.
//
// Strict: the calls must come as recorded, in order (begin frames aside); each gets the
// recorded answer. The first call that differs (another kind, argument or request byte, or a
// call beyond the end) is reported once on messages, naming the recorded frame and what
// differs, and it and every later call fail: status 3 (kStatusMalformed) for commands and
// closes, handle 0 for opens, reference 0 and the empty text for names.
//
// Keyed: a command is answered by its number and request bytes, with the last answer recorded
// for them; a buffer shorter than that answer gets its head with status 4, as from the agent,
// and a buffer longer than a recorded head gets the last complete answer for the key when the
// head agrees with it (else the head, with status 4). A command
// the recording never saw gets status 11 (kStatusUnreachable), reported on messages for the
// first few. Opens give handles of their own (0 when the recorded agent never opened one);
// names answer as recorded, and a text never recorded gets a reference of its own.
class ZXMGM_API ReplayAgent final : public Agent {
 public:
  enum class Mode { kStrict, kKeyed };

  ReplayAgent(recording::Recording recording, Mode mode, std::FILE* messages = stderr);
  // Reads path frame by frame; nullptr with error set when the file cannot be read or a frame is
  // refused. A recording cut off at its end (see recording::Reader) is answered from its whole
  // frames, and where it stops is said on messages. Neither mode holds the file: keyed keeps
  // the answers, strict reads each call from the file when it comes (the file stays open).
  static std::unique_ptr<ReplayAgent> Load(const std::string& path, Mode mode, std::string& error,
                                           std::FILE* messages = stderr);

  // Strict: calls answered as recorded so far, whether a call differed, and the report of it.
  std::size_t replayed() const;
  bool diverged() const;
  std::string difference() const;
  // Strict: whether every recorded call has been replayed.
  bool finished() const;

  std::uint32_t Open() override;
  std::uint32_t Command(std::uint32_t handle, std::uint32_t command, const void* request,
                        std::uint32_t requestLength, void* response, std::uint32_t responseLength,
                        std::uint32_t* returnedLength) override;
  std::uint32_t Close(std::uint32_t handle) override;
  std::uint32_t NameRef(const char16_t* text) override;
  std::uint32_t NameText(std::uint32_t nameRef, char16_t* buffer, std::uint32_t capacity) override;

 private:
  struct Answer {
    std::uint32_t status = 0;
    std::uint32_t returned = 0;
    bool cellNull = false;
    std::vector<std::uint8_t> delivered;
  };
  struct Keyed {
    Answer last;
    bool hasComplete = false;
    Answer complete;  // the last with status 0
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  struct Name {
    std::u16string text;
    std::uint32_t length = 0;  // the full length; text may be a head of it
  };

  ReplayAgent(Mode mode, std::FILE* messages) : mode_(mode), messages_(messages) {}
  void Take(recording::Frame&& frame, std::size_t index);
  // Strict: whether call next_ is at hand (read from the file when streaming), and it and its
  // frame number.
  bool Ready() {
    return next_ < total_ && (reader_ == nullptr || loaded_ == next_ + 1 || ReadNext());
  }
  bool ReadNext();
  const recording::Frame& At() const { return reader_ != nullptr ? current_ : calls_[next_]; }
  std::size_t AtIndex() const { return reader_ != nullptr ? currentIndex_ : frameIndex_[next_]; }
  // Strict: the next recorded frame if it is of kind, else the divergence is reported.
  const recording::Frame* Next(recording::Kind kind, const recording::Frame& got);
  void Diverge(const std::string& what);
  static std::string Key(std::uint32_t command, const void* request, std::uint32_t length);
  void Learn(const recording::Frame& frame);

  mutable std::mutex mutex_;
  Mode mode_;
  std::FILE* messages_;
  // Strict: the calls, held (from a Recording) or read as they are asked for (Load).
  std::vector<recording::Frame> calls_;
  std::vector<std::size_t> frameIndex_;  // each call's frame number in the file
  std::size_t next_ = 0;
  bool diverged_ = false;
  std::string difference_;
  // Keyed.
  std::unordered_map<std::string, Keyed, KeyHash, std::equal_to<>> answers_;
  std::unordered_map<std::u16string, std::uint32_t> refs_;
  std::unordered_map<std::uint32_t, Name> names_;
  std::uint32_t nextRef_ = 1;
  std::uint32_t handle_ = 0;  // the last recorded handle of an open that succeeded
  std::uint32_t nextHandle_ = 0;
  std::size_t misses_ = 0;
  std::size_t total_ = 0;  // strict: calls in the recording
  // Strict, streaming.
  std::unique_ptr<recording::Reader> reader_;
  recording::Frame current_;      // call loaded_ - 1
  std::size_t currentIndex_ = 0;  // its frame number
  std::size_t loaded_ = 0;
};

}  // namespace zxcomm

#endif
