#include "app.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <zxmgm/codes.h>
#include <zxmgm/zxcomm_protocol.h>

#include "codes.h"
#include "help.h"
#include "io.h"
#include "render.h"
#include "text.h"
#include "words.h"

namespace zxcli {
namespace {

// A 32-bit unsigned number, decimal or 0x-hexadecimal, rewritten as decimal for CLI11's
// conversion (which would read a leading 0 as octal and wrap negative numbers).
const CLI::Validator kNumber(
    [](std::string& text) -> std::string {
      int base = 10;
      std::string digits = text;
      if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
      }
      if (digits.empty() || digits.size() > 10) return "not a 32-bit unsigned number: " + text;
      std::uint64_t value = 0;
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return "not a 32-bit unsigned number: " + text;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      }
      if (value > 0xFFFFFFFFu) return "not a 32-bit unsigned number: " + text;
      text = std::to_string(value);
      return "";
    },
    "");

const CLI::Validator kSeconds(
    [](std::string& text) -> std::string {
      char* end = nullptr;
      const double v = std::strtod(text.c_str(), &end);
      if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 86400) {
        return "not a number of seconds in (0, 86400]: " + text;
      }
      return "";
    },
    "");

template <class Doc>
Answer Answered(Doc doc) {
  auto held = std::make_shared<const Doc>(std::move(doc));
  Answer answer{[held] { return ToJson(*held); }, [held] { return Render(*held); }, {}};
  if (const std::vector<Lost>* lost = LostOf(*held)) answer.lost = *lost;
  return answer;
}

// What a command's run gives: its document, held for the output to render one way or the other.
template <class Read>
void Choose(Command& c, Read read) {
  c.run = [read](Session& s) { return Answered(read(s)); };
}

void AddCard(CLI::App* sub, Command& c) {
  sub->add_option("CARD", c.card, "card number")->required()->transform(kNumber);
}
void AddPort(CLI::App* sub, Command& c) {
  AddCard(sub, c);
  sub->add_option("PORT", c.port, "port number")->required()->transform(kNumber);
}

void AddTraceCommands(CLI::App* trace, Command& c) {
  trace->require_subcommand(1);
  trace->add_subcommand("count", "number of traces the agent runs")->callback([&c] {
    Choose(c, ReadTraceCount);
  });
  trace->add_subcommand("list", "the traces the agent runs")->callback([&c] {
    Choose(c, ReadTraceList);
  });
  for (const bool add : {true, false}) {
    CLI::App* sub = trace->add_subcommand(
        add ? "add" : "remove",
        add ? "start a trace on a port (or its frame relay service)" : "stop a trace");
    sub->add_option("CARD", c.trace.card, "card number")->required()->transform(kNumber);
    sub->add_option("PORT", c.trace.port, "port number")->required()->transform(kNumber);
    sub->add_option("NAME", c.trace.name, "trace name")->required();
    sub->add_option("PARAMS", c.trace.params, "up to seven numbers: the trace's parameters, in order")
        ->expected(0, 7)
        ->transform(kNumber);
    sub->add_flag("--fr", c.trace.frameRelay, "on the port's frame relay service");
    sub->callback([&c, add] {
      const TraceRequest& request = c.trace;
      if (add) {
        Choose(c, [&request](Session& s) { return ChangeTrace(s, request, true); });
      } else {
        c.traceRemove = true;
        Choose(c, [&request](Session& s) { return ChangeTrace(s, request, false); });
      }
    });
  }
}

}  // namespace

