#include "server.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cmath>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <zxstart/service.h>

namespace zxagentd {

namespace fr = zxcomm::frame;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::string Errno() { return std::strerror(errno); }

}  // namespace

struct Server::Connection {
  int fd = -1;
  std::uint64_t id = 0;
  ucred peer{};
  bool closed = false;
  Peer protocol;
  std::vector<std::uint8_t> out;
  std::size_t sent = 0;
  // While a frame is under way or an answer waits to leave: the time by which it must be done.
  std::optional<Clock::time_point> deadline;
  // Bytes beyond the frame answered last are waiting: their turn comes without a poll.
  bool more = false;

  bool Sending() const { return sent < out.size(); }
};

// ---- the socket

bool OpenListener(const Settings& settings, Log& log, Listener& listener, std::string& error,
                  bool& busy) {
  busy = false;
  const std::string& path = settings.socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = "socket path '" + path + "' is empty or longer than " +
            std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // Socket activation: systemd made the socket, its directory and its modes, and keeps them.
  if (const int handed = zxstart::TakeListenSocket(AF_UNIX); handed >= 0) {
    listener.fd = handed;
    log.Info("serving the socket that systemd handed over");
    return true;
  }

  // The directory: created here with 0750, so that only the daemon's group can reach the
  // socket; one that exists already is left as its owner made it.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  const gid_t group = settings.allowGids.empty() ? static_cast<gid_t>(-1) : settings.allowGids[0];
  if (!dir.empty()) {
    if (::mkdir(dir.c_str(), 0750) == 0) {
      ::chmod(dir.c_str(), 0750);  // whatever the umask
      if (group != static_cast<gid_t>(-1) &&
          ::chown(dir.c_str(), static_cast<uid_t>(-1), group) != 0) {
        log.Warning("{}: cannot give the directory to group {}: {}", dir.string(), group, Errno());
      }
      log.Info("created {} (mode 0750)", dir.string());
    } else if (errno != EEXIST) {
      error = dir.string() + ": cannot be created: " + Errno();
      return false;
    }
  }

  // A lock beside the socket tells a live daemon (holding it) from a dead one's leftovers.
  const std::string lockPath = path + ".lock";
  for (int attempt = 0;; ++attempt) {
    listener.lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (listener.lockFd < 0) {
      error = lockPath + ": cannot be opened: " + Errno();
      return false;
    }
    if (::flock(listener.lockFd, LOCK_EX | LOCK_NB) != 0) {
      busy = errno == EWOULDBLOCK;
      error =
          busy ? "another zxagentd serves " + path : lockPath + ": cannot be locked: " + Errno();
      ::close(listener.lockFd);  // not ours to remove
      listener.lockFd = -1;
      return false;
    }
    // A daemon that stopped meanwhile removed the file it held: a lock on no path is none.
    struct stat held {};
    struct stat named {};
    if (::fstat(listener.lockFd, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      break;
    }
    ::close(listener.lockFd);
    listener.lockFd = -1;
    if (attempt == 3) {
      error = lockPath + ": removed as often as it is made";
      return false;
    }
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      CloseListener(settings, listener);
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      error = path + ": the stale socket cannot be removed: " + Errno();
      CloseListener(settings, listener);
      return false;
    }
    log.Info("replaced the stale socket {}", path);
  }

  listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) {
    error = std::string("socket: ") + Errno();
    CloseListener(settings, listener);
    return false;
  }
  // Created 0660 from the start: no moment at which others could connect.
  const mode_t previous = ::umask(0117);
  const int bound =
      ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0) {
    error = path + ": cannot bind: " + Errno();
    CloseListener(settings, listener);
    return false;
  }
  ::chmod(path.c_str(), 0660);
  if (group != static_cast<gid_t>(-1) &&
      ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    log.Warning("{}: cannot give the socket to group {}: {}", path, group, Errno());
  }
  if (::lstat(path.c_str(), &st) == 0) listener.inode = st.st_ino;
  if (::listen(listener.fd, SOMAXCONN) != 0) {
    error = path + ": cannot listen: " + Errno();
    CloseListener(settings, listener);
    return false;
  }
  return true;
}

void CloseListener(const Settings& settings, Listener& listener) {
  if (listener.fd >= 0) {
    struct stat st {};
    if (listener.inode != 0 && ::lstat(settings.socketPath.c_str(), &st) == 0 &&
        st.st_ino == listener.inode) {
      ::unlink(settings.socketPath.c_str());
    }
    ::close(listener.fd);
  }
  // Removed while it is still held, so that no other daemon takes a lock on a file without name.
  if (listener.lockFd >= 0) {
    ::unlink((settings.socketPath + ".lock").c_str());
    ::close(listener.lockFd);
  }
  listener = Listener{};
}

