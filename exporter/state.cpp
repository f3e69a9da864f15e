#include "state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zxexp {
namespace {

// The file says what it is, so that a file of anything else in the directory is never taken
// for it.
constexpr const char* kFormat = "zxmgm-exporter-cards";
constexpr int kVersion = 1;
// A few hundred cards at most: anything much larger is not a file this program wrote.
constexpr std::size_t kMaxBytes = 64 * 1024;
constexpr std::size_t kMaxCards = 256;

}  // namespace

CardStore::CardStore(std::string dir, Log log)
    : dir_(std::move(dir)), path_(dir_.empty() ? "" : dir_ + "/cards.json"), log_(std::move(log)) {}

std::vector<std::uint32_t> CardStore::Load() {
  std::vector<std::uint32_t> cards;
  if (path_.empty()) return cards;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) log_(path_ + ": cannot be read: " + std::strerror(errno));
    return cards;
  }
  std::string text(kMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string why;
  if (text.size() > kMaxBytes) {
    why = "larger than " + std::to_string(kMaxBytes) + " bytes";
  } else {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
      why = "not JSON";
    } else if (!doc.is_object() || doc.value("format", "") != kFormat ||
               doc.value("version", 0) != kVersion || !doc.contains("cards") ||
               !doc["cards"].is_array() || doc["cards"].size() > kMaxCards) {
      why = std::string("not a state file of this program (format \"") + kFormat + "\", version " +
            std::to_string(kVersion) + ")";
    } else {
      for (const auto& c : doc["cards"]) {
        if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 0xFFFFFFFFu) {
          why = "a card that is not a 32-bit number";
          cards.clear();
          break;
        }
        cards.push_back(c.get<std::uint32_t>());
      }
    }
  }
  if (!why.empty()) {
    // Set aside, not deleted: whoever looks can see what it was; the next save writes anew.
    const std::string aside = path_ + ".bad";
    const bool moved = std::rename(path_.c_str(), aside.c_str()) == 0;
    log_(path_ + ": " + why + "; " +
         (moved ? "set aside as " + aside
                : std::string("cannot be set aside: ") + std::strerror(errno)) +
         ", no cards remembered");
  }
  return cards;
}

void CardStore::Save(const std::vector<std::uint32_t>& cards) {
  if (path_.empty()) return;
  const std::string text =
      nlohmann::json{{"format", kFormat}, {"version", kVersion}, {"cards", cards}}.dump() + "\n";
  const std::string temporary = path_ + ".tmp";
  const auto fail = [&](const char* what) {
    const int error = errno;
    log_(path_ + ": cannot be written (" + what + "): " + std::strerror(error));
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open");
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("write");
      ::close(fd);
      ::unlink(temporary.c_str());
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // On disk before it takes the old file's name: a crash leaves the old file or the new one.
  if (::fsync(fd) != 0) {
    fail("fsync");
    ::close(fd);
    ::unlink(temporary.c_str());
    return;
  }
  ::close(fd);
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) {
    fail("rename");
    ::unlink(temporary.c_str());
    return;
  }
  // The rename itself outlives a crash once the directory is on disk.
  const int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace zxexp
