#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "surface.hpp"
#include "textio/npy.hpp"
#include "vorpel/checks.hpp"

namespace vorpel::study {
namespace detail {
namespace {

// The largest index, the item of its first occurrence, and the largest index below it (0 if none),
// from blocks scanned apart.
struct Largest {
  std::int32_t value = std::numeric_limits<std::int32_t>::min();
  std::size_t item = 0;  // 1-based
  std::int32_t next = 0;
};

Largest largest_index(std::span<const std::int32_t> states, const Workers& workers) {
  constexpr std::int64_t grain = 1 << 18;
  std::vector<Largest> block_largest(states.size() / grain + 1);
  const std::int32_t blocks = scan_blocks(
      static_cast<std::int64_t>(states.size()), grain,
      [&](std::int32_t block, std::int64_t first, std::int64_t last) {
        Largest b;
        for (auto j = static_cast<std::size_t>(first); j <= static_cast<std::size_t>(last); ++j) {
          const std::int32_t state = states[j - 1];
          if (state > b.value) {
            if (b.item != 0) b.next = std::max(b.next, b.value);
            b.value = state;
            b.item = j;
          } else if (state < b.value && state > b.next) {
            b.next = state;
          }
        }
        block_largest[static_cast<std::size_t>(block - 1)] = b;
      },
      workers);
  Largest all;
  for (std::int32_t block = 0; block < blocks; ++block) {
    const Largest& b = block_largest[static_cast<std::size_t>(block)];
    if (b.value > all.value) {
      if (all.item != 0) all.next = std::max(all.next, all.value);
      all.value = b.value;
      all.item = b.item;
      all.next = std::max(all.next, b.next);
    } else {
      all.next = std::max(all.next, b.value < all.value ? b.value : b.next);
    }
  }
  return all;
}

// Without --state-bins the largest state index is the number of bins. A stray value far above the
// others (or above the number of snapshots, which cannot fill that many bins) would make millions of
// empty bins, so it is refused with the item that carries it.
void check_default_state_bins(const Largest& top, std::int64_t snapshots, const std::string& source) {
  const std::int64_t largest = top.value;
  const std::int64_t next = top.next;
  const bool far_above = largest > 1000 && largest > 10 * next;
  if (largest <= snapshots && !far_above) return;
  const std::string why = far_above ? "far above the other indices (the next largest is " + std::to_string(next) + ")"
                                    : "more than the K*N = " + std::to_string(snapshots) + " snapshots";
  throw RunTimeError("State index " + std::to_string(largest) + " of item " + std::to_string(top.item) +
                         " would make " + std::to_string(largest) +
                         " state bins (without --state-bins, the largest index), " + why +
                         ": a stray value? --state-bins NBINS sets the number of bins",
                     source);
}

}  // namespace

void check_counted_from_one(View1<const std::int32_t> indices, std::int32_t highest, std::int32_t top, const char* what,
                            const std::string& source, const Workers& workers) {
  try {
    check_index_range(indices, 1, highest, what, source, workers);
  } catch (const RunTimeError& error) {
    std::int32_t low = indices(1), high = indices(1);
    for (std::int32_t i = 1; i <= indices.extent(); ++i) {
      low = std::min(low, indices(i));
      high = std::max(high, indices(i));
    }
    if (low != 0 || high >= top) throw;
    throw RunTimeError(error.message() + ": indices count from 1 (these run from 0 to " + std::to_string(high) +
                           ": if they count from 0, add 1 to every one)",
                       error.path(), error.where());
  }
}

void check_finite(const InputArray<double>& input, const char* what, const Workers& workers) {
  vorpel::check_finite(View1<const double>(input.values.data(), static_cast<std::int32_t>(input.values.size())), what,
                       input.source, workers);
}

// The number of state bins (--state-bins, else the largest index) of the state indices psi_kn (of
// `input`, as_kn), checked.
std::int32_t check_state_indices(const InputArray<std::int32_t>& input, View2<const std::int32_t> psi_kn,
                                 const Settings& settings, const Workers& workers) {
  std::int32_t nbins = 0;
  if (settings.state_bins) {
    nbins = *settings.state_bins;
  } else {
    const Largest top = largest_index(input.values, workers);
    if (settings.state_range) {
      // The range is divided into the bins the indices were made with, which the largest index present
      // need not be: an empty last bin would shift every bin's coordinate.
      throw RunTimeError(
          "needs --state-bins NBINS, the number of bins the range was divided into (the largest "
          "state index present, " +
              std::to_string(top.value) + ", need not be that number)",
          "--state-range");
    }
    check_default_state_bins(top, static_cast<std::int64_t>(psi_kn.size()), input.source);
    nbins = std::max(1, top.value);
  }
  // Without --state-bins the bins grow with the indices: 1..36 is as good as 0..35.
  const std::int32_t top = settings.state_bins ? nbins : std::numeric_limits<std::int32_t>::max();
  check_counted_from_one(psi_kn.flat(), nbins, top, "State index", input.source, workers);
  return nbins;
}

View2<const double> check_observable(const InputArray<double>& input, std::int32_t K, std::int32_t N,
                                     const Workers& workers) {
  const View2<const double> a_kn = as_kn(input, K, N);
  check_finite(input, "Observable", workers);
  return a_kn;
}

textio::ReadSettings input_settings(std::int32_t threads) {
  textio::ReadSettings settings = read_settings(threads);
  settings.annotated = true;  // '#' comments, a header line of names, faults with their line and field
  return settings;
}

}  // namespace detail

std::vector<const InputFile*> Inputs::all() const {
  std::vector<const InputFile*> files = {&beta, &energies, &temp_index};
  if (state_index) files.push_back(&*state_index);
  if (surface_y) files.push_back(&*surface_y);
  if (free_energies) files.push_back(&*free_energies);
  if (observable) files.push_back(&*observable);
  return files;
}

RunData read_run_data(const Inputs& inputs, std::int32_t threads, const Progress& progress) {
  const textio::ReadSettings settings = detail::input_settings(threads);
  RunData data;
  // Each file is a stage of the display, with a bar as its chunks are parsed.
  const auto reading = [&](const InputFile& file) {
    textio::ReadSettings each = settings;
    if (progress.stage) progress.stage("reading " + file.path);
    if (progress.fraction) each.progress = [&progress](double done) { progress.fraction(done, {}); };
    return each;
  };
  data.beta_l = detail::read_whole<double>(inputs.beta, reading(inputs.beta));
  data.u_kn = detail::read_whole<double>(inputs.energies, reading(inputs.energies));
  data.l_kn = detail::read_whole<std::int32_t>(inputs.temp_index, reading(inputs.temp_index));
  if (inputs.surface) {
    const InputFile& x = *inputs.state_index;
    const InputFile& y = *inputs.surface_y;
    data.psi_kn = inputs.surface->coordinates
                      ? detail::surface_state_index(*inputs.surface, detail::read_whole<double>(x, reading(x)),
                                                    detail::read_whole<double>(y, reading(y)))
                      : detail::surface_state_index(*inputs.surface, detail::read_whole<std::int32_t>(x, reading(x)),
                                                    detail::read_whole<std::int32_t>(y, reading(y)));
  } else if (inputs.state_index && inputs.coordinate) {
    const InputFile& x = *inputs.state_index;
    data.psi_kn = detail::coordinate_state_index(*inputs.coordinate, detail::read_whole<double>(x, reading(x)));
  } else if (inputs.state_index) {
    data.psi_kn = detail::read_whole<std::int32_t>(*inputs.state_index, reading(*inputs.state_index));
  }
  if (inputs.free_energies)
    data.f_l = detail::read_whole<double>(*inputs.free_energies, reading(*inputs.free_energies));
  if (inputs.observable) data.a_kn = detail::read_whole<double>(*inputs.observable, reading(*inputs.observable));
  return data;
}

}  // namespace vorpel::study
