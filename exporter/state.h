// What the exporter remembers across restarts: the cards it has seen, so that a card gone while
// the exporter restarted is still told (zxmgm_card_present 0). One small JSON file in the state
// directory, written whole to a temporary file and renamed over the old one.
#ifndef ZXMGM_EXPORTER_STATE_H
#define ZXMGM_EXPORTER_STATE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zxexp {

class CardStore {
 public:
  using Log = std::function<void(const std::string&)>;
  // dir: the state directory (it must exist); "" keeps nothing.
  CardStore(std::string dir, Log log);

  // The cards the file names. A file that cannot be read as ours (damaged, another program's,
  // too large) is renamed aside to FILE.bad with one log line, and none are remembered; a
  // missing file is a first start.
  std::vector<std::uint32_t> Load();
  // Writes cards (atomically: a reader sees the old file or the new one, never a part); a
  // failure is one log line, and the exporter goes on without the memory.
  void Save(const std::vector<std::uint32_t>& cards);

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
  Log log_;
};

}  // namespace zxexp

#endif
