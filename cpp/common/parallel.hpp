// Error handling for OpenMP loops over independent items.
//
// An exception that leaves an OpenMP region terminates the process, so every
// item of a parallel loop runs under a guard that stores its error instead.
// After the loop the error of the lowest failing item is rethrown: which
// error the caller sees does not depend on the thread count or the schedule.
// Items above a failed one are skipped (their results are never read).
#pragma once
#include <atomic>
#include <exception>
#include <limits>

#include "common/types.hpp"

namespace qelta {

class ItemErrors {
 public:
  // Runs body() for item i; an exception it throws is recorded, never propagated.
  template <class Body>
  void run(Index i, Body&& body) noexcept {
    if (i > first_.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      record(i, std::current_exception());
    }
  }

  // Call after the loop, outside the parallel region.
  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  static constexpr Index kNone = std::numeric_limits<Index>::max();

  void record(Index i, std::exception_ptr e) noexcept {
#pragma omp critical(qelta_item_errors)
    {
      if (i < first_.load(std::memory_order_relaxed)) {
        first_.store(i, std::memory_order_relaxed);
        error_ = e;
      }
    }
  }

  std::atomic<Index> first_{kNone};
  std::exception_ptr error_;
};

}  // namespace qelta
