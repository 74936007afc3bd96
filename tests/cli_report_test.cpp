// The reports of `vorpel` agree: the text report is the driver's byte for byte, and the JSON and the
// CSV tables carry its numbers to the last bit.

#include "cli_fixture.hpp"

namespace {

using namespace cli_test;
using cli_test::vorpel;  // the program, where a bare `vorpel` names it rather than the namespace

// ---- the driver's report ----

// A working folder beside testdata/by-replica/ holding the bundled files, as the driver expects.
class DriverLayout : public Scratch {
 public:
  DriverLayout() : Scratch("driver") {
    fs::create_directories(*this / "work");
    fs::create_directories(*this / "testdata" / "by-replica");
    for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
      fs::copy_file(bundled / name, *this / "testdata" / "by-replica" / name);
    }
  }
  fs::path work() const { return *this / "work"; }
};

const std::vector<std::string> driver_settings = {
    "--data", "../testdata/by-replica", "--target-beta", "1.6769721375692996", "--state-bins", "36", "--estimator",
    "binned"};

TEST(CliReport, EqualsTheDriversReportByteForByte) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  const ProgramRun driver = run_program(VORPEL_DRIVER_PATH, {}, layout.work());
  ASSERT_EQ(driver.status, 0) << driver.err;
  const ProgramRun cli = vorpel(driver_settings, layout.work());
  EXPECT_EQ(cli.status, 0);
  // The driver's bytes on standard output; standard error says what the driver does not: its relative
  // convergence test stopped with f_10 still moving by 7e-5 per iteration.
  EXPECT_EQ(cli.err,
            "vorpel: warning: the histogram iteration stopped on its relative test with an f_l still moving by "
            "6.99e-05 per iteration, so the binned f_l are converged only to about that (its test is relative: a "
            "change below 1e-5 of an f_l's own size passes, so the larger the f_l, the more they may still move); "
            "the binless estimator (the default) converges to 1e-12\n");
  EXPECT_EQ(cli.out, driver.out);

  // The driver's report (computed for itself alone) and the JSON (every result) are the same bytes
  // for every thread count.
  std::vector<std::string> json_args = driver_settings;
  json_args.insert(json_args.end(), {"--format", "json"});
  const ProgramRun json = vorpel(json_args, layout.work());
  ASSERT_EQ(json.status, 0) << json.err;
  for (const char* threads : {"1", "2", "7", "15"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> counted = driver_settings;
    counted.insert(counted.end(), {"--threads", threads});
    EXPECT_EQ(vorpel(counted, layout.work()).out, driver.out);
    counted.insert(counted.end(), {"--format", "json"});
    EXPECT_EQ(vorpel(counted, layout.work()).out, json.out);
  }

  // The same bytes through --output, with nothing on standard output.
  std::vector<std::string> args = driver_settings;
  args.insert(args.end(), {"--output", "report.txt"});
  const ProgramRun to_file = vorpel(args, layout.work());
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(read_text(layout.work() / "report.txt"), driver.out);

  // The bundled target is 300.07626377630896 K under the physical kB (and 300 K under the simulator's
  // own kB): the same target bits, so only the units line and the line naming the temperature are added.
  const std::string marker = " Computing expectation and uncertainty of an observable...\n";
  const std::size_t at = driver.out.find(marker);
  ASSERT_NE(at, std::string::npos);
  const struct {
    std::vector<std::string> args;
    std::string units_line;
    std::string target_line;
  } by_temperature[] = {
      {{"--target-temperature", "300.07626377630896"},
       " Energies in kcal/mol, kB =  0.0019872042586408316 kcal/(mol K)\n Estimator: binned (the weighted "
       "histogram over 100 energy bins)\n",
       " Target temperature =  300.07626377630896 , beta =  1.6769721375692996\n"},
      {{"--target-temperature", "300", "--kb", "0.001987709430977702"},
       " Energies in the units of kB =  0.001987709430977702 per kelvin (--kb; no --units names them)\n Estimator: "
       "binned (the weighted histogram over 100 energy bins)\n",
       " Target temperature =  300. , beta =  1.6769721375692996\n"},
  };
  for (const auto& c : by_temperature) {
    SCOPED_TRACE(c.target_line);
    std::vector<std::string> args_at = {"--data", "../testdata/by-replica", "--estimator", "binned"};
    args_at.insert(args_at.end(), c.args.begin(), c.args.end());
    const ProgramRun run = vorpel(args_at, layout.work());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(without_thermo(run.out), c.units_line + driver.out.substr(0, at) + c.target_line + driver.out.substr(at));
    EXPECT_NE(run.out.find(" <U> =  6.868930026302223 , d<U> =  0.02097087184531782\n"
                           " Cv/kB =  11.084697877317488 , d(Cv/kB) =  0.07887238542790599\n"
                           " f - f_1 =  0. , df =  0.\n Cleaning up...\n"),
              std::string::npos);
  }
}

