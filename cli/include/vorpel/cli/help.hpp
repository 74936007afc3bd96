#pragma once
// The one table of vorpel's options: --help, the man page and the bash completion are all drawn from
// it, and the parser's "did you mean" suggests its names.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorpel::cli {

// One option ("--data DIR", "-q, --quiet") and its description: words wrapped on output, a '\n'
// starting a new line. `choices` lists the values an option takes, for the completion. In the
// examples section `option` is the command and `text` what it does.
struct HelpEntry {
  std::string_view option;
  std::string_view text;
  std::string_view choices = {};
};

struct HelpSection {
  std::string_view title;
  std::string_view intro;  // a paragraph before the entries; may be empty
  std::span<const HelpEntry> entries;
  bool examples = false;
};

std::span<const HelpSection> help_sections();

// The man page vorpel(1) in roff (man macros), with the same words as help_text() and, in a section
// of its own, those of import_help_text().
std::string man_page();

// A bash completion script for vorpel: every option of the table, directories after the options that
// take a DIR, files after FILE, the choices of --units and --format.
std::string bash_completion();

// The option of the table that `typed` most probably meant (a prefix of one name, or one or two
// letters off), if there is one clear candidate.
std::optional<std::string> closest_option(std::string_view typed);
// The same for an option of `vorpel import`, among the names its help text gives.
std::optional<std::string> closest_import_option(std::string_view typed);

}  // namespace vorpel::cli
