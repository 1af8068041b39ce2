// Execution context of one evaluation: price-leaf tables, price-request allocation,
// universe mask, and ThreadingRunscope with its shared pool of four worker threads.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>

#include "tessivo_py/byteorder.hpp"
#include "tessivo_py/errors.hpp"
#include "tessivo_py/frames.hpp"
#include "tessivo_py/imports.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;

namespace {

struct State {
  py::object mod;
  py::object async_result, udl_abstract, fixed_factor, data_unavailable;
  py::object volume, volume_unadjusted;
  py::object adjusted_set, unadjusted_set, either_set, pricing_set;
  py::dict unadjusted_mapping;
  py::object thread_pool_class, settled_class, run_task;
  py::object pool;  // the shared fetch pool; null until first asked for
};
State* S = nullptr;

// The fetch pool all contexts share is made when a context first asks for it, so
// importing starts no threads. A forked child has none of the pool's threads, and
// its queues and locks may have been copied mid-use: the child sets that copy aside
// untouched (finalising it would wait on them) and makes its own pool on first use.
struct SharedPool {};

py::object shared_pool() {
  if (S->pool) return S->pool;
  // made under the import guard: the pool loads multiprocessing's queue modules
  py::object fresh = tessivo_py::under_import_guard([] { return S->thread_pool_class(4); });
  if (S->pool) {  // another thread made one while this one was starting threads
    fresh.attr("close")();
    return S->pool;
  }
  S->pool = fresh;
  return fresh;
}

void set_pool_aside_in_child() {
  if (S->pool) S->pool.release();
}

// Depth of pool tasks running on this thread: nonzero on the fetch pool's workers.
// An evaluation started from a task there (a user leaf that evaluates another
// factor) runs its own tasks inline: queued behind the task that waits for them,
// they would never start once every worker waits so.
thread_local int task_depth = 0;

struct TaskScope {
  TaskScope() { ++task_depth; }
  ~TaskScope() { --task_depth; }
};

// An error that is not an `Exception` (SystemExit, KeyboardInterrupt,
// GeneratorExit) raised by a task: the pool catches `Exception` only and would
// lose the worker and the result with it, leaving the lookup waiting for ever. The
// task returns it in this box and the lookup raises it.
struct Raised {
  py::object error;
};

// The error being raised, with its traceback, taken off the thread's error state.
py::object take_error() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (trace) PyException_SetTraceback(value, trace);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  return py::reinterpret_steal<py::object>(value);
}

