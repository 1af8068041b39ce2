#include "tessivo/kernels/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tessivo::kernels {
namespace {

thread_local bool in_worker = false;

class Pool {
 public:
  explicit Pool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      threads_.emplace_back([this] { run(); });
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  std::size_t size() const { return threads_.size(); }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    in_worker = true;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (stop_ && jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// CPUs this process may run on.
std::size_t available_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// TESSIVO_NUM_THREADS (a positive integer) caps the threads a loop uses; read on
// every loop so that it can be changed while the process runs (benchmarks compare
// thread counts in one process).
std::size_t thread_limit() {
  const char* v = std::getenv("TESSIVO_NUM_THREADS");
  if (!v || !*v) return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n > 0 ? static_cast<std::size_t>(n) : 0;
}

Pool& pool() {
  // Leaked on purpose: joining threads during interpreter shutdown can deadlock.
  static Pool* p = new Pool(available_cpus() - 1);
  return *p;
}

}  // namespace

std::size_t parallel_threads() {
  const std::size_t all = pool().size() + 1, limit = thread_limit();
  return limit ? std::min(all, limit) : all;
}

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t min_chunk) {
  if (n == 0) return;
  min_chunk = std::max<std::size_t>(min_chunk, 1);
  const std::size_t threads = in_worker ? 1 : parallel_threads();
  if (threads <= 1 || n <= min_chunk) {
    body(0, n);
    return;
  }
  // A few chunks per thread balances uneven work without much scheduling cost.
  std::size_t chunk = std::max(min_chunk, (n + threads * 4 - 1) / (threads * 4));
  const std::size_t nchunks = (n + chunk - 1) / chunk;

  struct State {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mu;
    std::condition_variable cv;
    std::exception_ptr error;
  };
  auto st = std::make_shared<State>();
  auto work = [st, &body, n, chunk, nchunks] {
    for (;;) {
      std::size_t c = st->next.fetch_add(1);
      if (c >= nchunks) return;
      try {
        std::size_t b = c * chunk;
        body(b, std::min(n, b + chunk));
      } catch (...) {
        std::lock_guard lock(st->mu);
        if (!st->error) st->error = std::current_exception();
      }
      if (st->done.fetch_add(1) + 1 == nchunks) {
        std::lock_guard lock(st->mu);
        st->cv.notify_all();
      }
    }
  };
  const std::size_t helpers = std::min(threads - 1, nchunks - 1);
  for (std::size_t i = 0; i < helpers; ++i) pool().submit(work);
  work();
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done.load() == nchunks; });
  }
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace tessivo::kernels
