#include "server.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::chrono::seconds kEpisodeQuiet{10};
constexpr std::chrono::seconds kEpisodeReport{60};

std::string Errno() { return std::strerror(errno); }

std::int64_t Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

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
  Clock::time_point lastHeard;  // the latest bytes from the peer, for the idle bound
  std::size_t counted = 0;      // of out, the bytes counted in waitingBytes_

  bool Sending() const { return sent < out.size(); }
  // Greeted, with no frame under way and no answer waiting.
  bool Idle() const { return !closed && !deadline && !more; }
};

// ---- the socket

namespace {

// Who may reach the socket through the file system: the daemon's user and group alone; with
// one --allow-gid, that group; with --allow-uid or several groups, everyone, the credential
// check then refusing with a reason whoever is not allowed (a mode cannot name several users).
struct Modes {
  bool everyone = false;
  gid_t group = static_cast<gid_t>(-1);
  mode_t dir = 0750;
  mode_t socket = 0660;
  bool HasGroup() const { return group != static_cast<gid_t>(-1); }
};

Modes ModesFor(const Settings& settings) {
  Modes m;
  m.everyone = !settings.allowUids.empty() || settings.allowGids.size() > 1;
  if (settings.allowGids.size() == 1) m.group = settings.allowGids[0];
  m.dir = m.everyone ? 0711 : 0750;  // others may pass, never list
  m.socket = m.everyone ? 0666 : 0660;
  return m;
}

// Socket activation: systemd made the socket, its directory and its modes, and keeps them.
// 1 when a socket was taken, 0 when none was handed over, -1 when what was handed is refused.
int AdoptHandedSocket(Log& log, Listener& listener, std::string& error) {
  const zxstart::HandedSocket handed = zxstart::TakeListenSocket(AF_UNIX);
  if (!handed.refused.empty()) {
    error = "the socket handed over is " + handed.refused + ", not a listening Unix stream socket";
    return -1;
  }
  if (handed.fd < 0) return 0;
  listener.fd = handed.fd;
  listener.name = zxstart::DescribeSocket(handed.fd);
  log.Info("serving {}, handed over by systemd", listener.name);
  return 1;
}

// Creates the socket's directory when it is missing; one that exists is left as its owner
// made it, with a word in the log when it keeps allowed peers out.
bool PrepareDirectory(const std::filesystem::path& dir, const Modes& modes, Log& log,
                      std::string& error) {
  if (dir.empty()) return true;
  struct stat dirStat {};
  if (::mkdir(dir.c_str(), modes.dir) == 0) {
    ::chmod(dir.c_str(), modes.dir);  // whatever the umask
    if (modes.HasGroup() && ::chown(dir.c_str(), static_cast<uid_t>(-1), modes.group) != 0) {
      log.Warning("{}: cannot give the directory to group {}: {}", dir.string(), modes.group,
                  Errno());
    }
    log.Info("created {} (mode {:04o})", dir.string(), modes.dir);
  } else if (errno != EEXIST) {
    error = dir.string() + ": cannot be created: " + Errno();
    return false;
  } else if (::stat(dir.c_str(), &dirStat) == 0) {
    const bool othersPass = (dirStat.st_mode & S_IXOTH) != 0;
    const bool groupPasses =
        modes.HasGroup() && dirStat.st_gid == modes.group && (dirStat.st_mode & S_IXGRP) != 0;
    if ((modes.everyone && !othersPass) || (modes.HasGroup() && !othersPass && !groupPasses)) {
      log.Warning(
          "{} (mode {:04o}, group {}) does not let the allowed peers through: they "
          "cannot reach the socket unless an ACL lets them",
          dir.string(), dirStat.st_mode & 07777, dirStat.st_gid);
    }
  }
  return true;
}

// Takes the lock beside the socket that tells a live daemon (holding it) from a dead one's
// leftovers.
bool TakeLock(const std::string& path, Listener& listener, std::string& error, bool& busy) {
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
      return true;
    }
    ::close(listener.lockFd);
    listener.lockFd = -1;
    if (attempt == 3) {
      error = lockPath + ": removed as often as it is made";
      return false;
    }
  }
}

// Removes the socket a dead daemon left; anything else at the path is left alone.
bool RemoveStaleSocket(const std::string& path, Log& log, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket";
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    error = path + ": the stale socket cannot be removed: " + Errno();
    return false;
  }
  log.Info("replaced the stale socket {}", path);
  return true;
}