TEST(CliReport, JsonCarriesTheReportsNumbersToTheLastBit) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  const ProgramRun text = vorpel(driver_settings, layout.work());
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> args = driver_settings;
  args.insert(args.end(), {"--format", "json"});
  const ProgramRun json_run = vorpel(args, layout.work());
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);

  EXPECT_EQ(json["sizes"]["K"].number(), 10.0);
  EXPECT_EQ(json["sizes"]["N"].number(), 10000.0);
  EXPECT_EQ(json["sizes"]["L"].number(), 10.0);
  EXPECT_EQ(json["sizes"]["state_bins"].number(), 36.0);
  EXPECT_EQ(json["inputs"]["energies"].string(), "../testdata/by-replica/energies.dat");
  EXPECT_FALSE(json["free_energies"]["provided"].boolean());
  EXPECT_TRUE(json["skipped"].array().empty());
  EXPECT_EQ(json["units"].string(), "kcal/mol");
  EXPECT_EQ(bits(json["kb"].number()), bits(0.0019872042586408316));

  const ReportNumbers report = numbers_of(text.out);
  const JsonArray& f_l = json["free_energies"]["f_l"].array();
  ASSERT_EQ(report.f_l.size(), 10u);
  ASSERT_EQ(f_l.size(), 10u);
  for (std::size_t l = 0; l < f_l.size(); ++l) expect_same_value(f_l[l], report.f_l[l], "f_l " + std::to_string(l + 1));

  // The convergence line of the report states the iteration count of the JSON.
  const bool converged = json["free_energies"]["converged"].boolean();
  const std::string iterations = std::to_string(static_cast<int>(json["free_energies"]["iterations"].number()));
  if (converged) {
    EXPECT_NE(text.out.find(" in " + std::string(8 - iterations.size(), ' ') + iterations + " iterations.\n"),
              std::string::npos);
  }

  ASSERT_EQ(report.blocks.size(), 1u);
  const Json& target = json["targets"][0];
  EXPECT_EQ(bits(target["target_beta"].number()), 0x3FFAD4E0BC729D1Au);
  EXPECT_TRUE(target["temperature"].is_null());
  expect_same_value(target["expectation"]["A"], report.blocks[0].A, "A");
  expect_same_value(target["expectation"]["dA"], report.blocks[0].dA, "dA");
  // The table shows four decimals: the JSON values render to exactly its fields.
  const JsonArray& f_i = target["pmf"]["F_i"].array();
  const JsonArray& df_i = target["pmf"]["dF_i"].array();
  ASSERT_EQ(f_i.size(), 36u);
  ASSERT_EQ(report.blocks[0].f_fields.size(), 36u);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < 36; ++i) {
    SCOPED_TRACE("bin " + std::to_string(i + 1));
    EXPECT_EQ(textio::edit_f(f_i[i].is_null() ? inf : f_i[i].number(), 8, 4), report.blocks[0].f_fields[i]);
    EXPECT_EQ(textio::edit_f(df_i[i].is_null() ? nan : df_i[i].number(), 8, 4), report.blocks[0].df_fields[i]);
  }
}