std::unique_ptr<CLI::App> BuildApp(Mode mode, Command& c) {
  auto app = std::make_unique<CLI::App>(
      "zxmgm shows and changes the WAN adapter cards of one host: cards, ports, frame relay "
      "circuits and traces, through the management agent (built in, the zxagentd daemon, or a "
      "recording).",
      "zxmgm");
  // Set before the commands are added: each takes the formatter and help flag of its parent.
  app->formatter(std::make_shared<HelpFormatter>(HelpWidth()));
  app->set_help_flag("-h,--help", "show this help and exit");
  app->failure_message(CLI::FailureMessage::help);
  app->require_subcommand(1);
  app->fallthrough();
  app->add_flag("--json", c.json, "print one JSON document");
  if (mode == Mode::kProgram) {
    app->set_version_flag("--version", std::string("zxmgm ") + ZXMGM_VERSION,
                          "print the version and exit");
    app->add_option("--host", c.hostFile,
                    "the simulated host's description (JSON); default $ZXMGM_HOST, else the "
                    "built-in host")
        ->type_name("FILE")
        ->each([&c](const std::string&) { c.hostGiven = true; });
    app->add_option("--agent", c.agentSpec,
                    "the agent: embedded (in this process), unix:PATH (the zxagentd daemon "
                    "there), record:FILE,AGENT (AGENT's conversation recorded into FILE), "
                    "replay:FILE or replay-strict:FILE (a recording answering); default "
                    "$ZXMGM_AGENT, else embedded")
        ->type_name("SPEC");
    app->add_option("--color", c.colour,
                    "colour circuit states: auto (on a terminal, unless $NO_COLOR is set or "
                    "$TERM is dumb), always (through a pipe too, for less -R) or never (default "
                    "auto)")
        ->check(CLI::IsMember({"auto", "always", "never"}))
        ->type_name("WHEN");
  } else {
    app->footer("In the shell: exit or quit ends it; help COMMAND shows the help of one command.");
  }

  app->add_subcommand("tree", "discover and draw the whole tree")->callback([&c] {
    Choose(c, ReadTreeDoc);
  });
  app->add_subcommand("cards", "the card summaries")->callback([&c] {
    Choose(c, ReadCards);
  });

  app->add_subcommand("summary", "per port: its circuits by state; the host's totals")
      ->callback([&c] { Choose(c, ReadSummary); });

  CLI::App* ports = app->add_subcommand("ports", "the port summaries of a card");
  AddCard(ports, c);
  ports->callback([&c] {
    Choose(c, [&c](Session& s) { return ReadPorts(s, c.card); });
  });

  CLI::App* port = app->add_subcommand("port", "a port's summary, statistics and dialer");
  AddPort(port, c);
  port->callback([&c] {
    Choose(c, [&c](Session& s) { return ReadPort(s, c.card, c.port); });
  });

  CLI::App* fr = app->add_subcommand(
      "fr", "a frame relay port's link state and its circuits with their counters");
  AddPort(fr, c);
  fr->callback([&c] {
    Choose(c, [&c](Session& s) { return ReadFrameRelay(s, c.card, c.port); });
  });

  CLI::App* dlci = app->add_subcommand("dlci", "a circuit's status and statistics");
  AddPort(dlci, c);
  dlci->add_option("DLCI", c.dlci, "circuit number")->required()->transform(kNumber);
  dlci->callback([&c] {
    Choose(c, [&c](Session& s) { return ReadDlci(s, c.card, c.port, c.dlci); });
  });

  AddTraceCommands(app->add_subcommand("trace", "count, list, start and stop traces"), c);

  CLI::App* update = app->add_subcommand(
      "update", "update one port from its stored configuration, or every port and rediscover");
  CLI::Option* updateCard = update->add_option("CARD", c.card, "card number")->transform(kNumber);
  CLI::Option* updatePort = update->add_option("PORT", c.port, "port number")->transform(kNumber);
  updateCard->needs(updatePort);
  updatePort->needs(updateCard);
  update->callback([&c, updatePort] {
    c.updatePort = updatePort->count() > 0;
    Choose(c, [&c](Session& s) {
      return Update(s, c.updatePort ? std::optional(std::array{c.card, c.port}) : std::nullopt);
    });
  });

  CLI::App* reset = app->add_subcommand("reset-card", "reset a card: counters and traces");
  AddCard(reset, c);
  reset->callback([&c] {
    Choose(c, [&c](Session& s) { return ResetCard(s, c.card); });
  });

  CLI::App* watch =
      app->add_subcommand("watch", "a circuit's statistics, repeated, with per-second rates");
  watch->add_option("CARD", c.watch.card, "card number")->required()->transform(kNumber);
  watch->add_option("PORT", c.watch.port, "port number")->required()->transform(kNumber);
  watch->add_option("DLCI", c.watch.dlci, "circuit number")->required()->transform(kNumber);
  watch->add_option("--interval", c.watch.interval, "seconds between samples (default 1)")
      ->transform(kSeconds)
      ->type_name("SECONDS");
  CLI::Option* count = watch
                           ->add_option("--count", c.watch.count,
                                        "samples to take, at least 1 (default: until interrupted)")
                           ->transform(kNumber)
                           ->type_name("N");
  watch->add_flag("--wide", c.watch.wide,
                  "show the counters beside the rates (within 120 columns)");
  watch->callback([&c, count] {
    if (count->count() > 0 && c.watch.count == 0) {
      throw CLI::ValidationError("--count", "at least 1; leave it out to watch until interrupted");
    }
    if (c.json && c.watch.count == 0) {
      throw CLI::ValidationError("--count",
                                 "--json needs a --count: one document holds all samples");
    }
    c.isWatch = true;
  });

  AddDoctorCommand(*app, c.doctor, c.isDoctor);

  if (mode == Mode::kProgram) {
    CLI::App* shell = app->add_subcommand(
        "shell", "run commands line by line on one agent and one tree (a script, or typed)");
    shell->add_option("FILE", c.shellFile, "script to run (default: standard input)");
    shell->callback([&c] { c.shell = true; });

    CLI::App* recording =
        app->add_subcommand("recording", "recordings of conversations with an agent");
    recording->require_subcommand(1);
    CLI::App* dump = recording->add_subcommand(
        "dump", "print a recording (made with --agent record:FILE,INNER) frame by frame");
    dump->add_option("FILE", c.recording, "the recording")->required();
    dump->callback([&c] { c.dumpRecording = true; });
  }
  // Every command's help lists --json, which it takes after its name as well as before.
  std::vector<CLI::App*> commands = app->get_subcommands([](CLI::App*) { return true; });
  for (std::size_t i = 0; i < commands.size(); ++i) {
    commands[i]->add_flag("--json", c.json, "print one JSON document");
    commands[i]->group("Commands");
    for (CLI::App* sub : commands[i]->get_subcommands([](CLI::App*) { return true; })) {
      commands.push_back(sub);
    }
  }
  return app;
}

