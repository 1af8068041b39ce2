// Long kernel calls that Ctrl-C can stop.
//
// Python handles signals in the main thread only, between bytecodes, so a kernel
// running there with the GIL released would hold a KeyboardInterrupt back until it
// finished. Instead the kernel runs on a helper thread while the calling thread
// waits, looking at pending signals a few times a second; when a handler raises, it
// raises the kernel's stop flag (the loops skip their remaining chunks), waits for
// the kernel to leave and re-raises the handler's error. Kernels never call Python.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tessivo/kernels/parallel.hpp"

namespace tessivo_py {

namespace py = pybind11;

// Runs f() with the GIL released; call with the GIL held. f must not touch Python.
template <class F>
void run_interruptible(F&& f) {
  if (!_PyOS_IsMainThread()) {  // other threads never see signals: nothing to watch
    py::gil_scoped_release release;
    f();
    return;
  }
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::thread runner;
  {
    py::gil_scoped_release release;
    try {
      runner = std::thread([&] {
        {
          tessivo::kernels::StopScope scope(&stop);
          try {
            f();
          } catch (...) {
            error = std::current_exception();
          }
        }
        std::lock_guard lock(mu);
        done = true;
        cv.notify_one();
      });
    } catch (const std::system_error&) {
      f();  // no thread to spare: run here, to the end
      return;
    }
  }
  std::optional<py::error_already_set> signal;
  for (;;) {
    bool finished;
    {
      py::gil_scoped_release release;
      std::unique_lock lock(mu);
      finished = cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    }
    if (finished) break;
    if (!signal && PyErr_CheckSignals() < 0) {
      signal.emplace();  // takes the handler's error; raised once the kernel has left
      stop.store(true, std::memory_order_relaxed);
    }
  }
  {
    py::gil_scoped_release release;
    runner.join();
  }
  if (signal) throw std::move(*signal);
  if (error) std::rethrow_exception(error);
}

}  // namespace tessivo_py
