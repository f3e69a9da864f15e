// The unix: transport over connections made by the caller, not by connect(2) on a path: the
// fuzz target plays the daemon on one end of a socket pair. Not part of any installed API.
#ifndef ZXMGM_UNIX_AGENT_H
#define ZXMGM_UNIX_AGENT_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <zxmgm/zxcomm_agent.h>

namespace zxcomm {

// Makes a connected stream socket, or returns -1 with a one-line reason in why.
using UnixConnector = std::function<int(std::string& why)>;

// name stands for the socket's path in LastFailure().
std::unique_ptr<Agent> MakeUnixAgentOver(std::string name, std::chrono::milliseconds timeout,
                                         UnixConnector connect);

}  // namespace zxcomm

#endif