namespace {

void PrintJson(const Json& doc, bool compact) {
  // Text that is not UTF-8 (a file name, say) is printed with U+FFFD, not refused.
  Put(stdout, doc.dump(compact ? -1 : 2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Optimal string alignment distance: edits, with a swap of neighbours as one edit.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The command that word most likely meant: the only one it begins, or the one within an edit
// or two (one for short words, where two edits make any word into another).
std::string Nearest(const std::string& word, const std::vector<std::string>& names) {
  std::vector<std::string> prefixed;
  for (const auto& n : names) {
    if (word.size() >= 2 && n.size() > word.size() && n.compare(0, word.size(), word) == 0) {
      prefixed.push_back(n);
    }
  }
  if (prefixed.size() == 1) return prefixed[0];
  const std::size_t limit = word.size() <= 4 ? 1 : 2;
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const auto& n : names) {
    const std::size_t distance = Distance(word, n);
    if (distance < bestDistance) {
      best = n;
      bestDistance = distance;
    }
  }
  return best;
}

// The deepest command the parser chose (after a parse, even a failed one), and its path
// ("trace add"; "" for none).
CLI::App* ChosenCommand(CLI::App& app, std::string& path) {
  CLI::App* level = &app;
  path.clear();
  for (;;) {
    const auto chosen = level->get_subcommands();
    if (chosen.empty()) break;
    level = chosen.front();
    path += (path.empty() ? "" : " ") + level->get_name();
  }
  return level;
}

// CLI11's words for a missing command and for words left over, in the console's.
std::string UsageMessage(const CLI::ParseError& e, CLI::App& root) {
  const std::string what = e.what();
  if (what == "A subcommand is required") return "a command is required";
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::vector<std::string> extra = root.remaining(true);
    if (extra.empty()) return what;
    std::string text = extra.size() == 1 ? "an argument too many:" : "arguments too many:";
    for (const std::string& word : extra) text += " " + word;
    return text;
  }
  return what;
}

bool TakesValue(const CLI::Option* option) { return option->get_expected_min() > 0; }

// The option of level or (through fallthrough) of its parents that arg names.
const CLI::Option* FindOption(CLI::App* level, const std::string& arg) {
  const std::string name = arg.substr(0, arg.find('='));
  for (CLI::App* app = level; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      if (option->check_name(name)) return option;
    }
  }
  return nullptr;
}

}  // namespace

