// The daemon's socket and its event loop: one thread, one poll() over the listening socket, a
// signalfd and every connection, each non-blocking with its own deadline. Commands of all
// connections reach the one agent in the order they arrive.
#ifndef ZXAGENTD_SERVER_H
#define ZXAGENTD_SERVER_H

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zxmgm/zxcomm_agent.h>

#include "agent_frame.h"
#include "log.h"
#include "peer.h"

namespace zxagentd {

struct Settings {
  std::string socketPath;
  std::vector<uid_t> allowUids;
  std::vector<gid_t> allowGids;
  std::size_t maxClients = 128;
  // Agent handles one user (a uid, over all its connections) may hold at once, so that one
  // client cannot take what the agent has for all.
  std::size_t userHandles = 256;
  // How long a frame may take from its first byte to its last, an answer to leave, and a new
  // connection to say hello.
  std::chrono::milliseconds ioTimeout{10000};
  // How long a connection may stay silent between frames before it is cut, so that idle
  // peers cannot hold every place of the connection bound.
  std::chrono::milliseconds idleTimeout{300000};
};

// Answers waiting to leave, over all connections, beyond which a command with a large response
// buffer is answered busy (tried again by the library) until they have left: clients that do
// not read their answers hold at most this and one answer more.
inline constexpr std::size_t kAnswerBudget = 16 * 1024 * 1024;

// Descriptors the daemon needs beside its connections: the standard three, the socket, its
// lock, the signalfd and some room (a connection being refused, the host file on reload).
inline constexpr std::size_t kSpareDescriptors = 16;

// Makes room for maxClients connections under RLIMIT_NOFILE, raising the soft limit up to the
// hard one when it is short; false with a one-line reason when even the hard limit is.
bool FitDescriptorLimit(std::size_t maxClients, std::string& error);

// The listening socket at settings.socketPath, ready for Server. Creates the socket's directory
// when it is missing, replaces a stale socket, and refuses when another daemon holds the path.
// The lock that tells a live daemon from a dead one is kept in lockFd. The modes let in the
// peers the settings allow and no one else (man/zxagentd.8, ACCESS); the credential check in
// the server stays the gate.
// A socket handed over by socket activation is served in its place, whatever its path; one of
// another kind (TCP, a datagram socket) is refused, and nothing of the daemon's own is made.
struct Listener {
  int fd = -1;
  int lockFd = -1;
  ino_t inode = 0;   // the socket file's, so that only our own socket is removed at the end
  std::string name;  // the socket served, for the log and STATUS=: "unix:/run/zxmgm/agent.sock"
};
// False with a one-line reason in error; busy is set when another daemon holds the path.
bool OpenListener(const Settings& settings, Log& log, Listener& listener, std::string& error,
                  bool& busy);
// Removes the socket file if it is still ours, and closes what OpenListener opened.
void CloseListener(const Settings& settings, Listener& listener);

class Server {
 public:
  // Makes a fresh agent on the host description: on SIGHUP, and nullptr with a reason when
  // the description is refused.
  using AgentLoader = std::function<std::unique_ptr<zxcomm::Agent>(std::string& error)>;

  Server(Settings settings, Log& log, Listener listener, int signalFd,
         std::unique_ptr<zxcomm::Agent> agent, AgentLoader reload);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until SIGTERM or SIGINT; returns the exit code.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  // Events that a peer can repeat at will, said once per episode with their count (as accept
  // failures are): the first when it happens, then the count of the others once none has come
  // for kEpisodeQuiet, and while the episode lasts, once every kEpisodeReport.
  enum class Kind { kNotAllowed, kTooMany, kFault, kTimeout, kNoHandle, kMadeRoom, kCount };
  struct Episode {
    std::uint64_t unsaid = 0;               // since the last line
    std::optional<Clock::time_point> last;  // the latest, while the episode lasts
    Clock::time_point said;                 // the last line
  };
  // Counts one event of kind; true when it opens an episode and is to be logged.
  bool Counted(Kind kind, Clock::time_point now);
  // Says the counts of episodes that ended or are due a line; returns when the next is due.
  std::optional<Clock::time_point> SayEpisodes(Clock::time_point now, bool stopping = false);

  void Accept();
  // Makes room for a new connection at --max-clients: closes the one idle longest (greeted,
  // nothing under way); false when every connection is in the middle of something.
  bool MakeRoom(const ::ucred& newcomer);
  bool Allowed(const ::ucred& peer) const;
  void Refuse(int fd, zxcomm::frame::Refusal reason, const std::string& text);
  void Read(Connection& c);
  void Pump(Connection& c);
  void Flush(Connection& c);
  // Keeps waitingBytes_ true to what c's answer still holds.
  void Recount(Connection& c);
  // Logs the peer's fault, sends its refusal and ends the connection.
  void Fault(Connection& c);
  // Ends the connection, closing its handles; logs why unless why is null.
  void Drop(Connection& c, const char* why);
  void Reload();
  bool Signal();  // true when the loop is to stop
  // Offers the agent the names that no connection holds any more (the ones c held, and those
  // the agent kept before because a trace carried them).
  void ReleaseNames(const Connection& c);

  Settings settings_;
  Log& log_;
  Listener listener_;
  int signalFd_;
  std::unique_ptr<zxcomm::Agent> agent_;
  AgentLoader reload_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::size_t live_ = 0;  // connections not closed
  // Each user's agent handles over all its connections (nodes of an unordered_map never move:
  // a connection's Peer points at its user's).
  std::unordered_map<uid_t, HandleShare> shares_;
  std::size_t waitingBytes_ = 0;  // answers waiting to leave, over all connections
  std::array<Episode, static_cast<std::size_t>(Kind::kCount)> episodes_{};
  std::uint64_t nextId_ = 1;
  std::vector<std::uint8_t> chunk_;     // what one read takes
  std::vector<std::uint8_t> response_;  // the agent's response buffer, up to kResponseReuse
  // Names no connection holds that the agent kept (a trace carries them): offered again at
  // the next departure. At most the agent's name table.
  std::vector<std::uint32_t> orphanNames_;
  // Each name reference a live connection holds, and how many connections hold it.
  std::unordered_map<std::uint32_t, std::uint32_t> nameHolders_;
  bool namesFullLogged_ = false;  // the full name table is logged once until a client leaves
  // Accepting stops for a moment while accept fails (no descriptor left, no memory): logged
  // once per episode, retried after kAcceptPause or as soon as a connection ends.
  std::optional<Clock::time_point> acceptPausedUntil_;
  std::uint64_t acceptFailures_ = 0;
};

}  // namespace zxagentd

#endif
