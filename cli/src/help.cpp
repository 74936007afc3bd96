/*
 * Keeps the command line's options as constant tables of names, explanations and, for some, fixed
 * choices, and renders them as the --help text, a roff manual page and a bash completion script.
 * The same tables supply the names a mistyped option is compared with, so an entry added to an
 * array listed in `sections` reaches all of these. The option column is therefore parsed as well
 * as printed: leading dashes mark names, and the words DIR and FILE decide what the shell offers.
 * The options of `vorpel import` come from import_help_text instead. The functions share no
 * mutable state.
 */
#include "vorpel/cli/help.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "vorpel/cli/import.hpp"
#include "vorpel/cli/options.hpp"

namespace vorpel::cli {
namespace {

// The placeholder after a name has a meaning for bash_completion: "--beta FILE" makes the shell
// offer file names and "--data DIR" folders, while "--replicas K" offers nothing. Renaming a
// placeholder changes the completion too.
constexpr HelpEntry inputs[] = {
    {"--data DIR",
     "read the conventional files in DIR: beta.dat, energies.dat, temp_index.dat, psi_state.dat and "
     "end-to-end-dist.dat (the last two are optional there), each as NAME.dat, NAME.dat.gz or NAME.npy (two "
     "forms of one are an error) and, from `vorpel import`, run.json: its units, kB, state bins, state range "
     "and the state column's name unless given here"},
    {"--beta FILE", "inverse temperatures, one per temperature (gives L)"},
    {"--temperatures FILE",
     "the ladder as temperatures instead, in kelvin (reduced with --units kT), one per temperature: each "
     "beta = 1/(kB T) with the kB of --units or --kb (beta.dat in --data DIR is then not read)"},
    {"--accept-betas",
     "take inverse temperatures colder than 25 K (reduced: above 20) as meant; without it they are refused as "
     "temperatures written in their place, in the ladder and in --target-beta"},
    {"--energies FILE", "potential energies, K*N values, the K replicas of snapshot 1 first (gives N)"},
    {"--temp-index FILE", "1-based temperature index of every snapshot (K*N integers)"},
    {"--state-index FILE",
     "1-based state bin of every snapshot (K*N integers); without it the potential of mean force is skipped"},
    {"--observable FILE", "observable value of every snapshot (K*N reals); without it the expectation is skipped"},
    {"--coordinate FILE",
     "a continuous coordinate of every snapshot (K*N reals, the layout of --observable), binned into the state "
     "bins of --state-range LO:HI and --state-bins NBINS (both needed): bin i covers LO + (i-1)*(HI-LO)/NBINS to "
     "LO + i*(HI-LO)/NBINS, HI in the last; a value outside is an error (psi_state.dat in --data DIR is then not "
     "read)"},
    {"--no-state-index", "do not read psi_state.dat from --data DIR (no potential of mean force)"},
    {"--no-observable", "do not read end-to-end-dist.dat from --data DIR (no expectation)"},
    {"--free-energies FILE", "L dimensionless free energies to use instead of solving for them"},
    {"--replicas K", "number of replicas (default: L, one replica per temperature)"},
    {"--walkers-per-temperature W",
     "the run keeps W walkers at every temperature (K = W*L): every snapshot must hold each temperature index W "
     "times (default: one walker each, so no temperature index repeats within a snapshot)"},
    {"--not-replica-exchange",
     "independent runs or simulated tempering: no check that the walkers share the temperatures, and no "
     "warning for temperature-sorted series"},
    {"--state-bins NBINS",
     "number of state bins (default: the largest state index present; a largest index far above the others, or "
     "above K*N, is refused as a stray value)"},
    {"--state-range LO:HI",
     "the coordinate range that the state bins divide into equal parts (bin i covers LO + (i-1)*(HI-LO)/NBINS "
     "to LO + i*(HI-LO)/NBINS); the plot draws the potential of mean force against the coordinate and the CSV "
     "gives each bin's centre (default: the range in --data DIR's run.json, else none: the bin)"},
};

// "--coordinates X,Y" takes file names, but its placeholder is not FILE, so the completion offers
// nothing after it. "--periodic" has no placeholder and counts as a flag.
constexpr HelpEntry surfaces[] = {
    {"--coordinates X,Y",
     "two files of continuous coordinates (K*N reals each, as --observable), binned over --range-x and --range-y "
     "into --bins-x by --bins-y bins: the free-energy surface F(x, y) of every target, with its errors, flags "
     "and bootstrap as for the potential of mean force (which it is, over the combined bin ix + NX*(iy-1)); "
     "JSON \"surface\", the table surface.csv of --csv-dir, heat maps in the plot"},
    {"--state-indices X,Y",
     "two files of 1-based state bins (K*N integers each) instead: bin ix of x and iy of y, 1..NX and 1..NY"},
    {"--bins-x NX", "the surface's bins along x (and --bins-y NY along y)"},
    {"--bins-y NY", "the surface's bins along y"},
    {"--range-x LO:HI",
     "the range of x that its bins divide into equal parts (needed with --coordinates; with --state-indices the "
     "plot's and tables' axis)"},
    {"--range-y LO:HI", "the same for y"},
    {"--periodic",
     "the coordinate of --coordinate, or the coordinates, are angles: values outside a range wrap into it, "
     "instead of being refused"},
    {"--label-x TEXT", "the plot's name of x (default: its file's name, phi for phi.dat)"},
    {"--label-y TEXT", "the plot's name of y"},
};

// The third string of an entry lists its fixed choices, separated by blanks, for the completion.
// It is pasted between single quotes in the shell script, so it must not contain one. The
// constants in the text of --units belong together: 8.31446261815324 / 1000 gives the kJ figure
// and 8.31446261815324 / 4184 the kcal one.
constexpr HelpEntry targets[] = {
    {"--target-beta B", "target inverse temperature, in the inverse units of the energies"},
    {"--target-temperature T", "target temperature in kelvin (reduced with --units kT); beta = 1/(kB * T)"},
    {"--units U",
     "energy units of the data: kcal/mol (default), kJ/mol, or kT (energies already reduced: kB = 1, "
     "temperatures reduced); kB is the physical one, R = 8.31446261815324 J/(mol K): 0.0019872042586408316 "
     "kcal/(mol K), 0.00831446261815324 kJ/(mol K)",
     "kcal/mol kJ/mol kT"},
    {"--kb KB",
     "Boltzmann's constant in energy units per kelvin, instead of that of the units; only with "
     "--target-temperature or --temperatures"},
};

// "--discard N|auto" lists just "auto" as a choice: the completion can offer that word, and a
// number is still typed by hand.
constexpr HelpEntry run[] = {
    {"--estimator E",
     "binless (default): the multistate equations over every snapshot's own energy, solved to full double "
     "precision, with errors from every walker's correlated influence series; binned: the weighted histogram "
     "over 100 energy bins with per-bin inefficiencies, the numbers of vorpel-driver",
     "binless binned"},
    {"--allow-outliers",
     "let --estimator binned run on energies with outliers (more than 20 robust standard deviations from their "
     "temperature's median and every other's), which squeeze the rest of the data into a few of its 100 bins; "
     "it keeps them"},
    {"--keep-outliers",
     "keep the outliers in the binless estimate, which by default leaves them out (weight 0 in every result, "
     "counted at no temperature): kept, an energy below every other weighs 1/N_1 at the coldest temperature "
     "whatever its size, one above every other 1/N_L at the hottest"},
    {"--discard N|auto",
     "drop the first N snapshots of every walker before the analysis; auto: the number the run-health section "
     "suggests (the start that maximises the effective number of uncorrelated energy samples)",
     "auto"},
    {"--bootstrap B",
     "also estimate every error, and the heat-capacity peak's, by a bootstrap of B replicates: blocks of each "
     "walker's series, 40 times its energy's statistical inefficiency long (at most a quarter of it); the same "
     "bits for every thread count"},
    {"--seed S", "the bootstrap's seed (default 1)"},
    {"--threads N",
     "threads of the analysis (default: VORPEL_THREADS, else every core; 0 means every core); the results are "
     "the same bits for every count"},
    {"-q, --quiet",
     "no progress on standard error (shown only when it is a terminal other than TERM=dumb, for runs longer "
     "than VORPEL_PROGRESS_DELAY: a line per stage with its time and a bar for the long loops)"},
};

// A '\n' inside a text, as in that of --csv-dir, is a forced line break in both renderings:
// wrapped() starts a new line there and roff() writes a .br request.
constexpr HelpEntry outputs[] = {
    {"--format FORMAT",
     "text: the analysis report (default); json: every result; csv: the potential of mean force table of "
     "pmf.csv below (names in any case: JSON, Csv)",
     "text json csv"},
    {"--output FILE",
     "write the output to FILE (replaced as a whole; never an input file) instead of standard output (\"-\")"},
    {"--csv-dir DIR",
     "also write every result as a tidy CSV table into DIR (made if missing; each table replaced as a whole), "
     "the column names those of the JSON:\n"
     "free_energies.csv: per temperature: l, beta, temperature, f_l, df_l, df_l_bootstrap\n"
     "targets.csv: per target: target, target_beta, temperature, extrapolated, A, dA, energy, energy_error, "
     "heat_capacity, heat_capacity_error, free_energy, free_energy_error and the *_bootstrap errors of dA, "
     "energy, heat_capacity and free_energy\n"
     "pmf.csv: per target and state bin: target, target_beta, temperature, bin, coordinate (the bin's centre in "
     "--state-range), F_i, dF_i, dF_i_lowest, visits, few_visits, dF_i_bootstrap, dF_i_lowest_bootstrap\n"
     "heat_capacity_peaks.csv: per target range: range, variable, first_target, last_target, location, height, "
     "fwhm, inside and their *_error (bootstrap)\n"
     "surface.csv (with a surface): per target and bin of the surface: target, target_beta, temperature, x_bin, "
     "y_bin, x, y (the bin's centre), F, dF, visits, few_visits, dF_bootstrap\n"
     "`target` numbers the targets from 1; a result not computed is an empty cell"},
    {"--plot FILE",
     "also write a plot of the potential of mean force of every target with its error bars, and of the energy "
     "histograms of the temperatures (with a surface, a heat map of it for every target drawn, in place of the "
     "potential of mean force); the extension picks the format: .svg, .png (twice the SVG's pixels) or "
     ".pdf; \"-\" is SVG on standard output (with --output FILE)"},
    {"--report FILE",
     "also write the run report as one self-contained HTML file (FILE.html): the warnings first, the command "
     "line and version, the free energies, every target's results, the melting curve and its peak, the "
     "potential of mean force or the surfaces, the run's health and the text report, with the plot's figures "
     "inline; nothing in it is fetched and no script runs, it reads on a phone and prints"},
    {"--plot-temperatures T1,T2,...|all",
     "the targets whose potential of mean force the plot draws, by temperature (values and ranges as for "
     "--target-temperature; reduced with --units kT; a target given as a beta counts as 1/(kB * beta)); all: "
     "every target (default: all of up to six targets, else six spread evenly from the first to the last)",
     "all"},
    {"--state-label TEXT",
     "the plot's name of the state coordinate, e.g. \"dihedral angle psi (degrees)\" (default: the column "
     "`vorpel import --state` binned, from run.json; else state coordinate, or state bin without --state-range)"},
    {"-h, --help", "show this text"},
    {"--version", "show the version"},
};

// These names have no leading dash, so names_of returns nothing for them. That alone keeps the
// variables out of the completion and the suggestions, since this section is not marked as
// examples.
constexpr HelpEntry environment[] = {
    {"VORPEL_THREADS", "threads when --threads is not given (a count; unset, empty or 0: every core)"},
    {"VORPEL_PROGRESS_DELAY", "seconds before the progress appears (default 1; 0: at once)"},
};

// Here the option column is a whole command and the text explains it. The command is printed
// without wrapping, so a long one carries its own backslash, line break and the blanks that indent
// its second line.
constexpr HelpEntry examples[] = {
    {"vorpel --data runs/peptide --target-temperature 300",
     "The free energies of every temperature, and at 300 K the observable's expectation and the potential of "
     "mean force, as a text report:"},
    {"vorpel --data runs/peptide --target-temperature 300:600:10 --bootstrap 200 --plot melting.png",
     "A melting curve from 300 K to 600 K every 10 K (<U>, C_v/kB, f - f_1 and the heat-capacity peak), with "
     "bootstrap errors and a plot:"},
    {"vorpel --data runs/peptide --target-temperature 300,350 --format json --output results.json \\\n"
     "           --csv-dir tables",
     "Every result as JSON, and as CSV tables for pandas or a spreadsheet:"},
    {"vorpel --data runs/peptide --units kJ/mol --discard auto --target-temperature 300",
     "Energies in kJ/mol, the equilibration dropped as the run-health section suggests:"},
    {"vorpel --data runs/peptide --target-temperature 300 --coordinates phi.dat,psi.dat --periodic \\\n"
     "           --range-x -180:180 --range-y -180:180 --bins-x 36 --bins-y 36 --plot rama.svg",
     "A Ramachandran map: the free-energy surface of two dihedral angles, 10 degrees a bin, as a heat map:"},
    {"vorpel --data runs/peptide --target-temperature 300:600:10 --report run.html",
     "The run report to open in a browser or send: every result, figure and warning in one HTML file:"},
    {"vorpel import lammps --log log.lammps --out runs/lj",
     "A LAMMPS temper run as a data folder (see vorpel import --help):"},
};

// The order here is the order of the help text and of the manual page. The final `true` marks a
// section of examples, which is laid out differently and skipped when option names are gathered;
// an empty intro is left out. A new array of options has no effect until it is listed here.
constexpr HelpSection sections[] = {
    {"Inputs",
     "The files are free-format text (numbers separated by blanks, commas or line ends, '#' lines are comments, a "
     "first line of column names is skipped), that text gzip-compressed, or NumPy .npy arrays (2-D ones [K, N]).",
     inputs},
    {"Targets",
     "Each may repeat and take a comma-separated list of values and ranges FIRST:LAST:STEP, LAST included when a "
     "step lands on it; every target gets its own results: the expectation, the potential of mean force, <U>, "
     "C_v/kB and f - f_1, each with its error; a range also the heat-capacity peak.",
     targets},
    {"Surfaces over two coordinates", "", surfaces},
    {"Run", "", run},
    {"Outputs", "", outputs},
    {"Environment", "", environment},
    {"Examples", "", examples, true},
};

// Laid out by hand and printed as it stands, so it ends with its own newline. The manual page has
// a separate synopsis in roff, which must be changed together with this.
constexpr std::string_view usage =
    "Usage: vorpel [options]\n"
    "       vorpel import lammps|gromacs ... (an engine's run as a data folder; vorpel import --help)\n";
constexpr std::string_view description =
    "Multistate analysis of a parallel-tempering (replica-exchange) run: the dimensionless free energy of "
    "every temperature, and at each target temperature the expectation of an observable and the potential of "
    "mean force over state bins, each with its statistical uncertainty.";
// Serves twice: as the last paragraph of the help text and as the EXIT STATUS section of the
// manual page.
constexpr std::string_view closing =
    "Errors end the run with one line on standard error and exit status 2; nothing is written then.";

// Counts the indentation too, so an explanation at text_column has 104 - 26 = 78 characters a
// line.
constexpr std::size_t line_width = 104;
constexpr std::size_t text_column = 26;

// `text` wrapped into lines of at most line_width characters, each starting with `indent` spaces (the
// first with `first` instead when given); a '\n' in the text starts a new line.
std::string wrapped(std::string_view text, std::size_t indent, std::string first = {}) {
  // `line` is the line being filled and reaches `out` when it is full or a '\n' ends it.
  // `empty_line` means that it holds nothing but indentation so far. A given `first` counts as
  // content: the first word is set off from it by a blank, and it is printed even when the text is
  // empty.
  std::string out;
  std::string line = first.empty() ? std::string(indent, ' ') : std::move(first);
  bool empty_line = first.empty();
  // Leaves a fresh, indented line behind, so the caller can go on appending at once. Called on a
  // line without words, as for two '\n' in a row, it emits the indentation alone as a blank line.
  const auto end_line = [&] {
    out += line + "\n";
    line = std::string(indent, ' ');
    empty_line = true;
  };
  std::size_t start = 0;
  // The bound includes text.size(): a text that ends in a separator then gets one last pass with
  // an empty word, for which substr is still valid. The pass that reaches the end sets start to
  // size + 1, which ends the loop.
  while (start <= text.size()) {
    const std::size_t stop = std::min(text.find_first_of(" \n", start), text.size());
    const std::string_view word = text.substr(start, stop - start);
    // Blanks in a row give empty words; skipping them collapses the run into one blank.
    if (!word.empty()) {
      // The 1 is the blank before the word: with 98 characters in the line, a word of 5 still fits
      // (98 + 1 + 5 = 104) and one of 6 moves on. A word too long for any line is never split; it
      // stands on a line of its own and overruns the width.
      if (!empty_line && line.size() + 1 + word.size() > line_width) end_line();
      line += (empty_line ? "" : " ") + std::string(word);
      empty_line = false;
    }
    if (stop < text.size() && text[stop] == '\n') end_line();
    start = stop + 1;
  }
  // Without the test, a text that ends in '\n' would gain a line of mere indentation.
  if (!empty_line) out += line + "\n";
  return out;
}

std::string entry_text(const HelpEntry& e) {
  std::string head = "  " + std::string(e.option);
  // An option of up to 25 characters with its two leading blanks shares the line with its text.
  // "--walkers-per-temperature W" comes to 29, so it gets a line of its own and the text starts
  // below it.
  if (head.size() + 1 > text_column) return head + "\n" + wrapped(e.text, text_column);
  head.resize(text_column, ' ');
  return wrapped(e.text, text_column, head);
}

// The names in an entry's option column: "-q, --quiet DIR" gives "-q" and "--quiet".
std::vector<std::string> names_of(const HelpEntry& e) {
  std::vector<std::string> names;
  std::istringstream words{std::string(e.option)};
  // Stops at the first word without a dash, which is the placeholder. Extraction never yields an
  // empty word, so word[0] and word.back() exist.
  for (std::string word; words >> word && word[0] == '-';) {
    if (word.back() == ',') word.pop_back();
    names.push_back(word);
  }
  return names;
}

bool has_argument(const HelpEntry& e) {
  // Looks for a blank after the start of the last name, so that the one between two spellings does
  // not count. In "-q, --quiet" the last name starts at 4 and no blank follows: a flag. In "--data
  // DIR" there is no " -", the search starts at 0 and finds the blank before DIR.
  const std::size_t last_dash = e.option.rfind(" -");
  const std::size_t from = last_dash == std::string_view::npos ? 0 : last_dash + 1;
  return e.option.find(' ', from) != std::string_view::npos;
}

// Text for roff: backslashes and hyphens escaped, a line that starts with a dot or a quote made
// literal; a '\n' breaks the line.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (const char c : text) {
    // roff takes a line that begins with a dot or a quote for a request and would swallow it. The
    // \& prints nothing but moves the character away from the start of the line.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = false;
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\n') {
      // When filling, roff joins input lines, so the newline alone would be lost; .br forces the
      // break. The next character starts an input line again and needs the test for a dot or
      // quote.
      out += "\n.br\n";
      line_start = true;
    } else {
      out += c;
    }
  }
  return out;
}