void ReportError(const Output& out, const Json& code, const std::string& meaning,
                 const std::string& where, const std::string& message, const std::string& reason) {
  Flush(stdout);
  // The reason is the agent's (a daemon's refusal, say): shown as agent text is.
  Put(stderr, "zxmgm: " + out.prefix + message + (reason.empty() ? "" : ": " + Printable(reason)) +
                  "\n");
  if (out.json) {
    Json error{{"code", code}, {"meaning", meaning}, {"where", where}};
    if (!reason.empty()) error["reason"] = reason;
    if (out.line) error["line"] = *out.line;
    PrintJson(Json{{"error", error}}, out.compact);
  }
  Flush(stdout);
}

std::string ReportUsageError(CLI::App& app, const CLI::ParseError& e, const Output& out,
                             Mode mode) {
  std::string path;
  CLI::App* level = ChosenCommand(app, path);
  const std::string message = (path.empty() ? "" : path + ": ") + UsageMessage(e, app);
  ReportError(out, nullptr, message, path.empty() ? "zxmgm" : path, message);
  // The command's own usage, one line, so that the fix is in sight without the whole help.
  // In the shell, a line is typed without the program's name and help is a command.
  const std::string name = mode == Mode::kShell ? path : "zxmgm" + (path.empty() ? "" : " " + path);
  const std::string more =
      mode == Mode::kShell ? fmt::format("\"help{}\" shows more.", path.empty() ? "" : " " + path)
                           : fmt::format("Run \"{} --help\" for more.", name);
  Put(stderr, CLI::Formatter().make_usage(level, name) + more + "\n");
  return message;
}

std::string ShortUsage() {
  return "Usage: zxmgm [OPTIONS] COMMAND [ARGUMENTS]\n"
         "Commands: tree summary cards ports port fr dlci watch doctor trace update reset-card\n"
         "          shell recording\n"
         "Run \"zxmgm --help\" for every option, \"zxmgm COMMAND --help\" for one command.\n";
}

std::string ShellRefusal(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") break;
    const std::string name = word.substr(0, word.find('='));
    if (name == "--host" || name == "--agent") {
      return name + ": the shell's agent and host are chosen when it starts (zxmgm " + name +
             " ... shell) and stay for all its lines";
    }
    if (name == "--color") {
      return "--color: colour is chosen when the shell starts (zxmgm --color=WHEN shell)";
    }
  }
  for (const std::string& word : words) {
    if (!word.empty() && word[0] == '-') continue;
    if (word == "shell") return "shell: this is the shell already; zxmgm shell FILE runs a script";
    if (word == "recording") {
      return "recording: reads a file and needs no agent, so it runs outside the shell: "
             "zxmgm recording dump FILE";
    }
    break;
  }
  return "";
}

