/*
 * Lays out help text in two columns and fits it to the width of the output. HelpWidth finds a
 * width; the formatter keeps the one it is constructed with. Its overrides cut an option or a
 * command down to a name and a description, and Row joins the two with the help of Wrap. An
 * application's description and footer go through Wrap without an indent.
 */
#include "help.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace zxcli {
namespace {
constexpr std::size_t kLeftColumn = 24;
}  // namespace

std::size_t HelpWidth() {
  std::size_t width = 0;
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    width = static_cast<std::size_t>(std::strtoul(columns, nullptr, 10));
  }
  winsize size{};
  // A COLUMNS that is no number parses to 0 and so lands here, as an unset one does.
  if (width == 0 && isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
    width = size.ws_col;
  }
  if (width == 0) width = 80;
  // Row indents descriptions by 26 columns, so a width of 40 still leaves them 14.
  return std::max<std::size_t>(width, 40);
}

std::string Wrap(const std::string& text, std::size_t width, std::size_t indent) {
  std::istringstream words(text);
  std::string out;
  std::string line;
  // Extraction splits at any whitespace, so line breaks inside text are not kept; text without a
  // word gives an empty string.
  for (std::string word; words >> word;) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += std::string(indent, ' ') + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
  return out;
}

HelpFormatter::HelpFormatter(std::size_t width) : width_(width) {
  label("Subcommands", "Commands");
  label("SUBCOMMAND", "COMMAND");
  label("Positionals", "Arguments");
  column_width(kLeftColumn);
}

std::string HelpFormatter::Row(const std::string& left, const std::string& description) const {
  const std::string name = "  " + left;
  const std::string text = Wrap(description, width_, kLeftColumn + 2);
  // The name replaces as many indent spaces as it is long: "--host FILE" makes a name of 13
  // characters and leaves 13 of the 26 spaces. Beyond 24 characters fewer than two would remain,
  // so the description starts on the next line.
  if (name.size() + 2 > kLeftColumn + 2 || text.empty()) return name + "\n" + text;
  // The first line of the description beside the name.
  return name + text.substr(name.size());
}

std::string HelpFormatter::make_option(const CLI::Option* opt, bool positional) const {
  return Row(make_option_name(opt, positional) + make_option_opts(opt), make_option_desc(opt));
}

std::string HelpFormatter::make_option_opts(const CLI::Option* opt) const {
  if (opt->get_positional() || opt->get_type_size() == 0) return "";
  // The name of the value only: the description says what it may be.
  const std::string type = opt->get_type_name();
  // Without a colon find gives npos, and substr keeps the whole type name.
  return " " + type.substr(0, type.find(':'));
}

std::string HelpFormatter::make_option_usage(const CLI::Option* opt) const {
  std::string name = opt->get_name();
  if (opt->get_expected_max() > 1) name += "...";
  return opt->get_required() ? name : "[" + name + "]";
}

std::string HelpFormatter::make_subcommand(const CLI::App* sub) const {
  return Row(sub->get_display_name(), sub->get_description());
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  const std::string description = app->get_description();
  return description.empty() ? "" : Wrap(description, width_, 0);
}

std::string HelpFormatter::make_footer(const CLI::App* app) const {
  const std::string footer = app->get_footer();
  return footer.empty() ? "" : Wrap(footer, width_, 0);
}

}  // namespace zxcli