// "-q, --quiet" in bold, "DIR" in italics.
std::string roff_option(std::string_view option) {
  std::string out;
  std::istringstream words{std::string(option)};
  for (std::string word; words >> word;) {
    if (!out.empty()) out += " ";
    // The font is chosen by the first character, so the names in the Environment section come out
    // in italics. Each word returns to the roman font, which keeps the blank between words and
    // whatever follows out of the markup.
    out += (word[0] == '-' ? "\\fB" : "\\fI") + roff(word) + "\\fR";
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char can hold, hence the step through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Letters to change, insert, delete or swap (neighbours) to turn a into b.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i letters of a into the first j of b. The extra row
  // and column stand for empty beginnings, where only inserting or deleting is possible; they also
  // make empty arguments work.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two neighbours in the wrong order cost 1 instead of two changes: "--sede" is 1 away from
      // "--seed". A swapped pair is not edited any further.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// The view refers to constants that live as long as the program, so callers may keep it.
std::span<const HelpSection> help_sections() { return sections; }

std::string help_text() {
  std::string out = std::string(usage) + "\n" + wrapped(description, 0);
  for (const HelpSection& s : sections) {
    out += "\n" + std::string(s.title) + ":\n";
    if (!s.intro.empty()) out += wrapped(s.intro, 2);
    for (const HelpEntry& e : s.entries) {
      // An example reads the other way round from an option: explanation first, then the command,
      // unwrapped so that it can be copied as it stands.
      out += s.examples ? wrapped(e.text, 2) + "    " + std::string(e.option) + "\n" : entry_text(e);
    }
  }
  return out + "\n" + wrapped(closing, 0);
}

std::string man_page() {
  std::string out = ".\\\" Generated from vorpel's option table, as vorpel --help is.\n";
  // VORPEL_VERSION must be a string literal, because it is joined to its neighbours at compile
  // time. This line and the two after it are already roff, so their hyphens and fonts are written
  // by hand and do not pass through roff().
  out += ".TH VORPEL 1 \"\" \"vorpel " VORPEL_VERSION "\" \"User Commands\"\n";
  out += ".SH NAME\nvorpel \\- multistate analysis of a parallel\\-tempering run\n";
  out += ".SH SYNOPSIS\n.B vorpel\n[\\fIoptions\\fR]\n.br\n.B vorpel import\n\\fBlammps\\fR|\\fBgromacs\\fR ...\n";
  out += ".SH DESCRIPTION\n" + roff(description) + "\n";
  for (const HelpSection& s : sections) {
    out += ".SH " + upper(s.title) + "\n";
    if (!s.intro.empty()) out += roff(s.intro) + "\n";
    for (const HelpEntry& e : s.entries) {
      if (s.examples) {
        // .nf turns filling off, so the command keeps its own line breaks, and .RS with .RE
        // indents it.
        out += ".PP\n" + roff(e.text) + "\n.RS\n.nf\n" + roff(e.option) + "\n.fi\n.RE\n";
      } else {
        // .TP takes the next input line as the tag and what follows as its indented body, so the
        // option column of an entry must stay on one line.
        out += ".TP\n" + roff_option(e.option) + "\n" + roff(e.text) + "\n";
      }
    }
  }
  out += ".SH EXIT STATUS\n" + roff(closing) + "\n";
  // No newline is added before .fi, so it is read as a request only if the import help ends with
  // one.
  out += ".SH VORPEL IMPORT\n.nf\n" + roff(import_help_text()) + ".fi\n";
  return out;
}

std::string bash_completion() {
  // `all` collects the names offered as words, `dirs` and `files` the alternatives of two shared
  // case patterns, such as "--data|--csv-dir", and `cases` complete arms for the remaining options
  // with an argument.
  std::string all, dirs, files, cases;
  for (const HelpSection& s : sections) {
    if (s.examples) continue;
    for (const HelpEntry& e : s.entries) {
      for (const std::string& name : names_of(e)) {
        all += (all.empty() ? "" : " ") + name;
        // A flag gets no arm of its own: after it the script falls through to the list of all
        // options.
        if (!has_argument(e)) continue;
        // Choices come before the placeholder tests, so an entry that has both is completed from
        // its list.
        if (!e.choices.empty()) {
          cases +=
              "    " + name + ") COMPREPLY=($(compgen -W '" + std::string(e.choices) + "' -- \"$cur\")); return ;;\n";
        } else if (e.option.find(" DIR") != std::string_view::npos) {
          dirs += (dirs.empty() ? "" : "|") + name;
        } else if (e.option.find(" FILE") != std::string_view::npos) {
          files += (files.empty() ? "" : "|") + name;
        } else {
          cases += "    " + name + ") return ;;\n";  // a number or a range: nothing to offer
        }
      }
    }
  }
  // The script handles `import` first, then what the previous word asks for, and otherwise offers
  // the option names, with `import` added in first position. `dirs` and `files` are pasted in as
  // case patterns; either being empty would be a shell syntax error, so the tables need at least
  // one DIR and one FILE option.
  return "# bash completion for vorpel, generated from its option table (as vorpel --help is)\n"
         "_vorpel() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  COMPREPLY=()\n"
         "  if [[ ${COMP_WORDS[1]} == import ]]; then\n"
         "    if [[ $COMP_CWORD == 2 ]]; then COMPREPLY=($(compgen -W 'lammps gromacs' -- \"$cur\"));\n"
         "    else COMPREPLY=($(compgen -f -- \"$cur\")); fi\n"
         "    return\n"
         "  fi\n"
         "  case $prev in\n"
         "    " +
         dirs + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n    " + files +
         ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n" + cases +
         "  esac\n"
         "  if [[ $COMP_CWORD == 1 && import == \"$cur\"* ]]; then COMPREPLY=(import); fi\n"
         "  COMPREPLY+=($(compgen -W '" +
         all +
         "' -- \"$cur\"))\n"
         "}\n"
         "complete -o filenames -o bashdefault -F _vorpel vorpel\n";
}

namespace {

// The name of `names` that `typed` most probably meant: one or two letters off (no more than a
// quarter of the word), else the one name it begins.
std::optional<std::string> closest_of(std::string_view typed, const std::vector<std::string>& names) {
  std::vector<std::string> prefixed, near;
  std::size_t best = std::min<std::size_t>(2, typed.size() / 4) + 1;
  for (const std::string& name : names) {
    if (name.size() < 3) continue;  // short forms are no spelling of anything
    // Four characters are the two dashes and two letters; anything shorter begins too many names
    // to tell which was meant.
    if (typed.size() >= 4 && name.size() > typed.size() && name.compare(0, typed.size(), typed) == 0) {
      prefixed.push_back(name);
    }
    const std::size_t d = edit_distance(typed, name);
    // A nearer name makes the ones gathered before it irrelevant, so the list starts again.
    if (d < best) {
      best = d;
      near.clear();
    }
    if (d == best && std::find(near.begin(), near.end(), name) == near.end()) near.push_back(name);
  }
  // Several names equally near give no suggestion rather than an arbitrary one. `near` holds each
  // name once, so one that the caller passes twice does not look like a tie.
  if (near.size() == 1) return near.front();
  // A beginning counts when nothing was near in spelling and it fits a single name: "--ran" begins
  // both --range-x and --range-y, so it settles nothing.
  if (near.empty() && prefixed.size() == 1) return prefixed.front();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> closest_option(std::string_view typed) {
  std::vector<std::string> names;
  for (const HelpSection& s : sections) {
    // The option column of an example is a command line, not a name to suggest.
    if (s.examples) continue;
    for (const HelpEntry& e : s.entries) {
      for (const std::string& name : names_of(e)) names.push_back(name);
    }
  }
  return closest_of(typed, names);
}

std::optional<std::string> closest_import_option(std::string_view typed) {
  // Every "--name" its help text mentions, the usage lines' included.
  const std::string text = import_help_text();
  std::vector<std::string> names;
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    // A name runs over lower-case letters and hyphens, so a blank, a bracket or a comma ends it.
    // If it runs to the end of the text, `end` is npos; the length end - at is then larger than
    // what is left, and substr cuts it to the rest.
    const std::size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    names.push_back(text.substr(at, end - at));
  }
  return closest_of(typed, names);
}

}  // namespace vorpel::cli