std::string UnknownCommand(CLI::App& app, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraCommands) {
  CLI::App* level = &app;
  std::string path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-') {
      const CLI::Option* option = FindOption(level, arg);
      // A negative number is an argument (refused as one), not an option.
      if (option == nullptr && !std::isdigit(static_cast<unsigned char>(arg[1]))) {
        const std::string name = arg.substr(0, arg.find('='));
        std::vector<std::string> names;
        for (CLI::App* a = level; a != nullptr; a = a->get_parent()) {
          for (const CLI::Option* o : a->get_options()) {
            for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
          }
        }
        const std::string nearest = Nearest(name, names);
        const std::string command = path.empty() ? "" : path.substr(0, path.size() - 1) + ": ";
        std::string message = fmt::format("{}unknown option \"{}\"", command, name);
        if (!nearest.empty()) message += fmt::format("; did you mean \"{}\"?", nearest);
        return message;
      }
      if (option != nullptr && TakesValue(option) && arg.find('=') == std::string::npos) ++i;
      continue;
    }
    // A command's own arguments: the options after them are looked at still.
    const auto subcommands = level->get_subcommands([](CLI::App*) { return true; });
    if (subcommands.empty()) continue;
    const auto found = std::find_if(subcommands.begin(), subcommands.end(),
                                    [&](CLI::App* s) { return s->check_name(arg); });
    if (found != subcommands.end()) {
      level = *found;
      path += (*found)->get_name() + " ";
      continue;
    }
    if (level->get_require_subcommand_min() == 0) continue;
    std::vector<std::string> names;
    for (CLI::App* s : subcommands) names.push_back(s->get_name());
    if (level == &app) names.insert(names.end(), extraCommands.begin(), extraCommands.end());
    const std::string nearest = Nearest(arg, names);
    std::string message = fmt::format("unknown command \"{}{}\"", path, arg);
    if (!nearest.empty()) message += fmt::format("; did you mean \"{}{}\"?", path, nearest);
    return message;
  }
  return "";
}

namespace {

// A lost read in an operator's words; under a replay, code 11 is the recording's gap.
std::string LostMeaning(const Lost& lost) { return ReadMeaning(lost.code, lost.step); }

}  // namespace

int RunCommand(Session& session, const Command& c, const Output& out) {
  try {
    if (c.isDoctor) return RunDoctor(session, c.doctor, out);
    if (c.isWatch) {
      const Json doc = Watch(session, c.watch, out.json, stdout);
      if (out.json) PrintJson(doc, out.compact);
    } else {
      const Answer answer = c.run(session);
      if (out.json) {
        PrintJson(answer.json(), out.compact);
      } else {
        PutPaged(answer.text());
      }
      // A sweep that lost some nodes shows the rest, marks the lost ones, and fails.
      if (!answer.lost.empty()) {
        Flush(stdout);
        for (const Lost& l : answer.lost) {
          Put(stderr, fmt::format("zxmgm: {}{}: code {}: {}\n", out.prefix, l.where, l.code,
                                  LostMeaning(l)));
        }
        return kExitFailed;
      }
    }
    Flush(stdout);
    return kExitOk;
  } catch (const Failure& f) {
    if (session.replay() && f.code() == zxmgm::kStatusUnreachable) {
      const std::string gap = ReplayGap(f.step());
      ReportError(out, f.code(), gap, f.where(),
                  fmt::format("{}: code {}: {}", f.where(), f.code(), gap));
      return kExitFailed;
    }
    // No handle, or the agent unreachable: the transport knows what it tried and why it failed.
    const bool agentLost =
        f.code() == zxmgm::kCodeNoHandle || f.code() == zxmgm::kStatusUnreachable;
    ReportError(out, f.code(), f.meaning(), f.where(), f.what(),
                agentLost ? session.AgentFailure() : "");
    // The trap of a run's own agent: a trace started by an earlier run is not in this one.
    if (c.traceRemove && f.code() == zxmgm::kStatusNoTrace && session.embedded() && !out.line) {
      Put(stderr,
          "zxmgm: note: each run has an embedded agent of its own, so a trace that another run "
          "started is not there; run both in one zxmgm shell, or share one agent with zxagentd "
          "(--agent unix:PATH)\n");
    }
  } catch (const Refusal& r) {
    ReportError(out, nullptr, r.reason(), r.where(), r.what());
  } catch (const std::exception& e) {
    ReportError(out, nullptr, e.what(), "", e.what());
  }
  return kExitFailed;
}

