#include "app.h"

#include <unistd.h>

#include <fmt/format.h>
#include <cmath>

#include "codes.h"
#include "render.h"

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

void Choose(Command& c, std::function<Json(Session&)> query,
            std::function<std::string(const Json&)> render) {
  c.query = std::move(query);
  c.render = std::move(render);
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
    Choose(c, TraceCountDoc, RenderTraceCount);
  });
  trace->add_subcommand("list", "the traces the agent runs")->callback([&c] {
    Choose(c, TraceListDoc, RenderTraceList);
  });
  for (const bool add : {true, false}) {
    CLI::App* sub = trace->add_subcommand(
        add ? "add" : "remove",
        add ? "start a trace on a port (or its frame relay service)" : "stop a trace");
    sub->add_option("CARD", c.trace.card, "card number")->required()->transform(kNumber);
    sub->add_option("PORT", c.trace.port, "port number")->required()->transform(kNumber);
    sub->add_option("NAME", c.trace.name, "trace name")->required();
    sub->add_option("PARAMS", c.trace.params, "up to seven parameters, dwParam1 first")
        ->expected(0, 7)
        ->transform(kNumber);
    sub->add_flag("--fr", c.trace.frameRelay, "on the port's frame relay service");
    sub->callback([&c, add] {
      const TraceRequest& request = c.trace;
      if (add) {
        Choose(
            c, [&request](Session& s) { return TraceAddDoc(s, request); }, RenderTraceChange);
      } else {
        Choose(
            c, [&request](Session& s) { return TraceRemoveDoc(s, request); }, RenderTraceChange);
      }
    });
  }
}

}  // namespace

std::unique_ptr<CLI::App> BuildApp(Mode mode, Command& c) {
  auto app = std::make_unique<CLI::App>(
      "Console of the WAN adapter cards' management library, on a simulated host.", "zxmgm");
  app->failure_message(CLI::FailureMessage::help);
  app->require_subcommand(1);
  app->fallthrough();
  app->add_flag("--json", c.json, "print one JSON document");
  if (mode == Mode::kProgram) {
    app->add_option("--host", c.hostFile,
                    "host description (JSON); default $ZXMGM_HOST, else the built-in host");
    app->add_option("--agent", c.agentSpec,
                    "the agent: embedded (in this process) or unix:PATH (the zxagentd daemon "
                    "there); default $ZXMGM_AGENT, else embedded");
  }

  app->add_subcommand("tree", "discover and draw the whole tree")->callback([&c] {
    Choose(c, TreeDoc, RenderTree);
  });
  app->add_subcommand("cards", "the card summaries")->callback([&c] {
    Choose(c, CardsDoc, RenderCards);
  });

  CLI::App* ports = app->add_subcommand("ports", "the port summaries of a card");
  AddCard(ports, c);
  ports->callback([&c] {
    Choose(
        c, [&c](Session& s) { return PortsDoc(s, c.card); }, RenderPorts);
  });

  CLI::App* port = app->add_subcommand("port", "a port's summary, statistics and dialer");
  AddPort(port, c);
  port->callback([&c] {
    Choose(
        c, [&c](Session& s) { return PortDoc(s, c.card, c.port); }, RenderPort);
  });

  CLI::App* fr = app->add_subcommand("fr", "a frame relay port's summary and circuit status");
  AddPort(fr, c);
  fr->callback([&c] {
    Choose(
        c, [&c](Session& s) { return FrameRelayDoc(s, c.card, c.port); }, RenderFrameRelay);
  });

  CLI::App* dlci = app->add_subcommand("dlci", "a circuit's status and statistics");
  AddPort(dlci, c);
  dlci->add_option("DLCI", c.dlci, "circuit number")->required()->transform(kNumber);
  dlci->callback([&c] {
    Choose(
        c, [&c](Session& s) { return DlciDoc(s, c.card, c.port, c.dlci); }, RenderDlci);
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
    Choose(
        c,
        [&c](Session& s) {
          return UpdateDoc(s,
                           c.updatePort ? std::optional(std::array{c.card, c.port}) : std::nullopt);
        },
        RenderUpdate);
  });

  CLI::App* reset = app->add_subcommand("reset-card", "reset a card: counters and traces");
  AddCard(reset, c);
  reset->callback([&c] {
    Choose(
        c, [&c](Session& s) { return ResetCardDoc(s, c.card); }, RenderResetCard);
  });

  CLI::App* watch =
      app->add_subcommand("watch", "a circuit's statistics, repeated, with per-second rates");
  watch->add_option("CARD", c.watch.card, "card number")->required()->transform(kNumber);
  watch->add_option("PORT", c.watch.port, "port number")->required()->transform(kNumber);
  watch->add_option("DLCI", c.watch.dlci, "circuit number")->required()->transform(kNumber);
  watch->add_option("--interval", c.watch.interval, "seconds between samples (default 1)")
      ->transform(kSeconds);
  watch->add_option("--count", c.watch.count, "samples to take (default: until interrupted)")
      ->transform(kNumber);
  watch->callback([&c] {
    if (c.json && c.watch.count == 0) {
      throw CLI::ValidationError("--count",
                                 "--json needs a --count: one document holds all samples");
    }
    c.isWatch = true;
  });

  if (mode == Mode::kProgram) {
    CLI::App* shell = app->add_subcommand(
        "shell", "run commands line by line on one agent and one tree (a script, or typed)");
    shell->add_option("FILE", c.shellFile, "script to run (default: standard input)");
    shell->callback([&c] { c.shell = true; });
  }
  return app;
}

