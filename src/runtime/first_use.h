// A process-wide object made on its first use and never destroyed, without
// the guard that a function's static takes. That guard says that a thread is
// making the object; a child forked meanwhile inherits it saying so, and its
// first caller would wait for good on a thread it does not have. Here the
// object is kept in a constant-initialised cell instead: threads that find
// the cell empty each make one, the first kept and the others dropped, so
// making one must do nothing but make it. A child of fork finds the object
// made or the cell empty, and then makes its own.
#pragma once

#include <atomic>

namespace corvane::runtime {

// The object in `cell` (a `static constinit std::atomic<T*>` starting null),
// made by `make` (returning a new T) when the cell is empty.
template <class T, class Make>
T& made_on_first_use(std::atomic<T*>& cell, Make make) {
  if (T* made = cell.load(std::memory_order_acquire)) [[likely]] return *made;
  T* fresh = make();
  T* kept = nullptr;
  if (cell.compare_exchange_strong(kept, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return *fresh;
  delete fresh;  // NOLINT(cppcoreguidelines-owning-memory): another thread's was kept
  return *kept;
}

}  // namespace corvane::runtime
