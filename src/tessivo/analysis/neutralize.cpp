// Neutralisation of one date's cross-section: the least-squares residuals of the
// factor values on industry dummies, log market capitalisation and/or style
// exposures, fitted through statsmodels' OLS without an added constant.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>

#include "tessivo_py/numeric.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;

namespace {

struct State {
  py::module_ np, pd, sm;
  py::object pinv_extended;  // statsmodels' pseudo-inverse with the singular values, as its OLS fit uses
};
State* S = nullptr;

// --- one BLAS thread ------------------------------------------------------------------
// A date's fit is a small SVD that OpenBLAS would spread over every core: more CPU
// for a slower wall time when idle, many times slower beside other work. The fits
// run at one BLAS thread. The limit is process-wide, so the section is counted
// across threads: the first to enter sets it, the last to leave restores the
// caller's setting.
//
// Limits go through one threadpoolctl controller of the BLAS libraries, made at the
// first fit and kept for the process: making one scans every mapped library
// (milliseconds), a limit through it costs microseconds. The fits' SVD runs on
// numpy's BLAS, loaded with numpy before this module, so the controller has it; a
// BLAS library loaded after the controller was made is left alone.
//
// Setting up and restoring run to their end: the caller's setting is read and kept
// before anything changes, so a step an interrupt lands in is run again from the
// start and the interrupt delivered once it is done; the caller's setting comes
// back whichever step the interrupt hit.
//
// threadpoolctl (from 3.8) lets only the thread that last changed OpenBLAS's limit change
// it again until that thread lets go, which its `with` block does on exit; the
// section lets go after each change the same way, so whichever thread leaves last
// can restore.
struct Blas {
  std::mutex mu;
  long depth = 0;        // threads inside (nested entries counted)
  py::module_ tpc;       // threadpoolctl
  py::object blas;       // the controller of the BLAS libraries, once made
  py::object caller;     // a limiter holding the caller's setting while the section may have changed it
  py::object ownership;  // threadpoolctl's per-thread count of open `with` blocks, if it keeps one
  py::object release;    // and its let-go of the hold on OpenBLAS's limit
};
Blas* B = nullptr;
thread_local long own_depth = 0;  // this thread's share of depth

// The lock is waited for without the GIL: its holder calls into Python.
std::unique_lock<std::mutex> lock_blas() {
  std::unique_lock<std::mutex> lock(B->mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  return lock;
}

// What a `with` block's end does to this thread's hold on the limit: let go of it
// unless one of the caller's own blocks on this thread is still open. Idempotent, so
// a step can be run again.
void let_go() {
  if (!B->ownership) return;
  py::object open = B->ownership.attr("count");
  const int held = PyObject_RichCompareBool(open.ptr(), py::int_(0).ptr(), Py_GT);
  if (held < 0) throw py::error_already_set();
  if (!held) B->release();
}

// Runs a step that changes the limit to its end, running it again when an interrupt
// lands inside it (the interrupt is delivered again afterwards). Hands back any other
// error the step raised.
std::optional<py::error_already_set> settle(void (*step)()) noexcept {
  bool interrupted = false;
  std::optional<py::error_already_set> error;
  for (int attempt = 0; attempt < 100; ++attempt) {
    error.reset();
    try {
      step();
      break;
    } catch (py::error_already_set& e) {
      error.emplace(std::move(e));
      if (!error->matches(PyExc_KeyboardInterrupt)) break;
      interrupted = true;
    } catch (const std::exception& e) {
      py::set_error(PyExc_RuntimeError, e.what());
      error.emplace();
      break;
    }
  }
  if (interrupted && !(error && error->matches(PyExc_KeyboardInterrupt))) PyErr_SetInterrupt();
  return error;
}

void restore_blas() noexcept {
  if (!B->caller) return;
  std::optional<py::error_already_set> error = settle([] {
    B->caller.attr("restore_original_limits")();
    let_go();
  });
  if (error) error->discard_as_unraisable("tessivo.analysis.neutralize: the BLAS thread limit");
  B->caller = py::object();  // kept until restored: a child forked meanwhile restores too
}

void set_up_blas() {
  if (!B->blas) B->blas = B->tpc.attr("ThreadpoolController")().attr("select")(py::arg("user_api") = "blas");
  std::optional<py::error_already_set> error = settle([] {
    if (!B->caller) B->caller = B->blas.attr("limit")();  // reads what is in force, changes nothing
    B->blas.attr("limit")(py::arg("limits") = 1, py::arg("user_api") = "blas");
    let_go();
  });
  if (error) {
    restore_blas();
    throw std::move(*error);
  }
}

void enter_one_blas_thread() {
  auto lock = lock_blas();
  if (B->depth == 0) set_up_blas();
  ++B->depth;
  ++own_depth;
}

void leave_one_blas_thread() noexcept {
  auto lock = lock_blas();
  if (B->depth == 0) return;
  --own_depth;
  if (--B->depth == 0) restore_blas();
}

// A forked child has only the forking thread: the section keeps that thread's
// entries, and the caller's setting comes back once none is left, also when another
// thread was setting up or restoring as the process forked. The lock may have been
// held by a thread the child does not have; the controller serves the child as well.
void blas_after_fork_in_child() {
  new (&B->mu) std::mutex();
  B->depth = own_depth;
  if (B->depth == 0) restore_blas();
}

struct OneBlasThread {
  OneBlasThread() { enter_one_blas_thread(); }
  ~OneBlasThread() { leave_one_blas_thread(); }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;
};

bool equals(py::handle a, const char* s) {
  const int r = PyObject_RichCompareBool(a.ptr(), py::str(s).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Industry dummy table: rows the cross-section's index, one int64 0/1 column per
// distinct tag. Every missing tag (NaN, None) falls into one all-zero column
// labelled NaN, however many distinct missing objects the tags hold.
py::object industry_dummies(py::handle tags, py::handle index) {
  py::object values = tags.attr("to_numpy")();
  py::tuple factorized = S->pd.attr("factorize")(values);
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes =
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
  if (!codes) throw py::error_already_set();
  py::list labels(factorized[1].attr("tolist")());
  const std::size_t rows = static_cast<std::size_t>(codes.size());
  const std::int64_t* c = codes.data();
  bool missing = false;
  for (std::size_t i = 0; i < rows; ++i) missing = missing || c[i] < 0;
  const std::size_t known = py::len(labels);
  if (missing) labels.append(S->np.attr("nan"));
  const std::size_t cols = py::len(labels);
  py::array_t<std::int64_t> dummies({rows, cols});
  std::int64_t* d = dummies.mutable_data();
  std::fill(d, d + rows * cols, 0);
  for (std::size_t i = 0; i < rows; ++i)
    if (c[i] >= 0 && static_cast<std::size_t>(c[i]) < known) d[i * cols + static_cast<std::size_t>(c[i])] = 1;
  py::object columns = S->pd.attr("Index")(labels, py::arg("dtype") = "object");
  return S->pd.attr("DataFrame")(dummies, py::arg("index") = index, py::arg("columns") = columns);
}

py::object residuals(py::handle series, py::handle exog, bool hasconst_false) {
  // The fit drops stocks missing any input; with none left there is nothing to fit.
  py::object present = exog.attr("notna")();
  if (py::isinstance(exog, S->pd.attr("DataFrame"))) present = present.attr("all")(py::arg("axis") = 1);
  if (!py::bool_(series.attr("notna")().attr("__and__")(present).attr("any")()))
    throw py::value_error(py::str("neutralize: expect at least one stock with a factor value and every regressor, got "
                                  "none of {}.")
                              .format(py::len(series)));
  py::dict kwargs;
  if (hasconst_false) kwargs["hasconst"] = false;
  kwargs["missing"] = "drop";
  // Rank-deficient designs (an all-zero dummy column, collinear regressors) are
  // expected: the pseudo-inverse fit gives the projection's residuals. fit() would
  // warn of them (the parameters are not unique), so its pseudo-inverse road is taken
  // here on the model's own arrays, step for step: beta = pinv(wexog) wendog, the
  // residuals endog - predict(beta), labelled by the model's rows as fit's are.
  OneBlasThread one_thread;
  py::object model = S->sm.attr("OLS")(series, exog, **kwargs);
  py::object pinv = py::tuple(S->pinv_extended(model.attr("wexog")))[0];
  py::object beta = S->np.attr("dot")(pinv, model.attr("wendog"));
  py::object resid = py::object(model.attr("endog")) - model.attr("predict")(beta, model.attr("exog"));
  resid = model.attr("data").attr("wrap_output")(resid, py::arg("how") = "rows");
  // A fit of one stock comes back as an object series holding a 0-d array.
  py::object dtype = resid.attr("dtype");
  if (!py::isinstance<py::dtype>(dtype) || !py::reinterpret_borrow<py::dtype>(dtype).equal(py::dtype::of<double>()))
    resid = resid.attr("astype")("float64");
  return resid;
}

py::object side_by_side(py::handle left, py::handle right) {
  py::list parts;
  parts.append(left);
  parts.append(right);
  return S->pd.attr("concat")(parts, py::arg("axis") = 1);
}

const char* const kMethods[] = {"none", "market", "industry_market", "industry", "style", "industry_style"};

// A method name outside the table is refused: a misspelt name would otherwise
// hand back the factor values unneutralised as if the fit had run.
void check_method(py::handle method) {
  if (method.is_none()) return;  // no neutralisation, like "none"
  py::list valid;
  for (const char* name : kMethods) {
    if (PyUnicode_Check(method.ptr()) && equals(method, name)) return;
    valid.append(name);
  }
  throw py::value_error(py::str("invalid neutralize method: {}. valid methods: {}").format(method, valid));
}

// An input the method regresses on must be given.
void require(py::handle value, py::handle method, const char* name, const char* what) {
  if (!value.is_none()) return;
  throw py::value_error(py::str("neutralize method {} needs {}, got {}=None").format(py::repr(method), what, name));
}

// log(cap) for the cap regressor; a cap that is not positive has no logarithm and
// counts as missing (a zero cap would otherwise enter the fit as -inf).
py::object log_cap(py::handle data) {
  return data.attr("where")(data.attr("__gt__")(0)).attr("apply")(S->np.attr("log"));
}

py::str type_name(py::handle o) { return py::str(py::type::handle_of(o).attr("__name__")); }

// The inputs are labelled by order_book_id: the tags and the regressors are aligned
// to the factor values by label.
void check_inputs(py::handle series, py::handle industry_tag, py::handle data) {
  py::object s_type = S->pd.attr("Series"), f_type = S->pd.attr("DataFrame");
  if (!py::isinstance(series, s_type))
    throw py::value_error(py::str("neutralize: expect series as a pandas Series of one date's factor values indexed by "
                                  "order_book_id, got {}.")
                              .format(type_name(series)));
  if (!industry_tag.is_none() && !py::isinstance(industry_tag, s_type))
    throw py::value_error(
        py::str("neutralize: expect industry_tag as a pandas Series of industry names indexed by order_book_id, got {}.")
            .format(type_name(industry_tag)));
  if (!data.is_none() && !py::isinstance(data, s_type) && !py::isinstance(data, f_type))
    throw py::value_error(py::str("neutralize: expect data as a pandas Series or DataFrame indexed by order_book_id, "
                                  "got {}.")
                              .format(type_name(data)));
}

// Infinite values cannot enter a least-squares fit (missing ones are dropped by it).
void check_finite(py::handle values, const char* name, const char* what) {
  // every column holds numbers by now (object and nullable ones included)
  py::object numbers = py::reinterpret_borrow<py::object>(values);
  py::object infinite = S->np.attr("isinf")(
      numbers.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = S->np.attr("nan")));
  if (!py::bool_(infinite.attr("any")())) return;
  py::object rows = infinite.attr("reshape")(py::len(numbers), -1).attr("any")(py::arg("axis") = 1);
  py::list labels(numbers.attr("index")[rows].attr("tolist")());
  throw py::value_error(py::str("neutralize: expect finite {} in {}, got infinities for {}.")
                            .format(what, name, labels[py::slice(0, 10, 1)]));
}

py::object neutralize(py::object series, py::object method, py::object industry_tag, py::object data) {
  check_method(method);
  check_inputs(series, industry_tag, data);
  py::object index = series.attr("index");
  if (!industry_tag.is_none()) industry_tag = industry_tag.attr("reindex")(index);
  if (!data.is_none()) data = data.attr("reindex")(index);
  const char* kTags = "industry tags";
  const bool fits = !method.is_none() && !equals(method, "none");
  if (fits) {
    tessivo_py::require_numbers(series, "neutralize", "series");
    if (!data.is_none()) tessivo_py::require_numbers(data, "neutralize", "data");
    if (!py::bool_(series.attr("notna")().attr("any")()))
      throw py::value_error(py::str("neutralize: expect series with at least one factor value to fit, got {} missing "
                                    "values.")
                                .format(py::len(series)));
    check_finite(series.attr("to_frame")(), "series", "factor values");
    if (!data.is_none()) {
      const bool caps = equals(method, "market") || equals(method, "industry_market");
      check_finite(py::isinstance(data, S->pd.attr("Series")) ? data.attr("to_frame")() : data, "data",
                   caps ? "market caps" : "exposures");
    }
  }

  py::object result;
  if (equals(method, "market")) {
    require(data, method, "data", "market caps");
    result = residuals(series, log_cap(data), false);
  } else if (equals(method, "industry_market")) {
    require(data, method, "data", "market caps");
    require(industry_tag, method, "industry_tag", kTags);
    result = residuals(series, side_by_side(log_cap(data), industry_dummies(industry_tag, index)), false);
  } else if (equals(method, "industry")) {
    require(industry_tag, method, "industry_tag", kTags);
    result = residuals(series, industry_dummies(industry_tag, index), true);
  } else if (equals(method, "style")) {
    require(data, method, "data", "style exposures");
    result = residuals(series, data, false);
  } else if (equals(method, "industry_style")) {
    // Without exposures the join leaves the industry dummies alone: the
    // "industry" fit, on which the one-call analysis relies for such a date.
    require(industry_tag, method, "industry_tag", kTags);
    py::object dummies = industry_dummies(industry_tag, index);
    result = residuals(series, side_by_side(data, dummies), true);
  } else {
    result = series;
  }
  return result.attr("reindex")(index);
}

}  // namespace

PYBIND11_MODULE(neutralize, m) {
  py::options options;
  options.disable_function_signatures();
  S = new State();
  S->np = py::module_::import("numpy");
  S->pd = py::module_::import("pandas");
  S->sm = py::module_::import("statsmodels.api");
  S->pinv_extended = py::module_::import("statsmodels.tools.tools").attr("pinv_extended");
  m.attr("np") = S->np;
  m.attr("pd") = S->pd;
  B = new Blas();
  B->tpc = py::module_::import("threadpoolctl");
  // The per-thread hold on OpenBLAS's limit is threadpoolctl's own business, with no
  // public way to let go of it outside a `with` block; versions without it need none.
  py::object ownership = py::getattr(B->tpc, "CONTROLLING_THREAD_OWNERSHIP", py::none());
  py::object openblas = py::getattr(B->tpc, "OpenBLASController", py::none());
  py::object release = openblas.is_none() ? py::none() : py::getattr(openblas, "clear_controlling_thread", py::none());
  if (!ownership.is_none() && py::hasattr(ownership, "count") && !release.is_none()) {
    B->ownership = ownership;
    B->release = release;
  }
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                          py::cpp_function(&blas_after_fork_in_child));

  m.def("neutralize", &neutralize, py::arg("series"), py::arg("method"), py::arg("industry_tag") = py::none(),
        py::arg("data") = py::none());
  // The one-call analysis holds the section over its whole loop of dates: the
  // limit is set up once, not per date.
  m.def("_enter_one_blas_thread", &enter_one_blas_thread);
  m.def("_leave_one_blas_thread", &leave_one_blas_thread);

  tessivo_py::text_signatures(m, {
      {"neutralize", "(series, method, industry_tag=None, data=None)"},
  });
}
