// One-call factor test: rebalancing calendar, forward returns, per-date stock
// universe, preprocessing, information coefficients, long-short, industry and
// quantile statistics, and the result record that draws and saves its charts.
//
// The module's functions are objects of a small callable type that binds
// arguments like a Python function (same messages), carries __defaults__,
// __annotations__ and __qualname__, and binds as a method when stored on a class
// (the record's draw/show/save_figs). Every module-level name (pd, np, stats,
// ostrel, winsorize, the helper functions, FactorEvalsheet...) is looked up in
// the module namespace at each call, so rebinding one changes later calls.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessivo/kernels/analysis_onecall.hpp"
#include "tessivo/kernels/blocks.hpp"
#include "tessivo/kernels/evalstats.hpp"
#include "tessivo_py/charts.hpp"
#include "tessivo_py/dates.hpp"
#include "tessivo_py/icstats.hpp"
#include "tessivo_py/imports.hpp"
#include "tessivo_py/interrupt.hpp"
#include "tessivo_py/numeric.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"
#include "tessivo_py/tables.hpp"
#include "tessivo_py/warnings.hpp"

namespace py = pybind11;
namespace es = tessivo::kernels::evalstats;
namespace oc = tessivo::kernels::onecall;
namespace tk = tessivo::kernels;

