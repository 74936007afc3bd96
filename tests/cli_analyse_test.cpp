// analyse() for callers that hold their arrays: the same report as reading the files, and the same
// checks and messages with the caller's own source names.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "npy_files.hpp"
#include "scratch_folder.hpp"
#include "textio/error.hpp"
#include "textio/reader.hpp"
#include "vorpel/cli/inputs.hpp"
#include "vorpel/report.hpp"
#include "vorpel/study.hpp"

namespace {

using vorpel::cli::Options;
using vorpel::cli::settings_of;
using vorpel::study::Extent;
using vorpel::study::InputArray;
using vorpel::study::RunData;

vorpel::study::Results analyse(const Options& options, const RunData& data, Extent extent = Extent::everything) {
  return vorpel::study::analyse(settings_of(options, extent), data);
}

std::string text_of(const vorpel::study::Results& results) { return vorpel::report::write_text(results); }

const std::string bundled = std::string(VORPEL_TESTDATA_DIR) + "/by-replica/";

template <class T>
InputArray<T> held(const std::vector<T>& values, const char* source) {
  return {values, source, nullptr, std::nullopt};
}

// The bundled run's files, as --data names them.
vorpel::cli::Inputs bundled_inputs() {
  return {{bundled + "beta.dat", "--data"},
          {bundled + "energies.dat", "--data"},
          {bundled + "temp_index.dat", "--data"},
          vorpel::cli::InputFile{bundled + "psi_state.dat", "--data"},
          vorpel::cli::InputFile{bundled + "end-to-end-dist.dat", "--data"},
          std::nullopt,
          std::nullopt,
          std::nullopt,
          std::nullopt};
}

TEST(Analyse, ArraysGiveTheReportOfTheirFiles) {
  Options options;
  options.targets.push_back({1.6769721375692996, std::nullopt});
  const vorpel::cli::Inputs inputs = bundled_inputs();
  const vorpel::study::Results from_files = vorpel::study::analyse_files(settings_of(options), inputs);

  // The same values copied into the caller's own arrays, under the caller's names.
  const RunData read = vorpel::study::read_run_data(inputs);
  const std::vector<double> beta(read.beta_l.values.begin(), read.beta_l.values.end());
  const std::vector<double> u(read.u_kn.values.begin(), read.u_kn.values.end());
  const std::vector<std::int32_t> l(read.l_kn.values.begin(), read.l_kn.values.end());
  const std::vector<std::int32_t> psi(read.psi_kn->values.begin(), read.psi_kn->values.end());
  const std::vector<double> a(read.a_kn->values.begin(), read.a_kn->values.end());
  RunData data{held(beta, "beta"),  held(u, "u_kn"), held(l, "l_kn"),
               held(psi, "psi_kn"), held(a, "a_kn"), std::nullopt};
  const vorpel::study::Results from_arrays = analyse(options, data);

  // The reports differ only in the names of the sources.
  std::string got = text_of(from_arrays);
  const std::pair<const char*, const char*> names[] = {{"beta", "beta"},
                                                       {"u_kn", "energies"},
                                                       {"l_kn", "temp_index"},
                                                       {"psi_kn", "psi_state"},
                                                       {"a_kn", "end-to-end-dist"}};
  for (const auto& [name, file] : names) {
    const std::string mention = std::string(" from ") + name + "...";
    got.replace(got.find(mention), mention.size(), " from " + bundled + file + ".dat...");
  }
  EXPECT_EQ(got, text_of(from_files));
  ASSERT_EQ(from_arrays.targets.size(), 1u);
  EXPECT_EQ(from_arrays.targets[0].expectation, from_files.targets[0].expectation);
  EXPECT_EQ(from_arrays.targets[0].f_i, from_files.targets[0].f_i);
}

// Energies handed over as disposable become the analysis's working array (the energies less their
// smallest, outliers at their medians): every result keeps its bits, after a discard (a tail of the
// storage), with an outlier left out (written into that storage first), with a bootstrap (which keeps
// the energies as given) and with the binned estimator (which keeps no working energies).
TEST(Analyse, DisposableEnergiesGiveTheBitsOfHeldOnes) {
  const RunData read = vorpel::study::read_run_data(bundled_inputs());
  std::vector<double> u(read.u_kn.values.begin(), read.u_kn.values.end());
  u[1234] = 1.0e4;  // an outlier of its temperature
  const auto owned = [](auto values, const char* source) {
    auto kept = std::make_shared<decltype(values)>(std::move(values));
    return InputArray<typename decltype(values)::value_type>{*kept, source, kept, std::nullopt};
  };
  const auto run_of = [&](bool disposable) {
    RunData data{owned(std::vector<double>(read.beta_l.values.begin(), read.beta_l.values.end()), "beta"),
                 owned(u, "u_kn"),
                 owned(std::vector<std::int32_t>(read.l_kn.values.begin(), read.l_kn.values.end()), "l_kn"),
                 owned(std::vector<std::int32_t>(read.psi_kn->values.begin(), read.psi_kn->values.end()), "psi_kn"),
                 owned(std::vector<double>(read.a_kn->values.begin(), read.a_kn->values.end()), "a_kn"),
                 std::nullopt};
    data.energies_disposable = disposable;
    return data;
  };
  Options plain;
  plain.targets.push_back({1.6769721375692996, std::nullopt});
  Options discard = plain;
  discard.discard = vorpel::study::Discard{false, 700};
  Options bootstrap = plain;
  bootstrap.bootstrap = 3;
  Options binned = plain;
  binned.estimator = vorpel::Estimator::binned;
  binned.allow_outliers = true;
  for (const auto& [name, options] : {std::pair{"plain", plain}, std::pair{"discard", discard},
                                      std::pair{"bootstrap", bootstrap}, std::pair{"binned", binned}}) {
    const std::string held = vorpel::report::write_json(analyse(options, run_of(false)));
    EXPECT_EQ(vorpel::report::write_json(analyse(options, run_of(true))), held) << name;
  }
}

// A run computed for its text report alone prints the same report, warnings and skipped results as
// the whole analysis, with the same free energies, expectation and potential of mean force; only the
// results the report does not print are left out. Command lines whose report prints more (a range,
// whose heat-capacity peak it names; any option the driver lacks) compute everything whatever is asked.
TEST(Analyse, TheReportAloneGivesTheSameReportAndLeavesOutTheRest) {
  const vorpel::cli::Inputs inputs = bundled_inputs();
  const RunData data = vorpel::study::read_run_data(inputs);
  Options driver_like;
  driver_like.targets.push_back({1.6769721375692996, std::nullopt});
  const vorpel::study::Results all = analyse(driver_like, data, Extent::everything);
  const vorpel::study::Results report = analyse(driver_like, data, Extent::report);
  EXPECT_EQ(text_of(report), text_of(all));
  EXPECT_EQ(report.warnings, all.warnings);
  EXPECT_EQ(report.skipped, all.skipped);
  EXPECT_EQ(report.f_l, all.f_l);
  ASSERT_EQ(report.targets.size(), 1u);
  EXPECT_EQ(report.targets[0].expectation, all.targets[0].expectation);
  EXPECT_EQ(report.targets[0].f_i, all.targets[0].f_i);
  // The driver's report prints the estimator's own errors; the walkers' spread is left to the rest.
  EXPECT_EQ(report.targets[0].df_i_estimated, all.targets[0].df_i_estimated);
  EXPECT_TRUE(report.targets[0].df_i_walkers.empty());
  EXPECT_EQ(report.health.overlap.elements().size(), all.health.overlap.elements().size());
  EXPECT_TRUE(std::equal(report.health.overlap.elements().begin(), report.health.overlap.elements().end(),
                         all.health.overlap.elements().begin()));
  EXPECT_TRUE(report.df_l.empty());
  EXPECT_TRUE(report.bin_visits.empty());
  // The walkers' inefficiencies and round trips are there for the warnings of stuck walkers; the
  // discard search is not.
  EXPECT_TRUE(std::equal(report.health.energy_inefficiency_k.elements().begin(),
                         report.health.energy_inefficiency_k.elements().end(),
                         all.health.energy_inefficiency_k.elements().begin()));
  EXPECT_EQ(report.health.suggested_discard, 0);
  EXPECT_EQ(all.df_l.size(), 10u);
  EXPECT_EQ(all.bin_visits.size(), 36u);
  EXPECT_EQ(all.health.energy_inefficiency_k.extent(), 10);
  // The energy histograms only a plot draws: counted when one is asked for, every snapshot once.
  EXPECT_EQ(all.histograms.count_lm.size(), 0u);
  Options plotted = driver_like;
  plotted.plot = "run.svg";
  const vorpel::study::Results drawn = analyse(plotted, data);
  double counted = 0.0;
  for (const double c : drawn.histograms.count_lm.elements()) counted += c;
  EXPECT_EQ(counted, 100000.0);
  // As many bins as the snapshots support (Rice's rule): the bundled run's 10^5 fill 60, its first 40
  // snapshots (400) 15, and no panel of spikes.
  EXPECT_EQ(drawn.histograms.count_lm.extent(2), 60);
  const std::vector<double> beta(data.beta_l.values.begin(), data.beta_l.values.end());
  const std::vector<double> u(data.u_kn.values.begin(), data.u_kn.values.begin() + 400);
  const std::vector<std::int32_t> l(data.l_kn.values.begin(), data.l_kn.values.begin() + 400);
  const RunData short_run{held(beta, "beta"), held(u, "u_kn"), held(l, "l_kn"),
                          std::nullopt,       std::nullopt,    std::nullopt};
  Options short_plot;
  short_plot.targets.push_back({1.6769721375692996, std::nullopt});
  short_plot.plot = "run.svg";
  EXPECT_EQ(analyse(short_plot, short_run).histograms.count_lm.extent(2), 15);

  Options range = driver_like;
  range.targets[0].range = 1;
  Options named = driver_like;
  named.targets[0].temperature = 300.0;
  for (const Options& more : {range, named}) {
    const vorpel::study::Results a = analyse(more, data, Extent::report);
    EXPECT_EQ(a.df_l.size(), 10u);
    EXPECT_EQ(a.bin_visits.size(), 36u);
    EXPECT_EQ(a.health.energy_inefficiency_k.extent(), 10);
  }
}

// Analyses share nothing: two on two threads, each with threads of its own and a bootstrap, give the
// bits of each run alone (under the thread sanitizer in CI), and a cancelled one stops with
// vorpel::Cancelled while the other finishes.
TEST(Analyse, TwoAnalysesOnTwoThreadsGiveTheBitsOfEachAlone) {
  const RunData data = vorpel::study::read_run_data(bundled_inputs());
  Options one;
  one.targets.push_back({1.6769721375692996, std::nullopt});
  Options two;
  two.targets = {{1.2, std::nullopt, 1}, {1.4, std::nullopt, 1}, {1.6, std::nullopt, 1}};
  two.bootstrap = 4;
  two.threads = 2;
  const std::string alone[] = {vorpel::report::write_json(analyse(one, data)),
                               vorpel::report::write_json(analyse(two, data))};
  std::string together[2];
  std::thread first([&] { together[0] = vorpel::report::write_json(analyse(one, data)); });
  std::thread second([&] { together[1] = vorpel::report::write_json(analyse(two, data)); });
  first.join();
  second.join();
  EXPECT_EQ(together[0], alone[0]);
  EXPECT_EQ(together[1], alone[1]);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  vorpel::study::Progress stopped;
  stopped.cancel = cancel;
  two.bootstrap = 1000;
  std::string other;
  std::thread finishing([&] { other = vorpel::report::write_json(analyse(one, data)); });
  std::thread cancelled(
      [&] { EXPECT_THROW(vorpel::study::analyse(settings_of(two), data, stopped), vorpel::Cancelled); });
  cancel->store(true);
  cancelled.join();
  finishing.join();
  EXPECT_EQ(other, alone[0]);
}

// The checks of large arrays scan blocks apart: the fault they report is the first in the input, with
// the same message, for every thread count, when a later block holds a fault too and when the values
// that decide a message (the largest state index and the next one) lie in different blocks.
TEST(Analyse, ChecksOfLargeArraysReportTheFirstFault) {
  constexpr std::int32_t K = 2;
  constexpr std::int32_t N = 300000;
  const std::vector<double> beta = {1.0, 0.5};
  std::vector<double> u(K * N), a(K * N, 1.0);
  std::vector<std::int32_t> l(K * N), psi(K * N, 1);
  for (std::size_t j = 0; j < u.size(); ++j) {
    u[j] = static_cast<double>(j % 7);
    l[j] = static_cast<std::int32_t>((j + j / K) % K) + 1;  // a permutation at every snapshot
  }
  std::vector<std::int32_t> repeated = l;
  repeated[2 * 250000] = repeated[2 * 250000 + 1];  // snapshot 250001
  repeated[2 * 280000] = repeated[2 * 280000 + 1];
  std::vector<std::int32_t> stray = psi;
  stray[9] = 400;
  stray[550000] = 5000;
  std::vector<double> not_finite = a;
  not_finite[400000] = std::numeric_limits<double>::infinity();
  not_finite[500000] = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    const std::vector<std::int32_t>& l;
    const std::vector<std::int32_t>& psi;
    const std::vector<double>& a;
    std::string message;
  };
  const Case cases[] = {
      {"a repeated temperature", repeated, psi, a,
       "l_kn: snapshot 250001 holds temperature index 2 twice, at replica 1 and at replica 2 (item 500002)"},
      {"a stray state index", l, stray, a,
       "psi_kn: State index 5000 of item 550001 would make 5000 state bins (without --state-bins, the largest "
       "index), far above the other indices (the next largest is 400)"},
      {"a value that is not finite", l, psi, not_finite, "a_kn: Observable of item 400001 is not finite: +Inf"},
  };
  Options options;
  options.targets.push_back({1.0, std::nullopt});
  for (const Case& c : cases) {
    for (const std::int32_t threads : {1, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      options.threads = threads;
      const RunData data{held(beta, "beta"),    held(u, "u_kn"),   held(c.l, "l_kn"),
                         held(c.psi, "psi_kn"), held(c.a, "a_kn"), std::nullopt};
      try {
        analyse(options, data);
        ADD_FAILURE() << "no error";
      } catch (const textio::RunTimeError& error) {
        const std::string got = error.path() + ": " + error.message();
        EXPECT_EQ(got.substr(0, c.message.size()), c.message) << got;
      }
    }
  }
}

// Every check of the arrays names the caller's source and the item, before any engine set-up.
TEST(Analyse, ChecksNameTheCallersSource) {
  const std::vector<double> beta = {1.0, 0.5};
  const std::vector<double> u = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};  // K = 2, N = 3
  const std::vector<std::int32_t> l = {1, 2, 2, 1, 1, 2};
  struct Case {
    const char* name;
    std::vector<double> beta;
    std::vector<double> u;
    std::vector<std::int32_t> l;
    std::vector<std::int32_t> psi;
    std::vector<double> f;
    const char* source;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"no betas", {}, u, l, {}, {}, "beta", "holds no inverse temperatures"},
      {"negative beta",
       {1.0, -0.5},
       u,
       l,
       {},
       {},
       "beta",
       "inverse temperature of item 2 is not a positive finite number: -0.5"},
      {"no energies", beta, {}, l, {}, {}, "u_kn", "holds no energies"},
      {"odd energies",
       beta,
       {1.0, 2.0, 3.0},
       l,
       {},
       {},
       "u_kn",
       "holds 3 values, not a whole number of snapshots of K = 2 replicas"},
      {"NaN energy", beta, {1.0, 2.0, 3.0, nan, 5.0, 6.0}, l, {}, {}, "u_kn", "Energy of item 4 is not finite: NaN"},
      {"short l_kn",
       beta,
       u,
       {1, 2, 1},
       {},
       {},
       "l_kn",
       "holds 3 values, expected K*N = 6 (K = 2, N = 3 from the energies)"},
      {"l out of range",
       beta,
       u,
       {1, 2, 2, 3, 1, 2},
       {},
       {},
       "l_kn",
       "Temperature index 3 of item 4 lies outside 1..2"},
      {"psi zero",
       beta,
       u,
       l,
       {1, 1, 0, 2, 2, 2},
       {},
       "psi_kn",
       "State index 0 of item 3 lies outside 1..2: indices count from 1 (these run from 0 to 2: if they count from 0, "
       "add 1 to every one)"},
      {"f_l too long", beta, u, l, {}, {0.0, 1.0, 2.0}, "f_l", "holds 3 values, expected L = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunData data{held(c.beta, "beta"), held(c.u, "u_kn"), held(c.l, "l_kn"), std::nullopt, std::nullopt, std::nullopt};
    if (!c.psi.empty()) data.psi_kn = held(c.psi, "psi_kn");
    if (!c.f.empty()) data.f_l = held(c.f, "f_l");
    try {
      analyse(Options{}, data);
      ADD_FAILURE() << "no error";
    } catch (const textio::RunTimeError& error) {
      EXPECT_EQ(error.path(), c.source);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// The inputs of a run in every form vorpel reads: the bundled data as annotated text, as .npy (C and
// Fortran order, several dtypes) and as gzip-compressed text, in a --data folder.
class InputForms : public vorpel_test::ScratchFolderTest {
 protected:
  InputForms() : ScratchFolderTest("vorpel-input-forms") {}

  std::filesystem::path folder(const std::string& name) const {
    std::filesystem::create_directories(dir_ / name);
    return dir_ / name;
  }

  static vorpel::study::Results analyse_folder(const std::filesystem::path& folder) {
    Options options;
    options.data_dir = folder.string();
    options.targets.push_back({1.6769721375692996, std::nullopt});
    return vorpel::study::analyse_files(settings_of(options), vorpel::cli::resolve_inputs(options));
  }
};

std::vector<std::uint64_t> result_bits(const vorpel::study::Results& a) {
  std::vector<std::uint64_t> bits;
  for (const double f : a.f_l) bits.push_back(std::bit_cast<std::uint64_t>(f));
  for (const auto& t : a.targets) {
    bits.push_back(std::bit_cast<std::uint64_t>(t.expectation->value));
    bits.push_back(std::bit_cast<std::uint64_t>(t.expectation->error));
    for (const double f : t.f_i) bits.push_back(std::bit_cast<std::uint64_t>(f));
    for (const double f : t.df_i) bits.push_back(std::bit_cast<std::uint64_t>(f));
  }
  return bits;
}

template <class T>
std::vector<T> bundled_values(const char* name) {
  const textio::Values<T> v = textio::read_all_file<T>(bundled + name);
  return std::vector<T>(v.data(), v.data() + v.size());
}

TEST_F(InputForms, TextNpyAndGzipGiveTheSameBits) {
  const std::vector<std::uint64_t> expected = result_bits(analyse_folder(bundled));
  const auto beta = bundled_values<double>("beta.dat");
  const auto u = bundled_values<double>("energies.dat");
  const auto l = bundled_values<std::int32_t>("temp_index.dat");
  const auto psi = bundled_values<std::int32_t>("psi_state.dat");
  const auto a = bundled_values<double>("end-to-end-dist.dat");
  const std::size_t K = 10;
  const std::size_t N = 10000;

  // Text with a comment and a header line of column names, and commented lines between the values.
  const std::filesystem::path text = folder("text");
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
    std::string content = "# from the bundled run\n";
    if (std::string(name) != "beta.dat") content += "r1 r2 r3 r4 r5 r6 r7 r8 r9 r10\n";
    const std::string values = vorpel_test::read_bytes(bundled + name);
    const std::size_t middle = values.find('\n', values.size() / 2) + 1;
    content += values.substr(0, middle) + "  # halfway\n" + values.substr(middle);
    vorpel_test::write_bytes(text / name, content);
  }
  EXPECT_EQ(result_bits(analyse_folder(text)), expected);

  const std::filesystem::path npy = folder("npy");
  vorpel_test::write_bytes(npy / "beta.npy",
                           vorpel_test::npy_bytes("<f8", false, {beta.size()}, beta.data(), 8 * beta.size()));
  vorpel_test::write_bytes(npy / "energies.npy", vorpel_test::npy_matrix<double>("<f8", false, K, N, u));
  vorpel_test::write_bytes(npy / "temp_index.npy", vorpel_test::npy_matrix<std::int64_t>("<i8", true, K, N, l));
  vorpel_test::write_bytes(npy / "psi_state.npy", vorpel_test::npy_matrix<std::int32_t>("<i4", false, K, N, psi));
  vorpel_test::write_bytes(npy / "end-to-end-dist.npy", vorpel_test::npy_matrix<double>("<f8", true, K, N, a, 2));
  EXPECT_EQ(result_bits(analyse_folder(npy)), expected);

  const std::filesystem::path gz = folder("gz");
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat", "psi_state.dat", "end-to-end-dist.dat"}) {
    vorpel_test::write_gzip(gz / (std::string(name) + ".gz"), vorpel_test::read_bytes(bundled + name));
  }
  EXPECT_EQ(result_bits(analyse_folder(gz)), expected);
}

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const textio::RunTimeError& error) {
    return error.path() + ": " + error.message();
  }
  return "no error";
}

