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
      j["text"] = f.textNull ? Json(nullptr) : Json(Utf16To8(f.text));
      j["ref"] = f.nameRef;
      break;
    case rec::Kind::kNameText:
      j["ref"] = f.nameRef;
      j["buffer"] = !f.textNull;
      j["capacity"] = f.capacity;
      j["length"] = f.length;
      j["text"] = Utf16To8(f.text);
      break;
  }
  return j;
}

}  // namespace

int DumpRecording(const std::string& path, const Output& out) {
  rec::Recording recording;
  std::string error;
  const bool whole = rec::ReadFile(path, recording, error);
  if (out.json) {
    Json frames = Json::array();
    for (std::size_t i = 0; i < recording.frames.size(); ++i) {
      frames.push_back(FrameJson(i, recording.frames[i]));
    }
    Json doc{{"recording", path}, {"version", rec::kVersion}, {"frames", std::move(frames)}};
    // A refusal in the shape of every other failure of the console, after the frames read.
    doc["error"] =
        whole ? Json(nullptr) : Json{{"code", nullptr}, {"meaning", error}, {"where", path}};
    Put(stdout, doc.dump(out.compact ? -1 : 2, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    std::string text;
    for (std::size_t i = 0; i < recording.frames.size(); ++i) {
      const rec::Frame& f = recording.frames[i];
      text +=
          fmt::format("#{} +{:.6f} {}\n", i, static_cast<double>(f.time) / 1e9, rec::Describe(f));
    }
    Put(stdout, text);
  }
  if (!whole) {
    Put(stderr, "zxmgm: " + error + "\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace zxcli