bool BindSocket(const std::string& path, const sockaddr_un& address, const Modes& modes, Log& log,
                Listener& listener, std::string& error) {
  listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener.fd < 0) {
    error = std::string("socket: ") + Errno();
    return false;
  }
  // Created 0660 from the start: no moment at which others could connect.
  const mode_t previous = ::umask(0117);
  const int bound =
      ::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0) {
    error = path + ": cannot bind: " + Errno();
    return false;
  }
  ::chmod(path.c_str(), modes.socket);
  if (modes.HasGroup() && ::chown(path.c_str(), static_cast<uid_t>(-1), modes.group) != 0) {
    log.Warning("{}: cannot give the socket to group {}: {}", path, modes.group, Errno());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) listener.inode = st.st_ino;
  if (::listen(listener.fd, SOMAXCONN) != 0) {
    error = path + ": cannot listen: " + Errno();
    return false;
  }
  listener.name = "unix:" + path;
  return true;
}

}  // namespace

bool OpenListener(const Settings& settings, Log& log, Listener& listener, std::string& error,
                  bool& busy) {
  busy = false;
  switch (AdoptHandedSocket(log, listener, error)) {
    case 1:
      return true;
    case -1:
      return false;
    default:
      break;
  }
  const std::string& path = settings.socketPath;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = "socket path '" + path + "' is empty or longer than " +
            std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const Modes modes = ModesFor(settings);
  if (!PrepareDirectory(std::filesystem::path(path).parent_path(), modes, log, error) ||
      !TakeLock(path, listener, error, busy)) {
    return false;
  }
  if (!RemoveStaleSocket(path, log, error) ||
      !BindSocket(path, address, modes, log, listener, error)) {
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

bool FitDescriptorLimit(std::size_t maxClients, std::string& error) {
  const rlim_t needed = static_cast<rlim_t>(maxClients + kSpareDescriptors);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    error = std::string("getrlimit: ") + Errno();
    return false;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
      error = "--max-clients " + std::to_string(maxClients) + " needs " + std::to_string(needed) +
              " descriptors; the limit of open files is " + std::to_string(limit.rlim_cur) +
              " (at most " + std::to_string(limit.rlim_max) + ")";
      return false;
    }
    limit.rlim_cur = needed;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      error = "--max-clients " + std::to_string(maxClients) +
              ": the limit of open files cannot be raised to " + std::to_string(needed) + ": " +
              Errno();
      return false;
    }
  }
  return true;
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
      chunk_(kReadChunk) {
  // Large answers and response buffers each get a mapping of their own, unmapped when they
  // leave: a fixed threshold stops glibc from raising it after the first large free, which would
  // keep every later large answer in the heap after its client left.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kResponseReuse));
}

Server::~Server() {
  for (auto& c : connections_) {
    if (!c->closed) Drop(*c, "the daemon stops");
  }
  CloseListener(settings_, listener_);
}

