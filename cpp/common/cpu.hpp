// What the running machine's processor offers, asked once: the vector
// kernels built for wider instruction sets are chosen at run time, so one
// build of the core serves every x86-64 machine.
#pragma once

namespace qelta {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// AVX2, and with `fma` also fused multiply-add.
inline bool cpu_has_avx2(bool fma = false) {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return static_cast<bool>(__builtin_cpu_supports("avx2"));
  }();
  static const bool with_fma = avx2 && __builtin_cpu_supports("fma");
  return fma ? with_fma : avx2;
}
#endif

}  // namespace qelta