// The thermodynamics of every target and the errors of the free energies: in the text report of any
// command line the driver could not have made, and in the JSON under their documented names, the
// same bits in both.
TEST(CliReport, ThermodynamicsInTheReportAndTheJson) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  const std::vector<std::string> args = {"--data", "../testdata/by-replica", "--target-temperature", "300:400:50"};
  const ProgramRun text = vorpel(args, layout.work());
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.end(), {"--format", "json"});
  const ProgramRun json_run = vorpel(json_args, layout.work());
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);

  const std::vector<std::string> lines = lines_of(text.out);
  std::vector<double> df_l;
  std::vector<std::vector<double>> thermo;  // <U>, d<U>, Cv, dCv, f, df per target
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == " df_l = ") {
      for (const std::string& word : words_of(lines.at(i + 1))) df_l.push_back(report_real(word));
    }
    if (lines[i].starts_with(" <U> = ")) {
      std::vector<double> t;
      for (std::size_t j = 0; j < 3; ++j) {
        const std::vector<std::string> w = words_of(lines.at(i + j));  // name = v , dname = dv
        t.push_back(report_real(*(std::find(w.begin(), w.end(), "=") + 1)));
        t.push_back(report_real(w.at(w.size() - 1)));
      }
      thermo.push_back(t);
    }
  }
  const JsonArray& json_df = json["free_energies"]["df_l"].array();
  ASSERT_EQ(df_l.size(), 10u);
  ASSERT_EQ(json_df.size(), 10u);
  EXPECT_EQ(bits(json_df[0].number()), bits(0.0));
  for (std::size_t l = 0; l < 10; ++l) expect_same_value(json_df[l], df_l[l], "df_l " + std::to_string(l + 1));
  for (std::size_t l = 1; l < 10; ++l) EXPECT_GT(df_l[l], df_l[l - 1]);

  const JsonArray& targets = json["targets"].array();
  ASSERT_EQ(thermo.size(), 3u);
  ASSERT_EQ(targets.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    const Json& r = targets[t];
    expect_same_value(r["energy"]["mean"], thermo[t][0], "<U>");
    expect_same_value(r["energy"]["error"], thermo[t][1], "d<U>");
    expect_same_value(r["heat_capacity"]["value"], thermo[t][2], "Cv");
    expect_same_value(r["heat_capacity"]["error"], thermo[t][3], "dCv");
    expect_same_value(r["free_energy"]["f"], thermo[t][4], "f");
    expect_same_value(r["free_energy"]["error"], thermo[t][5], "df");
    // The bundled model: 20 bath coordinates and the torsion, C_v/k_B about 11, <U> rising with T.
    EXPECT_NEAR(thermo[t][2], 11.0, 0.5);
    EXPECT_GT(thermo[t][1], 0.0);
    EXPECT_GT(thermo[t][3], 0.0);
  }
  EXPECT_LT(thermo[0][0], thermo[1][0]);
  EXPECT_LT(thermo[1][0], thermo[2][0]);
  EXPECT_GT(thermo[0][4], thermo[2][4]);

  // The run's health: L lists of L move counts that add up to K (N - 1), L - 1 overlaps in [0, 1],
  // K round-trip counts and K energy inefficiencies; the same numbers as the report's section.
  const Json& d = json["diagnostics"];
  const JsonArray& moves = d["transitions"].array();
  ASSERT_EQ(moves.size(), 10u);
  double total = 0.0;
  for (const Json& row : moves) {
    ASSERT_EQ(row.array().size(), 10u);
    for (const Json& count : row.array()) total += count.number();
  }
  EXPECT_EQ(total, 10.0 * 9999.0);
  EXPECT_EQ(moves[0].array()[1].number(), 3949.0);  // the report's first row: 6050 3949 0 ...
  ASSERT_EQ(d["overlap"].array().size(), 9u);
  for (const Json& o : d["overlap"].array()) {
    EXPECT_GT(o.number(), vorpel::poor_overlap);
    EXPECT_LE(o.number(), 1.0);
  }
  ASSERT_EQ(d["round_trips"].array().size(), 10u);
  ASSERT_EQ(d["energy_inefficiency"].array().size(), 10u);
  EXPECT_EQ(d["discarded"].number(), 0.0);
  EXPECT_NE(text.out.find(" Round trips 1 -> L -> 1 per walker:\n 121 135 128 144 130 125 141 128 135 133\n"),
            std::string::npos);
  EXPECT_EQ(text.out.find("WARNING"), std::string::npos);
}

// A range whose largest C_v lies at its end (the bundled ladder's C_v falls from 300 K on) has no peak: its
// location is the end in every replicate and it has no width, so the bootstrap gives only the height an
// error. A target at temperature 1 has f - f_1 = 0 by definition: exactly 0 with error 0, not rounding noise.
TEST(CliReport, APeakAtTheRangesEndAndATargetAtTemperatureOneCarryNoSpuriousErrors) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  const std::vector<std::string> args = {
      "--data", bundled.string(), "--target-temperature", "300.07626377630896:400:50", "--bootstrap", "3", "--seed",
      "1"};
  const ProgramRun text = vorpel(args);
  ASSERT_EQ(text.status, 0) << text.err;
  std::vector<std::string> json_args = args;
  json_args.insert(json_args.end(), {"--format", "json"});
  const ProgramRun json_run = vorpel(json_args);
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = parse_json(json_run.out);

  const Json& range = json["ranges"][0];
  EXPECT_FALSE(range["inside"].boolean());
  EXPECT_TRUE(range["bootstrap"]["location"].is_null());
  EXPECT_TRUE(range["bootstrap"]["fwhm"].is_null());
  EXPECT_GT(range["bootstrap"]["height"].number(), 0.0);
  EXPECT_EQ(text.out.find("Bootstrap errors of the peak"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" The largest Cv/kB lies at an end of the range: no peak inside it (widen the range).\n"
                          " Bootstrap error of its height: "),
            std::string::npos);

  const Json& first = json["targets"][0];
  EXPECT_EQ(first["target_beta"].number(), json["beta_l"][0].number());
  EXPECT_EQ(bits(first["free_energy"]["f"].number()), bits(0.0));
  EXPECT_EQ(bits(first["free_energy"]["error"].number()), bits(0.0));
  EXPECT_EQ(bits(first["bootstrap"]["free_energy"]["error"].number()), bits(0.0));
  EXPECT_GT(json["targets"][1]["free_energy"]["error"].number(), 0.0);

  // The binless solve's convergence line counts its iterations in words that agree with the count.
  const auto iterations = static_cast<int>(json["free_energies"]["iterations"].number());
  EXPECT_NE(
      text.out.find(" after " + std::to_string(iterations) + (iterations == 1 ? " iteration.\n" : " iterations.\n")),
      std::string::npos)
      << text.out.substr(0, 3000);
}

