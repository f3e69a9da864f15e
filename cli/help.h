// The console's help text: in its own words, each description wrapped to the terminal.
#ifndef ZXMGM_CLI_HELP_H
#define ZXMGM_CLI_HELP_H

#include <cstddef>
#include <string>

#include <CLI/CLI.hpp>

namespace zxcli {

// Columns for help: $COLUMNS, else the terminal's width on standard output, else 80; at
// least 40.
std::size_t HelpWidth();

// text broken at spaces into lines of at most width columns, each after indent spaces (a
// word longer than a line stands alone).
std::string Wrap(const std::string& text, std::size_t width, std::size_t indent);

// Options and commands in two columns, descriptions wrapped to width; a value's name as the
// console chose it ("--host FILE"), without CLI11's types, checks and "REQUIRED".
class HelpFormatter final : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::size_t width);
  std::string make_option(const CLI::Option* opt, bool positional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_usage(const CLI::Option* opt) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_footer(const CLI::App* app) const override;

 private:
  std::string Row(const std::string& left, const std::string& description) const;
  std::size_t width_;
};

}  // namespace zxcli

#endif
