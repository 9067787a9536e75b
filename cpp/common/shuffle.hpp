// numpy's shuffles reproduced draw for draw: its bounded integers and the
// PCG64 bit generator behind numpy.random.default_rng.
#pragma once
#include <cstdint>

#include "common/types.hpp"

namespace qelta {

// numpy's random_interval: a value in [0, max] by rejection of draws masked
// to the smallest all-ones mask covering max; 32-bit draws while max fits in
// 32 bits, else 64-bit ones.
template <class Draw32, class Draw64>
uint64_t masked_interval(uint64_t max, Draw32&& draw32, Draw64&& draw64) {
  if (max == 0) return 0;
  uint64_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  uint64_t value;
  if (max <= 0xffffffffULL) {
    while ((value = (static_cast<uint64_t>(draw32()) & mask)) > max) {
    }
  } else {
    while ((value = (draw64() & mask)) > max) {
    }
  }
  return value;
}

// numpy's PCG64 (XSL-RR output of a 128-bit LCG) at a state its
// bit_generator.state reports; a 32-bit draw takes the low half of a 64-bit
// one and keeps the high half for the next.
struct Pcg64 {
  unsigned __int128 state = 0, inc = 0;
  bool has_uint32 = false;
  uint32_t uinteger = 0;

  uint64_t next64() {
    constexpr unsigned __int128 kMult =
        (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) + 4865540595714422341ULL;
    state = state * kMult + inc;
    const uint64_t x = static_cast<uint64_t>(state >> 64) ^ static_cast<uint64_t>(state);
    const unsigned rot = static_cast<unsigned>(state >> 122);
    return (x >> rot) | (x << ((64 - rot) & 63));
  }
  uint32_t next32() {
    if (has_uint32) {
      has_uint32 = false;
      return uinteger;
    }
    const uint64_t v = next64();
    has_uint32 = true;
    uinteger = static_cast<uint32_t>(v >> 32);
    return static_cast<uint32_t>(v);
  }
};

// q row orders of n rows into out (column-major, n x q): column j is the
// j-th Generator.permutation(n) that numpy draws from gen, which advances.
void generator_permutations(Index n, Index q, Pcg64& gen, Index* out);

}  // namespace qelta