namespace {

py::module_* M = nullptr;

struct Originals {
  py::object spearmanr, pearsonr;  // scipy's own functions, for the native IC decay
  // the module's own preprocessing functions and clipping methods, for the native road
  py::object winsorize, normalize, neutralize, date2int, winsorize_methods;
  py::dict winsor_table;
  py::object filter_inf;           // the module's own _filter_inf_inplace
  py::object enter_one_blas_thread, leave_one_blas_thread;  // neutralize's section at one BLAS thread
};
Originals* O = nullptr;

py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Module-level name, looked up at call time like a Python global.
py::object G(const char* name) {
  PyObject* d = PyModule_GetDict(M->ptr());
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

bool truthy(py::handle o) {
  const int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool eq(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}
bool eq(py::handle a, const char* s) { return eq(a, py::str(s)); }

bool less(py::handle a, py::handle b) {
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

template <class... A>
py::str fmt(const char* tmpl, A&&... args) {
  return py::str(tmpl).attr("format")(std::forward<A>(args)...);
}

py::object slice(py::handle start, py::handle stop) {
  return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
}

py::object item(py::handle seq, Py_ssize_t i) { return steal(PySequence_GetItem(seq.ptr(), i)); }

Py_ssize_t length(py::handle o) {
  const Py_ssize_t n = PyObject_Length(o.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

[[noreturn]] void raise_with(py::handle type, py::handle message) {
  PyErr_SetObject(type.ptr(), message.ptr());
  throw py::error_already_set();
}

// The interpreter's unpacking of `obj` into exactly two values.
std::pair<py::object, py::object> unpack2(py::handle obj) {
  py::object it = steal(PyObject_GetIter(obj.ptr()));
  py::object vals[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred()) throw py::error_already_set();
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw py::error_already_set();
    }
    vals[i] = py::reinterpret_steal<py::object>(v);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra) {
    Py_DECREF(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {vals[0], vals[1]};
}

// --- function objects ------------------------------------------------------------

using Args = std::vector<py::object>;
using Body = std::function<py::object(Args&, py::dict&)>;

struct FnDefinition {
  std::string name, qualname;
  std::vector<std::string> params;
  py::object defaults;  // tuple of the trailing parameters' defaults, or None
  bool varkw = false;
  py::object doc;
  py::object annotations;
  Body body;
  std::shared_ptr<struct IcState> ic;  // set on the IC functions of get_ic_func
};

struct FnObject {
  PyObject_HEAD
  FnDefinition* def;
};

PyTypeObject* FnType = nullptr;

[[noreturn]] void type_error(PyObject* message) {
  PyErr_SetObject(PyExc_TypeError, message);
  Py_DECREF(message);
  throw py::error_already_set();
}

Args bind(const FnDefinition& s, PyObject* args, PyObject* kwargs, py::dict& extra) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(s.params.size());
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const Py_ssize_t ndef = s.defaults.is_none() ? 0 : length(s.defaults);
  const char* qn = s.qualname.c_str();
  std::vector<PyObject*> bound(static_cast<std::size_t>(n), nullptr);
  for (Py_ssize_t i = 0; i < nargs && i < n; ++i) bound[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) type_error(PyUnicode_FromFormat("%s() keywords must be strings", qn));
      Py_ssize_t index = -1;
      for (Py_ssize_t i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(key, s.params[i].c_str()) == 0) {
          index = i;
          break;
        }
      if (index < 0) {
        if (s.varkw) {
          extra[key] = value;
          continue;
        }
        type_error(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'", qn, key));
      }
      if (bound[index]) type_error(PyUnicode_FromFormat("%s() got multiple values for argument '%S'", qn, key));
      bound[index] = value;
    }
  }
  if (nargs > n) {
    std::string sig = ndef ? "from " + std::to_string(n - ndef) + " to " + std::to_string(n) : std::to_string(n);
    const bool plural = ndef ? true : n != 1;
    type_error(PyUnicode_FromFormat("%s() takes %s positional argument%s but %zd %s given", qn, sig.c_str(),
                                    plural ? "s" : "", nargs, nargs == 1 ? "was" : "were"));
  }
  std::vector<std::string> missing;
  for (Py_ssize_t i = 0; i < n - ndef; ++i)
    if (!bound[i]) missing.push_back("'" + s.params[i] + "'");
  if (!missing.empty()) {
    std::string names;
    const std::size_t k = missing.size();
    for (std::size_t i = 0; i < k; ++i) {
      if (i > 0) names += k == 2 ? " and " : (i + 1 == k ? ", and " : ", ");
      names += missing[i];
    }
    type_error(PyUnicode_FromFormat("%s() missing %zd required positional argument%s: %s", qn,
                                    static_cast<Py_ssize_t>(k), k == 1 ? "" : "s", names.c_str()));
  }
  Args out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (bound[i])
      out.emplace_back(py::reinterpret_borrow<py::object>(bound[i]));
    else
      out.emplace_back(item(s.defaults, i - (n - ndef)));
  }
  return out;
}

PyObject* fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* obj = reinterpret_cast<FnObject*>(self);
  try {
    py::dict extra;
    Args bound = bind(*obj->def, args, kwargs, extra);
    return obj->def->body(bound, extra).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

void fn_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<FnObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  delete obj->def;
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* fn_repr(PyObject* self) {
  auto* obj = reinterpret_cast<FnObject*>(self);
  return PyUnicode_FromFormat("<function %s at %p>", obj->def->qualname.c_str(), self);
}

// Bound like a Python function: stored on a class, it receives the instance first.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

FnDefinition& def_of(PyObject* self) { return *reinterpret_cast<FnObject*>(self)->def; }

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(def_of(self).name.c_str()); }
PyObject* get_qualname(PyObject* self, void*) { return PyUnicode_FromString(def_of(self).qualname.c_str()); }
PyObject* get_module(PyObject*, void*) { return PyUnicode_FromString("tessivo.analysis.evalrun"); }
PyObject* get_doc(PyObject* self, void*) { return py::object(def_of(self).doc).release().ptr(); }
PyObject* get_defaults(PyObject* self, void*) { return py::object(def_of(self).defaults).release().ptr(); }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) { return py::object(def_of(self).annotations).release().ptr(); }

// inspect.signature(): every parameter positional-or-keyword, then **kwargs when taken.
PyObject* get_signature(PyObject* self, void*) {
  try {
    const FnDefinition& s = def_of(self);
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::list params;
    const std::size_t n = s.params.size();
    const std::size_t ndef = s.defaults.is_none() ? 0 : static_cast<std::size_t>(length(s.defaults));
    for (std::size_t i = 0; i < n; ++i) {
      py::dict kw;
      if (i >= n - ndef) kw["default"] = item(s.defaults, static_cast<Py_ssize_t>(i - (n - ndef)));
      py::str pname(s.params[i]);
      if (s.annotations.contains(pname)) kw["annotation"] = s.annotations[pname];
      params.append(parameter(pname, parameter.attr("POSITIONAL_OR_KEYWORD"), **kw));
    }
    if (s.varkw) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    return inspect.attr("Signature")(params).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return nullptr;
}

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot fn_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(fn_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(fn_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(fn_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(fn_descr_get)},
    {Py_tp_getset, fn_getset},
    {0, nullptr},
};

PyType_Spec fn_type_spec = {"tessivo.analysis.evalrun.function", sizeof(FnObject), 0, Py_TPFLAGS_DEFAULT, fn_slots};

struct FnDef {
  std::string name;
  std::string qualname;  // empty: the name
  std::vector<std::string> params;
  py::object defaults = py::none();
  bool varkw = false;
  py::object doc = py::none();
  py::object annotations = py::dict();
};

py::object make_fn(FnDef d, Body body) {
  auto* obj = PyObject_New(FnObject, FnType);
  if (!obj) throw py::error_already_set();
  obj->def = nullptr;
  py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
  auto* s = new FnDefinition();
  s->name = d.name;
  s->qualname = d.qualname.empty() ? d.name : d.qualname;
  s->params = std::move(d.params);
  s->defaults = std::move(d.defaults);
  s->varkw = d.varkw;
  s->doc = std::move(d.doc);
  s->annotations = std::move(d.annotations);
  s->body = std::move(body);
  obj->def = s;
  return holder;
}

py::tuple tuple_of(std::initializer_list<py::object> items) {
  py::tuple t(items.size());
  std::size_t i = 0;
  for (const auto& o : items) t[i++] = o;
  return t;
}

// --- IC function ---------------------------------------------------------------------

// State of one IC function: the correlation facility and the sign of the factor side.
struct IcState {
  py::object func;
  py::object op;
  bool rank = false;  // spearmanr, else pearsonr
  int native = -1;  // -1: the facility is not scipy's own; else the es::CorrKind
};

// Pairs with a value on both sides; below two there is no coefficient, and NaN
// says so (a 0 with p-value 0 would read as a measured, significant one).
py::object ic_wrapper(const IcState& st, py::object fs, py::object rs) {
  py::object np = G("np");
  py::object mask = np.attr("isnan")(fs).attr("__or__")(np.attr("isnan")(rs)).attr("__invert__")();
  fs = fs[mask];
  rs = rs[mask];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (length(fs) < 2) return tuple_of({py::float_(nan), py::float_(nan)});
  // A constant side has no correlation: NaN, which is the answer wanted (scipy gives
  // it too, with a warning, so it is not asked; a facility of the caller's own is).
  fs = fs * st.op;
  if (st.native >= 0 && tessivo_py::constant_side(fs, rs, !st.rank))
    return tuple_of({py::float_(nan), py::float_(nan)});
  return st.func(fs, rs);
}

// --- module functions -----------------------------------------------------------------

py::object date2str(Args& a, py::dict&) {
  py::object dt = G("datetime");
  py::object d = a[0];
  if (py::isinstance(d, dt.attr("date")) || py::isinstance(d, dt.attr("datetime")))
    return d.attr("strftime")("%Y-%m-%d");
  return d;
}

py::object date2int(Args& a, py::dict&) {
  py::object dt = G("datetime");
  py::object d = a[0];
  if (py::isinstance(d, dt.attr("date")) || py::isinstance(d, dt.attr("datetime")))
    return py::object(d.attr("year")) * py::int_(10000) + py::object(d.attr("month")) * py::int_(100) +
           py::object(d.attr("day"));
  return d;
}

// The loaders' dates go to the data source as given and end_date to pandas: a
// date string that is not read as the day it spells year first is refused before
// either reads it.
void require_year_first(const char* who, py::handle start_date, py::handle end_date) {
  for (auto [value, what] : {std::pair{start_date, "start_date"}, std::pair{end_date, "end_date"}}) {
    if (PyUnicode_Check(value.ptr())) tessivo_py::calendar_day(value, who, what);
  }
}

[[noreturn]] void returns_missing(py::handle end_date) {
  raise_with(G("TessivoUserException"), fmt("daily return @ {} is missing!", end_date));
}

// The last of the row labels `idx` lies before end_date (an empty table has none).
bool ends_before_labels(py::handle idx, py::handle end_date) {
  if (length(idx) == 0) return true;
  return less(item(idx, length(idx) - 1), G("pd").attr("to_datetime")(end_date));
}

bool ends_before(py::handle table, py::handle end_date) { return ends_before_labels(table.attr("index"), end_date); }

py::object load_returns(Args& a, py::dict&) {
  py::object data_source = a[0], order_book_ids = a[1], start_date = a[2], end_date = a[3], interval = a[4];
  require_year_first("load_returns", start_date, end_date);
  py::object returns = data_source.attr("get_price_change_rate")(order_book_ids, start_date, end_date);
  if (ends_before(returns, end_date)) returns_missing(end_date);
  py::object df = (returns.attr("fillna")(0) + py::int_(1)).attr("cumprod")();
  py::object kept = df.attr("iloc")[steal(PySlice_New(Py_None, Py_None, interval.ptr()))];
  // Compounded change from each kept row to the next kept row, on the earlier row.
  return (kept / kept.attr("shift")(1) - py::int_(1)).attr("shift")(-1);
}

py::object load_returns_v2(Args& a, py::dict&) {
  py::object order_book_ids = a[0], start_date = a[1], end_date = a[2], index = a[3], shift = a[4],
             data_source = a[5];
  require_year_first("load_returns_v2", start_date, end_date);
  if (PyUnicode_Check(order_book_ids.ptr())) {
    py::list one;
    one.append(order_book_ids);
    order_book_ids = one;
  }
  py::object close = data_source.attr("get_close_price")(order_book_ids, start_date, end_date);
  // No close on or before the last date: the dates lie before the market data.
  if (close.is_none() || length(close.attr("index")) == 0 ||
      less(item(index, length(index) - 1), close.attr("index").attr("min")()))
    raise_with(G("TessivoUserException"),
               fmt("expect close prices from {} to {}, got none: the dates lie before the market data.",
                   G("date2str")(item(index, 0)), G("date2str")(item(index, length(index) - 1))));
  py::object close_rows = close.attr("index");
  // Closes carried forward over dates without one, then the change between rows;
  // each table is let go as soon as the next is made (whole-market tables are large).
  py::object on_index = close.attr("reindex")(index);
  close = py::none();
  on_index = on_index.attr("ffill")();
  py::object returns = on_index / on_index.attr("shift")(1);
  on_index = py::none();
  returns = returns.attr("__isub__")(py::int_(1));
  if (ends_before_labels(close_rows, end_date)) returns_missing(end_date);
  return returns.attr("shift")(shift, py::arg("fill_value") = 0);
}

py::object filter_inf_inplace(Args& a, py::dict&) {
  py::object df = a[0];
  py::object np = G("np");
  // The cells as floats: a table of mixed column types (booleans beside floats, or
  // nullable floats) holds generic objects, which have no invalid-value mask.
  py::object masked = np.attr("ma").attr("masked_invalid")(
      df.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan")));
  // No finite cell: nothing to clip to, so an infinity is no usable value either.
  if (truthy(masked.attr("mask").attr("all")())) {
    df.attr("replace")(py::make_tuple(np.attr("inf"), -np.attr("inf")), np.attr("nan"), py::arg("inplace") = true);
    return py::none();
  }
  py::object min_value = masked.attr("min")(), max_value = masked.attr("max")();
  df.attr("replace")(np.attr("inf"), max_value, py::arg("inplace") = true);
  df.attr("replace")(-np.attr("inf"), min_value, py::arg("inplace") = true);
  return py::none();
}

// Whether a table of numbers holds +inf or -inf (only its float columns can).
bool has_infinity(py::handle table) {
  py::object np = G("np");
  py::object floats = table.attr("select_dtypes")(py::arg("include") = "floating");
  if (length(floats.attr("columns")) == 0) return false;
  py::object values = floats.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
  return truthy(np.attr("isinf")(values).attr("any")());
}

py::object normalize(Args& a, py::dict&) {
  py::object data = a[0];
  if (!py::isinstance(data, G("pd").attr("Series")))
    raise_with(PyExc_ValueError, fmt("normalize: expect data as a pandas Series (one date's cross-section), got {}.",
                                     py::type::handle_of(data).attr("__name__")));
  tessivo_py::require_numbers(data, "normalize", "data");
  // Infinities take no part in the mean and the deviation (one of them would make
  // every z-score NaN) and keep their value in the result.
  py::object infinite = tessivo_py::infinite_cells(data);
  const bool any = !infinite.is_none();
  py::object finite = any ? data.attr("mask")(infinite) : data;
  py::object std = finite.attr("std")();
  py::object z;
  if (!eq(std, py::int_(0)))
    z = (data - finite.attr("mean")()) / std;
  else  // No spread: every value is the mean, so 0; a missing value stays missing.
    z = data.attr("where")(data.attr("isna")(), 0.0);
  return any ? z.attr("mask")(infinite, data) : z;
}

py::object ic_summary(Args& a, py::dict&) {
  py::object ic = a[0], p = a[1];
  py::object stats = py::module_::import("scipy").attr("stats");
  // Below two values the t-test, skew and kurtosis are NaN by definition, which scipy
  // and numpy would also say with warnings (the run says it once in its own words):
  // they are not asked.
  const bool undefined = length(ic) < 2;
  py::object t_stat = py::float_(std::numeric_limits<double>::quiet_NaN()), p_value = t_stat;
  if (!undefined) {
    py::tuple t = stats.attr("ttest_1samp")(ic, 0);
    t_stat = t[0];
    p_value = t[1];
  }
  auto count = [](py::object mask) { return py::int_(mask.attr("sum")()); };
  auto share = [](py::object mask, py::handle of) -> py::object {
    const Py_ssize_t n = length(of);
    if (n == 0) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return py::float_(mask.attr("sum")()) / py::int_(n);
  };
  py::dict out;
  out["mean"] = py::float_(ic.attr("mean")());
  out["std"] = py::float_(ic.attr("std")());
  out["positive"] = count(ic.attr("__ge__")(0));
  out["negative"] = count(ic.attr("__lt__")(0));
  out["significance"] = share(p.attr("__lt__")(0.01), p);
  out["sig_positive"] = share(ic.attr("__gt__")(0).attr("__and__")(p.attr("__lt__")(0.01)), ic);
  out["sig_negative"] = share(ic.attr("__lt__")(0).attr("__and__")(p.attr("__lt__")(0.01)), ic);
  out["t_stat"] = py::float_(t_stat);
  out["p_value"] = py::float_(p_value);
  out["skew"] = undefined ? t_stat : py::object(py::float_(stats.attr("skew")(ic)));
  out["kurtosis"] = undefined ? t_stat : py::object(py::float_(stats.attr("kurtosis")(ic)));
  out["ir"] = py::float_(ic.attr("mean")() / ic.attr("std")());
  return out;
}

// The state of an IC function made by get_ic_func (null for any other callable),
// so that the IC decay can run scipy's coefficients natively.
std::shared_ptr<IcState> ic_state(py::handle f) {
  if (Py_TYPE(f.ptr()) != FnType) return nullptr;
  return reinterpret_cast<FnObject*>(f.ptr())->def->ic;
}

py::object get_ic_func(Args& a, py::dict&) {
  auto st = std::make_shared<IcState>();
  py::object stats = G("stats");
  const bool rank = truthy(a[0]);
  st->func = stats.attr(rank ? "spearmanr" : "pearsonr");
  st->rank = rank;
  st->op = py::int_(rank && truthy(a[1]) ? -1 : 1);
  if (st->func.is(rank ? O->spearmanr : O->pearsonr))
    st->native = static_cast<int>(rank ? es::CorrKind::spearman : es::CorrKind::pearson);
  FnDef d{"wrapper", "get_ic_func.<locals>.wrapper", {"fs", "rs"}};
  py::object fn = make_fn(d, [st](Args& b, py::dict&) { return ic_wrapper(*st, b[0], b[1]); });
  reinterpret_cast<FnObject*>(fn.ptr())->def->ic = st;
  return fn;
}

py::object parse_neutralization(Args& a, py::dict&) {
  py::object how = a[0];
  py::object method = how, args = py::none();
  if (PyTuple_Check(how.ptr())) std::tie(method, args) = unpack2(how);
  if (!eq(method, "style") && !eq(method, "industry_style") && !args.is_none())
    raise_with(PyExc_ValueError, py::str("invalid neutralization method"));
  // A misspelt method would otherwise run the test unneutralised.
  py::list valid;
  bool known = method.is_none();
  for (const char* name : {"none", "market", "industry_market", "industry", "style", "industry_style"}) {
    known = known || (PyUnicode_Check(method.ptr()) && eq(method, name));
    valid.append(name);
  }
  if (!known) raise_with(PyExc_ValueError, fmt("invalid neutralization method: {}. valid methods: {}", method, valid));
  return tuple_of({method, args});
}

void check_frequency(py::handle frequency) {
  if (!eq(frequency, "D") && !eq(frequency, "W") && !eq(frequency, "M"))
    raise_with(G("InvalidArgument"), py::str("frequency only support D/W/M"));
}

// The bounds of the rebalancing interval of a frequency.
// A count of rebalancing dates or of their position in a week or month.
void check_interval_type(py::handle interval) {
  if (tessivo_py::integer_or_none(interval).is_none())
    raise_with(G("InvalidArgument"), fmt("expect interval as an integer, got {!r}.", interval));
}

// Quantile groups: an integer from 1 to the number of stocks that can fill them
// (`stocks`; below 0: not known yet).
void check_quantile(py::handle quantile, Py_ssize_t stocks) {
  const bool ok = tessivo_py::integer_at_least(quantile, 1) &&
                  (stocks < 0 || !less(py::int_(stocks), tessivo_py::integer_or_none(quantile)));
  if (ok) return;
  if (stocks < 0)
    raise_with(G("InvalidArgument"), fmt("expect quantile as an integer >= 1, got {!r}.", quantile));
  raise_with(G("InvalidArgument"), fmt("expect quantile as an integer from 1 to the {} stocks of the analysis, got {!r}.",
                                       stocks, quantile));
}

void check_interval(py::handle interval, py::handle frequency) {
  check_interval_type(interval);
  if (eq(frequency, "D")) {
    if (less(interval, py::int_(1)))
      raise_with(G("InvalidArgument"), fmt("expect interval >= 1 for D frequency, got {}.", interval));
    return;
  }
  py::dict mx_itv;
  mx_itv["W"] = 5;
  mx_itv["M"] = 22;
  py::object mx = mx_itv.attr("get")(frequency);
  py::object abs_interval = steal(PyNumber_Absolute(interval.ptr()));
  bool ok = !less(abs_interval, py::int_(1));
  if (ok) {
    const int r = PyObject_RichCompareBool(abs_interval.ptr(), mx.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    ok = r == 1;
  }
  if (!ok)
    raise_with(G("InvalidArgument"), py::str("expect 1 <= abs(interval) <= {mx} for {freq} frequency.")
                                         .attr("format")(py::arg("mx") = mx, py::arg("freq") = frequency));
}

// A date-like value as the timestamp of its calendar day, read as the engine reads
// dates (a time of day dropped, a timezone-aware value the day it falls on in
// Asia/Shanghai).
py::object as_timestamp(py::handle d, const char* what = "date") {
  return tessivo_py::calendar_day(d, "factor_analysis", what);
}

// An index code the client knows.
bool is_index_code(py::handle code) {
  py::object ins = G("ostrel").attr("instruments")(code);
  return !ins.is_none() && eq(ins.attr("type"), "INDX");
}

// What a run is asked for, refused before any work when it cannot be served: an
// unknown universe or benchmark, a range that is reversed, a single day (unless
// the run has just one date to analyse) or after the client's latest trading
// date. `first` is where the run starts when no start_date is given (None: not
// known yet).
void check_request(py::handle universe, py::handle benchmark, py::handle start_date, py::handle end_date,
                   py::handle first, bool one_date = false) {
  py::object invalid = G("InvalidArgument");
  if (!universe.is_none() && !eq(universe, "all") && (!PyUnicode_Check(universe.ptr()) || !is_index_code(universe)))
    raise_with(invalid, fmt("expect universe as an index order_book_id or 'all', got {}.", universe));
  if (!benchmark.is_none() && (!PyUnicode_Check(benchmark.ptr()) || !is_index_code(benchmark)))
    raise_with(invalid, fmt("expect benchmark as an index order_book_id, got {}.", benchmark));
  if (!start_date.is_none() && !end_date.is_none() &&
      (one_date ? less(as_timestamp(end_date, "end_date"), as_timestamp(start_date, "start_date"))
                : !less(as_timestamp(start_date, "start_date"), as_timestamp(end_date, "end_date"))))
    raise_with(invalid, fmt("expect start_date before end_date, got start_date={} and end_date={}.", start_date,
                            end_date));
  py::object start =
      start_date.is_none() ? py::reinterpret_borrow<py::object>(first) : as_timestamp(start_date, "start_date");
  if (!end_date.is_none()) as_timestamp(end_date, "end_date");
  if (start.is_none()) return;
  py::object latest = G("ostrel").attr("get_latest_trading_date")();
  if (less(as_timestamp(latest), start))
    raise_with(invalid, fmt("expect a range that starts on or before the latest trading date {}, got start {}.",
                            G("date2str")(latest), G("date2str")(start)));
}

// The arguments of a run checked before any work, as the one-call analysis checks
// them (for callers that do work before calling it).
py::object check_arguments(Args& a, py::dict&) {
  check_frequency(a[1]);
  check_interval(a[0], a[1]);
  if (!a[6].is_none()) check_quantile(a[6], -1);
  check_request(a[2], a[3], a[4], a[5], py::none());
  return py::none();
}

// The report of a last week or month left out of a calendar counted from the end
// because the trading calendar stops before the period's last weekday: which
// period, why, and how a store of one's own data keeps it.
py::object cut_period_text(py::handle period, py::handle frequency, py::handle interval, py::handle calendar_end,
                           py::handle last_weekday) {
  auto day = [](py::handle ts) { return ts.attr("strftime")("%Y-%m-%d"); };
  const bool week = eq(frequency, "W");
  py::object name = week ? fmt("the week {} to {}", day(period.attr("start_time")), day(period.attr("end_time")))
                         : fmt("the month {}", period.attr("strftime")("%Y-%m"));
  const char* unit = week ? "week" : "month";
  return fmt("rebalancing calendar: {} is left out, with no rebalancing date. Counted from the end (interval {} @ {} "
             "frequency), a {}'s rebalancing date is counted back from its last trading date, and the trading "
             "calendar ends on {}, before the {}'s last weekday {}, with no trading date after it: it does not say "
             "whether the {} is over. If {} is the {}'s last trading date (a holiday follows), give the store's "
             "calendar table the exchange's published trading dates past the last price date (at least one on or "
             "after {}), and the {} counts whole.",
             name, interval, frequency, unit, day(calendar_end), unit, day(last_weekday), unit, day(calendar_end),
             unit, day(last_weekday), unit);
}

// Whether trading dates past the calendar's end could give the last period a
// rebalancing date on or before `index_end`. `days` are the period's trading dates
// up to the calendar's end, `rest` its weekdays after that end, `count` how far
// back from the period's last trading date the pick lies. The period's last
// trading date is the end itself (holidays close the period) or one of the `rest`
// weekdays; only a pick among `days` can be on or before `index_end`, and where it
// lies depends only on how many of the `rest` weekdays trade.
bool later_dates_could_give_a_pick(py::handle days, Py_ssize_t rest, Py_ssize_t count, py::handle index_end) {
  const Py_ssize_t known = length(days);
  for (Py_ssize_t more = 0; more <= rest; ++more) {
    const Py_ssize_t at = known + more - count;
    if (at >= 0 && at < known && !less(index_end, item(days, at))) return true;
  }
  return false;
}

py::object adjust_index_by_frequency(Args& a, py::dict&) {
  py::object index = a[0], interval = a[1], frequency = a[2];
  py::object pd = G("pd");
  check_interval(interval, frequency);
  if (eq(frequency, "D")) return index[steal(PySlice_New(Py_None, Py_None, interval.ptr()))];
  py::object abs_interval = steal(PyNumber_Absolute(interval.ptr()));
  py::object index_end = item(index, length(index) - 1);
  const bool negative = less(interval, py::int_(0));
  py::object last_start = py::none();  // the last period's first instant, when the calendar cuts it short
  if (negative) {
    py::object period = index_end.attr("to_period")(frequency);
    py::object tds = G("ostrel").attr("get_trading_dates")(period.attr("start_time"), period.attr("end_time"));
    index = index.attr("append")(pd.attr("to_datetime")(tds)).attr("unique")();
    // Counted from the end, a period's pick needs its last trading day. A calendar
    // that stops before the period's last weekday (a store of one's own data ending
    // mid-week) does not say which day that is: the period is left out, as a
    // calendar that goes on would leave out a period not yet over. That is said
    // only when dates past the end could have given the period a pick in the
    // table's dates (a pick past the table's last date is dropped either way).
    py::object last_weekday = pd.attr("offsets").attr("BDay")().attr("rollback")(
        period.attr("end_time").attr("normalize")());
    py::object calendar_end = index.attr("max")();
    if (less(calendar_end, last_weekday) &&
        length(G("ostrel").attr("get_trading_dates")(last_weekday, pd.attr("Timestamp").attr("max"))) == 0) {
      last_start = period.attr("start_time");
      py::object days = index[index.attr("to_period")(frequency).attr("__eq__")(period)].attr("sort_values")();
      const Py_ssize_t rest =
          length(pd.attr("bdate_range")(calendar_end + pd.attr("Timedelta")(py::arg("days") = 1), last_weekday));
      if (later_dates_could_give_a_pick(days, rest, py::cast<Py_ssize_t>(abs_interval), index_end))
        G("logging").attr("warning")(cut_period_text(period, frequency, interval, calendar_end, last_weekday));
    }
  }
  py::object pos = negative ? interval : interval - py::int_(1);
  py::object group_key = index.attr("to_period")(frequency);
  FnDef d{"<lambda>", "adjust_index_by_frequency.<locals>.<lambda>", {"x"}};
  py::object picker = make_fn(d, [abs_interval, pos](Args& b, py::dict&) -> py::object {
    py::object x = b[0];
    if (less(py::int_(length(x)), abs_interval)) return py::none();
    return x.attr("iloc")[pos];
  });
  py::object valid = pd.attr("Series")(index, py::arg("index") = index)
                         .attr("groupby")(group_key)
                         .attr("apply")(picker)
                         .attr("dropna")();
  if (length(valid) == 0) return py::none();
  py::object last_pick = valid.attr("iloc")[py::int_(-1)];
  if (less(index_end, last_pick) || (!last_start.is_none() && !less(last_pick, last_start)))
    valid = valid.attr("iloc")[slice(py::none(), py::int_(-1))];
  return pd.attr("to_datetime")(valid.attr("values"));
}

// --- ProgressBar ----------------------------------------------------------------------

void define_progress_bar(py::module_& m) {
  tessivo_py::ClassBuilder(m, "ProgressBar")
      .def_init(
          [](py::object self) {
            self.attr("current") = py::int_(0);
            self.attr("end") = py::int_(1);
          },
          py::arg("self"))
      .def(
          "more",
          [](py::object self, py::object value) {
            self.attr("current") = steal(PyNumber_InPlaceAdd(self.attr("current").ptr(), value.ptr()));
          },
          py::arg("value"))
      .def(
          "update_state", [](py::object self, py::object value) { self.attr("current") = value; },
          py::arg("value"))
      .def_property("progress", [](py::object self) { return self.attr("current"); });
}

// --- factor_analysis --------------------------------------------------------------------

const char* kStartRecord =
    "Begin factor analysis: \nfactor: {full_factor_value}\ninterval: {interval}\nfrequency={frequency}\n"
    "pool: {universe}\nstart_date: {start_date}, \nend_data: {end_date}\nrank_ic: {rank_ic}\n"
    "quantile: {quantile}, \nascending: {ascending}\nwinzorization: {winzorization}, \n"
    "normalization: {normalization}\nneutralization: {neutralization}, \ninclude_st: {include_st}\n"
    "include_new: {include_new}";

py::object dict_get_list(py::dict& d, py::handle key) {
  if (!d.contains(key)) d[key] = py::list();
  return d[key];
}

// Coefficients of the date's factor values against the compounded returns of
// lags 1..rows-1 (rows of dr_vs), appended to ic_decay.
void collect_decay(py::handle ic_func, py::object fs_vs, py::object dr_vs, py::dict& ic_decay) {
  const Py_ssize_t rows = std::min<Py_ssize_t>(length(dr_vs), 20);
  if (rows < 2) return;
  std::shared_ptr<IcState> st = ic_state(ic_func);
  using F = py::array_t<double, py::array::forcecast>;
  F x, y;
  bool native = st && st->native >= 0;
  if (native) {
    x = F::ensure(fs_vs);
    y = F::ensure(dr_vs);
    native = x && y && x.ndim() == 1 && y.ndim() == 2 && y.shape(1) == x.shape(0);
    PyErr_Clear();
  }
  if (!native) {
    for (Py_ssize_t k = 1; k < rows; ++k)
      dict_get_list(ic_decay, py::int_(k)).attr("append")(item(ic_func(fs_vs, item(dr_vs, k)), 0));
    return;
  }
  const std::size_t n = static_cast<std::size_t>(x.shape(0)), nrows = static_cast<std::size_t>(rows - 1);
  std::vector<double> out(nrows);
  std::vector<std::uint8_t> status(nrows);
  const double* xd = x.data();
  {
    // x strides: copy to contiguous to keep the kernel simple
    std::vector<double> xc(n);
    const auto xs = x.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    for (std::size_t i = 0; i < n; ++i) xc[i] = xd[static_cast<py::ssize_t>(i) * xs];
    const double* yd = y.data();
    const auto rs = y.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    const auto cs = y.strides(1) / static_cast<py::ssize_t>(sizeof(double));
    const double op = py::cast<double>(st->op);
    const auto kind = static_cast<es::CorrKind>(st->native);
    py::gil_scoped_release release;
    es::corr_rows(xc.data(), n, yd + rs, nrows, rs, cs, kind, op, out.data(), status.data());
  }
  for (std::size_t r = 0; r < nrows; ++r) {
    py::object value;
    if (status[r] == es::corr_done)
      value = py::float_(out[r]);
    else
      value = item(ic_func(fs_vs, item(dr_vs, static_cast<Py_ssize_t>(r + 1))), 0);
    dict_get_list(ic_decay, py::int_(static_cast<Py_ssize_t>(r + 1))).attr("append")(value);
  }
}

// The library road's loop held in neutralize's section at one BLAS thread, so
// the limit is set once for all its dates rather than once per fit.
struct OneBlasThread {
  OneBlasThread() { O->enter_one_blas_thread(); }
  ~OneBlasThread() {
    try {
      O->leave_one_blas_thread();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("tessivo.analysis.evalrun: the BLAS thread limit");
    }
  }
  OneBlasThread(const OneBlasThread&) = delete;
  OneBlasThread& operator=(const OneBlasThread&) = delete;
};

// --- the native per-date road ------------------------------------------------------------

// Whether the run can take the native road: the module's preprocessing and IC
// functions are the originals (a rebound one is called per date on the library
// road) and the options name methods the kernels implement.
bool native_road(py::handle ic_func, py::handle winzorization, py::handle neutralization, oc::Winsor& winsor,
                 oc::Neutral& neutral) {
  std::shared_ptr<IcState> st = ic_state(ic_func);
  if (!st || st->native < 0 || !truthy(G("_NATIVE_ROAD"))) return false;
  if (!G("winsorize").is(O->winsorize) || !G("normalize").is(O->normalize) || !G("neutralize").is(O->neutralize) ||
      !G("date2int").is(O->date2int))
    return false;
  if (!PyUnicode_Check(winzorization.ptr()) || !PyUnicode_Check(neutralization.ptr())) return false;
  py::dict methods = O->winsorize_methods.attr("WINSORIZE_METHODS");
  if (!methods.contains(winzorization) || !py::object(methods[winzorization]).is(O->winsor_table[winzorization]))
    return false;
  const std::string w = py::cast<std::string>(winzorization), n = py::cast<std::string>(neutralization);
  if (w == "none") winsor = oc::Winsor::none;
  else if (w == "std") winsor = oc::Winsor::std_dev;
  else if (w == "percentile") winsor = oc::Winsor::percentile;
  else if (w == "mad") winsor = oc::Winsor::mad;
  else return false;
  if (n == "none") neutral = oc::Neutral::none;
  else if (n == "market") neutral = oc::Neutral::market;
  else if (n == "industry_market") neutral = oc::Neutral::industry_market;
  else if (n == "industry") neutral = oc::Neutral::industry;
  else if (n == "style") neutral = oc::Neutral::style;
  else if (n == "industry_style") neutral = oc::Neutral::industry_style;
  else return false;
  return true;
}

py::object too_few_text(py::handle date_text) { return fmt("{}有效因子值少于2个", date_text); }

// Why a rebalancing date was left out; counted so that a run which analyses no date
// can say what the data lacked.
enum Skip : std::size_t { kNoFactor, kNoMembers, kEmptyPool, kNoIndustry, kTooFew, kNoStyle, kNoCap, kSkipKinds };
using SkipCounts = std::array<Py_ssize_t, kSkipKinds>;

constexpr const char* kSkipText[kSkipKinds] = {
    "no factor value",
    "no members known for the universe (the store's index_components table)",
    "no stock left in the pool after the listing, delisting, special-treatment and suspension rules",
    "no industry classification (the analysis needs an industry table in the store)",
    "fewer than two factor values in the pool",
    "no style exposures (style neutralisation needs a style_exposure table in the store)",
    "no market caps (market-cap neutralisation needs a capital table in the store)",
};

// "N dates: reason; ..." for every reason that skipped a date, in the order above.
std::string skip_reasons(const SkipCounts& skipped) {
  std::string text;
  for (std::size_t r = 0; r < kSkipKinds; ++r) {
    if (skipped[r] == 0) continue;
    if (!text.empty()) text += "; ";
    text += std::to_string(skipped[r]) + (skipped[r] == 1 ? " date: " : " dates: ") + kSkipText[r];
  }
  return text;
}

template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> as_array(py::handle o) {
  auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(o);
  if (!a) throw py::error_already_set();
  return a;
}

// A whole-run table as float64 read where it lies (a frame's values are a strided
// view, and a row-major copy of a market-wide table is tens of MB), with its steps
// in elements; a copy only when its strides are not whole elements.
struct TableView {
  py::array_t<double, py::array::forcecast> array;
  std::size_t rows = 0, cols = 0;
  std::ptrdiff_t row_step = 0, col_step = 1;
  double at(std::size_t r, std::size_t c) const {
    return array.data()[static_cast<std::ptrdiff_t>(r) * row_step + static_cast<std::ptrdiff_t>(c) * col_step];
  }
};

TableView table_view(py::object values) {
  TableView t;
  t.array = py::array_t<double, py::array::forcecast>::ensure(values);
  if (!t.array) throw py::error_already_set();
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  if (t.array.ndim() == 2 && (t.array.strides(0) % item || t.array.strides(1) % item))
    t.array = as_array<double>(t.array);
  if (t.array.ndim() == 2) {
    t.rows = static_cast<std::size_t>(t.array.shape(0));
    t.cols = static_cast<std::size_t>(t.array.shape(1));
    t.row_step = t.array.strides(0) / item;
    t.col_step = t.array.strides(1) / item;
  }
  return t;
}

// A list of the codes at the given instrument positions.
py::list code_list(const py::array& codes, const std::vector<std::int64_t>& pos) {
  auto* items = static_cast<PyObject* const*>(codes.data());
  py::list out(pos.size());
  for (std::size_t i = 0; i < pos.size(); ++i) {
    PyObject* c = items[pos[i]];
    Py_INCREF(c);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), c);
  }
  return out;
}

// The text values of a column or index held as arrow strings, read in place from
// the arrow buffers (no Python string per row). False when the values are not
// arrow-backed text; the caller then reads them as Python objects.
struct ArrowText {
  std::vector<py::object> keep;  // the buffers, alive while the views are used
  std::vector<std::string_view> value;
  std::vector<std::uint8_t> valid;
};

bool arrow_text(py::handle values, py::handle string_dtype, ArrowText& out) {
  py::object dtype = values.attr("dtype");
  if (!py::isinstance(dtype, string_dtype) || !py::str(dtype.attr("storage")).equal(py::str("pyarrow"))) return false;
  py::object arr = values.attr("array");
  if (!py::hasattr(arr, "__arrow_array__")) return false;
  py::object data = arr.attr("__arrow_array__")();
  py::list chunks;
  if (py::hasattr(data, "chunks")) chunks = data.attr("chunks");
  else chunks.append(data);
  out.value.clear();
  out.valid.clear();
  out.keep.clear();
  for (py::handle chunk : chunks) {
    const std::string type = py::str(chunk.attr("type"));
    const bool large = type == "large_string";
    if (!large && type != "string") return false;
    const std::size_t off = py::cast<std::size_t>(chunk.attr("offset")), n = py::len(chunk);
    py::list bufs = chunk.attr("buffers")();
    if (bufs.size() < 3) return false;
    auto bytes_of = [&](py::handle b) -> const std::uint8_t* {
      if (b.is_none()) return nullptr;
      py::buffer buf = py::reinterpret_borrow<py::buffer>(b);
      py::buffer_info info = buf.request();
      out.keep.push_back(py::reinterpret_borrow<py::object>(b));
      return static_cast<const std::uint8_t*>(info.ptr);
    };
    const std::uint8_t* bits = bytes_of(bufs[0]);
    const std::uint8_t* offsets = bytes_of(bufs[1]);
    const char* text = reinterpret_cast<const char*>(bytes_of(bufs[2]));
    if (!offsets && n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t j = off + i;
      const bool ok = !bits || ((bits[j >> 3] >> (j & 7)) & 1);
      std::int64_t a = 0, b = 0;
      if (large) {
        std::memcpy(&a, offsets + j * 8, 8);
        std::memcpy(&b, offsets + (j + 1) * 8, 8);
      } else {
        std::int32_t a32, b32;
        std::memcpy(&a32, offsets + j * 4, 4);
        std::memcpy(&b32, offsets + (j + 1) * 4, 4);
        a = a32;
        b = b32;
      }
      out.valid.push_back(ok);
      out.value.emplace_back(ok && text ? std::string_view(text + a, static_cast<std::size_t>(b - a)) : std::string_view());
    }
  }
  return true;
}

struct RunInput {
  py::object data_source, target_value, returns, instruments, universe, ic_func, update_class, update_interval;
  bool include_st, include_new, normalize, ascending;
  py::object style_factors;
  oc::Winsor winsor;
  oc::Neutral neutral;
  std::int64_t quantile;
  py::list tags;
};

struct RunOutput {
  py::dict ic, ic_p_value, total_returns, quantile_factor_returns, quantile_turnover, ic_decay, ic_industry;
  SkipCounts& skipped;
};

// One date of the run: its warnings (in the order they arise) and, when analysed,
// its slot among the pools.
struct DateNote {
  py::object date, text;
  std::vector<py::object> warnings;
  std::int64_t slot = -1;
  Skip skipped = kSkipKinds;  // why the date was left out, if it was
};

// The per-date loop: the data source is asked date by date in the library's
// order and protocol; the pools, industries and exposures become arrays, every
// date is computed by the kernels in parallel, and the records, warnings and
// progress steps are then given out in date order.
void native_loop(RunInput& in, RunOutput& out) {
  py::object logging = G("logging"), pd = G("pd"), np = G("np");
  py::object ds = in.data_source;
  const bool by_cap = in.neutral == oc::Neutral::market || in.neutral == oc::Neutral::industry_market;
  const bool by_style = in.neutral == oc::Neutral::style || in.neutral == oc::Neutral::industry_style;

  // the run's tables and the instruments as arrays
  const TableView factor = table_view(in.target_value.attr("to_numpy")(py::arg("dtype") = "float64"));
  const TableView returns = table_view(in.returns.attr("to_numpy")(py::arg("dtype") = "float64"));
  py::object ins = in.instruments;
  py::array codes = ins["order_book_id"].attr("to_numpy")(py::arg("dtype") = "object");
  const std::size_t n_ins = static_cast<std::size_t>(codes.shape(0));
  auto living = as_array<bool>(ins["is_living"].attr("to_numpy")(py::arg("dtype") = "bool"));
  auto delisted = as_array<std::int64_t>(ins["de_listed_date_int"]);
  auto listed = as_array<std::int64_t>(ins["listed_date"].attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("int64"));
  auto code_rank = as_array<std::int64_t>(np.attr("argsort")(np.attr("argsort")(codes, py::arg("kind") = "stable"), py::arg("kind") = "stable"));
  auto fcol_of = as_array<std::int64_t>(in.target_value.attr("columns").attr("get_indexer")(codes));
  auto rcol_of = as_array<std::int64_t>(in.returns.attr("columns").attr("get_indexer")(codes));
  py::object ins_index = ins.attr("index");
  constexpr std::int64_t kDays180 = 180LL * 86400LL * 1000000000LL;

  std::vector<DateNote> notes;
  std::vector<std::int64_t> offset{0}, rows;
  std::vector<std::int32_t> industry, stock;  // per cell (the stock's table columns are looked up by its id)
  std::vector<std::uint8_t> has_exog;
  // exposures of the dates not yet preprocessed that have them, each date's cells x
  // its own width, in date order
  std::vector<double> date_exog;
  std::vector<std::size_t> exog_width;
  py::dict industry_id;  // name -> id, in order of first appearance
  py::list industry_names;
  std::vector<std::vector<std::int64_t>> date_industries;  // per slot: ids in ascending name order
  py::object target_index = in.target_value.attr("index");
  const Py_ssize_t n_dates = length(target_index);
  const std::size_t fcols = factor.cols;
  py::object builtins_sorted = py::module_::import("builtins").attr("sorted");
  py::object pd_na = pd.attr("NA");
  py::object string_dtype = pd.attr("StringDtype");
  py::dict code_pos;  // code -> instrument position
  for (std::size_t i = 0; i < n_ins; ++i) code_pos[py::reinterpret_borrow<py::object>(static_cast<PyObject* const*>(codes.data())[i])] = py::int_(i);
  // the same for answers indexed by arrow text: code bytes -> position (text codes only)
  std::vector<std::string> code_text;
  code_text.reserve(n_ins);  // no reallocation: the map's views stay on these strings
  std::unordered_map<std::string_view, std::int64_t> text_pos;
  for (std::size_t i = 0; i < n_ins; ++i) {
    PyObject* c = static_cast<PyObject* const*>(codes.data())[i];
    Py_ssize_t size = 0;
    const char* u = PyUnicode_Check(c) ? PyUnicode_AsUTF8AndSize(c, &size) : nullptr;
    if (!u) {
      PyErr_Clear();
      continue;
    }
    code_text.emplace_back(u, static_cast<std::size_t>(size));
    text_pos.emplace(code_text.back(), static_cast<std::int64_t>(i));
  }
  ArrowText index_text, name_text;
  std::vector<std::int64_t> slot_of(n_ins, -1);
  // Room for every cell up front: grown by doubling, the old and the new buffers of
  // millions of cells would both be held at each step. Pages never written are never
  // touched, so a run over a small universe costs no more.
  std::vector<double> value;  // per cell: the preprocessed factor value
  std::vector<std::int64_t> count;  // per slot: the values left
  {
    const std::size_t most = static_cast<std::size_t>(n_dates) * n_ins;
    if (n_ins > static_cast<std::size_t>(INT32_MAX))
      throw std::length_error("more instruments than the run's 32-bit stock ids count");
    for (auto* v : {&industry, &stock}) v->reserve(most);
    value.reserve(most);
  }
  oc::Panel panel;
  panel.factor = factor.array.data();
  panel.factor_row_step = factor.row_step;
  panel.factor_col_step = factor.col_step;
  panel.returns = returns.array.data();
  panel.return_rows = returns.rows;
  panel.return_row_step = returns.row_step;
  panel.return_col_step = returns.col_step;
  const oc::Preprocess pre{in.winsor, in.normalize, in.neutral};
  // Dates are preprocessed (each on its own) in batches as they are collected, so
  // only a batch's exposures are ever held: with ten styles they would otherwise
  // take 80 bytes a cell. Exposures k-wide, k the widest of the batch; a date with
  // fewer columns is padded with regressors of 0, which take no part in the fit.
  constexpr std::size_t kBatchDates = 128;
  std::size_t done = 0;  // slots preprocessed
  auto preprocess_pending = [&]() {
    const std::size_t upto = rows.size();
    if (done == upto) return;
    const std::size_t o0 = static_cast<std::size_t>(offset[done]);
    const std::size_t cells_b = static_cast<std::size_t>(offset[upto]) - o0;
    std::size_t k = by_cap ? 1 : 0;
    for (std::size_t w : exog_width) k = std::max(k, w);
    const bool all_wide = exog_width.size() == upto - done &&
                          std::all_of(exog_width.begin(), exog_width.end(), [&](std::size_t w) { return w == k; });
    std::vector<double> exog;
    if (all_wide) {
      exog.swap(date_exog);
    } else {
      exog.assign(cells_b * k, by_cap ? 1.0 : 0.0);  // a cap of 1 has a log of 0
      const double* x = date_exog.data();
      for (std::size_t s = done, w = 0; s < upto; ++s) {
        if (!has_exog[s]) continue;
        const std::size_t kd = exog_width[w++];
        for (auto c = offset[s]; c < offset[s + 1]; ++c, x += kd)
          std::copy(x, x + kd, exog.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(c) - o0) * k));
      }
      date_exog.clear();
    }
    exog_width.clear();
    std::vector<std::int64_t> local(offset.begin() + static_cast<std::ptrdiff_t>(done), offset.end());
    for (auto& o : local) o -= static_cast<std::int64_t>(o0);
    oc::Pools batch;
    batch.dates = upto - done;
    batch.offset = local.data();
    batch.row = rows.data() + done;
    batch.stock = stock.data() + o0;
    batch.factor_col = fcol_of.data();
    batch.return_col = rcol_of.data();
    batch.industry = industry.data() + o0;
    batch.exog = k ? exog.data() : nullptr;
    batch.k = k;
    batch.has_exog = has_exog.data() + done;
    value.resize(o0 + cells_b);  // within the reserved room: the batches' pointers stay
    count.resize(upto);
    tessivo_py::run_interruptible([&] { oc::preprocess(panel, batch, pre, value.data() + o0, count.data() + done); });
    done = upto;
  };

  try {
    for (Py_ssize_t index = 0; index < n_dates; ++index) {
      DateNote note;
      note.date = item(target_index, index);
      note.text = note.date.attr("strftime")("%Y-%m-%d");
      py::object date = note.date;
      auto skip = [&](Skip why, py::object message) {
        note.skipped = why;
        note.warnings.push_back(std::move(message));
        notes.push_back(std::move(note));
      };
      bool any = false;
      for (std::size_t c = 0; c < fcols && !any; ++c) any = !std::isnan(factor.at(static_cast<std::size_t>(index), c));
      if (!any) {
        skip(kNoFactor, fmt("{}因子值缺失", note.text));
        continue;
      }
      // candidates: every instrument, or the universe's members known to the table
      std::vector<std::int64_t> pos;
      if (in.universe.is_none()) {
        pos.resize(n_ins);
        for (std::size_t i = 0; i < n_ins; ++i) pos[i] = static_cast<std::int64_t>(i);
      } else {
        py::object pool_stocks = ds.attr("index_components")(in.universe, date);
        if (pool_stocks.is_none()) {
          skip(kNoMembers, fmt("has None pool stocks at {} for universe={}", date, in.universe));
          continue;
        }
        auto at = as_array<std::int64_t>(ins_index.attr("get_indexer")(pool_stocks));
        for (py::ssize_t i = 0; i < at.shape(0); ++i)
          if (at.data()[i] >= 0) pos.push_back(at.data()[i]);
      }
      const std::int64_t day = py::cast<std::int64_t>(G("date2int")(date));
      const std::int64_t stamp = py::cast<std::int64_t>(date.attr("value"));
      std::vector<std::int64_t> kept;
      kept.reserve(pos.size());
      for (std::int64_t p : pos) {
        if (!(living.data()[p] || delisted.data()[p] > day)) continue;
        // new stocks count only when asked for; stocks not yet listed never (no price to earn a return from)
        if (in.include_new ? !(listed.data()[p] <= stamp) : !(stamp - listed.data()[p] >= kDays180)) continue;
        kept.push_back(p);
      }
      pos.swap(kept);
      const auto empty_pool = [&]() { return fmt("{}股票池为空", note.text); };
      if (pos.empty()) {
        skip(kEmptyPool, empty_pool());
        continue;
      }
      auto drop_flagged = [&](py::object flags) {
        py::object keep = np.attr("logical_not")(np.attr("asarray")(flags, py::arg("dtype") = "bool"));
        auto k8 = as_array<bool>(keep);
        if (k8.ndim() != 1 || static_cast<std::size_t>(k8.shape(0)) != pos.size()) {
          np.attr("array")(code_list(codes, pos))[keep];  // numpy's own error for a mismatch
          throw std::runtime_error("status flags do not match the stocks");
        }
        std::vector<std::int64_t> left;
        for (std::size_t i = 0; i < pos.size(); ++i)
          if (k8.data()[i]) left.push_back(pos[i]);
        pos.swap(left);
      };
      if (!in.include_st) {
        drop_flagged(ds.attr("is_st_stock")(code_list(codes, pos), date));
        if (pos.empty()) {
          skip(kEmptyPool, empty_pool());
          continue;
        }
      }
      drop_flagged(ds.attr("is_suspended")(code_list(codes, pos), date));
      if (pos.empty()) {
        skip(kEmptyPool, empty_pool());
        continue;
      }
      std::stable_sort(pos.begin(), pos.end(), [&](std::int64_t a, std::int64_t b) {
        return code_rank.data()[a] < code_rank.data()[b];
      });
      py::list stocks = code_list(codes, pos);
      py::object tag = ds.attr("get_industry_tag")(stocks, date);
      const bool tag_text = !tag.is_none() && py::isinstance(tag, pd.attr("Series")) &&
                            arrow_text(tag, string_dtype, name_text);
      const bool no_tag = tag.is_none() || (tag_text ? std::none_of(name_text.valid.begin(), name_text.valid.end(),
                                                                    [](std::uint8_t v) { return v != 0; })
                                                     : truthy(tag.attr("isna")().attr("all")()));
      if (no_tag) {
        skip(kNoIndustry, note.text + py::str("行业分类数据缺失"));
        continue;
      }
      // fewer than two factor values leave nothing to rank, correlate or cut
      std::size_t values = 0;
      for (std::size_t i = 0; i < pos.size() && values < 2; ++i) {
        const std::int64_t c = fcol_of.data()[pos[i]];
        values += c >= 0 && !std::isnan(factor.at(static_cast<std::size_t>(index), static_cast<std::size_t>(c)));
      }
      if (values < 2) {
        skip(kTooFew, too_few_text(note.text));
        continue;
      }
      py::object data = py::none();
      if (by_style) {
        data = ds.attr("get_style_factor")(stocks, date, in.style_factors);
        // none that day: "style" skips the date, "industry_style" fits the industries alone
        if (data.is_none() && in.neutral == oc::Neutral::style) {
          skip(kNoStyle, fmt("{} style_factor 数据缺失", note.text));
          continue;
        }
      } else if (by_cap) {
        data = ds.attr("get_market_cap")(stocks, date);
        if (data.is_none() || truthy(data.attr("isna")().attr("all")())) {
          skip(kNoCap, fmt("{} market_cap 数据缺失", note.text));
          continue;
        }
      }
      // the pool's slot of every stock, to place the answers' rows
      for (std::size_t i = 0; i < pos.size(); ++i) slot_of[pos[i]] = static_cast<std::int64_t>(i);
      auto place = [&](py::handle answer, std::vector<std::int64_t>& at) {
        // pool slot per answer row (-1: not in the pool); false when a code repeats,
        // which the table library's reindex refuses: it is left to say so
        std::vector<std::uint8_t> taken(pos.size(), 0);
        py::object answer_index = answer.attr("index");
        const bool text = arrow_text(answer_index, string_dtype, index_text);
        py::list codes_of;
        if (!text) codes_of = answer_index.attr("tolist")();
        at.assign(text ? index_text.value.size() : py::len(codes_of), -1);
        for (std::size_t r = 0; r < at.size(); ++r) {
          std::int64_t p = -1;  // the row's instrument position
          if (text) {
            auto hit = index_text.valid[r] ? text_pos.find(index_text.value[r]) : text_pos.end();
            if (hit != text_pos.end()) p = hit->second;
          } else {
            PyObject* found = PyDict_GetItemWithError(code_pos.ptr(), PyList_GET_ITEM(codes_of.ptr(), static_cast<Py_ssize_t>(r)));
            if (found) p = PyLong_AsSsize_t(found);
            else if (PyErr_Occurred()) PyErr_Clear();
          }
          if (p < 0) continue;
          const std::int64_t sl = slot_of[static_cast<std::size_t>(p)];
          if (sl < 0) continue;
          if (taken[sl]) return false;
          taken[sl] = 1;
          at[r] = sl;
        }
        return true;
      };
      std::vector<std::int64_t> at;
      // industries: ids in order of first appearance, each date's names ascending
      std::vector<std::int64_t> tag_ids(pos.size(), -1);
      std::vector<std::int64_t> ids;
      {
        if (!place(tag, at)) {
          tag.attr("reindex")(stocks);  // the table library's refusal of repeated codes
          throw py::value_error("cannot reindex on an axis with duplicate labels");
        }
        py::dict local;  // name -> id on this date
        auto number = [&]() {
          for (py::handle name : builtins_sorted(local)) {
            if (!industry_id.contains(name)) {
              industry_id[name] = py::int_(py::len(industry_names));
              industry_names.append(name);
            }
            local[name] = industry_id[name];
            ids.push_back(py::cast<std::int64_t>(industry_id[name]));
          }
        };
        if (py::isinstance(tag.attr("dtype"), string_dtype)) {
          // text names: each distinct name made a Python string once (missing ones coded -1),
          // numbered in order of first appearance
          std::vector<std::int64_t> name_of_rows;
          py::list distinct;
          if (tag_text) {
            std::unordered_map<std::string_view, std::int64_t> seen;
            name_of_rows.assign(name_text.value.size(), -1);
            for (std::size_t r = 0; r < name_of_rows.size(); ++r) {
              if (!name_text.valid[r]) continue;
              auto [it, fresh] = seen.emplace(name_text.value[r], static_cast<std::int64_t>(seen.size()));
              if (fresh) {
                PyObject* u = PyUnicode_DecodeUTF8(it->first.data(), static_cast<Py_ssize_t>(it->first.size()), "strict");
                if (!u) throw py::error_already_set();
                distinct.append(py::reinterpret_steal<py::object>(u));
              }
              name_of_rows[r] = it->second;
            }
          } else {
            py::tuple parts = tag.attr("factorize")();
            auto codes_arr = as_array<std::int64_t>(parts[0]);
            name_of_rows.assign(codes_arr.data(), codes_arr.data() + codes_arr.size());
            distinct = parts[1].attr("tolist")();
          }
          std::vector<std::uint8_t> used(py::len(distinct), 0);
          for (std::size_t r = 0; r < at.size(); ++r)
            if (at[r] >= 0 && name_of_rows[r] >= 0) used[name_of_rows[r]] = 1;
          for (std::size_t u = 0; u < used.size(); ++u)
            if (used[u]) local[distinct[u]] = py::int_(-1);
          number();
          std::vector<std::int64_t> id_of(used.size(), -1);
          for (std::size_t u = 0; u < used.size(); ++u)
            if (used[u]) id_of[u] = py::cast<std::int64_t>(local[distinct[u]]);
          for (std::size_t r = 0; r < at.size(); ++r)
            if (at[r] >= 0 && name_of_rows[r] >= 0) tag_ids[at[r]] = id_of[name_of_rows[r]];
        } else {
          py::list names = tag.attr("tolist")();
          for (std::size_t r = 0; r < at.size(); ++r) {
            if (at[r] < 0) continue;
            PyObject* name = PyList_GET_ITEM(names.ptr(), static_cast<Py_ssize_t>(r));
            if (name == Py_None || (PyFloat_Check(name) && std::isnan(PyFloat_AS_DOUBLE(name))) ||
                py::handle(name).is(pd_na))
              continue;
            py::handle key(name);
            if (!local.contains(key)) local[key] = py::int_(-1);
            tag_ids[at[r]] = -2 - static_cast<std::int64_t>(r);  // resolved below
          }
          number();
          for (auto& t : tag_ids)
            if (t <= -2) t = py::cast<std::int64_t>(local[names[static_cast<std::size_t>(-2 - t)]]);
        }
      }
      // exposures on the pool's rows
      std::uint8_t with_exog = 0;
      if (!data.is_none()) {
        if (!place(data, at)) {
          data.attr("reindex")(stocks);
          throw py::value_error("cannot reindex on an axis with duplicate labels");
        }
        auto raw = as_array<double>(data.attr("to_numpy")(py::arg("dtype") = "float64"));
        if (raw.ndim() != 1 && raw.ndim() != 2) throw py::value_error("exposures must be a series or a table");
        const std::size_t kd = raw.ndim() == 2 ? static_cast<std::size_t>(raw.shape(1)) : 1;
        const std::size_t from = date_exog.size();
        date_exog.resize(from + pos.size() * kd, std::numeric_limits<double>::quiet_NaN());
        double* xd = date_exog.data() + from;
        for (std::size_t r = 0; r < at.size(); ++r)
          if (at[r] >= 0)
            for (std::size_t j = 0; j < kd; ++j) xd[static_cast<std::size_t>(at[r]) * kd + j] = raw.data()[r * kd + j];
        exog_width.push_back(kd);
        with_exog = 1;
      }
      for (std::int64_t p : pos) slot_of[p] = -1;
      // record the date's cells
      note.slot = static_cast<std::int64_t>(rows.size());
      rows.push_back(index);
      for (std::size_t i = 0; i < pos.size(); ++i) {
        industry.push_back(static_cast<std::int32_t>(tag_ids[i]));
        stock.push_back(static_cast<std::int32_t>(pos[i]));
      }
      offset.push_back(static_cast<std::int64_t>(stock.size()));
      has_exog.push_back(with_exog);
      date_industries.push_back(std::move(ids));
      notes.push_back(std::move(note));
      if (rows.size() - done >= kBatchDates) preprocess_pending();
    }
    preprocess_pending();
  } catch (py::error_already_set&) {
    // the dates already asked keep their warnings
    for (DateNote& note : notes)
      for (py::object& w : note.warnings) logging.attr("warning")(w);
    throw;
  }

  // --- kernels
  const std::size_t slots = rows.size(), cells = stock.size();
  oc::Pools pools;
  pools.dates = slots;
  pools.offset = offset.data();
  pools.row = rows.data();
  pools.stock = stock.data();
  pools.factor_col = fcol_of.data();
  pools.return_col = rcol_of.data();
  pools.industry = industry.data();
  pools.has_exog = has_exog.data();
  std::vector<double> ret(cells);
  std::vector<std::int32_t> label(cells);
  // bucket edges: the table library's quantiles of the ranks 1..n, per pool size
  const std::size_t q = static_cast<std::size_t>(in.quantile);
  std::vector<double> edges(slots * (q + 1), 0.0);
  std::vector<std::uint8_t> active(slots, 0);
  py::dict edge_cache;
  py::object levels = np.attr("linspace")(0, 1, in.quantile + 1);
  for (std::size_t s = 0; s < slots; ++s) {
    if (count[s] < 2) continue;
    active[s] = 1;
    py::int_ n(count[s]);
    if (!edge_cache.contains(n)) {
      // the table library's own call for a series without missing values (numpy's
      // linear quantiles along the rows of a one-row table), without its overhead
      py::object ranks = np.attr("arange")(1, count[s] + 1, py::arg("dtype") = "float64").attr("reshape")(1, -1);
      edge_cache[n] = as_array<double>(
          np.attr("quantile")(ranks, levels, py::arg("axis") = 1, py::arg("method") = "linear").attr("ravel")());
    }
    auto e = as_array<double>(edge_cache[n]);
    std::copy(e.data(), e.data() + q + 1, edges.begin() + static_cast<std::ptrdiff_t>(s * (q + 1)));
  }
  std::shared_ptr<IcState> st = ic_state(in.ic_func);
  oc::Test opt;
  opt.rank = st->native == static_cast<int>(es::CorrKind::spearman);
  opt.sign = py::cast<double>(st->op);
  opt.ascending = in.ascending;
  opt.quantile = in.quantile;
  opt.decay = 20;
  const std::size_t lags = opt.decay - 1;
  std::vector<double> long_short(slots), ic(slots), bucket_mean(slots * q), decay_ic(slots * lags), turnover(slots * q);
  std::vector<std::int64_t> ic_n(slots), bucket_size(slots * q), decay_lags(slots);
  std::vector<std::uint8_t> ic_status(slots), decay_status(slots * lags);
  oc::TestOut to{ret.data(), label.data(), long_short.data(), ic.data(), ic_n.data(), ic_status.data(),
                 bucket_mean.data(), bucket_size.data(), decay_ic.data(), decay_status.data(), decay_lags.data()};
  // industry pools: every analysed date's cells of each industry, in date order, as
  // positions into the cells' values and returns
  const std::size_t n_industries = py::len(industry_names);
  if (cells > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("more cells than the run's 32-bit industry pools count");
  std::vector<std::int64_t> ind_offset(n_industries + 1, 0);
  std::vector<std::uint32_t> ind_at;
  std::vector<double> ind_r(n_industries);
  std::vector<std::int64_t> ind_n(n_industries);
  std::vector<std::uint8_t> ind_status(n_industries);
  tessivo_py::run_interruptible([&] {
    oc::test(panel, pools, value.data(), edges.data(), opt, to);
    oc::turnover(pools, active.data(), stock.data(), n_ins, label.data(), in.quantile, turnover.data());
    // the cells' buckets are read no more: freed before the industry pools are made
    std::vector<std::int32_t>().swap(label);
    for (std::size_t s = 0; s < slots; ++s)
      if (active[s])
        for (auto c = offset[s]; c < offset[s + 1]; ++c)
          if (industry[c] >= 0) ++ind_offset[industry[c] + 1];
    for (std::size_t g = 0; g < n_industries; ++g) ind_offset[g + 1] += ind_offset[g];
    ind_at.resize(static_cast<std::size_t>(ind_offset[n_industries]));
    std::vector<std::int64_t> fill(ind_offset.begin(), ind_offset.end() - 1);
    for (std::size_t s = 0; s < slots; ++s)
      if (active[s])
        for (auto c = offset[s]; c < offset[s + 1]; ++c)
          if (industry[c] >= 0) ind_at[fill[industry[c]]++] = static_cast<std::uint32_t>(c);
    std::vector<std::int32_t>().swap(industry);  // grouped: read no more
    pools.industry = nullptr;
    oc::segment_corr(value.data(), ret.data(), ind_at.data(), ind_offset.data(), n_industries, opt.rank, opt.sign,
                     ind_r.data(), ind_n.data(), ind_status.data());
  });
  // p-values of the coefficients the kernels settled
  std::vector<double> rr, nn;
  for (std::size_t s = 0; s < slots; ++s)
    if (active[s] && ic_status[s] == oc::kDone) {
      rr.push_back(ic[s]);
      nn.push_back(static_cast<double>(ic_n[s]));
    }
  py::array_t<double> pv = tessivo_py::ic_p_values(rr, nn, opt.rank);
  const double* pvd = pv.data();

  // --- records, warnings and progress in date order
  // a date's pool as codes, made again where a fallback needs it: the run keeps
  // positions only, so the collector has no per-date lists of codes to scan
  auto pool_list = [&](std::size_t s) {
    return code_list(codes, std::vector<std::int64_t>(stock.begin() + offset[s], stock.begin() + offset[s + 1]));
  };
  auto cell_series = [&](const std::vector<double>& v, std::size_t s) {
    py::array_t<double> a(offset[s + 1] - offset[s], v.data() + offset[s]);
    return pd.attr("Series")(a, py::arg("index") = pool_list(s));
  };
  py::object returns_iloc = in.returns.attr("iloc");
  std::size_t settled = 0;
  py::object last_tags = py::none();
  for (DateNote& note : notes) {
    for (py::object& w : note.warnings) logging.attr("warning")(w);
    if (note.skipped != kSkipKinds) ++out.skipped[note.skipped];
    if (note.slot < 0) continue;
    const std::size_t s = static_cast<std::size_t>(note.slot);
    if (!active[s]) {
      logging.attr("warning")(too_few_text(note.text));
      ++out.skipped[kTooFew];
      continue;
    }
    py::object date = note.date;
    out.total_returns[date] = py::float_(long_short[s]);
    if (ic_status[s] == oc::kDone) {
      out.ic[date] = py::float_(ic[s]);
      out.ic_p_value[date] = py::float_(pvd[settled++]);
    } else {
      auto [coef, pval] = unpack2(in.ic_func(cell_series(value, s), cell_series(ret, s)));
      out.ic[date] = coef;
      out.ic_p_value[date] = pval;
    }
    py::dict qret, turn;
    for (std::size_t j = 0; j < q; ++j) {
      if (bucket_size[s * q + j] == 0) continue;
      qret[in.tags[j]] = py::float_(bucket_mean[s * q + j]);
      if (!last_tags.is_none()) turn[in.tags[j]] = py::float_(turnover[s * q + j]);
    }
    out.quantile_factor_returns[date] = qret;
    if (!last_tags.is_none()) out.quantile_turnover[date] = turn;
    last_tags = qret;
    py::object decay_rows = py::none();
    for (std::int64_t l = 0; l < decay_lags[s]; ++l) {
      py::object v;
      if (decay_status[s * lags + l] == oc::kDone) {
        v = py::float_(decay_ic[s * lags + l]);
      } else {
        if (decay_rows.is_none()) {
          py::object window = returns_iloc[slice(py::int_(rows[s]), py::int_(rows[s] + 20))];
          decay_rows = ((window + py::int_(1)).attr("cumprod")() - py::int_(1))
                           .attr("reindex")(pool_list(s), py::arg("axis") = 1)
                           .attr("values");
        }
        py::array_t<double> xs(offset[s + 1] - offset[s], value.data() + offset[s]);
        v = item(in.ic_func(xs, item(decay_rows, l + 1)), 0);
      }
      dict_get_list(out.ic_decay, py::int_(l + 1)).attr("append")(v);
    }
    in.update_class.attr("more")(in.update_interval);
  }
  std::vector<std::uint8_t> seen(n_industries, 0);
  std::vector<std::int64_t> order;
  for (std::size_t s = 0; s < slots; ++s)
    if (active[s])
      for (std::int64_t g : date_industries[s])
        if (!seen[g]) {
          seen[g] = 1;
          order.push_back(g);
        }
  for (std::int64_t g : order) {
    py::object name = industry_names[g];
    if (ind_status[g] == oc::kDone) {
      out.ic_industry[name] = py::float_(ind_r[g]);
    } else {
      const py::ssize_t m = ind_offset[g + 1] - ind_offset[g];
      py::array_t<double> a(m), b(m);
      for (py::ssize_t i = 0; i < m; ++i) {
        const std::uint32_t c = ind_at[static_cast<std::size_t>(ind_offset[g] + i)];
        a.mutable_data()[i] = value[c];
        b.mutable_data()[i] = ret[c];
      }
      out.ic_industry[name] = item(in.ic_func(a, b), 0);
    }
  }
}

// The report of a run that analysed a single date: which date, why the calendar
// gave no more (weeks or months too short for the interval, or dates skipped),
// and which results are therefore NaN.
py::object one_date_text(py::handle date, Py_ssize_t n_dates, py::handle calendar, py::handle interval,
                         py::handle frequency) {
  py::object pd = G("pd");
  py::object why = py::str("");
  if (n_dates > 1) {
    why = fmt("; the other {} rebalancing dates were skipped (see the warnings above)", n_dates - 1);
  } else if (!eq(frequency, "D") && length(calendar) > 0) {
    const bool week = eq(frequency, "W");
    py::object need = steal(PyNumber_Absolute(interval.ptr()));
    py::object sizes = pd.attr("Series")(py::int_(0), py::arg("index") = calendar)
                           .attr("groupby")(calendar.attr("to_period")(frequency))
                           .attr("size")();
    const Py_ssize_t periods = length(sizes);
    const Py_ssize_t short_ones = py::cast<Py_ssize_t>(sizes.attr("__lt__")(need).attr("sum")());
    if (short_ones > 0)
      why = fmt("; {} of the {} {} of the calendar hold fewer than {} trading dates and have no rebalancing date "
                "(the longest holds {}; a smaller abs(interval) gives more of them one)",
                short_ones, periods, week ? "weeks" : "months", need, sizes.attr("max")());
  }
  return fmt("factor_analysis: only one date could be analysed, {}, with interval {} @ {} frequency{}. With a "
             "single date the statistics over dates are undefined: ic_summary's std, t_stat, p_value, skew, "
             "kurtosis and ir, and ic_rolling, are NaN.",
             date.attr("strftime")("%Y-%m-%d"), interval, frequency, why);
}

// A table of dates with a row left after the lag.
void check_table(py::handle table, py::handle shift) {
  py::object pd = G("pd"), invalid = G("InvalidArgument");
  auto type_name = [](py::handle o) { return py::type::handle_of(o).attr("__name__"); };
  if (!py::isinstance(table, pd.attr("DataFrame")))
    raise_with(invalid, fmt("expect full_factor_value as a pandas DataFrame indexed by dates, got {}.", type_name(table)));
  py::object index = table.attr("index");
  if (!py::isinstance(index, pd.attr("DatetimeIndex")))
    raise_with(invalid, fmt("expect full_factor_value indexed by dates, got an index of type {}.", type_name(index)));
  if (PyLong_Check(shift.ptr()) && !less(shift, py::int_(length(index))))
    raise_with(invalid, fmt("expect more than {} dates in full_factor_value for shift {}, got {}.", shift, shift,
                            length(index)));
  // The columns name the stocks whose closes are asked for: one code text each.
  py::object columns = table.attr("columns");
  if (py::isinstance(columns, pd.attr("MultiIndex")))
    raise_with(invalid, fmt("expect full_factor_value with one column per order_book_id, got columns of {} levels.",
                            columns.attr("nlevels")));
  py::list not_text;
  Py_ssize_t n_not_text = 0;
  for (py::handle c : columns) {
    if (PyUnicode_Check(c.ptr())) continue;
    ++n_not_text;
    if (length(not_text) < 10) not_text.append(c);
  }
  if (n_not_text > 0)
    raise_with(invalid, fmt("expect full_factor_value's columns as order_book_id texts, got {} that are not, such as {}.",
                            n_not_text, not_text));
  tessivo_py::require_unique_labels(table, "full_factor_value", invalid);
  tessivo_py::require_numeric_columns(table, "full_factor_value", invalid);
}

// The table lagged by `shift` rows with its first `shift` rows dropped: row t holds
// the values of row t - shift under row t's date. A plain table of floats is lagged
// as a view of its rows under the later dates, the values the table library's shift
// gives without a copy of a market-wide table; any other table through that shift.
py::object lagged(py::object table, py::object shift) {
  py::object pd = G("pd");
  bool view = PyLong_CheckExact(shift.ptr()) && Py_TYPE(table.ptr()) == reinterpret_cast<PyTypeObject*>(pd.attr("DataFrame").ptr());
  if (view) {
    py::object float64 = G("np").attr("dtype")("float64");
    for (py::handle dtype : table.attr("dtypes")) view = view && eq(dtype, float64);
  }
  const Py_ssize_t rows = length(table.attr("index"));
  if (view) {
    const Py_ssize_t k = py::cast<Py_ssize_t>(shift);
    if (k >= 0 && k <= rows)
      return table.attr("iloc")[slice(py::none(), py::int_(rows - k))].attr("set_axis")(
          table.attr("index")[slice(py::int_(k), py::none())], py::arg("axis") = 0);
  }
  return table.attr("shift")(shift).attr("iloc")[slice(shift, py::none())];
}

// The data source answers the calendar and the closes of every run.
void check_data_source(py::handle data_source) {
  for (const char* op : {"get_trading_dates", "get_close_price"})
    if (!py::hasattr(data_source, op))
      raise_with(G("InvalidArgument"),
                 fmt("expect data_source as an analysis data source such as Evalfeed() (with {}), got {!r}.", op,
                     data_source));
}

py::object factor_analysis(Args& a, py::dict&) {
  py::object full_factor_value = a[0], data_source = a[1], interval = a[2], frequency = a[3], universe = a[4],
             shift = a[5], start_date = a[6], end_date = a[7], rank_ic = a[8], quantile = a[9], ascending = a[10],
             winzorization = a[11], normalization = a[12], neutralization = a[13], include_st = a[14],
             include_new = a[15], update_class = a[16], benchmark = a[17];
  py::object logging = G("logging"), pd = G("pd"), np = G("np");

  // --- start-up checks and rebalancing calendar
  py::dict fields;
  fields["full_factor_value"] = full_factor_value;
  fields["interval"] = interval;
  fields["frequency"] = frequency;
  fields["universe"] = universe;
  fields["start_date"] = start_date;
  fields["end_date"] = end_date;
  fields["rank_ic"] = rank_ic;
  fields["quantile"] = quantile;
  fields["ascending"] = ascending;
  fields["winzorization"] = winzorization;
  fields["normalization"] = normalization;
  fields["neutralization"] = neutralization;
  fields["include_st"] = include_st;
  fields["include_new"] = include_new;
  logging.attr("info")(py::str(kStartRecord).attr("format")(**fields));

  check_frequency(frequency);
  check_interval_type(interval);
  check_table(full_factor_value, shift);
  // A zoned table is read on the exchanges' clock; the caller's table keeps its zone.
  full_factor_value = tessivo_py::on_exchange_clock(full_factor_value);
  check_quantile(quantile, length(full_factor_value.attr("columns")));
  {
    py::object columns = full_factor_value.attr("columns");
    py::object known = G("ostrel").attr("all_instruments")("CS")["order_book_id"];
    if (!truthy(columns.attr("isin")(known).attr("any")()))
      raise_with(G("InvalidArgument"),
                 fmt("expect full_factor_value's columns as stock order_book_ids, got none the market knows, such as {}.",
                     py::list(columns[slice(py::none(), py::int_(10))].attr("tolist")())));
  }
  // A table with one row after the lag is one date: asked for as that day alone.
  const bool one_date = PyLong_Check(shift.ptr()) && !less(py::int_(1), py::int_(length(full_factor_value) - py::cast<Py_ssize_t>(shift)));
  check_request(universe, benchmark, start_date, end_date, full_factor_value.attr("index").attr("min")(), one_date);
  check_data_source(data_source);
  if (!truthy(update_class)) update_class = G("ProgressBar")();

  py::object order_book_ids = full_factor_value.attr("columns").attr("tolist")();
  // Infinities are clipped in a copy of the table: the caller's table stays as given.
  // The module's own filter changes nothing in a table without infinities, so such
  // a table is read in place; a replaced filter always gets a copy.
  {
    py::object filter = G("_filter_inf_inplace");
    if (!filter.is(O->filter_inf) || has_infinity(full_factor_value)) {
      full_factor_value = full_factor_value.attr("copy")();
      filter(full_factor_value);
    }
  }
  py::object shifted = lagged(full_factor_value, shift);
  py::object shifted_index = shifted.attr("index");
  auto no_valid_dates = [&]() {
    raise_with(G("TessivoUserException"),
               fmt("No valid dates for factor analysis from {} to {} with interval {} @ {} frequency", start_date,
                   end_date, interval, frequency));
  };
  // A table with no row left after the lag has no date to analyse.
  if (length(shifted_index) == 0) no_valid_dates();
  py::object first_date = item(shifted_index, 0);
  py::object last_date = item(shifted_index, length(shifted_index) - 1);
  py::object date_start = first_date;
  if (!eq(frequency, "D")) date_start = date_start.attr("to_period")(frequency).attr("start_time");
  py::object date_end = G("ostrel").attr("get_previous_trading_date")(G("datetime").attr("date").attr("today")());
  // The calendar stops at the client's latest trading date too: rebalancing dates
  // after it have no prices, and a holding period ending on one could not be
  // measured (a client whose data end before today, such as a replayed market).
  py::object latest = G("ostrel").attr("get_latest_trading_date")();
  if (less(as_timestamp(latest), as_timestamp(date_end))) date_end = latest;
  py::object ori_index = data_source.attr("get_trading_dates")(date_start, date_end);
  if (length(ori_index) == 0) no_valid_dates();
  if (less(last_date, item(ori_index, 0)))
    raise_with(G("InvalidArgument"),
               fmt("expect full_factor_value dated within the market data, got dates up to {} before its first "
                   "trading date {}.",
                   G("date2str")(last_date.attr("date")()), G("date2str")(item(ori_index, 0))));
  py::object value_index = G("adjust_index_by_frequency")(ori_index, interval, frequency);
  if (value_index.is_none()) no_valid_dates();
  if (length(value_index) > 0 && less(item(value_index, 0), first_date))
    value_index = value_index[slice(py::int_(1), py::none())];
  Py_ssize_t more_end = py::cast<Py_ssize_t>(
      value_index.attr("searchsorted")(last_date, py::arg("side") = "right"));
  if (more_end >= length(value_index)) more_end -= 1;
  const Py_ssize_t index_end = more_end - 1;
  py::object more_index = value_index[slice(py::none(), py::int_(more_end + 1))];
  value_index = value_index[slice(py::none(), py::int_(index_end + 1))];
  py::object target_value = shifted.attr("reindex")(value_index);
  shifted = py::none();  // the lagged copy is read no more: its memory goes before the run's own

  // --- forward returns and loop state
  auto not_enough = [&]() {
    py::object date2str = G("date2str");
    raise_with(G("TessivoUserException"),
               fmt("Not enough trading days from {} to {} for period {} @ {} frequency. ", date2str(start_date),
                   date2str(end_date), interval, frequency));
  };
  if (length(more_index) == 0) not_enough();
  py::object more_last = item(more_index, length(more_index) - 1);
  py::object returns_index;
  // Without a requested end the holding periods run to the last rebalancing date.
  if (end_date.is_none() || !less(as_timestamp(end_date, "end_date"), more_last)) {
    logging.attr("info")("using more-index as returns index");
    returns_index = more_index;
  } else {
    logging.attr("info")("using value-index as returns index");
    returns_index = value_index;
  }
  end_date = more_last;
  const Py_ssize_t n_dates = length(target_value.attr("index"));
  if (n_dates == 0) not_enough();
  logging.attr("info")(
      fmt("load_returns from {} to {} with interval={}, frequency={}", start_date, end_date, interval, frequency));
  // Closes from the trading day before the first analysed date unless the caller's
  // start_date lies earlier: without one the client would answer its own default
  // range, and a later one would leave the first holding periods without closes.
  py::object price_start = start_date;
  if (start_date.is_none() || less(item(value_index, 0), as_timestamp(start_date)))
    price_start = G("ostrel").attr("get_previous_trading_date")(item(value_index, 0));
  py::object returns = G("load_returns_v2")(order_book_ids, price_start, end_date, more_index,
                                            py::arg("data_source") = data_source)
                           .attr("iloc")[slice(py::none(), py::int_(-1))];

  py::dict ic_decay, ic, ic_p_value, industry_factor_value, industry_return, quantile_factor_returns, total_returns;
  py::object ic_func = G("get_ic_func")(rank_ic, ascending);
  py::object last_quantile_tag = py::none();
  py::dict quantile_turnover;
  update_class.attr("more")(py::float_(0.01) + py::float_(0.03) * G("random").attr("random")());
  py::object end = update_class.attr("end");
  py::object current = update_class.attr("current");
  py::object update_interval = (end - current - py::float_(0.02)) / py::int_(n_dates);
  py::object neutralization_style_factors;
  std::tie(neutralization, neutralization_style_factors) = unpack2(G("_parse_neutralization")(neutralization));

  // --- stock universe preparation
  if (eq(universe, "all")) universe = py::none();
  py::object instruments = G("ostrel").attr("all_instruments")("CS");
  instruments = instruments[instruments["listed_date"].attr("__ne__")("2999-12-31")].attr("copy")();
  instruments["listed_date"] = instruments["listed_date"].attr("astype")("datetime64[ns]");
  instruments["de_listed_date_int"] =
      instruments["de_listed_date"].attr("str").attr("replace")("-", "", py::arg("regex") = false).attr("astype")(
          "int64");
  instruments["is_living"] = instruments["de_listed_date"].attr("__eq__")("0000-00-00");
  instruments = instruments.attr("set_index")("order_book_id", py::arg("drop") = false);
  py::object days180 = pd.attr("Timedelta")(py::arg("days") = 180);
  py::list tags;
  for (py::handle i : py::module_::import("builtins").attr("range")(quantile)) tags.append(fmt("q{}", i));

  py::object target_index = target_value.attr("index");
  py::object returns_iloc = returns.attr("iloc"), returns_loc = returns.attr("loc");
  py::dict ic_industry;
  oc::Winsor winsor;
  oc::Neutral neutral;
  const bool native = native_road(ic_func, winzorization, neutralization, winsor, neutral);
  SkipCounts skipped{};
  if (native) {
    RunInput in{data_source, target_value, returns, instruments, universe, ic_func, update_class, update_interval,
                truthy(include_st), truthy(include_new), truthy(normalization), truthy(ascending),
                neutralization_style_factors, winsor, neutral, py::cast<std::int64_t>(quantile), tags};
    RunOutput out{ic, ic_p_value, total_returns, quantile_factor_returns, quantile_turnover, ic_decay, ic_industry,
                  skipped};
    native_loop(in, out);
    // the loop's cells and its threads' scratch are freed: their heap pages go back
    tk::trim_free_heap();
  }
  // the library road: one date at a time through the module's functions
  std::optional<OneBlasThread> one_thread;
  if (!native && n_dates > 0 && G("neutralize").is(O->neutralize) && PyUnicode_Check(neutralization.ptr()) &&
      !eq(neutralization, "none"))
    one_thread.emplace();
  for (Py_ssize_t index = native ? n_dates : 0; index < n_dates; ++index) {
    py::object date = item(target_index, index);
    py::object series = target_value.attr("iloc")[py::int_(index)];
    py::object date_text = date.attr("strftime")("%Y-%m-%d");
    if (truthy(series.attr("isna")().attr("all")())) {
      logging.attr("warning")(fmt("{}因子值缺失", date_text));
      ++skipped[kNoFactor];
      continue;
    }
    py::object candidates;
    if (universe.is_none()) {
      candidates = instruments;
    } else {
      py::object pool_stocks = data_source.attr("index_components")(universe, date);
      if (pool_stocks.is_none()) {
        logging.attr("warning")(fmt("has None pool stocks at {} for universe={}", date, universe));
        ++skipped[kNoMembers];
        continue;
      }
      candidates = instruments.attr("reindex")(pool_stocks);
    }
    py::object living = candidates["is_living"].attr("__or__")(
        candidates["de_listed_date_int"].attr("__gt__")(G("date2int")(date)));
    candidates = candidates[living];
    py::object stocks;
    if (!truthy(include_new)) {
      py::object old_enough = (date - candidates["listed_date"]).attr("__ge__")(days180);
      stocks = candidates["order_book_id"][old_enough].attr("tolist")();
    } else {
      // New stocks count, stocks not yet listed on the date do not: they have no
      // price to earn a return from.
      py::object listed = candidates["listed_date"].attr("__le__")(date);
      stocks = candidates["order_book_id"][listed].attr("tolist")();
    }
    // A date without any stock left has nothing to analyse.
    auto empty_pool = [&]() {
      if (length(stocks) > 0) return false;
      logging.attr("warning")(fmt("{}股票池为空", date_text));
      ++skipped[kEmptyPool];
      return true;
    };
    if (empty_pool()) continue;
    auto drop_flagged = [&](py::object flags) {
      py::object keep = np.attr("logical_not")(np.attr("asarray")(flags, py::arg("dtype") = "bool"));
      return np.attr("array")(stocks)[keep].attr("tolist")();
    };
    if (!truthy(include_st)) {
      stocks = drop_flagged(data_source.attr("is_st_stock")(stocks, date));
      if (empty_pool()) continue;
    }
    stocks = drop_flagged(data_source.attr("is_suspended")(stocks, date));
    if (empty_pool()) continue;
    stocks.attr("sort")();
    series = series.attr("reindex")(stocks);
    py::object industry_tag = data_source.attr("get_industry_tag")(stocks, date);
    if (industry_tag.is_none() || truthy(industry_tag.attr("isna")().attr("all")())) {
      logging.attr("warning")(date_text + py::str("行业分类数据缺失"));
      ++skipped[kNoIndustry];
      continue;
    }

    // Fewer than two factor values leave nothing to rank, correlate or cut.
    auto too_few = [&](py::handle values) {
      if (py::cast<Py_ssize_t>(values.attr("count")()) >= 2) return false;
      logging.attr("warning")(too_few_text(date_text));
      ++skipped[kTooFew];
      return true;
    };
    if (too_few(series)) continue;

    // --- preprocessing, IC and long-short return
    py::object winsorized = G("winsorize")(series, winzorization);
    py::object normalized = truthy(normalization) ? G("normalize")(winsorized) : winsorized;
    py::object data = py::none();
    if (eq(neutralization, "style") || eq(neutralization, "industry_style")) {
      data = data_source.attr("get_style_factor")(stocks, date, neutralization_style_factors);
      // No exposures that day: "style" has nothing to fit on and skips the date;
      // "industry_style" fits the industries alone (neutralize without data).
      if (data.is_none() && eq(neutralization, "style")) {
        logging.attr("warning")(fmt("{} style_factor 数据缺失", date_text));
        ++skipped[kNoStyle];
        continue;
      }
    } else if (eq(neutralization, "market") || eq(neutralization, "industry_market")) {
      data = data_source.attr("get_market_cap")(stocks, date);
      if (data.is_none() || truthy(data.attr("isna")().attr("all")())) {
        logging.attr("warning")(fmt("{} market_cap 数据缺失", date_text));
        ++skipped[kNoCap];
        continue;
      }
    }
    py::object f_s = G("neutralize")(normalized, neutralization, industry_tag, data);
    if (too_few(f_s)) continue;
    py::object f_index = f_s.attr("index");
    py::object r_s = returns_iloc[py::int_(index)].attr("reindex")(f_index);
    py::object demeaned = f_s - f_s.attr("mean")();
    py::object weight = demeaned / demeaned.attr("abs")().attr("sum")();
    if (truthy(ascending)) weight = -weight;
    weight = weight.attr("dropna")();  // in-place dropna is deprecated in pandas 3.1
    py::object ret = returns_loc[date].attr("reindex")(weight.attr("index"));
    total_returns[date] = np.attr("sum")(weight.attr("values") * ret.attr("values"));
    auto [coef, pval] = unpack2(ic_func(f_s, r_s));
    ic[date] = coef;
    ic_p_value[date] = pval;

    // --- industry lists: groups in ascending name order, stocks without industry left out
    py::object keys = industry_tag.attr("reindex")(stocks);
    for (py::handle group : f_s.attr("groupby")(keys)) {
      py::tuple g = py::reinterpret_borrow<py::tuple>(group);
      py::object x = g[1];
      py::object name = g[0];
      dict_get_list(industry_factor_value, name).attr("extend")(x.attr("values"));
      dict_get_list(industry_return, name).attr("extend")(r_s.attr("reindex")(x.attr("index")).attr("values"));
    }

    // --- quantile cut
    py::object quantile_tag;
    try {
      quantile_tag = pd.attr("qcut")(f_s.attr("rank")(py::arg("method") = "first", py::arg("ascending") = ascending),
                                     quantile, tags);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      py::object cause = e.value();
      py::object err = G("TessivoUserException")(fmt("can not cut factor value to {} quantiles", quantile));
      PyException_SetContext(err.ptr(), cause.release().ptr());
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
      throw py::error_already_set();
    }
    quantile_tag = quantile_tag.attr("dropna")();
    py::dict quantile_ret, tag_components;
    for (py::handle group : quantile_tag.attr("groupby")(quantile_tag.attr("values"))) {
      py::tuple g = py::reinterpret_borrow<py::tuple>(group);
      py::object x = g[1];
      if (length(x) == 0) continue;  // a tag without stocks on this date
      py::object tag = item(x.attr("values"), 0);
      quantile_ret[tag] = r_s.attr("reindex")(x.attr("index")).attr("mean")();
      tag_components[tag] = py::module_::import("builtins").attr("set")(x.attr("index"));
    }
    quantile_factor_returns[date] = quantile_ret;

    if (!last_quantile_tag.is_none()) {
      py::dict turnover;
      py::dict last = last_quantile_tag;
      for (auto kv : tag_components) {
        py::object members = py::reinterpret_borrow<py::object>(kv.second);
        if (!truthy(members)) continue;
        // a tag the previous date did not have: every member is new
        py::object previous = last.contains(kv.first) ? py::object(last[kv.first]) : py::module_::import("builtins").attr("set")();
        py::object fresh = members - previous;
        turnover[kv.first] = py::float_(static_cast<double>(length(fresh)) / static_cast<double>(length(members)));
      }
      quantile_turnover[date] = turnover;
    }
    last_quantile_tag = tag_components;

    // --- IC decay over the compounded returns of the next periods
    py::object decay_return =
        (py::object(returns_iloc[slice(py::int_(index), py::int_(index + 20))]) + py::int_(1)).attr("cumprod")() - py::int_(1);
    decay_return = decay_return.attr("reindex")(f_index, py::arg("axis") = 1);
    collect_decay(ic_func, f_s.attr("values"), decay_return.attr("values"), ic_decay);

    update_class.attr("more")(update_interval);
  }

  // --- summary statistics and the result record
  if (length(ic) == 0)
    raise_with(G("TessivoUserException"),
               fmt("No date could be analysed from {} to {} with interval {} @ {} frequency: every rebalancing date "
                   "was skipped ({})",
                   G("date2str")(start_date), G("date2str")(end_date), interval, frequency, skip_reasons(skipped)));
  // One analysed date: the statistics over dates are undefined (NaN). Said once in
  // the run's words; scipy's and numpy's warnings about it are kept in.
  const bool one_date_analysed = length(ic) < 2;
  if (one_date_analysed)
    logging.attr("warning")(one_date_text(item(py::list(ic.attr("keys")()), 0), n_dates, ori_index, interval,
                                          frequency));
  py::dict ic_decay_result;
  for (auto kv : ic_decay) ic_decay_result[kv.first] = np.attr("mean")(kv.second);
  ic_decay_result[py::int_(0)] = np.attr("mean")(py::list(ic.attr("values")()));

  for (auto kv : industry_factor_value) {
    py::object av = np.attr("array")(kv.second), bv = np.attr("array")(industry_return[kv.first]);
    ic_industry[kv.first] = item(ic_func(av, bv), 0);
  }
  py::object ic_industry_distribute = pd.attr("Series")(ic_industry);

  py::object qfr = pd.attr("DataFrame")(quantile_factor_returns).attr("T").attr("reindex")(target_index);
  qfr = qfr.attr("shift")(1, py::arg("fill_value") = 0).attr("T");
  qfr = (qfr + py::int_(1)).attr("cumprod")(py::arg("axis") = 1) - py::int_(1);

  // Without a benchmark there is no benchmark return to show.
  py::object bench = py::none();
  if (!benchmark.is_none()) {
    // from the same day as the stocks' closes, for the same reason
    bench = G("load_returns_v2")(benchmark, price_start, end_date, ori_index, py::arg("shift") = 0,
                                 py::arg("data_source") = data_source)[benchmark];
    // Compounded from the first analysed date: a weekly or monthly calendar starts
    // at the period's start, and the move before that date is not the benchmark's
    // return over the analysed span. (With the first return missing there is
    // nothing before it, and the curve is the compounded one.)
    py::object growth = (bench + py::int_(1)).attr("cumprod")().attr("reindex")(target_index);
    py::object base = growth.attr("iloc")[py::int_(0)];
    bench = truthy(np.attr("isnan")(base)) ? growth - py::int_(1) : growth / base - py::int_(1);
    bench.attr("iloc")[py::int_(0)] = py::int_(0);
    bench.attr("name") = benchmark;
  }

  auto series_of = [&](py::dict& d) {
    if (length(d) == 0) return pd.attr("Series")(d, py::arg("dtype") = "float64");
    return pd.attr("Series")(d);
  };
  py::object total_returns_df = series_of(total_returns).attr("reindex")(returns_index);
  total_returns_df = total_returns_df.attr("shift")(1, py::arg("fill_value") = 0);

  // Over every analysed date: a missing return leaves the path where it was
  // (the running sum and the running peak skip it) instead of ending it.
  py::object returns_cum = np.attr("exp")(np.attr("log1p")(total_returns_df).attr("cumsum")());
  py::object max_returns = np.attr("fmax").attr("accumulate")(returns_cum);
  py::object max_drawdown = ((max_returns - returns_cum) / max_returns).attr("max")();
  if (truthy(np.attr("isnan")(max_drawdown))) max_drawdown = py::int_(0);

  py::object period = eq(frequency, "D") ? interval : py::object(py::int_(eq(frequency, "W") ? 5 : 22));
  py::object volatility = py::int_(0);
  if (length(total_returns_df) >= 2)
    volatility = total_returns_df.attr("std")(py::arg("ddof") = 1) *
                 steal(PyNumber_Power((py::int_(252) / period).ptr(), py::float_(0.5).ptr(), Py_None));

  py::object series_ic = series_of(ic);
  py::object rolling_ic = series_ic.attr("rolling")(py::arg("window") = 12).attr("mean")();
  py::dict result;
  result["ic"] = series_ic;
  result["ic_rolling"] = rolling_ic;
  result["ic_summary"] = G("ic_summary")(series_of(ic), series_of(ic_p_value));
  result["ic_decay"] = pd.attr("Series")(ic_decay_result);
  result["quantile_factor_returns"] = qfr;
  result["quantile_turnover"] = pd.attr("DataFrame")(quantile_turnover).attr("fillna")(0.0);
  result["ic_industry_distribute"] = ic_industry_distribute;
  result["benchmark_return"] = bench;
  result["total_return"] = total_returns_df;
  result["max_drawdown"] = max_drawdown;
  result["volatility"] = volatility;
  update_class.attr("update_state")(update_class.attr("end"));
  return G("FactorEvalsheet")(**result);
}

// --- drawing and saving ------------------------------------------------------------------

void check_mode(py::handle mode) {
  if (!eq(mode, "split") && !eq(mode, "column") && !eq(mode, "grid"))
    raise_with(G("InvalidArgument"), fmt("Invalid mode {}, support [split/column/grid] only.", mode));
}

// The five charts, in chart-list order, with their page-name parts.
std::vector<std::pair<const char*, py::object>> build_figures(py::handle result) {
  py::module_ plot = tessivo_py::import_whole("tessivo.analysis.plot");
  std::vector<std::pair<const char*, py::object>> figs;
  figs.emplace_back("_ic", plot.attr("ic_series")(result.attr("ic")));
  figs.emplace_back("_ic_decay", plot.attr("ic_decay")(result.attr("ic_decay")));
  figs.emplace_back("_ic_industry_distribute",
                    plot.attr("ic_industry_distribute")(result.attr("ic_industry_distribute"), "IC 行业分布"));
  figs.emplace_back("_quantile_factor_returns", plot.attr("quantile_factor_returns")(
                                                    result.attr("quantile_factor_returns"), result.attr("benchmark_return")));
  figs.emplace_back("_quantile_turnover", plot.attr("quantile_turnover")(result.attr("quantile_turnover")));
  return figs;
}

// A grid follows the window's width: stretched to the window's height as well, its
// charts (which keep their shape) would grow wider than the window.
py::dict layout_config(py::dict& kwargs, py::handle mode) {
  py::dict cfg;
  cfg["sizing_mode"] = eq(mode, "grid") ? "stretch_width" : "stretch_both";
  if (length(kwargs) > 0) cfg.attr("update")(kwargs);
  return cfg;
}

// Pages carry BokehJS themselves (they open without a network) and are titled by
// their chart, or as the whole test for a layout of all five.
py::object page_title(py::handle shown) {
  py::object title = py::getattr(shown, "title", py::none());
  py::object text = title.is_none() ? py::object(py::none()) : py::getattr(title, "text", py::none());
  if (py::isinstance<py::str>(text) && length(text) > 0) return text;
  return py::str("因子检验结果");
}

void output_page(py::handle filename, py::handle shown) {
  tessivo_py::import_whole("bokeh.io").attr("output_file")(filename, py::arg("title") = page_title(shown),
                                                      py::arg("mode") = "inline");
}

py::list figure_list(const std::vector<std::pair<const char*, py::object>>& figs) {
  py::list l;
  for (const auto& f : figs) l.append(f.second);
  return l;
}

py::object draw_evalsheet(Args& a, py::dict& kwargs) {
  py::object result = a[0], mode = a[1];
  check_mode(mode);
  py::module_ io = tessivo_py::import_whole("bokeh.io");
  py::object show = tessivo_py::import_whole("bokeh.plotting").attr("show");
  py::module_ layouts = tessivo_py::import_whole("bokeh.layouts");
  tessivo_py::PageLock pages;  // bokeh's output target is the process's: held to the last show
  io.attr("reset_output")();
  const bool notebook = truthy(G("USE_JUPYTER_NOTEBOOK"));
  if (notebook) tessivo_py::import_whole("tessivo.analysis.plot").attr("_notebook_output")(io.attr("output_notebook"));
  // Outside a notebook bokeh writes each shown page to its default file.
  auto display = [&](py::object shown) {
    if (!notebook) output_page(tessivo_py::import_whole("bokeh.io.util").attr("default_filename")("html"), shown);
    show(shown);
  };
  py::dict cfg = layout_config(kwargs, mode);
  auto figs = build_figures(result);
  if (eq(mode, "split")) {
    for (const auto& f : figs) display(f.second);
  } else if (eq(mode, "column")) {
    display(layouts.attr("column")(figure_list(figs), **cfg));
  } else {
    if (!cfg.contains("ncols")) cfg["ncols"] = 2;
    display(layouts.attr("gridplot")(figure_list(figs), **cfg));
  }
  return py::none();
}

py::object save_analysis_figs(Args& a, py::dict& kwargs) {
  py::object result = a[0], mode = a[1], to = a[2], filetype = a[3], silent = a[4];
  check_mode(mode);
  if (!eq(filetype, "html"))
    raise_with(G("InvalidArgument"), fmt("Invalid filetype {}, support [html] only.", filetype));
  py::module_ re = py::module_::import("re");
  py::module_ io = tessivo_py::import_whole("bokeh.io");
  py::object show = tessivo_py::import_whole("bokeh.plotting").attr("show");
  py::module_ layouts = tessivo_py::import_whole("bokeh.layouts");
  tessivo_py::PageLock pages;  // bokeh's output target is the process's: held to the last page
  io.attr("reset_output")();
  py::dict cfg = layout_config(kwargs, mode);
  py::object browser = truthy(silent) ? py::object(py::str("none")) : py::object(py::none());
  py::object suffix = py::str(".") + filetype;
  to = re.attr("sub")(fmt("\\.{}$", filetype), "", to);
  FnDef d{"_save", "save_analysis_figs.<locals>._save", {"figure", "_filename"}, tuple_of({to})};
  py::object save = make_fn(d, [show, browser, suffix](Args& b, py::dict&) {
    output_page(b[1] + suffix, b[0]);
    show(b[0], py::arg("browser") = browser);
    return py::none();
  });
  auto figs = build_figures(result);
  if (eq(mode, "split")) {
    for (const auto& f : figs) save(f.second, to + py::str(f.first));
  } else if (eq(mode, "column")) {
    save(layouts.attr("column")(figure_list(figs), **cfg));
  } else {
    if (!cfg.contains("ncols")) cfg["ncols"] = 2;
    save(layouts.attr("gridplot")(figure_list(figs), **cfg));
  }
  return py::none();
}

const char* kDrawDoc =
    "\n    绘制因子检验结果\n\n"
    "    :param mode: 绘图模式, split 每张图单独显示, column 所有图纵向排列, grid 网格排列\n"
    "    :param kwargs: column / grid 布局的参数, 如 sizing_mode, grid 模式下的 ncols\n\n"
    "    example:\n"
    "        result.show()\n"
    "        result.show('grid', ncols=3)\n    ";

const char* kSaveDoc =
    "\n    保存因子检验结果\n\n"
    "    :param mode: 保存模式, split 每张图保存为单独页面, column / grid 所有图保存在一个页面\n"
    "    :param to: 文件名前缀, 可包含目录, 结尾的 .html 会被去掉\n"
    "    :param filetype: 文件类型, 仅支持 html\n"
    "    :param silent: 为真时只写文件, 否则用默认浏览器打开每个写出的页面\n"
    "    :param kwargs: column / grid 布局的参数, 如 sizing_mode, grid 模式下的 ncols\n\n"
    "    example:\n"
    "        result.save_figs()\n"
    "        result.save_figs('grid', to='/tmp/result.html')\n    ";

const char* kAnalysisDoc = R"(Test a factor value table in one call, date by date.

On every interval-th trading day (frequency "D"; "W"/"M": the interval-th trading day of each
week/month, negative from the end) the factor values of `shift` rows earlier are restricted to
the stock pool (index members of universe, listed 180 days unless include_new, not special
treatment unless include_st, not suspended), winsorised, optionally standardised and
neutralised, and compared with the post-adjusted return to the next rebalancing date.

Sign convention: with rank_ic and ascending both true (the defaults) the IC is computed on the
negated factor, so a factor whose values rise with returns shows a negative IC; ascending also
orders the quantiles (q0 holds the smallest values when true, the largest when false).

Returns a FactorEvalsheet record; record.show() draws its charts, record.save_figs() writes them.)";

const char* kRecordDoc = R"(Result record of factor_analysis.

ic, ic_rolling: IC per rebalancing date and its 12-date rolling mean; ic_summary: IC statistics
(mean, std, ir, t_stat, ...); ic_decay: mean IC by lag (lag 0 last); quantile_factor_returns:
cumulative return of each quantile (rows q0, q1, ...; columns dates); quantile_turnover: share of
each quantile replaced per date; ic_industry_distribute: IC per industry; benchmark_return:
cumulative benchmark return; total_return: long-short return per period; max_drawdown,
volatility: of the long-short returns. show() draws the charts, save_figs() writes them.)";

}  // namespace

