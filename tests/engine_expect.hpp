#pragma once
// Expectations shared by the engine's tests: the bits of a result, an exact run-time error, and the
// variants of the lag kernels to run them with.

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_choice.hpp"
#include "textio/error.hpp"
#include "vorpel/array.hpp"

namespace vorpel_test {

// The bit patterns of a view's values, to compare results bit for bit (and NaN with NaN).
inline std::vector<std::uint64_t> bits_of(vorpel::View1<const double> values) {
  std::vector<std::uint64_t> bits;
  for (std::int32_t i = 1; i <= values.extent(); ++i) bits.push_back(std::bit_cast<std::uint64_t>(values(i)));
  return bits;
}

// Expects `call` to throw a RunTimeError with exactly this message and path.
template <class Call>
void expect_error(Call call, const std::string& message, const std::string& path = "") {
  try {
    call();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const textio::RunTimeError& error) {
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.path(), path);
  }
}

// Every variant of the lag kernels this processor can run, the default first (AVX-512 for the binless
// terms, where the processor has it, in that one alone; the others run their AVX2 or SSE2 loops).
inline std::vector<vorpel::detail::KernelChoice> kernel_variants() {
  const vorpel::detail::KernelChoice best = vorpel::detail::kernel_choice();
  std::vector<vorpel::detail::KernelChoice> variants = {best};
  for (const bool avx2 : {false, true}) {
    for (const bool bytes : {false, true}) {
      if ((avx2 && !best.avx2) || (avx2 == best.avx2 && bytes == best.byte_state_bins)) continue;
      variants.push_back({avx2, bytes});
    }
  }
  return variants;
}

inline std::string describe(const vorpel::detail::KernelChoice& choice) {
  return std::string(choice.avx512 ? "AVX-512"
                     : choice.avx2 ? "AVX2"
                                   : "SSE2") +
         (choice.byte_state_bins ? ", byte" : ", integer") + " state bins";
}

// Runs the lag kernels in one variant while it lives, then in the one before.
class ScopedKernelChoice {
 public:
  explicit ScopedKernelChoice(const vorpel::detail::KernelChoice& choice) : before_(vorpel::detail::kernel_choice()) {
    vorpel::detail::kernel_choice() = choice;
  }
  ~ScopedKernelChoice() { vorpel::detail::kernel_choice() = before_; }
  ScopedKernelChoice(const ScopedKernelChoice&) = delete;
  ScopedKernelChoice& operator=(const ScopedKernelChoice&) = delete;

 private:
  vorpel::detail::KernelChoice before_;
};

}  // namespace vorpel_test