namespace {

const std::vector<std::string> kShellCommands = {"help", "exit", "quit"};

// One line of the shell; stop is set by exit and quit.
int RunLine(Session& session, const std::string& raw, Output out, bool& stop) {
  Words split = SplitWords(raw);
  // --json anywhere on the line asks for JSON, also for the line's usage errors.
  if (std::find(split.words.begin(), split.words.end(), "--json") != split.words.end()) {
    out.json = true;
  }
  if (!split.error.empty()) {
    ReportError(out, nullptr, split.error, "", split.error);
    return kExitUsage;
  }
  std::vector<std::string>& words = split.words;
  if (words.empty()) {
    // Blank lines and comments answer too, so each input line has its one output line.
    if (out.json) PrintJson(Json::object(), true);
    return kExitOk;
  }
  if ((words[0] == "exit" || words[0] == "quit") && words.size() == 1) {
    if (out.json) PrintJson(Json::object(), true);
    stop = true;
    return kExitOk;
  }
  if (const std::string refusal = ShellRefusal(words); !refusal.empty()) {
    ReportError(out, nullptr, refusal, "shell", refusal);
    return kExitUsage;
  }
  if (words.size() == 1 && words[0] == "--version") {
    const std::string version = std::string("zxmgm ") + ZXMGM_VERSION;
    if (out.json) {
      PrintJson(Json{{"version", version}}, true);
    } else {
      Put(stdout, version + "\n");
    }
    return kExitOk;
  }
  Command command;
  command.json = out.json;
  auto app = BuildApp(Mode::kShell, command);
  const bool help = words[0] == "help";
  if (help) {
    words.erase(words.begin());
    words.push_back("--help");
  }
  if (std::string unknown = UnknownCommand(*app, words, kShellCommands); !unknown.empty()) {
    ReportError(out, nullptr, unknown, "", unknown);
    return kExitUsage;
  }
  try {
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    const std::string text = app->help();
    if (out.json) {
      PrintJson(Json{{"help", text}}, true);
    } else {
      Put(stdout, text);
    }
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    ReportUsageError(*app, e, out, Mode::kShell);
    return kExitUsage;
  }
  out.json = command.json;
  return RunCommand(session, command, out);
}

}  // namespace