int RunCommand(Session& session, const Command& c, bool compact) {
  const auto print = [compact](const Json& doc) {
    // Text that is not UTF-8 (a file name, say) is printed with U+FFFD, not refused.
    fmt::print("{}\n", doc.dump(compact ? -1 : 2, ' ', false, Json::error_handler_t::replace));
  };
  try {
    if (c.isWatch) {
      const Json doc = Watch(session, c.watch, c.json, stdout);
      if (c.json) print(doc);
    } else {
      const Json doc = c.query(session);
      if (c.json) {
        print(doc);
      } else {
        fmt::print("{}", c.render(doc));
      }
    }
    std::fflush(stdout);
    return kExitOk;
  } catch (const Failure& f) {
    std::fflush(stdout);
    fmt::print(stderr, "zxmgm: {}\n", f.what());
    if (c.json) {
      print(Json{
          {"error", Json{{"where", f.where()}, {"code", f.code()}, {"meaning", f.meaning()}}}});
    }
  } catch (const Refusal& r) {
    std::fflush(stdout);
    fmt::print(stderr, "zxmgm: {}\n", r.what());
    if (c.json) print(Json{{"error", Json{{"message", r.what()}}}});
  } catch (const std::exception& e) {
    std::fflush(stdout);
    fmt::print(stderr, "zxmgm: {}\n", e.what());
    if (c.json) print(Json{{"error", Json{{"message", e.what()}}}});
  }
  std::fflush(stdout);
  return kExitFailed;
}

namespace {

bool ReadLine(std::FILE* in, std::string& line) {
  line.clear();
  int ch;
  while ((ch = std::fgetc(in)) != EOF && ch != '\n') line += static_cast<char>(ch);
  return ch != EOF || !line.empty();
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

int RunShell(Session& session, std::FILE* in, bool json) {
  const bool interactive = isatty(fileno(in)) != 0;
  int worst = kExitOk;
  std::string raw;
  for (;;) {
    if (interactive) {
      fmt::print("zxmgm> ");
      std::fflush(stdout);
    }
    if (!ReadLine(in, raw)) {
      // End of input: the terminal's line ends after the prompt.
      if (interactive) fmt::print("\n");
      break;
    }
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line == "exit" || line == "quit") break;
    Command command;
    command.json = json;
    auto app = BuildApp(Mode::kShell, command);
    int rc = kExitOk;
    try {
      app->parse(line == "help" ? std::string("--help") : line, false);
      rc = RunCommand(session, command, true);
    } catch (const CLI::ParseError& e) {
      std::fflush(stdout);
      rc = app->exit(e, std::cout, std::cerr) == 0 ? kExitOk : kExitUsage;
      std::cout.flush();
    }
    worst = std::max(worst, rc);
  }
  return worst;
}

}  // namespace zxcli