PYBIND11_MODULE(evalrun, m) {
  py::options options;
  options.disable_function_signatures();
  M = new py::module_(m);
  O = new Originals();
  FnType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&fn_type_spec));
  if (!FnType) throw py::error_already_set();

  auto imp = [](const char* name) { return py::module_::import(name); };
  m.attr("random") = imp("random");
  m.attr("datetime") = imp("datetime");
  m.attr("logging") = imp("logging");
  m.attr("pd") = imp("pandas");
  m.attr("np") = imp("numpy");
  // A run's start record holds the factor table's text, and pandas loads its text
  // formatters when it first writes a table: loaded here, with this module, so that a
  // fork during a first run never finds them half made (see tessivo_py/imports.hpp).
  py::repr(m.attr("pd").attr("DataFrame")(py::dict(py::arg("x") = py::make_tuple(0.0))));
  py::module_ collections = imp("collections");
  m.attr("defaultdict") = collections.attr("defaultdict");
  m.attr("namedtuple") = collections.attr("namedtuple");
  py::module_ stats = py::module_::import("scipy.stats");
  m.attr("stats") = stats;
  O->spearmanr = stats.attr("spearmanr");
  O->pearsonr = stats.attr("pearsonr");
  m.attr("ostrel") = imp("ostrel");
  m.attr("winsorize") = O->winsorize = imp("tessivo.analysis.winsorize").attr("winsorize");
  py::module_ neutralize = imp("tessivo.analysis.neutralize");
  m.attr("neutralize") = O->neutralize = neutralize.attr("neutralize");
  O->enter_one_blas_thread = neutralize.attr("_enter_one_blas_thread");
  O->leave_one_blas_thread = neutralize.attr("_leave_one_blas_thread");
  O->winsorize_methods = imp("tessivo.analysis.winsorize");
  O->winsor_table = py::dict(O->winsorize_methods.attr("WINSORIZE_METHODS"));
  py::module_ exc = imp("tessivo.exception");
  m.attr("TessivoUserException") = exc.attr("TessivoUserException");
  m.attr("InvalidArgument") = exc.attr("InvalidArgument");

  // False sends every run down the per-date library road (tests compare the two)
  m.attr("_NATIVE_ROAD") = true;
  m.attr("USE_JUPYTER_NOTEBOOK") = false;
  try {
    py::module_ ipython = imp("IPython");
    m.attr("IPython") = ipython;
    py::object shell = ipython.attr("get_ipython")();
    py::str module_name = py::type::handle_of(shell).attr("__module__");
    if (truthy(module_name.attr("startswith")("ipykernel."))) m.attr("USE_JUPYTER_NOTEBOOK") = true;
  } catch (py::error_already_set&) {
  }

  py::list field_names;
  for (const char* f : {"ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns", "quantile_turnover",
                        "ic_industry_distribute", "benchmark_return", "total_return", "max_drawdown", "volatility"})
    field_names.append(f);
  // namedtuple cannot see a calling Python frame from here: name the module explicitly.
  py::object record = m.attr("namedtuple")("FactorEvalsheet", field_names, py::arg("module") = m.attr("__name__"));
  m.attr("FactorEvalsheet") = record;
  record.attr("__doc__") = py::str(kRecordDoc);

  auto add = [&](FnDef d, Body body) {
    std::string name = d.name;
    py::object fn = make_fn(std::move(d), std::move(body));
    m.attr(name.c_str()) = fn;
    return fn;
  };
  py::object draw = add({"draw_evalsheet", "", {"result", "mode"}, tuple_of({py::str("column")}), true, py::str(kDrawDoc)},
                        draw_evalsheet);
  py::object save = add({"save_analysis_figs", "", {"result", "mode", "to", "filetype", "silent"},
                         tuple_of({py::str("split"), py::str("factor_analysis"), py::str("html"), py::bool_(true)}),
                         true, py::str(kSaveDoc)},
                        save_analysis_figs);
  py::setattr(record, "draw", draw);
  py::setattr(record, "show", draw);
  py::setattr(record, "save_figs", save);

  O->normalize = add({"normalize", "", {"data"}, py::none(), false,
                      py::str(" 截面标准化：(data - 均值) / 样本标准差，均值与标准差只取有限值（跳过缺失值与 ±inf）\n\n"
                              "        缺失值仍为缺失；+inf 与 -inf 不参与统计，结果中仍为 +inf 与 -inf；\n"
                              "        有限值全部相等时，有限值的结果为 0\n        ")},
                     normalize);
  add({"ic_summary", "", {"ic", "ic_p_value"}}, ic_summary);
  add({"date2str", "", {"d"}}, date2str);
  O->date2int = add({"date2int", "", {"d"}}, date2int);
  add({"load_returns", "", {"data_source", "order_book_ids", "start_date", "end_date", "interval"}}, load_returns);
  add({"load_returns_v2", "", {"order_book_ids", "start_date", "end_date", "index", "shift", "data_source"},
       tuple_of({py::int_(-1), py::none()})},
      load_returns_v2);
  O->filter_inf = add({"_filter_inf_inplace", "", {"df"}}, filter_inf_inplace);
  add({"get_ic_func", "", {"rank_ic", "ascending"}, tuple_of({py::bool_(false), py::bool_(false)})}, get_ic_func);
  define_progress_bar(m);
  add({"_parse_neutralization", "", {"how"}}, parse_neutralization);
  add({"_check_quantile", "", {"quantile", "stocks"}, tuple_of({py::none()})}, [](Args& a, py::dict&) -> py::object {
    check_quantile(a[0], a[1].is_none() ? -1 : py::cast<Py_ssize_t>(a[1]));
    return py::none();
  });
  add({"_check_arguments", "", {"interval", "frequency", "universe", "benchmark", "start_date", "end_date", "quantile"},
       tuple_of({py::none()})},
      check_arguments);
  py::dict annotations;
  annotations["index"] = "pd.DatetimeIndex";
  add({"adjust_index_by_frequency", "", {"index", "interval", "frequency"}, tuple_of({py::int_(1), py::str("D")}),
       false, py::none(), annotations},
      adjust_index_by_frequency);
  add({"factor_analysis",
       "",
       {"full_factor_value", "data_source", "interval", "frequency", "universe", "shift", "start_date", "end_date",
        "rank_ic", "quantile", "ascending", "winzorization", "normalization", "neutralization", "include_st",
        "include_new", "update_class", "benchmark"},
       tuple_of({py::str("D"), py::none(), py::int_(1), py::none(), py::none(), py::bool_(true), py::int_(5),
                 py::bool_(true), py::str("mad"), py::bool_(true), py::str("none"), py::bool_(false),
                 py::bool_(false), py::none(), py::none()}),
       false, py::str(kAnalysisDoc)},
      factor_analysis);

  tessivo_py::text_signatures(m, {
      {"ProgressBar", "()"},
      {"ProgressBar.more", "(self, value)"},
      {"ProgressBar.update_state", "(self, value)"},
  });
}