TEST_F(InputForms, FaultsNameTheFormAndThePlace) {
  const std::filesystem::path both = folder("both");
  for (const char* name : {"beta.dat", "energies.dat", "temp_index.dat"}) {
    std::filesystem::copy_file(bundled + name, both / name);
  }
  vorpel_test::write_gzip(both / "energies.dat.gz", "1 2 3");
  EXPECT_EQ(error_of([&] { analyse_folder(both); }), "--data: holds \"" + (both / "energies.dat").string() + "\", \"" +
                                                         (both / "energies.dat.gz").string() +
                                                         "\": one of them is the data; name it with --energies FILE");

  // A [K, N] array must have the run's K rows.
  const std::filesystem::path rows = folder("rows");
  for (const char* name : {"beta.dat", "temp_index.dat"}) std::filesystem::copy_file(bundled + name, rows / name);
  const auto u = bundled_values<double>("energies.dat");
  vorpel_test::write_bytes(rows / "energies.npy", vorpel_test::npy_matrix<double>("<f8", false, 20, 5000, u));
  EXPECT_EQ(error_of([&] { analyse_folder(rows); }),
            (rows / "energies.npy").string() +
                ": is a [20, 5000] array (replica, snapshot), but the run has K = 10 replicas");
  // The array the other way round, [N, K].
  vorpel_test::write_bytes(rows / "energies.npy",
                           vorpel_test::npy_bytes("<f8", false, {10000, 10}, u.data(), 8 * u.size()));
  EXPECT_EQ(error_of([&] { analyse_folder(rows); }),
            (rows / "energies.npy").string() +
                ": is a [10000, 10] array (replica, snapshot), but the run has K = 10 replicas (transposed? save it "
                "as [K, N])");

  // Text faults name the line and the field as well as the item; comment and header lines count.
  const std::filesystem::path bad = folder("bad");
  for (const char* name : {"beta.dat", "temp_index.dat"}) std::filesystem::copy_file(bundled + name, bad / name);
  std::string energies = "# comment\nu1 u2 u3 u4 u5 u6 u7 u8 u9 u10\n";
  for (int line = 0; line < 10000; ++line) {
    for (int k = 1; k <= 10; ++k)
      energies += (line == 497 && k == 4 ? "1.0.0" : "1.5") + std::string(k == 10 ? "\n" : " ");
  }
  vorpel_test::write_bytes(bad / "energies.dat", energies);
  EXPECT_EQ(error_of([&] { analyse_folder(bad); }),
            (bad / "energies.dat").string() + ":500:4 (item 4974): Bad real number");
}

