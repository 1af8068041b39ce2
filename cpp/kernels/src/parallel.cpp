#include "tessivo/kernels/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#include <pthread.h>

namespace tessivo::kernels {
namespace {

thread_local bool in_worker = false;
// The stop flag of the loop this thread runs (a caller's, or the loop a worker helps).
thread_local const std::atomic<bool>* stop_flag = nullptr;

bool raised(const std::atomic<bool>* flag) { return flag && flag->load(std::memory_order_relaxed); }

// CPUs this process may run on.
std::size_t available_cpus() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// TESSIVO_NUM_THREADS when it is a positive integer, else the CPUs available.
std::size_t initial_budget() {
  const std::size_t n = parse_thread_count(std::getenv("TESSIVO_NUM_THREADS"));
  return n ? n : available_cpus();
}

// Workers start when a loop first needs them, so the process holds no more
// threads than its loops have used, and never more than the budget allows.
class Pool {
 public:
  explicit Pool(std::size_t budget) : budget_(budget) { limit_ = budget - 1; }

  std::size_t budget() const { return budget_.load(std::memory_order_relaxed); }

  // Makes up to `want` workers available (within the budget) and returns how many are.
  std::size_t reserve(std::size_t want) {
    std::lock_guard lock(mu_);
    want = std::min(want, limit_);
    while (workers_.size() < want) {
      auto w = std::make_unique<Worker>();
      try {
        w->thread = std::thread([this, p = w.get()] { run(p); });
      } catch (const std::system_error&) {
        break;  // the system refuses more threads: run with those there are
      }
      workers_.push_back(std::move(w));
    }
    return std::min(want, workers_.size());
  }

  void set_budget(std::size_t n) {
    n = std::max<std::size_t>(n, 1);
    std::vector<std::unique_ptr<Worker>> surplus;
    {
      std::lock_guard lock(mu_);
      budget_.store(n, std::memory_order_relaxed);
      limit_ = n - 1;
      while (workers_.size() > limit_) {
        workers_.back()->quit = true;
        surplus.push_back(std::move(workers_.back()));
        workers_.pop_back();
      }
    }
    cv_.notify_all();
    for (auto& w : surplus) w->thread.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  struct Worker {
    std::thread thread;
    bool quit = false;  // guarded by mu_
  };

  void run(Worker* self) {
    in_worker = true;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return self->quit || !jobs_.empty(); });
        // A quitting worker leaves queued jobs to the others: every loop's caller
        // works through all of its chunks itself, so none is left undone.
        if (self->quit) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::atomic<std::size_t> budget_;
  std::size_t limit_;  // workers allowed: budget - 1; guarded by mu_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Pools are leaked on purpose: joining threads during interpreter shutdown can
// deadlock, and a forked child must not touch its parent's pool (below).
std::atomic<Pool*> current_pool{nullptr};
std::atomic<std::size_t> inherited_budget{0};  // a forked child's budget, from its parent's pool

Pool& pool() {
  Pool* p = current_pool.load(std::memory_order_acquire);
  if (p) return *p;
  const std::size_t inherited = inherited_budget.load(std::memory_order_relaxed);
  auto* fresh = new Pool(inherited ? inherited : initial_budget());
  if (current_pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made the pool first; this one has no workers yet
  return *p;
}

// A forked child has only the thread that forked: its copy of the pool lists workers
// that do not exist, and its lock or queue may have been copied mid-use. The child
// leaves that copy alone (destroying it would join the missing threads) and makes a
// fresh pool with the same budget when it next needs one; workers start as loops ask.
void reset_pool_in_child() {
  if (Pool* old = current_pool.load(std::memory_order_relaxed)) {
    inherited_budget.store(old->budget(), std::memory_order_relaxed);
    current_pool.store(nullptr, std::memory_order_relaxed);
  }
}

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &reset_pool_in_child);

}  // namespace

const std::atomic<bool>* exchange_stop_flag(const std::atomic<bool>* flag) noexcept {
  const std::atomic<bool>* previous = stop_flag;
  stop_flag = flag;
  return previous;
}

bool stop_requested() noexcept { return raised(stop_flag); }

std::size_t parallel_threads() { return pool().budget(); }

void set_parallel_threads(std::size_t n) { pool().set_budget(n); }

void parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body,
                  std::size_t min_chunk) {
  if (n == 0) return;
  min_chunk = std::max<std::size_t>(min_chunk, 1);
  const std::atomic<bool>* flag = stop_flag;
  if (raised(flag)) throw Interrupted();
  const std::size_t threads = in_worker ? 1 : parallel_threads();
  if (threads <= 1 || n <= min_chunk) {
    body(0, n);
    if (raised(flag)) throw Interrupted();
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
  auto work = [st, &body, n, chunk, nchunks, flag] {
    const std::atomic<bool>* outer = stop_flag;
    stop_flag = flag;  // the chunks and their nested loops see the caller's flag
    for (;;) {
      std::size_t c = st->next.fetch_add(1);
      if (c >= nchunks) break;
      try {
        std::size_t b = c * chunk;
        if (!raised(flag)) body(b, std::min(n, b + chunk));
      } catch (...) {
        std::lock_guard lock(st->mu);
        if (!st->error) st->error = std::current_exception();
      }
      if (st->done.fetch_add(1) + 1 == nchunks) {
        std::lock_guard lock(st->mu);
        st->cv.notify_all();
      }
    }
    stop_flag = outer;
  };
  const std::size_t helpers = pool().reserve(std::min(threads - 1, nchunks - 1));
  for (std::size_t i = 0; i < helpers; ++i) pool().submit(work);
  work();
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->done.load() == nchunks; });
  }
  if (raised(flag)) throw Interrupted();
  if (st->error) std::rethrow_exception(st->error);
}

}  // namespace tessivo::kernels
