// Large result tables whose memory goes back to a small pool of this module when
// the array dies. Evaluations over one range allocate tables of nearly one size
// again and again; taking a pooled block instead of fresh memory spares the kernel
// faulting and zeroing every page of it, work that runs on one lock for all threads.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace tessivo_py {

namespace py = pybind11;

class Recycler {
 public:
  static constexpr std::size_t min_bytes = std::size_t(1) << 20;  // smaller: malloc's own bins
  static constexpr std::size_t max_idle = std::size_t(256) << 20;  // idle bytes kept
  static constexpr std::size_t header = 64;                        // block size, keeps the data aligned

  // A block with room for `bytes` (pooled when one is at most a quarter larger); its
  // data starts `header` bytes in.
  char* take(std::size_t bytes) {
    {
      std::lock_guard<std::mutex> lock(m_);
      std::size_t best = idle_.size();
      for (std::size_t i = 0; i < idle_.size(); ++i) {
        std::size_t cap = capacity(idle_[i]);
        if (cap >= bytes && cap - bytes <= bytes / 4 && (best == idle_.size() || cap < capacity(idle_[best])))
          best = i;
      }
      if (best != idle_.size()) {
        char* b = idle_[best];
        idle_held_ -= capacity(b);
        idle_[best] = idle_.back();
        idle_.pop_back();
        return b;
      }
    }
    const std::size_t cap = (bytes + (std::size_t(1) << 21) - 1) & ~((std::size_t(1) << 21) - 1);
    char* b = static_cast<char*>(std::aligned_alloc(header, cap + header));
    if (!b) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(b) = cap;
    return b;
  }

  void give(char* b) {
    std::lock_guard<std::mutex> lock(m_);
    const std::size_t cap = capacity(b);
    if (idle_held_ + cap > max_idle) {
      // The pool is full: the oldest blocks go, so sizes of the current range stay.
      while (!idle_.empty() && idle_held_ + cap > max_idle) {
        idle_held_ -= capacity(idle_.front());
        std::free(idle_.front());
        idle_.erase(idle_.begin());
      }
      if (cap > max_idle) {
        std::free(b);
        return;
      }
    }
    idle_.push_back(b);
    idle_held_ += cap;
  }

 private:
  static std::size_t capacity(const char* b) { return *reinterpret_cast<const std::size_t*>(b); }
  std::mutex m_;
  std::vector<char*> idle_;
  std::size_t idle_held_ = 0;
};

inline Recycler& recycler() {
  static Recycler* r = new Recycler();  // never destroyed: arrays may outlive the module's statics
  return *r;
}

// An uninitialised rows x cols table, column-major or row-major, on recycled memory
// when large.
template <class T>
py::array recycled_table(py::ssize_t rows, py::ssize_t cols, bool column_major) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(T);
  std::vector<py::ssize_t> shape{rows, cols};
  if (bytes < Recycler::min_bytes) {
    return column_major ? py::array(py::array_t<T, py::array::f_style>(shape))
                        : py::array(py::array_t<T, py::array::c_style>(shape));
  }
  char* block = recycler().take(bytes);
  py::capsule owner(block, [](void* b) { recycler().give(static_cast<char*>(b)); });
  const py::ssize_t item = static_cast<py::ssize_t>(sizeof(T));
  std::vector<py::ssize_t> strides = column_major ? std::vector<py::ssize_t>{item, item * rows}
                                                  : std::vector<py::ssize_t>{item * cols, item};
  return py::array(py::dtype::of<T>(), shape, strides, reinterpret_cast<T*>(block + Recycler::header), owner);
}

}  // namespace tessivo_py