// A run whose report is the driver's reads the state indices and the observable while the engine sets
// up. Whatever fails, and in whichever files, the failure is the one reading every file first and then
// checking them in turn gives: a read fault of a later file comes before a check fault of an earlier
// one, and a check fault of the state indices before a failure of the set-up (here a progress hook
// that throws).
TEST_F(InputForms, ReadingDuringTheSetUpFailsAsReadingFirstDoes) {
  constexpr std::size_t K = 2;
  constexpr std::size_t N = 300;
  const auto values = [](std::size_t count, const std::function<std::string(std::size_t)>& value) {
    std::string text;
    for (std::size_t j = 0; j < count; ++j) text += value(j) + (j % K == K - 1 ? "\n" : " ");
    return text;
  };
  const std::string u = values(K * N, [](std::size_t j) { return std::to_string(j % 7) + ".5"; });
  const auto l_of = [](std::size_t j) { return std::to_string((j + j / K) % K + 1); };  // a permutation
  const std::string l = values(K * N, l_of);
  const std::string l_bad = values(K * N, [&](std::size_t j) { return j == 100 ? std::string("3") : l_of(j); });
  const auto psi_of = [](std::size_t j) { return std::to_string(j / 40 % 3 + 1); };
  const std::string psi = values(K * N, psi_of);
  const std::string psi_unread = values(K * N, [&](std::size_t j) { return j == 250 ? std::string("x") : psi_of(j); });
  const std::string psi_zero = values(K * N, [&](std::size_t j) { return j == 7 ? std::string("0") : psi_of(j); });
  const std::string a = values(K * N, [](std::size_t j) { return std::to_string(j % 5) + ".25"; });
  const std::string a_unread = values(K * N, [](std::size_t j) { return j == 9 ? "1.0.0" : std::to_string(j % 5); });
  const std::string a_long = a + "1.0\n";

  enum Fault { none, in_reading, in_checks };
  struct Form {
    const char* name;
    const std::string* content;  // nullptr: the named file does not exist
    Fault fault;
  };
  const Form l_forms[] = {{"l fine", &l, none}, {"l out of range", &l_bad, in_checks}};
  const Form psi_forms[] = {{"psi fine", &psi, none},
                            {"psi unreadable", &psi_unread, in_reading},
                            {"psi from 0", &psi_zero, in_checks},
                            {"psi missing", nullptr, in_reading}};
  const Form a_forms[] = {
      {"a fine", &a, none}, {"a unreadable", &a_unread, in_reading}, {"a too long", &a_long, in_checks}};
  const std::filesystem::path run = folder("run");
  vorpel_test::write_bytes(run / "beta.dat", "1.0 0.5\n");
  vorpel_test::write_bytes(run / "energies.dat", u);
  for (const bool set_up_fails : {false, true}) {
    vorpel::study::Progress progress;
    if (set_up_fails) {
      progress.fraction = [](double, std::string_view) { throw textio::RunTimeError("the set-up stopped"); };
    }
    for (const Form& lf : l_forms) {
      for (const Form& pf : psi_forms) {
        for (const Form& af : a_forms) {
          SCOPED_TRACE(std::string(lf.name) + ", " + pf.name + ", " + af.name + (set_up_fails ? ", set-up fails" : ""));
          vorpel_test::write_bytes(run / "temp_index.dat", *lf.content);
          std::filesystem::remove(run / "psi_state.dat");
          if (pf.content) vorpel_test::write_bytes(run / "psi_state.dat", *pf.content);
          vorpel_test::write_bytes(run / "end-to-end-dist.dat", *af.content);
          Options options;
          options.data_dir = run.string();
          options.state_index_file = (run / "psi_state.dat").string();
          options.targets.push_back({1.0, std::nullopt});
          const vorpel::cli::Inputs inputs = vorpel::cli::resolve_inputs(options);
          vorpel::study::Results in_turn;
          const std::string expected = error_of([&] {
            const RunData data = vorpel::study::read_run_data(inputs, 3);
            in_turn = vorpel::study::analyse(settings_of(options, Extent::report), data, progress);
          });
          for (const std::int32_t threads : {1, 3}) {
            options.threads = threads;
            vorpel::study::Results overlapped;
            EXPECT_EQ(error_of([&] {
                        overlapped =
                            vorpel::study::analyse_files(settings_of(options, Extent::report), inputs, progress);
                      }),
                      expected);
            EXPECT_EQ(text_of(overlapped), text_of(in_turn));
          }
          // Every file is read before any is checked, each in the order temp_index, psi_state,
          // end-to-end-dist.
          std::string first = "no error";
          for (const Fault stage : {in_reading, in_checks}) {
            const std::pair<Fault, const char*> files[] = {
                {lf.fault, "temp_index.dat"}, {pf.fault, "psi_state.dat"}, {af.fault, "end-to-end-dist.dat"}};
            for (const auto& [fault, file] : files) {
              if (fault == stage && first == "no error") first = (run / file).string();
            }
          }
          if (set_up_fails && first == "no error") first = ": the set-up stopped";
          EXPECT_EQ(expected.substr(0, first.size()), first);
        }
      }
    }
  }
}

}  // namespace

