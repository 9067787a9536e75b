// Shape and index checks of the binding layer. The core trusts the lengths
// and positions it is handed (it reads through raw Eigen and vector indexing),
// so every entry point checks them here first and raises ValueError with one
// line naming the function and the arrays that disagree.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "common/types.hpp"

namespace qelta_bind::check {

using qelta::Index;

[[noreturn]] inline void fail(const char* fn, const std::string& what) {
  throw pybind11::value_error(std::string(fn) + ": " + what);
}

// Two counts that must agree: "fn: rows of X (5) and length of y (4) differ".
inline void same(const char* fn, const char* what_a, Index a, const char* what_b, Index b) {
  if (a != b)
    fail(fn, std::string(what_a) + " (" + std::to_string(a) + ") and " + what_b + " (" + std::to_string(b) +
                 ") differ");
}

inline void at_least(const char* fn, const char* what, Index v, Index lo) {
  if (v < lo) fail(fn, std::string(what) + " must be at least " + std::to_string(lo) + ", got " + std::to_string(v));
}

// Every entry of ix is a position in [0, n).
template <class Seq>
void positions(const char* fn, const char* what, const Seq& ix, Index n, const char* of) {
  for (const auto& v : ix)
    if (static_cast<Index>(v) < 0 || static_cast<Index>(v) >= n)
      fail(fn, std::string(what) + " holds " + std::to_string(static_cast<Index>(v)) + ", outside 0.." +
                   std::to_string(n - 1) + " (" + of + ")");
}

// (train, test) pairs of row positions of an n-row array.
template <class Folds>
void folds(const char* fn, const Folds& fs, Index n) {
  for (const auto& f : fs) {
    positions(fn, "a fold's training rows", f.train, n, "rows of X");
    positions(fn, "a fold's test rows", f.test, n, "rows of X");
  }
}

}  // namespace qelta_bind::check
