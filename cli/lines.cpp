#include "lines.h"

#include <cerrno>
#include <cstring>

#include <histedit.h>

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

class Terminal final : public LineSource {
 public:
  explicit Terminal(std::string prompt) : prompt_(std::move(prompt)) {
    history_ = history_init();
    HistEvent event;
    history(history_, &event, H_SETSIZE, 1000);
    history(history_, &event, H_SETUNIQUE, 1);
    editor_ = el_init("zxmgm", stdin, stdout, stderr);
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_PROMPT, &Terminal::Prompt);
    el_set(editor_, EL_EDITOR, "emacs");
    el_set(editor_, EL_HIST, history, history_);
    // The user's ~/.editrc, as every program on libedit reads it.
    el_source(editor_, nullptr);
  }
  ~Terminal() override {
    el_end(editor_);
    history_end(history_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool Next(std::string& line) override {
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
  static char* Prompt(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<Terminal*>(self)->prompt_.data();
  }

  std::string prompt_;
  std::string error_;
  History* history_ = nullptr;
  EditLine* editor_ = nullptr;
};

}  // namespace

std::unique_ptr<LineSource> ScriptLines(std::FILE* in) { return std::make_unique<Script>(in); }
std::unique_ptr<LineSource> TerminalLines(std::string prompt) {
  return std::make_unique<Terminal>(std::move(prompt));
}

}  // namespace zxcli