int Server::Run() {
  log_.Info(
      "listening on {} (at most {} clients, {} handles a user, {} ms to finish a frame, {} s of "
      "silence at most)",
      listener_.name, settings_.maxClients, settings_.userHandles, settings_.ioTimeout.count(),
      Seconds(settings_.idleTimeout));
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({signalFd_, POLLIN, 0});
    // While accepting is paused the socket is left out (a negative descriptor is not polled).
    fds.push_back({acceptPausedUntil_ ? -1 : listener_.fd, POLLIN, 0});
    std::optional<Clock::time_point> next = SayEpisodes(Clock::now());
    if (acceptPausedUntil_ && (!next || *acceptPausedUntil_ < *next)) next = acceptPausedUntil_;
    for (const auto& c : connections_) {
      // An answer on its way is sent whole before the next request is read: a client that
      // does not read its answers stalls only itself.
      fds.push_back({c->fd, static_cast<short>(c->Sending() ? POLLOUT : POLLIN), 0});
      const Clock::time_point due =
          c->deadline ? *c->deadline : c->lastHeard + settings_.idleTimeout;
      if (!next || due < *next) next = due;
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
    if ((fds[0].revents & POLLIN) != 0 && Signal()) {
      SayEpisodes(Clock::now(), true);
      return 0;
    }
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
    const auto now = Clock::now();
    if (acceptPausedUntil_ && *acceptPausedUntil_ <= now) acceptPausedUntil_.reset();
    if ((fds[1].revents & POLLIN) != 0 || (fds[1].fd < 0 && !acceptPausedUntil_)) Accept();
    for (auto& c : connections_) {
      if (!c->closed && !c->deadline && c->lastHeard + settings_.idleTimeout <= now) {
        log_.Debug(
            "connection {} silent for {} s: closed after {} commands, {} handles closed with it",
            c->id, Seconds(settings_.idleTimeout), c->protocol.commands(), c->protocol.handles());
        Drop(*c, nullptr);
        continue;
      }
      if (!c->closed && c->deadline && *c->deadline <= now) {
        if (Counted(Kind::kTimeout, now)) {
          log_.Warning(
              "connection {} (uid {}) timed out {}; closed after {} commands, {} handles closed "
              "with it (more timeouts are counted)",
              c->id, c->peer.uid,
              !c->protocol.greeted() ? "before its hello"
              : c->Sending()         ? "with its answer unread"
                                     : "in the middle of a frame",
              c->protocol.commands(), c->protocol.handles());
        }
        Drop(*c, "timed out");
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
  for (auto& c : connections_) {
    if (!c->closed) handles += c->protocol.ForgetHandles();
  }
  agent_ = std::move(fresh);
  orphanNames_.clear();
  nameHolders_.clear();
  ::malloc_trim(0);  // the old host's memory goes back, its name table with it
  log_.Info("reloaded the host description; {} open handles of the old host are gone", handles);
  zxstart::NotifyReady("serving " + listener_.name);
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
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // No descriptor or memory left (or worse): the waiting connection stays queued, and a
      // poll would report it again at once, so accepting rests instead of spinning.
      if (acceptFailures_++ == 0) {
        log_.Error(
            "accept: {}; new connections wait (tried again every {} ms, and whenever a "
            "connection ends) until it succeeds",
            Errno(), kAcceptPause.count());
      }
      acceptPausedUntil_ = Clock::now() + kAcceptPause;
      return;
    }
    if (acceptFailures_ != 0) {
      log_.Info("accepting again after {} failed attempts", acceptFailures_);
      acceptFailures_ = 0;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
      log_.Warning("connection refused: its peer's credentials cannot be read: {}", Errno());
      ::close(fd);
      continue;
    }
    const auto now = Clock::now();
    if (!Allowed(peer)) {
      if (Counted(Kind::kNotAllowed, now)) {
        log_.Warning(
            "connection refused: uid {} (gid {}, pid {}) is not allowed (more refusals are "
            "counted)",
            peer.uid, peer.gid, peer.pid);
      }
      Refuse(fd, fr::Refusal::kNotAllowed, "uid " + std::to_string(peer.uid) + " is not allowed");
      continue;
    }
    if (live_ >= settings_.maxClients && !MakeRoom(peer)) {
      if (Counted(Kind::kTooMany, now)) {
        log_.Warning(
            "connection refused: uid {} (pid {}): {} clients are connected already, none idle "
            "(more refusals are counted)",
            peer.uid, peer.pid, live_);
      }
      Refuse(fd, fr::Refusal::kTooManyClients,
             std::to_string(live_) + " clients are connected already");
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = nextId_++;
    c->peer = peer;
    c->lastHeard = now;
    c->deadline = c->lastHeard + settings_.ioTimeout;
    HandleShare& share = shares_[peer.uid];
    share.limit = settings_.userHandles;
    c->protocol.SetShare(&share);
    log_.Debug("connection {}: uid {} gid {} pid {}", c->id, peer.uid, peer.gid, peer.pid);
    connections_.push_back(std::move(c));
    ++live_;
  }
}

bool Server::MakeRoom(const ucred& newcomer) {
  Connection* idlest = nullptr;
  for (const auto& c : connections_) {
    if (c->Idle() && (idlest == nullptr || c->lastHeard < idlest->lastHeard)) idlest = c.get();
  }
  if (idlest == nullptr) return false;
  const auto now = Clock::now();
  if (Counted(Kind::kMadeRoom, now)) {
    log_.Info(
        "{} clients are connected: connection {} (uid {}), silent for {} s, closed to let uid {} "
        "in (more are counted)",
        live_, idlest->id, idlest->peer.uid, Seconds(now - idlest->lastHeard), newcomer.uid);
  }
  Drop(*idlest, "closed to make room");
  return true;
}

bool Server::Counted(Kind kind, Clock::time_point now) {
  Episode& e = episodes_[static_cast<std::size_t>(kind)];
  const bool opens = !e.last;
  if (opens) {
    e.said = now;
  } else {
    ++e.unsaid;
  }
  e.last = now;
  return opens;
}

std::optional<Server::Clock::time_point> Server::SayEpisodes(Clock::time_point now, bool stopping) {
  static constexpr std::pair<Level, const char*> kSaid[] = {
      {Level::kWarning, "connections refused as not allowed"},
      {Level::kWarning, "connections refused as too many"},
      {Level::kWarning, "connections ended for a fault"},
      {Level::kWarning, "connections timed out"},
      {Level::kWarning, "opens given no handle"},
      {Level::kInfo, "idle connections closed to let new ones in"},
  };
  static_assert(std::size(kSaid) == static_cast<std::size_t>(Kind::kCount));
  std::optional<Clock::time_point> next;
  for (std::size_t i = 0; i < episodes_.size(); ++i) {
    Episode& e = episodes_[i];
    if (!e.last) continue;
    const bool over = stopping || now - *e.last >= kEpisodeQuiet;
    if (e.unsaid != 0 && (over || now - e.said >= kEpisodeReport)) {
      log_.At(kSaid[i].first, "{} more {} in {} s{}", e.unsaid, kSaid[i].second,
              Seconds(now - e.said), over ? "" : ", and counting");
      e.unsaid = 0;
      e.said = now;
    }
    if (over) {
      e = Episode{};
      continue;
    }
    Clock::time_point due = *e.last + kEpisodeQuiet;
    if (e.unsaid != 0) due = std::min(due, e.said + kEpisodeReport);
    if (!next || due < *next) next = due;
  }
  return next;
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
  c.lastHeard = Clock::now();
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
  const std::size_t room = waitingBytes_ == 0               ? SIZE_MAX
                           : waitingBytes_ >= kAnswerBudget ? 0
                                                            : kAnswerBudget - waitingBytes_;
  const Peer::Step step = c.protocol.Next(*agent_, response_, c.out, room);
  if (const Peer::NoHandle why = c.protocol.TakeNoHandle();
      why != Peer::NoHandle::kNone && Counted(Kind::kNoHandle, Clock::now())) {
    if (why == Peer::NoHandle::kShare) {
      log_.Warning(
          "connection {}: uid {} holds its {} handles (over all its connections): its opens "
          "get no handle, and their commands status 10, until it closes some (more are counted)",
          c.id, c.peer.uid, settings_.userHandles);
    } else {
      log_.Warning(
          "connection {} (uid {}): the agent has no handle free; the open's commands answer "
          "status 10 (more are counted)",
          c.id, c.peer.uid);
    }
  }
  if (const std::uint32_t ref = c.protocol.TakeNewName(); ref != 0) ++nameHolders_[ref];
  if (c.protocol.TakeNameRefusal() && !namesFullLogged_) {
    namesFullLogged_ = true;
    log_.Warning(
        "connection {}: the name table is full ({} names, {} units at most): names are "
        "refused until clients that registered names leave",
        c.id, zxcomm::NameTable::kMaxNames, zxcomm::NameTable::kMaxUnits);
  }
  switch (step) {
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

void Server::Recount(Connection& c) {
  waitingBytes_ -= c.counted;
  c.counted = c.Sending() ? c.out.size() - c.sent : 0;
  waitingBytes_ += c.counted;
}

void Server::Flush(Connection& c) {
  while (c.Sending()) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.deadline) c.deadline = Clock::now() + settings_.ioTimeout;
      Recount(c);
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
  Recount(c);
}

void Server::Fault(Connection& c) {
  if (Counted(Kind::kFault, Clock::now())) {
    log_.Warning(
        "connection {} (uid {}) fault: {}; closed after {} commands, {} handles closed with it "
        "(more faults are counted)",
        c.id, c.peer.uid, c.protocol.fault(), c.protocol.commands(), c.protocol.handles());
  }
  // Best effort: the refusal fits any socket buffer, and the peer may be gone already.
  [[maybe_unused]] const ssize_t n =
      ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  Drop(c, "ended for a fault");
}

void Server::Drop(Connection& c, const char* why) {
  if (c.closed) return;
  // Handles belong to their connection: whatever it left open is closed with it.
  const std::uint64_t commands = c.protocol.commands();
  const std::size_t handles = c.protocol.Drop(*agent_);
  ::close(c.fd);
  ReleaseNames(c);
  namesFullLogged_ = false;
  acceptPausedUntil_.reset();  // a descriptor is free: accepting may succeed now
  if (why != nullptr) {
    log_.Debug("connection {} {}: {} commands, {} handles closed with it", c.id, why, commands,
               handles);
  }
  c.fd = -1;
  c.closed = true;
  std::vector<std::uint8_t>().swap(c.out);
  c.sent = 0;
  c.more = false;
  Recount(c);
  --live_;
  // A user's share goes with its last connection.
  const auto share = shares_.find(c.peer.uid);
  if (share != shares_.end() && share->second.held == 0 &&
      std::none_of(connections_.begin(), connections_.end(),
                   [&](const auto& o) { return !o->closed && o->peer.uid == c.peer.uid; })) {
    shares_.erase(share);
  }
}

void Server::ReleaseNames(const Connection& c) {
  std::vector<std::uint32_t> offered;
  for (std::uint32_t ref : c.protocol.names()) {
    const auto it = nameHolders_.find(ref);
    if (it != nameHolders_.end() && --it->second == 0) {
      nameHolders_.erase(it);
      offered.push_back(ref);
    }
  }
  // The orphans another connection took again are its own now; the rest are offered again.
  for (std::uint32_t ref : orphanNames_) {
    if (nameHolders_.count(ref) == 0 && c.protocol.names().count(ref) == 0) {
      offered.push_back(ref);
    }
  }
  agent_->ReleaseNames(offered);
  orphanNames_ = std::move(offered);
}

}  // namespace zxagentd