[[noreturn]] void raise_again(const py::object& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// A fetch task, run once by whichever thread comes to it first: a pool worker that
// takes it off the queue, or the thread that looks its leaf up while it is still
// queued. A lookup so never waits for a task that has not started: leaves that wait
// (for threads of their own that evaluate factors, or for anything else) may hold
// every worker, and the tasks queued behind them still run.
struct Task {
  py::object fn;
  py::tuple args;
  std::atomic<bool> taken{false};
  bool take() { return !taken.exchange(true); }
};

// fn(*args): true and its value, or false and its error, taken off the thread.
std::pair<bool, py::object> call(const py::object& fn, const py::tuple& args) {
  PyObject* out = PyObject_Call(fn.ptr(), args.ptr(), nullptr);
  if (out) return {true, py::reinterpret_steal<py::object>(out)};
  return {false, take_error()};
}

py::object settled_result(std::pair<bool, py::object> outcome) {
  py::object result = S->settled_class();
  result.attr("_ok") = py::bool_(outcome.first);
  result.attr("_outcome") = outcome.second;
  return result;
}

// A pool task on a worker, marked as such. A task already run by its lookup returns
// None, which nothing reads: the lookup replaced the pending entry.
py::object run_task(Task& task) {
  if (!task.take()) return py::none();
  TaskScope scope;
  PyObject* out = PyObject_Call(task.fn.ptr(), task.args.ptr(), nullptr);
  if (out) return py::reinterpret_steal<py::object>(out);
  if (PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  return py::cast(Raised{take_error()});
}

// A task run at once on the worker that submits it, as a result already settled: an
// `AsyncResult` whose get() returns the value or raises the task's error.
py::object settled(py::object fn, py::tuple args) {
  TaskScope scope;
  return settled_result(call(fn, args));
}

// The value of a pending entry: the task run here when no worker has started it,
// else waited for. A task's error is raised and its entry stays pending (settled
// with that error, when run here), so the next lookup raises it again.
py::object pending_value(py::dict context, py::handle factor, py::object pending) {
  PyObject* held = PyObject_GetAttrString(pending.ptr(), "_task");
  if (!held) PyErr_Clear();
  py::object task = py::reinterpret_steal<py::object>(held);
  if (task && py::isinstance<Task>(task)) {
    Task& t = task.cast<Task&>();
    if (t.take()) {
      pending = settled_result(call(t.fn, t.args));
      context[factor] = pending;
    }
  }
  py::object value = pending.attr("get")();
  // a task's SystemExit, KeyboardInterrupt or GeneratorExit
  if (py::isinstance<Raised>(value)) raise_again(value.cast<const Raised&>().error);
  // A user's table in the other byte order is converted once, here.
  if (is_instance(value, tessivo_py::pandas().attr("DataFrame"))) value = tessivo_py::native_table(value);
  context[factor] = value;
  return value;
}

// Every entry still pending, settled in order: the error of a leaf that no lookup
// asked for (no stock had a valid day) still ends the evaluation.
void settle(py::object self) {
  py::object held = py::getattr(self, "_context", py::none());
  if (!PyDict_Check(held.ptr())) return;
  py::dict context = held;
  for (py::handle item : py::list(context.attr("items")())) {
    py::tuple entry = py::reinterpret_borrow<py::tuple>(item);
    if (is_instance(entry[1], S->async_result)) pending_value(context, entry[0], entry[1]);
  }
}

py::object ostrel() { return S->mod.attr("ostrel"); }

bool contains(const py::object& set, py::handle item) {
  int r = PySequence_Contains(set.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::tuple allocate_price_call(py::object factors) {
  py::list adjusted, unadjusted, either;
  for (py::handle f : factors)
    if (contains(S->adjusted_set, f)) adjusted.append(f);
  for (py::handle f : factors)
    if (contains(S->unadjusted_set, f)) unadjusted.append(f);
  for (py::handle f : factors)
    if (contains(S->either_set, f)) either.append(f);
  bool has_adj = py::len(adjusted) > 0, has_unadj = py::len(unadjusted) > 0;
  if (has_adj && !has_unadj) {
    for (py::handle f : either) adjusted.append(f);
    if (!contains(adjusted, S->volume)) adjusted.append(S->volume);
    return py::make_tuple(S->volume, adjusted, py::list());
  }
  if (!has_adj && has_unadj) {
    for (py::handle f : either) unadjusted.append(f);
    if (!contains(unadjusted, S->volume_unadjusted)) unadjusted.append(S->volume_unadjusted);
    return py::make_tuple(S->volume_unadjusted, py::list(), unadjusted);
  }
  if (contains(adjusted, S->volume)) {
    py::list rest = unadjusted;
    py::list out;
    for (py::handle f : rest) out.append(f);
    for (py::handle f : either) out.append(f);
    return py::make_tuple(S->volume, adjusted, out);
  }
  if (!contains(unadjusted, S->volume_unadjusted)) unadjusted.append(S->volume_unadjusted);
  py::list out;
  for (py::handle f : unadjusted) out.append(f);
  for (py::handle f : either) out.append(f);
  return py::make_tuple(S->volume_unadjusted, adjusted, out);
}

py::object get_universe_mask(py::object order_book_ids, py::object start_date, py::object end_date,
                             py::object universe) {
  if (universe.is_none()) return py::none();
  if (PyUnicode_Check(universe.ptr()) && universe.cast<std::string>() == "all") return py::none();
  py::object data = ostrel().attr("index_components")(universe, py::arg("start_date") = start_date,
                                                       py::arg("end_date") = end_date);
  if (data.is_none()) {
    throw py::value_error(
        py::str("unknown universe {!r}: the client has no index components for it").format(universe));
  }
  py::list keys(data.attr("keys")());
  py::object pd = tessivo_py::pandas();
  py::object columns = pd.attr("Index")(order_book_ids, py::arg("dtype") = "object");
  py::array_t<bool> cells({py::len(keys), py::len(columns)});
  {
    auto w = cells.mutable_unchecked<2>();
    Py_ssize_t r = 0;
    for (py::handle key : keys) {
      py::array_t<bool> row = columns.attr("isin")(py::list(data[key]));
      auto rr = row.unchecked<1>();
      for (Py_ssize_t c = 0; c < (Py_ssize_t)py::len(columns); ++c) w(r, c) = rr(c);
      ++r;
    }
  }
  return pd.attr("DataFrame")(cells, py::arg("index") = keys, py::arg("columns") = order_book_ids);
}

py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor, py::object start_date,
                                        py::object end_date, py::object universe) {
  py::object df = ostrel().attr("get_factor")(order_book_ids, factor, start_date, end_date,
                                              py::arg("universe") = universe, py::arg("expect_df") = true);
  if (df.is_none()) return py::none();
  return tessivo_py::long_to_wide(df[factor], py::none(), 0.0);
}

// Price tables of the given fields of one answer, in one pass over it: rows exactly
// `index`, missing pairs on answered dates read 0.
py::list price_tables(py::object answer, const py::list& fields, py::object index) {
  if (answer.is_none()) {
    // No price data for any code: no stock has a valid day.
    py::list out;
    for (std::size_t i = 0; i < fields.size(); ++i)
      out.append(tessivo_py::pandas().attr("DataFrame")(py::arg("index") = index, py::arg("columns") = py::list(),
                                                        py::arg("dtype") = "float64"));
    return out;
  }
  std::vector<py::object> series;
  for (py::handle f : fields) series.push_back(answer[f]);
  return tessivo_py::long_to_wide_many(answer.attr("index"), series, index, 0.0);
}

// Price tables of recent requests. Many factors are evaluated over one range in a
// row, each with its own look-back, so their requests differ in the first date and in
// the fields. The market never changes: the tables of one code list are kept over a
// span of dates covering the requests seen (a request reaching outside it, or asking
// another field, fetches the span widened to it), and a request inside it is served
// rows and columns of them, without asking the client or scattering into fresh
// memory. Each request gets its own frames, row slices that pandas copies before any
// write, so no context changes what another reads. Spans belong to the installed
// market (held weakly) and to the client's get_price as it was: another market or a
// replaced get_price starts afresh.
struct PriceMemo {
  static constexpr std::size_t budget = std::size_t(512) << 20;
  py::object market_ref = py::none(), get_price = py::none();
  // OrderedDict, least recent first: (adjust, codes) -> (dates, answered cells, {field: table}, bytes)
  py::object spans;

  void reset() { spans = py::module_::import("collections").attr("OrderedDict")(); }
  // Drops everything when the client's market or get_price is not the remembered one.
  void check_owner() {
    py::object market = ostrel().attr("get_market")();
    py::object get_price = ostrel().attr("get_price");
    py::object held = market_ref.is_none() ? py::none() : market_ref();
    if (!spans || !held.is(market) || !this->get_price.is(get_price)) {
      reset();
      market_ref = py::module_::import("weakref").attr("ref")(market);
      this->get_price = get_price;
    }
  }
};
PriceMemo* memo = nullptr;

py::object ask_price(py::object order_book_ids, py::object start_date, py::object end_date, const char* adjust,
                     const py::list& fields) {
  return ostrel().attr("get_price")(order_book_ids, start_date, end_date, py::arg("frequency") = "1d",
                                    py::arg("adjust_type") = adjust, py::arg("fields") = fields,
                                    py::arg("expect_df") = true);
}

// The position of the code level of an answer's index, or -1 when the answer is
// not the client's long form.
int code_level(py::object mi) {
  py::list names = mi.attr("names");
  if (names.size() != 2) return -1;
  int ob = -1;
  for (int i = 0; i < 2; ++i)
    if (!names[i].is_none() && py::str(names[i]).cast<std::string>() == "order_book_id") ob = i;
  return ob;
}

// The cells a span's answer holds, as a bool table over its dates and columns, found
// the first time a request asks for part of its dates; None when the answer's labels
// do not fall on them.
py::object answered_cells(py::tuple span, py::object columns) {
  py::list held = span[1];
  if (!held[1].is_none()) return held[1];
  py::object index = span[0], mi = held[0];
  py::object cells =
      tessivo_py::numpy().attr("zeros")(py::make_tuple(py::len(index), py::len(columns)), py::arg("dtype") = "bool");
  if (!mi.is_none()) {
    const int ob = code_level(mi);
    py::list levels = mi.attr("levels"), codes = mi.attr("codes");
    py::object col_of = columns.attr("get_indexer")(levels[ob]).attr("take")(codes[ob]);
    py::object row_of = index.attr("get_indexer")(levels[1 - ob]).attr("take")(codes[1 - ob]);
    if (py::len(row_of) &&
        (row_of.attr("min")().cast<long long>() < 0 || col_of.attr("min")().cast<long long>() < 0))
      return py::none();
    cells[py::make_tuple(row_of, col_of)] = true;
  }
  held[0] = py::none();
  held[1] = cells;
  return cells;
}

// The request's tables from a span holding its dates and fields, or None.
py::object serve(py::tuple span, py::object index, const py::list& fields) {
  py::dict tables = span[2];
  for (py::handle f : fields)
    if (!tables.contains(f)) return py::none();
  std::vector<std::int64_t> rows = tessivo_py::to_int64_vector(
      span[0].attr("get_indexer")(py::make_tuple(index[py::int_(0)], index[py::int_(-1)])));
  const std::int64_t n = static_cast<std::int64_t>(py::len(index));
  if (rows[0] < 0 || rows[1] - rows[0] + 1 != n) return py::none();
  py::object sl = py::reinterpret_steal<py::object>(PySlice_New(py::int_(rows[0]).ptr(), py::int_(rows[1] + 1).ptr(), nullptr));
  // Columns are the codes answered on these dates, as a fresh answer's would be: all
  // of the span's over its own dates.
  py::object cols = py::none();
  if (n != static_cast<std::int64_t>(py::len(span[0]))) {
    py::object cells = answered_cells(span, tables[fields[0]].attr("columns"));
    if (cells.is_none()) return py::none();
    py::object answered = cells[sl].attr("any")(py::arg("axis") = 0);
    if (!answered.attr("all")().cast<bool>()) cols = tessivo_py::numpy().attr("flatnonzero")(answered);
  }
  py::list out;
  for (py::handle f : fields) {
    py::object iloc = tables[f].attr("iloc");
    out.append(cols.is_none() ? iloc[sl] : iloc[py::make_tuple(sl, cols)]);
  }
  return out;
}

// The tables of one get_price request, scattered to `index`, through the memo.
py::list price_request(py::object order_book_ids, py::object start_date, py::object end_date, const char* adjust,
                       const py::list& fields, py::object index) {
  if (!S->mod.attr("_PRICE_MEMO").cast<bool>() || py::len(index) == 0)
    return price_tables(ask_price(order_book_ids, start_date, end_date, adjust, fields), fields, index);
  py::object key;
  try {
    key = py::make_tuple(adjust, py::tuple(order_book_ids));
    py::hash(key);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return price_tables(ask_price(order_book_ids, start_date, end_date, adjust, fields), fields, index);
  }
  memo->check_owner();
  PyObject* hit = PyDict_GetItemWithError(memo->spans.ptr(), key.ptr());
  if (!hit && PyErr_Occurred()) throw py::error_already_set();
  py::object first = index[py::int_(0)], last = index[py::int_(-1)];
  py::object span_index = index;
  py::list span_fields = fields;
  if (hit) {
    py::tuple span = py::reinterpret_borrow<py::tuple>(hit);
    py::object served = serve(span, index, fields);
    if (!served.is_none()) {
      if (memo->spans.contains(key)) memo->spans.attr("move_to_end")(key);
      return served;
    }
    // Widen an overlapping span to the request; a span elsewhere is replaced.
    py::object held = span[0];
    py::object lo = held[py::int_(0)], hi = held[py::int_(-1)];
    if (!(lo > last) && !(first > hi)) {
      span_fields = py::list();
      for (py::handle f : py::dict(span[2]).attr("keys")()) span_fields.append(f);
      for (py::handle f : fields)
        if (!span_fields.contains(f)) span_fields.append(f);
      if (lo < first) first = lo;
      if (hi > last) last = hi;
      span_index = tessivo_py::pandas().attr("to_datetime")(ostrel().attr("get_trading_dates")(first, last));
    }
    memo->spans.attr("pop")(key, py::none());
  }
  const bool widened = !span_index.is(index) || !span_fields.is(fields);
  py::object answer = widened ? ask_price(order_book_ids, first, last, adjust, span_fields)
                              : ask_price(order_book_ids, start_date, end_date, adjust, fields);
  py::list tables = price_tables(answer, span_fields, span_index);
  if (!py::len(tables)) return tables;
  py::object mi = answer.is_none() ? py::object(py::none()) : py::object(answer.attr("index"));
  if (!mi.is_none() && code_level(mi) < 0) {
    if (!widened) return tables;
    return price_tables(ask_price(order_book_ids, start_date, end_date, adjust, fields), fields, index);
  }
  // the answer's labels, kept to find its cells if a request asks for part of the dates
  std::size_t size = mi.is_none() ? 0 : py::len(mi) * 8;
  py::dict by_field;
  for (std::size_t i = 0; i < span_fields.size(); ++i) {
    by_field[span_fields[i]] = tables[i];
    size += tables[i].attr("to_numpy")().attr("nbytes").cast<std::size_t>();
  }
  py::list held;
  held.append(mi);
  held.append(py::none());
  py::tuple span = py::make_tuple(span_index, held, by_field, size);
  py::object served = serve(span, index, fields);
  if (size <= PriceMemo::budget) {
    memo->spans[key] = span;
    memo->spans.attr("move_to_end")(key);
    // Sizes summed afresh: another thread may have changed the memo meanwhile.
    auto held_bytes = [&]() {
      std::size_t n = 0;
      for (py::handle v : memo->spans.attr("values")()) n += py::tuple(py::reinterpret_borrow<py::object>(v))[3].cast<std::size_t>();
      return n;
    };
    while (py::len(memo->spans) > 1 && held_bytes() > PriceMemo::budget)
      memo->spans.attr("popitem")(py::arg("last") = false);
  }
  return served;
}

std::string node_name(py::handle factor) {
  if (PyObject_HasAttrString(factor.ptr(), "name")) return py::str(factor.attr("name"));
  return py::repr(factor);
}

// Resolves a stored value: waits for a pending fetch, refuses missing or stale tables,
// and aligns a table to the context's dates by label.
py::object resolve(py::object self, py::object factor) {
  py::dict context = self.attr("_context");
  py::object df = context[factor];
  if (is_instance(df, S->async_result)) df = pending_value(context, factor, df);
  py::object index = self.attr("index");
  py::object pd = tessivo_py::pandas();
  bool refuse = df.is_none();
  bool is_table = !refuse && is_instance(df, pd.attr("DataFrame"));
  if (is_table) {
    if (df.attr("empty").cast<bool>()) {
      refuse = true;
    } else if (py::len(index) == 0 || !df.attr("index")[py::int_(-1)].equal(index[py::int_(-1)])) {
      refuse = true;
    }
  }
  if (refuse) {
    py::object last = py::len(index) ? index[py::int_(-1)].attr("strftime")("%Y-%m-%d") : py::object(py::none());
    tessivo_py::raise("TessivoDataUnavailable",
                      py::str("factor {}@{} not available").format(node_name(factor), last));
  }
  if (is_table && !df.attr("index").attr("equals")(index).cast<bool>()) {
    df = df.attr("reindex")(index);
    context[factor] = df;
  }
  return df;
}

py::object get_mask_for(py::object self, py::object order_book_id) {
  py::object cached = self.attr("_mask_ob");
  if (!cached.is_none() && cached.equal(order_book_id)) return self.attr("_mask");
  py::dict context = self.attr("_context");
  py::object df = context[self.attr("_volume_factor")];
  py::object mask;
  py::object np = tessivo_py::numpy();
  if (contains(df.attr("columns"), order_book_id)) {
    mask = np.attr("greater")(df[order_book_id].attr("to_numpy")(), 0);
  } else {
    mask = np.attr("zeros")(self.attr("ndays"), py::arg("dtype") = "bool");
  }
  self.attr("_mask_ob") = order_book_id;
  self.attr("_mask") = mask;
  return mask;
}

py::object get_factor_value(py::object self, py::object factor, py::object order_book_id) {
  py::object df = resolve(self, factor);
  py::object mask = get_mask_for(self, order_book_id);
  py::object v;
  py::object pd = tessivo_py::pandas();
  if (is_instance(factor, S->fixed_factor)) {
    v = df[mask];
  } else if (contains(df.attr("columns"), order_book_id)) {
    v = df[order_book_id].attr("values")[mask];
  } else {
    v = tessivo_py::numpy().attr("full")(mask.attr("sum")(), NAN);
  }
  py::object sl = py::reinterpret_steal<py::object>(PySlice_New(factor.attr("shift").ptr(), Py_None, Py_None));
  return v[sl];
}

void runscope_init(py::object self, py::object leaves, py::object order_book_ids, py::object start_date,
                   py::object end_date, py::object universe) {
  py::object pd = tessivo_py::pandas();
  py::object index = pd.attr("to_datetime")(ostrel().attr("get_trading_dates")(start_date, end_date));
  self.attr("index") = index;
  py::object pool;  // asked for only when a leaf needs it: price leaves start no threads
  auto submit = [&](py::object fn, py::tuple args) {
    if (task_depth > 0) return settled(fn, args);  // on a worker: inline, see task_depth
    if (!pool) pool = self.attr("pool");
    auto task = std::make_shared<Task>();
    task->fn = fn;
    task->args = args;
    py::object held = py::cast(task);
    py::object result = pool.attr("apply_async")(S->run_task, py::arg("args") = py::make_tuple(held));
    result.attr("_task") = held;
    return result;
  };
  py::object fetch = S->mod.attr("_ensure_data_frame_get_factor");

  py::list non_pricing;
  for (py::handle f : leaves)
    if (!contains(S->pricing_set, f)) non_pricing.append(f);
  py::dict context;
  for (py::handle f : non_pricing) {
    if (is_instance(f, S->udl_abstract)) continue;
    context[f] = submit(fetch, py::make_tuple(order_book_ids, f.attr("name"), start_date, end_date, universe));
  }
  self.attr("_context") = context;
  py::dict user;
  for (py::handle f : leaves)
    if (is_instance(f, S->udl_abstract))
      user[f] = submit(f.attr("execute"), py::make_tuple(order_book_ids, start_date, end_date));
  context.attr("update")(user);

  py::list pricing;
  for (py::handle f : leaves)
    if (contains(S->pricing_set, f)) pricing.append(f);
  py::tuple alloc = allocate_price_call(pricing);
  self.attr("_volume_factor") = alloc[0];
  py::list adjusted = alloc[1], unadjusted = alloc[2];
  if (py::len(adjusted)) {
    py::list fields;
    for (py::handle f : adjusted) fields.append(f.attr("name"));
    py::list tables = price_request(order_book_ids, start_date, end_date, "post_volume", fields, index);
    for (std::size_t i = 0; i < adjusted.size(); ++i) context[adjusted[i]] = tables[i];
  }
  if (py::len(unadjusted)) {
    py::list fields;
    for (py::handle f : unadjusted) fields.append(S->unadjusted_mapping[f.attr("name")]);
    py::list tables = price_request(order_book_ids, start_date, end_date, "none", fields, index);
    for (std::size_t i = 0; i < unadjusted.size(); ++i) context[unadjusted[i]] = tables[i];
  }
  self.attr("_mask_ob") = py::none();
  self.attr("_mask") = py::none();
}

}  // namespace

PYBIND11_MODULE(runscope, m) {
  py::options options;
  options.disable_function_signatures();
  S = new State();
  S->mod = m;

  py::module_ mp = py::module_::import("multiprocessing.pool");
  m.attr("ThreadPool") = S->thread_pool_class = mp.attr("ThreadPool");
  py::class_<SharedPool>(m, "_SharedPool")
      .def("__get__", [](py::handle, py::handle, py::handle) { return shared_pool(); });
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                         py::cpp_function(&set_pool_aside_in_child));
  S->async_result = mp.attr("AsyncResult");
  m.attr("AsyncResult") = S->async_result;
  py::class_<Raised>(m, "_Raised");
  py::class_<Task, std::shared_ptr<Task>>(m, "_Task");
  S->run_task = py::cpp_function(&run_task, py::name("_run_task"));
  m.attr("_run_task") = S->run_task;
  ClassBuilder settled_result(m, "_SettledResult", py::make_tuple(S->async_result));
  settled_result.def_init([](py::object) {}, py::arg("self"))
      .def("ready", [](py::object) { return true; })
      .def("successful", [](py::object self) { return self.attr("_ok"); })
      .def("wait", [](py::object, py::object) {}, py::arg("timeout") = py::none())
      .def("get",
           [](py::object self, py::object) -> py::object {
             if (self.attr("_ok").cast<bool>()) return self.attr("_outcome");
             raise_again(self.attr("_outcome"));
           },
           py::arg("timeout") = py::none());
  S->settled_class = settled_result.cls();
  m.attr("pd") = py::module_::import("pandas");
  m.attr("np") = py::module_::import("numpy");
  m.attr("ostrel") = py::module_::import("ostrel");
  py::object Factor = py::module_::import("tessivo.leaf").attr("Factor");
  m.attr("Factor") = Factor;
  m.attr("AbstractUserDefinedLeafFactor") = S->udl_abstract =
      py::module_::import("tessivo.interface").attr("AbstractUserDefinedLeafFactor");
  S->fixed_factor = py::module_::import("tessivo.fix").attr("FixedFactor");
  m.attr("FixedFactor") = S->fixed_factor;
  m.attr("TessivoDataUnavailable") = S->data_unavailable =
      py::module_::import("tessivo.exception").attr("TessivoDataUnavailable");

  auto leaf_set = [&](std::initializer_list<const char*> names) {
    py::set s;
    for (const char* n : names) s.add(Factor(n));
    return s;
  };
  S->volume = Factor("volume");
  m.attr("VOLUME_FACTOR") = S->volume;
  S->adjusted_set = leaf_set({"open", "close", "high", "low", "volume"});
  m.attr("ADJUSTED_PRICING_FACTORS") = S->adjusted_set;
  S->either_set = leaf_set({"total_turnover", "num_trades"});
  m.attr("TURNOVER_NUM_TRADES") = S->either_set;
  S->volume_unadjusted = Factor("volume_unadjusted");
  m.attr("VOLUME_UNADJUSTED_FACTOR") = S->volume_unadjusted;
  m.attr("UNADJUSTED_PRICING_FACTORS") = S->unadjusted_set =
      leaf_set({"open_unadjusted", "close_unadjusted", "high_unadjusted", "low_unadjusted", "volume_unadjusted"});
  S->pricing_set = S->adjusted_set.attr("union")(S->unadjusted_set).attr("union")(S->either_set);
  m.attr("PRICING_FACTORS") = S->pricing_set;

  m.def("_allocate_price_call", &allocate_price_call, py::arg("factors"));
  // Reuse of recent price tables; tests and benchmarks switch it off to ask the client every time.
  m.attr("_PRICE_MEMO") = py::bool_(true);
  memo = new PriceMemo();
  m.def("_clear_price_memo", []() { memo->reset(); });

  py::dict mapping;
  for (auto [k, v] : {std::pair{"open_unadjusted", "open"}, {"close_unadjusted", "close"},
                      {"high_unadjusted", "high"}, {"low_unadjusted", "low"}, {"volume_unadjusted", "volume"},
                      {"total_turnover", "total_turnover"}, {"num_trades", "num_trades"}})
    mapping[py::str(k)] = py::str(v);
  S->unadjusted_mapping = mapping;
  m.attr("UNADJUSTED_FIELD_MAPPING") = S->unadjusted_mapping;

  m.def("get_universe_mask", &get_universe_mask, py::arg("order_book_ids"), py::arg("start_date"),
        py::arg("end_date"), py::arg("universe"));
  m.def("_ensure_data_frame_get_factor", &ensure_data_frame_get_factor, py::arg("order_book_ids"),
        py::arg("factor"), py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none());

  // The native long-to-wide reshaping behind the price and named-field tables.
  m.def("_long_to_wide", &tessivo_py::long_to_wide, py::arg("series"), py::arg("index"), py::arg("fill"));

  ClassBuilder scope(m, "ThreadingRunscope");
  scope.attr("pool", py::cast(SharedPool{}))
      .def_init(&runscope_init, py::arg("self"), py::arg("leaves"), py::arg("order_book_ids"),
                py::arg("start_date"), py::arg("end_date"), py::arg("universe") = py::none())
      .def_property("ndays", [](py::object self) { return py::int_(py::len(self.attr("index"))); })
      .def("update",
           [](py::object self, py::object factor, py::object value) {
             py::dict context = self.attr("_context");
             context[factor] = value;
           },
           py::arg("factor"), py::arg("value"))
      .def("get_mask_for", &get_mask_for, py::arg("order_book_id"))
      .def("get_factor_value", &get_factor_value, py::arg("factor"), py::arg("order_book_id"))
      .def("_resolve", &resolve, py::arg("factor"))
      .def("_settle", &settle);

  tessivo_py::text_signatures(m, {
      {"ThreadingRunscope", "(leaves, order_book_ids, start_date, end_date, universe=None)"},
      {"ThreadingRunscope.update", "(self, factor, value)"},
      {"ThreadingRunscope.get_mask_for", "(self, order_book_id)"},
      {"ThreadingRunscope.get_factor_value", "(self, factor, order_book_id)"},
      {"get_universe_mask", "(order_book_ids, start_date, end_date, universe)"},
  });
}
