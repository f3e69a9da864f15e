#include "recording.h"

#include <fmt/format.h>
#include <zxmgm/recording.h>

#include "app.h"
#include "codes.h"
#include "io.h"
#include "text.h"

namespace zxcli {
namespace {

namespace rec = zxcomm::recording;

Json FrameJson(std::size_t index, const rec::Frame& f) {
  Json j{{"index", index}, {"time_ns", f.time}, {"kind", rec::KindName(f.kind)}};
  switch (f.kind) {
    case rec::Kind::kBegin:
      break;
    case rec::Kind::kOpen:
      j["handle"] = f.handle;
      break;
    case rec::Kind::kClose:
      j["handle"] = f.handle;
      j["result"] = f.status;
      break;
    case rec::Kind::kCommand:
      j["handle"] = f.handle;
      j["command"] = f.command;
      j["request"] = f.requestNull ? Json(nullptr) : Json(rec::Hex(f.request));
      j["request_length"] = f.requestLength;
      j["response_buffer"] = !f.responseNull;
      j["response_length"] = f.responseLength;
      j["returned_cell"] = !f.cellNull;
      j["status"] = f.status;
      j["returned"] = f.returned;
      j["delivered"] = rec::Hex(f.delivered);
      break;
    case rec::Kind::kNameRef:
      j["text"] = f.textNull ? Json(nullptr) : Json(zxmgm::Utf16ToUtf8(f.text));
      j["ref"] = f.nameRef;
      break;
    case rec::Kind::kNameText:
      j["ref"] = f.nameRef;
      j["buffer"] = !f.textNull;
      j["capacity"] = f.capacity;
      j["length"] = f.length;
      j["text"] = zxmgm::Utf16ToUtf8(f.text);
      break;
  }
  return j;
}

}  // namespace

// Frame by frame, as the reader hands them out: the dump holds one frame and its text, whatever
// the recording's size. The JSON document is written as nlohmann would write it whole.
int DumpRecording(const std::string& path, const Output& out) {
  rec::Reader reader;
  const bool opened = reader.Open(path);
  const int indent = out.compact ? -1 : 2;
  const auto dump = [indent](const Json& j) {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
  };
  if (out.json) {
    Json head{{"recording", path}, {"version", rec::kVersion}};
    std::string text = dump(head);
    text.erase(text.size() - (out.compact ? 1 : 2));  // the closing brace (and its newline)
    text += out.compact ? ",\"frames\":[" : ",\n  \"frames\": [";
    Put(stdout, text);
  }
  rec::Frame f;
  for (std::size_t i = 0; opened && reader.Next(f); ++i) {
    if (out.json) {
      std::string frame = dump(FrameJson(i, f));
      std::string text = i == 0 ? "" : ",";
      if (!out.compact) {
        text += "\n    ";
        for (const char c : frame) {
          text += c;
          if (c == '\n') text += "    ";
        }
      } else {
        text += frame;
      }
      Put(stdout, text);
    } else {
      Put(stdout,
          fmt::format("#{} +{:.6f} {}\n", i, static_cast<double>(f.time) / 1e9,
                      Printable(rec::Describe(f))));
    }
  }
  const std::string& error = reader.error();
  if (out.json) {
    const bool none = reader.frames() == 0;
    std::string text = out.compact ? "]," : (none ? "]," : "\n  ],");
    // A refusal in the shape of every other failure of the console, after the frames read.
    Json tail{{"error", error.empty()
                            ? Json(nullptr)
                            : Json{{"code", nullptr}, {"meaning", error}, {"where", path}}}};
    std::string rest = dump(tail);
    rest.erase(0, 1);  // its opening brace
    text += rest;
    Put(stdout, text + "\n");
  }
  if (!error.empty()) {
    // Where a cut recording stops: every frame before it was dumped.
    Put(stderr, "zxmgm: " + error +
                    (reader.cut() ? "; the " + std::to_string(reader.frames()) +
                                        " frames before it are whole\n"
                                  : "\n"));
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace zxcli
