// Vector plumbing of the split search's kernels: GCC vector types of the
// machine's register width, loads and stores, lane shuffles, and the
// instruction-set builds of each kernel with the run-time pick between them.
// Kept apart so that every kernel family shares one notion of a vector and
// one dispatch, and the kernels' files hold arithmetic only.
#pragma once
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#include <immintrin.h>  // declares the vector builtins (lanes_sqrt) outside their target functions
#endif

#include "common/types.hpp"
#include "tree/split/internal.hpp"

namespace qelta {
QELTA_SPLIT_NAMESPACE {

// The hot loops get an AVX2/FMA build next to the baseline one, picked at run
// time, so the package stays portable. The pick goes by instruction-set level:
// an "arch=<cpu>" clone is picked only on that very processor model.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QELTA_HOT __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QELTA_HOT
#endif
// The body of a hot function shared by its variants: inlined into each
// clone, so that it is built for the clone's instruction set.
#if defined(__GNUC__)
#define QELTA_INLINE __attribute__((always_inline))
#else
#define QELTA_INLINE
#endif

// Arrays read by vectors are laid out in groups of kVec doubles (one AVX-512
// register) whatever the machine, so the layout never depends on it.
constexpr int kVec = 8;
// The kernels that read them work in vectors of V doubles, V the width of the
// machine's registers (see simd_width): a vector wider than the registers is
// split by the compiler into pieces that go through the stack, which made the
// AVX2 build several times slower than the AVX-512 one. Each lane's arithmetic
// is the same at every width.
template <int V>
struct SimdOf {
  typedef double type __attribute__((vector_size(V * sizeof(double))));
};
template <int V>
using LanesOf = typename SimdOf<V>::type;
template <int V>
QELTA_INLINE inline LanesOf<V> ld(const double* p) {
  LanesOf<V> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class L>
QELTA_INLINE inline void st(double* p, const L& v) {
  std::memcpy(p, &v, sizeof v);
}

// Each lane's own number, 0 to V - 1: compared with a count, it masks off
// the lanes of a vector past the end of a row.
template <int V>
QELTA_INLINE inline LanesOf<V> lane_index() {
  LanesOf<V> lane = LanesOf<V>{} * 0.0;
  for (int l = 0; l < V; ++l) lane[l] = l;
  return lane;
}

// Sum of a vector's lanes.
template <int V>
QELTA_INLINE inline double lane_sum(const LanesOf<V>& v) {
  double s = 0.0;
  for (int l = 0; l < V; ++l) s += v[l];
  return s;
}

// V lanes' values of V entries (r[l] holds lane l's) turned into V entries'
// values of the lanes (r[j] holds entry j's), in registers.
#if defined(__clang__)
#define QELTA_SHUF(M, a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define QELTA_SHUF(M, a, b, ...) __builtin_shuffle(a, b, M{__VA_ARGS__})
#endif
template <int V>
struct MaskOf {
  typedef long long type __attribute__((vector_size(V * sizeof(long long))));
};
template <int V>
QELTA_INLINE inline void transpose(LanesOf<V>* r) {
  typedef typename MaskOf<V>::type Mask;
  typedef LanesOf<V> Lanes;
  if constexpr (V == 8) {
    Lanes t[8], u[8];
    for (int p = 0; p < 8; p += 2) {
      t[p] = QELTA_SHUF(Mask, r[p], r[p + 1], 0, 8, 2, 10, 4, 12, 6, 14);
      t[p + 1] = QELTA_SHUF(Mask, r[p], r[p + 1], 1, 9, 3, 11, 5, 13, 7, 15);
    }
    for (int p = 0; p < 8; p += 4) {
      u[p] = QELTA_SHUF(Mask, t[p], t[p + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[p + 1] = QELTA_SHUF(Mask, t[p + 1], t[p + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[p + 2] = QELTA_SHUF(Mask, t[p], t[p + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[p + 3] = QELTA_SHUF(Mask, t[p + 1], t[p + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int j = 0; j < 4; ++j) {
      r[j] = QELTA_SHUF(Mask, u[j], u[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[j + 4] = QELTA_SHUF(Mask, u[j], u[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  } else if constexpr (V == 4) {
    const Lanes t0 = QELTA_SHUF(Mask, r[0], r[1], 0, 4, 2, 6), t1 = QELTA_SHUF(Mask, r[0], r[1], 1, 5, 3, 7);
    const Lanes t2 = QELTA_SHUF(Mask, r[2], r[3], 0, 4, 2, 6), t3 = QELTA_SHUF(Mask, r[2], r[3], 1, 5, 3, 7);
    r[0] = QELTA_SHUF(Mask, t0, t2, 0, 1, 4, 5);
    r[1] = QELTA_SHUF(Mask, t1, t3, 0, 1, 4, 5);
    r[2] = QELTA_SHUF(Mask, t0, t2, 2, 3, 6, 7);
    r[3] = QELTA_SHUF(Mask, t1, t3, 2, 3, 6, 7);
  } else {
    static_assert(V == 2, "the transpose is written for two, four or eight values");
    const Lanes t0 = QELTA_SHUF(Mask, r[0], r[1], 0, 2), t1 = QELTA_SHUF(Mask, r[0], r[1], 1, 3);
    r[0] = t0;
    r[1] = t1;
  }
}
#undef QELTA_SHUF

// Square roots of V lanes in one instruction where the registers have one (the
// same correctly rounded values as std::sqrt). Written lane by lane, the
// library call's check for a negative argument kept the compiler from
// vectorising it, and a pivot's square roots then took longer than the rest
// of its step.
template <int V>
QELTA_INLINE inline LanesOf<V> lanes_sqrt(const LanesOf<V>& v) {
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
  if constexpr (V == 2) {
    return __builtin_ia32_sqrtpd(v);
  } else if constexpr (V == 4) {
    return __builtin_ia32_sqrtpd256(v);
  } else {
    static_assert(V == 8, "square roots are written for two, four or eight values");
    LanesOf<4> lo, hi;
    std::memcpy(&lo, &v, sizeof lo);
    std::memcpy(&hi, reinterpret_cast<const double*>(&v) + 4, sizeof hi);
    lo = __builtin_ia32_sqrtpd256(lo);
    hi = __builtin_ia32_sqrtpd256(hi);
    LanesOf<V> r;
    std::memcpy(&r, &lo, sizeof lo);
    std::memcpy(reinterpret_cast<double*>(&r) + 4, &hi, sizeof hi);
    return r;
  }
#else
  double a[V];
  st(a, v);
  for (int l = 0; l < V; ++l) a[l] = std::sqrt(a[l]);
  return ld<V>(a);
#endif
}

// Register width in doubles: 8 where the AVX-512 build runs, 4 for AVX2, 2
// otherwise; the same instruction-set levels the clones are picked by.
// QELTA_SIMD_WIDTH (2 or 4) narrows it, so that the narrower builds can be
// checked against the machine's own; it never widens it.
inline int simd_width() {
  static const int width = [] {
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
    int w = __builtin_cpu_supports("x86-64-v4") ? 8 : __builtin_cpu_supports("x86-64-v3") ? 4 : 2;
#else
    int w = 2;
#endif
    if (const char* env = std::getenv("QELTA_SIMD_WIDTH")) {
      const int v = std::atoi(env);
      if ((v == 2 || v == 4) && v < w) w = v;
    }
    return w;
  }();
  return width;
}

// One build of a vector kernel per register width, each for its instruction
// set, and a call that picks the one for this machine. A kernel's header
// declares the builds and holds the pick (QELTA_WIDTHS_DECL), so that the
// pick is made in the caller; the kernel's own file builds them
// (QELTA_WIDTHS_DEF) from its name##_impl<V>.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define QELTA_TARGET_8 __attribute__((target("arch=x86-64-v4")))
#define QELTA_TARGET_4 __attribute__((target("arch=x86-64-v3")))
#else
#define QELTA_TARGET_8
#define QELTA_TARGET_4
#endif
#define QELTA_WIDTHS_DECL(ret, name, params, args) \
  QELTA_TARGET_8 ret name##_w8 params;             \
  QELTA_TARGET_4 ret name##_w4 params;             \
  ret name##_w2 params;                            \
  inline ret name params {                         \
    switch (simd_width()) {                        \
      case 8: return name##_w8 args;               \
      case 4: return name##_w4 args;               \
      default: return name##_w2 args;              \
    }                                              \
  }
#define QELTA_WIDTHS_DEF(ret, name, params, args)                     \
  QELTA_TARGET_8 ret name##_w8 params { return name##_impl<8> args; } \
  QELTA_TARGET_4 ret name##_w4 params { return name##_impl<4> args; } \
  ret name##_w2 params { return name##_impl<2> args; }

}  // namespace split
}  // namespace qelta