std::vector<std::string> Complete(Session& session, const std::vector<std::string>& before,
                                  const std::string& partial, Mode mode) {
  Command command;
  auto app = BuildApp(mode, command);
  CLI::App* level = app.get();
  std::vector<std::string> values;  // the positional words of the command so far
  std::size_t start = 0;
  if (!before.empty() && before[0] == "help") start = 1;
  for (std::size_t i = start; i < before.size(); ++i) {
    const std::string& word = before[i];
    if (!word.empty() && word[0] == '-') {
      // An option's value is not a positional word.
      const CLI::Option* option = FindOption(level, word);
      if (option != nullptr && TakesValue(option) && word.find('=') == std::string::npos) ++i;
      continue;
    }
    CLI::App* sub = nullptr;
    if (values.empty()) {
      for (CLI::App* s : level->get_subcommands([](CLI::App*) { return true; })) {
        if (s->check_name(word)) sub = s;
      }
    }
    if (sub != nullptr) {
      level = sub;
    } else {
      values.push_back(word);
    }
  }
  std::vector<std::string> words;
  if (!partial.empty() && partial[0] == '-') {
    for (CLI::App* a = level; a != nullptr; a = a->get_parent()) {
      for (const CLI::Option* o : a->get_options()) {
        for (const std::string& name : o->get_lnames()) words.push_back("--" + name);
      }
    }
  } else if (values.empty() && level->get_subcommands([](CLI::App*) { return true; }).size() > 0) {
    for (CLI::App* s : level->get_subcommands([](CLI::App*) { return true; })) {
      words.push_back(s->get_name());
    }
    if (mode == Mode::kShell && level == app.get() && before.empty()) {
      words.insert(words.end(), kShellCommands.begin(), kShellCommands.end());
    }
  } else if (start == 0) {
    const auto positionals =
        level->get_options([](const CLI::Option* o) { return o->get_positional(); });
    if (values.size() < positionals.size()) {
      const std::string name = positionals[values.size()]->get_name();
      const auto number = [](const std::string& text) {
        return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
      };
      if (name == "CARD" || name == "PORT" || name == "DLCI") {
        // The numbers of the tree as the agent lists it now; where only a frame relay port
        // fits (fr, dlci, watch, trace --fr), only those ports.
        const std::string chosen = level->get_name();
        const bool frameRelayOnly =
            chosen == "fr" || chosen == "dlci" || chosen == "watch" ||
            (level->get_parent() != nullptr && level->get_parent()->get_name() == "trace" &&
             std::find(before.begin(), before.end(), "--fr") != before.end());
        const TreeDoc tree = ReadTreeDoc(session);
        for (const CardNode& card : tree.tree.cards) {
          if (name == "CARD") {
            words.push_back(std::to_string(card.record.card));
            continue;
          }
          if (card.record.card != number(values[0])) continue;
          for (const PortNode& port : card.ports) {
            const bool frameRelay = port.initialised() &&
                                    port.record.info.dwProtocol == zxcomm::kProtocolFrameRelay;
            if (name == "PORT") {
              if (!frameRelayOnly || frameRelay) words.push_back(std::to_string(port.record.port));
            } else if (port.record.port == number(values[1])) {
              for (const auto& c : port.circuits) {
                if (c.result.GetBool()) words.push_back(std::to_string(c.brief.wDlciNum));
              }
            }
          }
        }
      }
    }
  }
  std::vector<std::string> matching;
  for (const std::string& w : words) {
    if (w.compare(0, partial.size(), partial) == 0 &&
        std::find(matching.begin(), matching.end(), w) == matching.end()) {
      matching.push_back(w);
    }
  }
  return matching;
}

int RunShell(Session& session, LineSource& lines, const std::string& label, bool json) {
  int worst = kExitOk;
  std::string raw;
  std::uint64_t number = 0;
  for (bool stop = false; !stop;) {
    if (!lines.Next(raw)) {
      if (!lines.error().empty()) {
        Output out{json, true, "", std::nullopt};
        const std::string message = label + ": cannot be read: " + lines.error();
        ReportError(out, nullptr, message, "", message);
        worst = std::max(worst, kExitUsage);
      }
      // End of input: the terminal's line ends after the prompt.
      if (lines.interactive()) Put(stdout, "\n");
      break;
    }
    ++number;
    Output out{json, true, "", number};
    if (!lines.interactive()) out.prefix = fmt::format("{}:{}: ", label, number);
    ClearInterrupt();
    worst = std::max(worst, RunLine(session, raw, out, stop));
    // The prompt starts a line of its own after the terminal's ^C.
    if (lines.interactive() && Interrupted()) Put(stdout, "\n");
    // Output that cannot be written ends the shell: the caller reports it.
    if (!OutputError().empty()) break;
  }
  return worst;
}

}  // namespace zxcli
