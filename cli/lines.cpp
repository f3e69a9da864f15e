#include "lines.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <system_error>

#include <histedit.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io.h"

namespace zxcli {
namespace {

class Script final : public LineSource {
 public:
  explicit Script(std::FILE* in) : in_(in) {}
  bool Next(std::string& line) override {
    line.clear();
    int ch;
    while ((ch = std::fgetc(in_)) != EOF && ch != '\n') line += static_cast<char>(ch);
    if (ch == EOF && std::ferror(in_)) {
      error_ = std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    return ch != EOF || !line.empty();
  }
  const std::string& error() const override { return error_; }
  bool interactive() const override { return false; }

 private:
  std::FILE* in_;
  std::string error_;
};

// libedit's own read blocks in read(2), so a Ctrl-C that lands while it is still busy with the
// keys typed before it would be seen only at the next key. This read waits in ppoll with the
// interrupt signals unblocked only there: a signal either comes before the wait, and the check
// sees it, or ends the wait.
int ReadKey(EditLine*, wchar_t* key) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int fd = fileno(stdin);
  std::mbstate_t state{};
  int result = -1;
  for (;;) {
    if (Interrupted()) {
      errno = EINTR;
      break;
    }
    pollfd wait{fd, POLLIN, 0};
    if (ppoll(&wait, 1, nullptr, &previous) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char byte = 0;
    const ssize_t got = read(fd, &byte, 1);
    if (got == 0) {
      result = 0;
      break;
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    wchar_t wide = 0;
    const std::size_t used = std::mbrtowc(&wide, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2)) continue;  // the rest of a multibyte key
    if (used == static_cast<std::size_t>(-1)) {
      state = std::mbstate_t{};
      wide = static_cast<wchar_t>(static_cast<unsigned char>(byte));
    }
    *key = wide;
    result = 1;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// The longest beginning that all candidates share.
std::string CommonPrefix(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  std::string prefix = words.front();
  for (const std::string& w : words) {
    std::size_t n = 0;
    while (n < prefix.size() && n < w.size() && prefix[n] == w[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

class Terminal final : public LineSource {
 public:
  Terminal(std::string prompt, std::string historyFile, Completer complete)
      : prompt_(std::move(prompt)),
        historyFile_(std::move(historyFile)),
        complete_(std::move(complete)) {
    history_ = history_init();
    HistEvent event;
    history(history_, &event, H_SETSIZE, kHistoryLines);
    history(history_, &event, H_SETUNIQUE, 1);
    // A missing or unreadable history is no reason not to start.
    if (!historyFile_.empty()) history(history_, &event, H_LOAD, historyFile_.c_str());
    editor_ = el_init("zxmgm", stdin, stdout, stderr);
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT, &Terminal::Prompt);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_HIST, history, history_);
    el_set(editor_, EL_GETCFN, &ReadKey);
    if (complete_) {
      // Wide strings: the narrow call copies them and libedit never frees the copies.
      el_wset(editor_, EL_ADDFN, L"zxmgm-complete", L"complete the word", &Terminal::Complete);
      el_set(editor_, EL_BIND, "^I", "zxmgm-complete", nullptr);
    }
    // The user's ~/.editrc, as every program on libedit reads it.
    el_source(editor_, nullptr);
  }
  ~Terminal() override {
    SaveHistory();
    el_end(editor_);
    history_end(history_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Next(std::string& line) override {
    // The Ctrl-C that ended the last command is spent; only a new one drops this line.
    ClearInterrupt();
    for (;;) {
      int count = 0;
      errno = 0;
      const char* text = el_gets(editor_, &count);
      if (text == nullptr && Interrupted()) {
        // Ctrl-C at the prompt: drop the line and ask again, as a shell does.
        ClearInterrupt();
        el_reset(editor_);
        Put(stdout, "\n");
        Flush(stdout);
        continue;
      }
      if (text == nullptr || count <= 0) {
        if (count < 0 && errno != 0) error_ = std::strerror(errno);
        return false;
      }
      line.assign(text, static_cast<std::size_t>(count));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) {
        HistEvent event;
        history(history_, &event, H_ENTER, line.c_str());
      }
      return true;
    }
  }
  const std::string& error() const override { return error_; }
  bool interactive() const override { return true; }

 private:
  void SaveHistory() {
    if (historyFile_.empty()) return;
    std::error_code ignored;
    const std::filesystem::path path(historyFile_);
    std::filesystem::create_directories(path.parent_path(), ignored);
    // Only the user reads what they typed.
    const mode_t before = umask(077);
    HistEvent event;
    history(history_, &event, H_SAVE, historyFile_.c_str());
    umask(before);
  }

  static unsigned char Complete(EditLine* editor, int) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    auto& terminal = *static_cast<Terminal*>(self);
    const LineInfo* line = el_line(editor);
    const std::string typed(line->buffer, static_cast<std::size_t>(line->cursor - line->buffer));
    std::vector<std::string> before;
    std::string word;
    for (char c : typed) {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) before.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    std::vector<std::string> candidates;
    try {
      candidates = terminal.complete_(before, word);
    } catch (const std::exception&) {
      return CC_ERROR;  // a tree that cannot be read completes nothing
    }
    if (candidates.empty()) return CC_ERROR;
    if (candidates.size() == 1) {
      el_insertstr(editor, (candidates[0].substr(word.size()) + " ").c_str());
      return CC_REFRESH;
    }
    const std::string common = CommonPrefix(candidates);
    if (common.size() > word.size()) {
      el_insertstr(editor, common.substr(word.size()).c_str());
      return CC_REFRESH;
    }
    // Nothing more in common: show the choices under the line, then the line again.
    std::string list = "\n";
    for (const std::string& c : candidates) list += c + "  ";
    list += "\n";
    Put(stdout, list);
    Flush(stdout);
    return CC_REDISPLAY;
  }

  static char* Prompt(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<Terminal*>(self)->prompt_.data();
  }

  std::string prompt_;
  std::string historyFile_;
  Completer complete_;
  std::string error_;
  History* history_ = nullptr;
  EditLine* editor_ = nullptr;
};

}  // namespace

std::unique_ptr<LineSource> ScriptLines(std::FILE* in) { return std::make_unique<Script>(in); }
std::unique_ptr<LineSource> TerminalLines(std::string prompt, std::string historyFile,
                                          Completer complete) {
  return std::make_unique<Terminal>(std::move(prompt), std::move(historyFile), std::move(complete));
}

std::string HistoryFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') return std::string(state) + "/zxmgm/history";
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.local/state/zxmgm/history";
  return "";
}

}  // namespace zxcli