// ---- the server

Server::Server(Settings settings, Log& log, Listener listener, int signalFd,
               std::unique_ptr<zxcomm::Agent> agent, AgentLoader reload)
    : settings_(std::move(settings)),
      log_(log),
      listener_(listener),
      signalFd_(signalFd),
      agent_(std::move(agent)),
      reload_(std::move(reload)),
      chunk_(kReadChunk) {}

Server::~Server() {
  for (auto& c : connections_) {
    if (!c->closed) Drop(*c, "the daemon stops");
  }
  CloseListener(settings_, listener_);
}

int Server::Run() {
  log_.Info("listening on {} (at most {} clients, {} ms to finish a frame)", settings_.socketPath,
            settings_.maxClients, settings_.ioTimeout.count());
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    fds.push_back({listener_.fd, POLLIN, 0});
    std::optional<Clock::time_point> next;
    for (const auto& c : connections_) {
      // An answer on its way is sent whole before the next request is read: a client that
      // does not read its answers stalls only itself.
      fds.push_back({c->fd, static_cast<short>(c->Sending() ? POLLOUT : POLLIN), 0});
      if (c->deadline && (!next || *c->deadline < *next)) next = c->deadline;
    }
    int timeout = -1;
    const bool waiting = std::any_of(connections_.begin(), connections_.end(),
                                     [](const auto& c) { return c->more; });
    if (waiting) {
      timeout = 0;
    } else if (next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60 * 60 * 1000));
    }
    const int ready = ::poll(fds.data(), fds.size(), zxstart::WatchdogTimeout(timeout));
    zxstart::WatchdogPing();
    if (ready < 0 && errno != EINTR) {
      log_.Error("poll: {}", Errno());
      return 1;
    }
    if (ready < 0) continue;
    if ((fds[0].revents & POLLIN) != 0 && Signal()) return 0;
    // Connections first, then new ones: fds[2 + i] belongs to connections_[i].
    const std::size_t polled = fds.size() - 2;
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& c = *connections_[i];
      const short revents = fds[2 + i].revents;
      if (c.closed) continue;
      if ((revents & POLLOUT) != 0) {
        Flush(c);
        if (!c.closed && !c.Sending()) Pump(c);
      } else if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Read(c);
      } else if (c.more) {
        Pump(c);  // the next of the frames that came together
      }
    }
    if ((fds[1].revents & POLLIN) != 0) Accept();
    const auto now = Clock::now();
    for (auto& c : connections_) {
      if (!c->closed && c->deadline && *c->deadline <= now) {
        log_.Warning(
            "connection {} timed out {}; closed after {} commands, {} handles closed with it",
            c->id,
            !c->protocol.greeted() ? "before its hello"
            : c->Sending()         ? "with its answer unread"
                                   : "in the middle of a frame",
            c->protocol.commands(), c->protocol.handles());
        Drop(*c, nullptr);
      }
    }
    const std::size_t before = connections_.size();
    std::erase_if(connections_, [](const auto& c) { return c->closed; });
    // A daemon that has seen a crowd come and go hands the memory back.
    if (connections_.empty() && before != 0) ::malloc_trim(0);
  }
}

bool Server::Signal() {
  signalfd_siginfo info{};
  if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
  if (info.ssi_signo == SIGHUP) {
    Reload();
    return false;
  }
  log_.Info("stopping on {}: {} connections end", info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT",
            connections_.size());
  return true;
}

void Server::Reload() {
  zxstart::NotifyReloading();
  std::string error;
  std::unique_ptr<zxcomm::Agent> fresh = reload_ ? reload_(error) : nullptr;
  if (!fresh) {
    log_.Error("reload refused, keeping the host served so far: {}", error);
    zxstart::NotifyReady("reload refused: " + error);
    return;
  }
  // The handles of the old agent die with it: their next commands answer unreachable.
  std::size_t handles = 0;
  for (auto& c : connections_) handles += c->protocol.ForgetHandles();
  agent_ = std::move(fresh);
  log_.Info("reloaded the host description; {} open handles of the old host are gone", handles);
  zxstart::NotifyReady("serving " + settings_.socketPath);
}

