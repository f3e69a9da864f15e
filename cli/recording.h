// `zxmgm recording dump FILE`: a recording of a conversation with an agent, frame by frame.
#ifndef ZXMGM_CLI_RECORDING_H
#define ZXMGM_CLI_RECORDING_H

#include <string>

namespace zxcli {

struct Output;

// Prints the frames of the recording at path as text, or as one JSON document; a recording
// that is refused part way is printed up to the refused frame. Returns the exit code.
int DumpRecording(const std::string& path, const Output& out);

}  // namespace zxcli

#endif