TEST(CliReport, CsvTablesCarryTheJsonsNumbers) {
  if (!fs::exists(bundled / "energies.dat")) GTEST_SKIP() << "no bundled data";
  DriverLayout layout;
  // A range of two targets (so a heat-capacity peak) with bootstrap errors, beside the analytic ones.
  const std::vector<std::string> settings = {"--data",
                                             "../testdata/by-replica",
                                             "--target-temperature",
                                             "310:410:100",
                                             "--state-bins",
                                             "36",
                                             "--state-range",
                                             "-180:180",
                                             "--bootstrap",
                                             "4",
                                             "--seed",
                                             "1"};
  std::vector<std::string> args = settings;
  args.insert(args.end(), {"--format", "json", "--output", "run.json"});
  ASSERT_EQ(vorpel(args, layout.work()).status, 0);
  args = settings;
  args.insert(args.end(), {"--format", "Csv", "--plot", "pmf.svg", "--csv-dir", "tables"});
  const ProgramRun csv = vorpel(args, layout.work());
  ASSERT_EQ(csv.status, 0) << csv.err;
  const Json json = parse_json(read_text(layout.work() / "run.json"));

  // --format csv is the table pmf.csv, with a row per target and bin.
  EXPECT_EQ(csv.out, read_text(layout.work() / "tables" / "pmf.csv"));
  const CsvTableRead pmf = parse_csv(csv.out);
  EXPECT_EQ(pmf.header, (std::vector<std::string>{"target", "target_beta", "temperature", "bin", "coordinate", "F_i",
                                                  "dF_i", "dF_i_lowest", "visits", "few_visits", "dF_i_bootstrap",
                                                  "dF_i_lowest_bootstrap"}));
  ASSERT_EQ(pmf.rows.size(), 2u * 36u);
  for (std::size_t r = 0; r < pmf.rows.size(); ++r) {
    const std::size_t t = r / 36;
    const std::size_t i = r % 36;
    const auto& row = pmf.rows[r];
    const Json& target = json["targets"][t];
    SCOPED_TRACE("target " + std::to_string(t + 1) + ", bin " + std::to_string(i + 1));
    EXPECT_EQ(row.at("target"), std::to_string(t + 1));
    expect_same_cell(row.at("target_beta"), target["target_beta"], "beta");
    EXPECT_EQ(row.at("temperature"), t == 0 ? "310" : "410");
    EXPECT_EQ(row.at("bin"), std::to_string(i + 1));
    // Bin centres of 36 parts of [-180, 180]: -175, -165, ..., 175.
    EXPECT_EQ(report_real(row.at("coordinate")), -175.0 + 10.0 * static_cast<double>(i));
    expect_same_cell(row.at("F_i"), target["pmf"]["F_i"][i], "F_i");
    expect_same_cell(row.at("dF_i"), target["pmf"]["dF_i"][i], "dF_i");
    expect_same_cell(row.at("dF_i_lowest"), target["pmf"]["dF_i_lowest"][i], "dF_i_lowest");
    const Json& visits = json["pmf_bins"]["effective_visits"][i];
    expect_same_cell(row.at("visits"), visits, "visits");
    EXPECT_EQ(row.at("few_visits"), visits.number() < json["pmf_bins"]["few_visits_below"].number() ? "true" : "false");
    expect_same_cell(row.at("dF_i_bootstrap"), target["bootstrap"]["pmf"]["dF_i"][i], "bootstrap dF_i");
    expect_same_cell(row.at("dF_i_lowest_bootstrap"), target["bootstrap"]["pmf"]["dF_i_lowest"][i],
                     "bootstrap dF_i_lowest");
  }

  const CsvTableRead f = parse_csv(read_text(layout.work() / "tables" / "free_energies.csv"));
  EXPECT_EQ(f.header, (std::vector<std::string>{"l", "beta", "temperature", "f_l", "df_l", "df_l_bootstrap"}));
  ASSERT_EQ(f.rows.size(), 10u);
  for (std::size_t l = 0; l < 10; ++l) {
    SCOPED_TRACE("l = " + std::to_string(l + 1));
    EXPECT_EQ(f.rows[l].at("l"), std::to_string(l + 1));
    expect_same_cell(f.rows[l].at("beta"), json["beta_l"][l], "beta");
    EXPECT_EQ(bits(report_real(f.rows[l].at("temperature"))),
              bits(1.0 / (json["kb"].number() * json["beta_l"][l].number())));
    expect_same_cell(f.rows[l].at("f_l"), json["free_energies"]["f_l"][l], "f_l");
    expect_same_cell(f.rows[l].at("df_l"), json["free_energies"]["df_l"][l], "df_l");
    expect_same_cell(f.rows[l].at("df_l_bootstrap"), json["free_energies"]["bootstrap"]["df_l"][l], "bootstrap df_l");
  }

  const CsvTableRead targets = parse_csv(read_text(layout.work() / "tables" / "targets.csv"));
  ASSERT_EQ(targets.rows.size(), 2u);
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& row = targets.rows[t];
    const Json& target = json["targets"][t];
    SCOPED_TRACE("target " + std::to_string(t + 1));
    EXPECT_EQ(row.at("target"), std::to_string(t + 1));
    expect_same_cell(row.at("A"), target["expectation"]["A"], "A");
    expect_same_cell(row.at("dA"), target["expectation"]["dA"], "dA");
    expect_same_cell(row.at("energy"), target["energy"]["mean"], "<U>");
    expect_same_cell(row.at("energy_error"), target["energy"]["error"], "d<U>");
    expect_same_cell(row.at("heat_capacity"), target["heat_capacity"]["value"], "Cv");
    expect_same_cell(row.at("heat_capacity_error"), target["heat_capacity"]["error"], "dCv");
    expect_same_cell(row.at("free_energy"), target["free_energy"]["f"], "f");
    expect_same_cell(row.at("free_energy_error"), target["free_energy"]["error"], "df");
    EXPECT_EQ(row.at("extrapolated"), target["extrapolated"].boolean() ? "true" : "false");
    const Json& b = target["bootstrap"];
    expect_same_cell(row.at("dA_bootstrap"), b["expectation"]["dA"], "bootstrap dA");
    expect_same_cell(row.at("energy_error_bootstrap"), b["energy"]["error"], "bootstrap d<U>");
    expect_same_cell(row.at("heat_capacity_error_bootstrap"), b["heat_capacity"]["error"], "bootstrap dCv");
    expect_same_cell(row.at("free_energy_error_bootstrap"), b["free_energy"]["error"], "bootstrap df");
  }

  const CsvTableRead peaks = parse_csv(read_text(layout.work() / "tables" / "heat_capacity_peaks.csv"));
  ASSERT_EQ(peaks.rows.size(), 1u);
  const auto& peak = peaks.rows[0];
  const Json& range = json["ranges"][0];
  EXPECT_EQ(peak.at("range"), "1");
  EXPECT_EQ(peak.at("variable"), "temperature");
  EXPECT_EQ(peak.at("first_target"), "1");
  EXPECT_EQ(peak.at("last_target"), "2");
  for (const char* field : {"location", "height", "fwhm"}) {
    expect_same_cell(peak.at(field), range["heat_capacity_peak"][field], field);
    expect_same_cell(peak.at(std::string(field) + "_error"), range["bootstrap"][field], field);
  }
  EXPECT_EQ(peak.at("inside"), range["inside"].boolean() ? "true" : "false");

  // A standalone SVG: one curve of error bars for the target, one histogram per temperature.
  const std::string svg = read_text(layout.work() / "pmf.svg");
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  std::size_t histograms = 0;
  for (std::size_t at = 0; (at = svg.find("<title>temperature ", at)) != std::string::npos; ++at) ++histograms;
  EXPECT_EQ(histograms, 10u);
  EXPECT_NE(svg.find("<line "), std::string::npos);
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
}

}  // namespace