namespace {

// The report's head (from the results just before the set-up) and the engine's lines, as Progress
// gives them while the analysis runs, are the first lines of its finished report, for either
// estimator, with and without a state range, a discard and a single temperature.
TEST(Analyse, ProgressGivesTheReportsFirstLinesWhileItRuns) {
  const RunData read = vorpel::study::read_run_data(bundled_inputs());
  const std::vector<double> beta(read.beta_l.values.begin(), read.beta_l.values.end());
  const std::vector<double> u(read.u_kn.values.begin(), read.u_kn.values.end());
  const std::vector<std::int32_t> l(read.l_kn.values.begin(), read.l_kn.values.end());
  const std::vector<std::int32_t> psi(read.psi_kn->values.begin(), read.psi_kn->values.end());
  const RunData data{held(beta, "beta"),  held(u, "u_kn"), held(l, "l_kn"),
                     held(psi, "psi_kn"), std::nullopt,    std::nullopt};
  for (const bool binned : {false, true}) {
    for (const bool more : {false, true}) {
      Options options;
      options.targets.push_back({1.6769721375692996, std::nullopt});
      if (binned) options.estimator = vorpel::Estimator::binned;
      if (more) {
        options.state_range = vorpel::study::StateRange{-180.0, 180.0};
        options.state_bins = 36;
        options.discard = vorpel::study::Discard{true, 0};
      }
      std::string live;
      std::size_t heads = 0;
      std::size_t head = 0;
      vorpel::study::Progress progress;
      progress.set_up = [&](const vorpel::study::Results& so_far) {
        ++heads;
        live += vorpel::report::write_text_head(so_far);
        head = live.size();
      };
      progress.line = [&](std::string_view line) { live += line; };
      const std::string report = text_of(vorpel::study::analyse(settings_of(options), data, progress));
      EXPECT_EQ(heads, 1u);
      // Not the driver's report: its head has the run's health.
      if (more) {
        EXPECT_NE(live.find("Run health"), std::string::npos) << live;
      }
      EXPECT_GT(live.size(), head) << "the engine's lines";
      EXPECT_EQ(report.substr(0, live.size()), live) << "binned " << binned << ", more " << more;
    }
  }
}

}  // namespace