bool Server::Allowed(const ucred& peer) const {
  if (peer.uid == 0 || peer.uid == ::geteuid()) return true;
  if (std::find(settings_.allowUids.begin(), settings_.allowUids.end(), peer.uid) !=
      settings_.allowUids.end()) {
    return true;
  }
  if (settings_.allowGids.empty()) return false;
  auto allowedGroup = [this](gid_t g) {
    return std::find(settings_.allowGids.begin(), settings_.allowGids.end(), g) !=
           settings_.allowGids.end();
  };
  if (allowedGroup(peer.gid)) return true;
  // The user's supplementary groups, from the account database.
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(peer.uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    if (count <= 64 || count > 65536) return false;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::any_of(groups.begin(), groups.end(), allowedGroup);
}

void Server::Refuse(int fd, fr::Refusal reason, const std::string& text) {
  // Best effort: the refusal fits any socket buffer, and the peer may be gone already.
  std::vector<std::uint8_t> out;
  fr::EncodeRefused(out, reason, text);
  [[maybe_unused]] const ssize_t n =
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

void Server::Accept() {
  for (;;) {
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        log_.Error("accept: {}", Errno());
      }
      return;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
      log_.Warning("connection refused: its peer's credentials cannot be read: {}", Errno());
      ::close(fd);
      continue;
    }
    if (!Allowed(peer)) {
      log_.Warning("connection refused: uid {} (gid {}, pid {}) is not allowed", peer.uid, peer.gid,
                   peer.pid);
      Refuse(fd, fr::Refusal::kNotAllowed, "uid " + std::to_string(peer.uid) + " is not allowed");
      continue;
    }
    if (connections_.size() >= settings_.maxClients) {
      log_.Warning("connection refused: uid {} (pid {}): {} clients are connected already",
                   peer.uid, peer.pid, connections_.size());
      Refuse(fd, fr::Refusal::kTooManyClients,
             std::to_string(connections_.size()) + " clients are connected already");
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = nextId_++;
    c->peer = peer;
    c->deadline = Clock::now() + settings_.ioTimeout;
    log_.Info("connection {}: uid {} gid {} pid {}", c->id, peer.uid, peer.gid, peer.pid);
    connections_.push_back(std::move(c));
  }
}

void Server::Read(Connection& c) {
  const ssize_t n = ::recv(c.fd, chunk_.data(), chunk_.size(), 0);
  if (n == 0) {
    Drop(c, c.protocol.pending() != 0 ? "ended in the middle of a frame" : "closed by the client");
    return;
  }
  if (n < 0) {
    // A client that ends with answers unread resets the connection: an ordinary end.
    if (errno == ECONNRESET) {
      Drop(c, "closed by the client");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Drop(c, "failed to read");
    }
    return;
  }
  c.protocol.Receive(chunk_.data(), static_cast<std::size_t>(n));
  Pump(c);
}

// Answers the next frame that has arrived, if its answer can leave: one frame per call, so a
// client that sends many at once takes its turn with the others, and the next only once the
// answer before has left.
void Server::Pump(Connection& c) {
  c.more = false;
  if (c.closed || c.Sending()) return;
  c.out.clear();
  c.sent = 0;
  switch (c.protocol.Next(*agent_, response_, c.out)) {
    case Peer::Step::kFault:
      Fault(c);
      return;
    case Peer::Step::kAnswered:
      c.deadline.reset();
      c.more = c.protocol.pending() != 0;
      Flush(c);
      if (c.closed) return;
      break;
    case Peer::Step::kNeedMore:
      break;
  }
  // The clock of a frame or an answer starts with its first byte and is not reset by more:
  // a client that trickles a frame in is dropped as one that stalls.
  if (c.Sending() || c.protocol.pending() != 0 || !c.protocol.greeted()) {
    if (!c.deadline) c.deadline = Clock::now() + settings_.ioTimeout;
  } else {
    c.deadline.reset();
  }
}

void Server::Flush(Connection& c) {
  while (c.Sending()) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.deadline) c.deadline = Clock::now() + settings_.ioTimeout;
      return;
    } else if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      Drop(c, "closed by the client");
      return;
    } else if (!(n < 0 && errno == EINTR)) {
      Drop(c, "failed to write");
      return;
    }
  }
  // A large answer's buffer is not kept for the next small one.
  if (c.out.capacity() > kResponseReuse) std::vector<std::uint8_t>().swap(c.out);
  c.out.clear();
  c.sent = 0;
}

void Server::Fault(Connection& c) {
  log_.Warning("connection {} fault: {}; closed after {} commands, {} handles closed with it", c.id,
               c.protocol.fault(), c.protocol.commands(), c.protocol.handles());
  // Best effort: the refusal fits any socket buffer, and the peer may be gone already.
  [[maybe_unused]] const ssize_t n =
      ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Drop(c, nullptr);
}

void Server::Drop(Connection& c, const char* why) {
  if (c.closed) return;
  // Handles belong to their connection: whatever it left open is closed with it.
  const std::uint64_t commands = c.protocol.commands();
  const std::size_t handles = c.protocol.Drop(*agent_);
  ::close(c.fd);
  if (why != nullptr) {
    log_.Info("connection {} {}: {} commands, {} handles closed with it", c.id, why, commands,
              handles);
  }
  c.fd = -1;
  c.closed = true;
  c.out.clear();
}

}  // namespace zxagentd
