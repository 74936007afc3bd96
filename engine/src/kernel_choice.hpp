#pragma once
// The variants of the engine's vector kernels. Every variant gives the same bits; the defaults are the
// fastest the processor allows, and the white-box tests select each variant in turn.

namespace vorpel::detail {

struct KernelChoice {
  // The lag kernels' cross sums and the binless passes' terms in AVX2 vectors (else SSE2, the x86-64
  // baseline), only where the processor reports AVX2.
  bool avx2 = false;
  // The PMF's local state bins read as bytes when they fit one (else as 32-bit integers).
  bool byte_state_bins = true;
  // The binless passes' terms in AVX-512 vectors of eight temperatures (else as avx2 says), only where
  // the processor reports AVX-512F.
  bool avx512 = false;
};

// The process's choice. Changed only by tests, while no analysis runs.
inline KernelChoice& kernel_choice() {
  static KernelChoice choice = [] {
    KernelChoice c;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    c.avx2 = __builtin_cpu_supports("avx2");
    c.avx512 = __builtin_cpu_supports("avx512f");
#endif
    return c;
  }();
  return choice;
}

}  // namespace vorpel::detail
