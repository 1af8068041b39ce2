// Cross-sectional operators: per-date operators across all stocks of a factor
// value table, their node classes and factories. The per-date work runs in the
// native kernel library over the whole dates-by-stocks block, GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessivo/kernels/cross_section.hpp"
#include "tessivo_py/nodewalk.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/recycle.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
namespace xs = tessivo::kernels::xs;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;
namespace walk = tessivo_py::nodewalk;

namespace {

// Handles the module keeps between calls. Module init fills them once. native_call compares node
// classes and node functions against them by identity, so they must be the exact objects
// registered on the module and not copies or re-imports.
struct State {
  py::module_ np, pd, builtins;
  py::object unary, combined, abstract, partial;
  py::object rank, scale, demean, zscore, quantile, top, bottom, industry_neutralize,
      fillna, regression, symmetric_orth;
};
// The one State. It is created at module init and never freed, so its handles outlive every call.
// Every function below dereferences it, so none may run before the module has been imported.
State* S = nullptr;

// Raised by the abstract base's execute and sub_factors. It carries no message.
[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

[[noreturn]] void value_error(const std::string& msg) {
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  throw py::error_already_set();
}

// Python truthiness, with errors kept. A negative result means the object's __bool__ raised, and
// that error is passed on.
bool truth(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Uses Python ==, so a str subclass, or an object whose __eq__ accepts the text, also matches. An
// exception from the comparison propagates.
bool equals(py::handle a, const char* s) {
  int r = PyObject_RichCompareBool(a.ptr(), py::str(s).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// --- tables <-> blocks --------------------------------------------------------

// The engine's own dates-by-codes block, handed to the kernels without a frame
// when the result only feeds another native phase; results stay bare blocks.
struct BareBlock {
  py::array values;  // float64, two-dimensional
  py::object index, columns;
};

// Exact pybind11 type check. Only the engine's own _BareBlock objects count as bare.
bool is_bare(py::handle x) { return py::isinstance<BareBlock>(x); }

// A call a bare block cannot take (pandas' own paths): the engine builds frames.
[[noreturn]] void decline() { throw py::type_error("a table is needed here"); }

// A table's values as float64, read in place when they already are (any layout).
struct Frame {
  py::array values;  // keeps the memory alive while the GIL is released
  // A strided view of values, with strides counted in doubles rather than bytes.
  xs::Block block;
};

// Bare blocks are used as they are, while a table is converted with to_numpy(float64), which may
// copy when its columns have mixed dtypes. array::ensure yields an empty handle when conversion
// fails, and that case is turned into the TypeError below, as is any result that is not
// two-dimensional.
Frame frame_of(py::handle df) {
  py::object arr = is_bare(df) ? py::object(df.cast<const BareBlock&>().values)
                               : df.attr("to_numpy")(py::arg("dtype") = S->np.attr("float64"));
  Frame f;
  f.values = py::array::ensure(arr);
  if (!f.values || f.values.ndim() != 2) {
    PyErr_SetString(PyExc_TypeError, "a factor value table (pandas.DataFrame) is expected");
    throw py::error_already_set();
  }
  // The cast assumes float64. For tables, to_numpy guarantees it; a bare block must already hold
  // float64.
  f.block.data = static_cast<const double*>(f.values.data());
  f.block.rows = static_cast<std::size_t>(f.values.shape(0));
  f.block.cols = static_cast<std::size_t>(f.values.shape(1));
  // Byte strides become element strides. For example, a C-ordered 3x4 block with byte strides (32,
  // 8) gives row_stride 4 and col_stride 1, and a Fortran-ordered one with (8, 24) gives 1 and 3.
  f.block.row_stride = f.values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
  f.block.col_stride = f.values.strides(1) / static_cast<py::ssize_t>(sizeof(double));
  return f;
}

// A new result block shaped like `b`, column-major when `b` is (pandas' own layout,
// so the table wraps it without copying), row-major otherwise.
template <class T>
py::array new_block(const xs::Block& b, xs::Out<T>& out) {
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(b.rows),
                                 static_cast<py::ssize_t>(b.cols)};
  // Column-major means unit row stride and a column stride equal to the row count. For example, 3
  // rows with element strides (1, 3) qualify, while (4, 1) does not.
  const bool column_major = b.row_stride == 1 && b.col_stride == static_cast<py::ssize_t>(b.rows);
  // The memory comes from recycled_table, in the order chosen above. The kernel writes every cell
  // through out, so the output strides below describe that layout.
  py::array a = tessivo_py::recycled_table<T>(shape[0], shape[1], column_major);
  out.data = static_cast<T*>(a.mutable_data());
  // Output strides are kept in units of T, so a kernel walks input and output with the same
  // indexing arithmetic.
  out.row_stride = a.strides(0) / static_cast<py::ssize_t>(sizeof(T));
  out.col_stride = a.strides(1) / static_cast<py::ssize_t>(sizeof(T));
  return a;
}

// The result block as a table with the labels of `like`, sharing the memory.
py::object table(py::array out, py::handle like) {
  if (is_bare(like)) {
    const BareBlock& b = like.cast<const BareBlock&>();
    return py::cast(BareBlock{out, b.index, b.columns});
  }
  return S->pd.attr("DataFrame")(out, py::arg("index") = like.attr("index"),
                                 py::arg("columns") = like.attr("columns"),
                                 py::arg("copy") = false);
}

// Shared path for every float-result kernel. The conversion and allocation happen with the GIL
// held, because they may call into pandas. Only the kernel runs with the GIL released, so it must
// touch no Python object. f and out stay alive across that window, which keeps both buffers valid.
template <class Kernel>
py::object apply_float(py::handle df, Kernel&& kernel) {
  Frame f = frame_of(df);
  xs::Out<double> o;
  py::array out = new_block(f.block, o);
  {
    py::gil_scoped_release release;
    kernel(f.block, o);
  }
  return table(out, df);
}

// --- rank, scale, demean, zscore ----------------------------------------------

bool numeric_columns(py::handle df) {
  // Bare blocks are float64 by contract. set() collapses repeated dtypes, so each distinct dtype
  // is checked once. Float, signed, unsigned and bool kinds pass, and anything else (object,
  // datetime and so on) sends rank to pandas. A table with no columns passes.
  if (is_bare(df)) return true;
  for (py::handle dt : S->builtins.attr("set")(df.attr("dtypes"))) {
    std::string kind = py::str(dt.attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return false;
  }
  return true;
}

// Percentage rank within each date, that is, across each row. axis and pct are fixed by this
// function, so passing either one raises the same TypeError text Python gives for a duplicate
// keyword.
py::object rank(py::object df, py::kwargs kwargs) {
  for (const char* own : {"axis", "pct"}) {
    if (kwargs.contains(own)) {
      std::string msg = std::string("DataFrame.rank() got multiple values for keyword argument '") +
                        own + "'";
      PyErr_SetString(PyExc_TypeError, msg.c_str());
      throw py::error_already_set();
    }
  }
  py::object method = kwargs.contains("method") ? kwargs["method"] : py::str("average");
  py::object ascending = kwargs.contains("ascending") ? kwargs["ascending"] : py::bool_(true);
  // The native path is allowed only when every keyword present is method or ascending. For
  // example, {ascending: False} gives 1 <= 0+1 and passes, while {method: 'min', na_option: 'top'}
  // gives 2 > 1 and goes to pandas.
  bool native = py::len(kwargs) <= static_cast<std::size_t>(kwargs.contains("method")) +
                                      static_cast<std::size_t>(kwargs.contains("ascending"));
  // ascending must be a real bool or numpy.bool_. A value such as 1 or 'yes' is left to pandas.
  native = native && (PyBool_Check(ascending.ptr()) ||
                      is_instance(ascending, S->np.attr("bool_")));
  xs::RankMethod m = xs::RankMethod::Average;
  if (native) {
    if (equals(method, "average")) m = xs::RankMethod::Average;
    else if (equals(method, "min")) m = xs::RankMethod::Min;
    else if (equals(method, "max")) m = xs::RankMethod::Max;
    else if (equals(method, "first")) m = xs::RankMethod::First;
    else if (equals(method, "dense")) m = xs::RankMethod::Dense;
    else native = false;
  }
  // The str check comes after the comparisons, so an object that merely compares equal to
  // 'average' is still sent to pandas.
  native = native && py::isinstance<py::str>(method) && numeric_columns(df);
  if (!native) {
    // Anything else (other keywords, other cell types) is pandas' own business.
    if (is_bare(df)) decline();
    py::dict all;
    all["axis"] = 1;
    all["pct"] = true;
    // Caller keywords are merged after axis and pct. They cannot clash with them, because
    // duplicates were rejected above.
    for (auto kv : kwargs) all[kv.first] = kv.second;
    return df.attr("rank")(**all);
  }
  const bool asc = truth(ascending);
  return apply_float(df, [&](const xs::Block& b, const xs::Out<double>& o) { xs::rank_pct(b, m, asc, o); });
}

// Python ints (bool included), floats and numpy numbers other than complex count as plain. True
// therefore scales by 1.0.
py::object scale(py::object df, py::object to) {
  // Plain numbers are applied natively; anything else multiplies like pandas does.
  const bool plain = (PyLong_Check(to.ptr()) || PyFloat_Check(to.ptr()) ||
                      is_instance(to, S->np.attr("number"))) &&
                     !is_instance(to, S->np.attr("complexfloating"));
  double factor = 1.0;
  if (plain) {
    // PyFloat_AsDouble also accepts ints and raises OverflowError for ones too large for a double.
    // The PyErr_Occurred check tells a genuine -1.0 apart from a failure.
    factor = PyFloat_AsDouble(to.ptr());
    if (factor == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  }
  // For a non-plain target, the result must be multiplied with Python's * below, and a bare block
  // has no such operator, so the engine is asked for frames.
  if (!plain && is_bare(df)) decline();
  // For a non-plain target, the kernel gets plain=false and factor 1.0. The target is then applied
  // by the multiplication on the last line.
  py::object out = apply_float(
      df, [&](const xs::Block& b, const xs::Out<double>& o) { xs::scale(b, factor, plain, o); });
  return plain ? out : out * to;
}

py::object demean(py::object df) {
  return apply_float(df, [](const xs::Block& b, const xs::Out<double>& o) { xs::demean(b, o); });
}

py::object zscore(py::object df) {
  return apply_float(df, [](const xs::Block& b, const xs::Out<double>& o) { xs::zscore(b, o); });
}

// --- quantile buckets, top and bottom -----------------------------------------

py::object cut_wrapper(py::object s, py::object bins, py::object labels) {
  // Buckets one Series with pandas.qcut, passing bins and labels positionally. Any Python error,
  // such as duplicate bin edges or too few values, yields an all-NaN float64 Series with the
  // input's index and name instead.
  try {
    return S->pd.attr("qcut")(s, bins, labels);
  } catch (py::error_already_set&) {
    // A row that cannot be bucketed has no bucket numbers.
    return S->pd.attr("Series")(S->np.attr("nan"), py::arg("index") = s.attr("index"),
                                py::arg("dtype") = "float64", py::arg("name") = s.attr("name"));
  }
}

py::object quantile(py::object df, py::object bins, py::object ascending) {
  // The label range: a bins value that is not an integer fails here.
  S->builtins.attr("range")(1, bins + py::int_(1));
  // PyNumber_Index accepts anything with __index__, so numpy.int64(5) becomes 5. A value beyond
  // long long raises OverflowError on the next line.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(bins.ptr()));
  if (!index) throw py::error_already_set();
  long long n = PyLong_AsLongLong(index.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  const bool asc = truth(ascending);
  return apply_float(df, [&](const xs::Block& b, const xs::Out<double>& o) {
    xs::quantile_buckets(b, static_cast<std::int64_t>(n), asc, o);
  });
}

// Marks each date's largest or smallest stocks in an int64 block. With pct, the threshold is
// divided by 100, so threshold 10 becomes 0.1. Without pct it stays a count, so 50 becomes 50.0.
py::object flags(py::object df, py::object threshold, py::object pct, bool largest) {
  const bool as_pct = truth(pct);
  py::object limit = threshold;
  if (as_pct) {
    limit = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(threshold.ptr(), py::float_(100.0).ptr()));
    if (!limit) throw py::error_already_set();
  }
  double thr = PyFloat_AsDouble(limit.ptr());
  // Conversion to a double failed.
  if (thr == -1.0 && PyErr_Occurred()) {
    // Report the comparison's own error when ranks cannot be compared with it.
    py::error_already_set conversion;
    PyObject* cmp = PyObject_RichCompare(py::float_(1.0).ptr(), limit.ptr(), Py_LE);
    if (!cmp) throw py::error_already_set();
    Py_DECREF(cmp);
    throw conversion;
  }
  // The table is converted only after the threshold has been validated, so a bad threshold fails
  // before any data is touched.
  Frame f = frame_of(df);
  xs::Out<std::int64_t> o;
  py::array out = new_block(f.block, o);
  {
    py::gil_scoped_release release;
    xs::rank_flags(f.block, largest, as_pct, thr, o);
  }
  return table(out, df);
}

py::object top(py::object df, py::object threshold, py::object pct) {
  return flags(df, threshold, pct, true);
}
py::object bottom(py::object df, py::object threshold, py::object pct) {
  return flags(df, threshold, pct, false);
}

// --- industry operators ---------------------------------------------------------

// One group number per column from the client's first-level industry names on
// the table's last date; codes it does not classify share one extra group.
std::vector<std::int32_t> industry_groups(py::handle df, py::handle source,
                                          std::size_t& ngroups) {
  py::object client = py::module_::import("ostrel");
  py::object columns = df.attr("columns");
  py::object latest = df.attr("index")[py::int_(-1)];
  py::object answer = client.attr("get_instrument_industry")(
      is_bare(df) ? py::list(columns) : columns.attr("tolist")(), py::arg("source") = source,
      py::arg("date") = latest);
  py::object tags;
  // When there is no answer, every code is untagged. Factorize then gives all -1 with no uniques,
  // so every column becomes group 0 and ngroups is 1.
  if (answer.is_none()) {
    tags = S->pd.attr("Series")(py::none(), py::arg("index") = columns, py::arg("dtype") = "object");
  } else {
    // Reindexing puts the tags in column order. Codes the answer lacks become NaN, and factorize
    // numbers those -1.
    tags = answer[py::str("first_industry_name")].attr("reindex")(columns);
  }
  py::tuple fact = S->pd.attr("factorize")(tags);
  // Forcecast to C-contiguous int64, so codes.data()[i] is the code for column i.
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes(fact[0]);
  const std::size_t known = py::len(fact[1]);
  std::vector<std::int32_t> group(static_cast<std::size_t>(codes.size()));
  bool missing = false;
  for (std::size_t i = 0; i < group.size(); ++i) {
    std::int64_t c = codes.data()[i];
    if (c < 0) missing = true;
    // Missing codes take the next free id. For example, tags [A, B, NaN, A] give codes [0, 1, -1,
    // 0] with known=2, so group is [0, 1, 2, 0] and ngroups is 3.
    group[i] = static_cast<std::int32_t>(c < 0 ? known : c);
  }
  ngroups = known + (missing ? 1 : 0);
  return group;
}

// Groups are computed with the GIL held, before apply_float releases it. The lambda captures group
// by reference, and the vector outlives the kernel call.
py::object industry_neutralize(py::object df, py::object source) {
  std::size_t ngroups = 0;
  std::vector<std::int32_t> group = industry_groups(df, source, ngroups);
  return apply_float(df, [&](const xs::Block& b, const xs::Out<double>& o) {
    xs::group_demean(b, group.data(), ngroups, o);
  });
}

// Uses the same column grouping as industry_neutralize, then calls group_fill.
py::object fillna(py::object df, py::object source) {
  std::size_t ngroups = 0;
  std::vector<std::int32_t> group = industry_groups(df, source, ngroups);
  return apply_float(df, [&](const xs::Block& b, const xs::Out<double>& o) {
    xs::group_fill(b, group.data(), ngroups, o);
  });
}

// --- regression residual ----------------------------------------------------------

py::object regression(py::object y, py::args xs_tables, py::object add_const) {
  const bool constant = truth(add_const);
  if (py::len(xs_tables) == 0 && !constant) value_error("need at least one array to concatenate");
  Frame fy = frame_of(y);
  std::vector<Frame> fx;
  std::vector<xs::Block> blocks;
  for (py::handle t : xs_tables) {
    // The Frames in fx keep each X buffer alive while the GIL is released. A reallocation of fx
    // moves the py::array handles but not their buffers, so the data pointers copied into blocks
    // stay valid.
    fx.push_back(frame_of(t));
    const xs::Block& b = fx.back().block;
    if (b.rows != fy.block.rows || b.cols != fy.block.cols) {
      // For example, y of 250x3000 against an X of 250x2999 gives "tables of different shapes:
      // (250, 3000) and (250, 2999)".
      value_error("tables of different shapes: (" + std::to_string(fy.block.rows) + ", " +
                  std::to_string(fy.block.cols) + ") and (" + std::to_string(b.rows) + ", " +
                  std::to_string(b.cols) + ")");
    }
    blocks.push_back(b);
  }
  xs::Out<double> o;
  py::array out = new_block(fy.block, o);
  {
    py::gil_scoped_release release;
    xs::regression_residual(fy.block, blocks.data(), blocks.size(), constant, o);
  }
  return table(out, y);
}

// --- symmetric orthogonalisation ------------------------------------------------

py::object symmetric_orth(py::args dfs) {
  py::object first = dfs[0];
  std::vector<py::object> std_tables;
  for (py::handle df : dfs) {
    py::object z = zscore(py::reinterpret_borrow<py::object>(df));
    // Matched by date and code: cells the first table's labels do not cover are
    // missing, so such stocks are never complete. Bare blocks share their labels.
    if (is_bare(z) != is_bare(first)) decline();
    // Reindexing happens only when index or columns differ. Cells the first table lacks become
    // NaN.
    if (!is_bare(z) && (!truth(z.attr("index").attr("equals")(first.attr("index"))) ||
                        !truth(z.attr("columns").attr("equals")(first.attr("columns"))))) {
      z = z.attr("reindex")(py::arg("index") = first.attr("index"),
                            py::arg("columns") = first.attr("columns"));
    }
    std_tables.push_back(z);
  }
  std::vector<Frame> frames;
  std::vector<xs::Block> blocks;
  // Conversion waits until every table is aligned. The frames vector keeps each buffer alive
  // through the kernel call.
  for (auto& z : std_tables) {
    frames.push_back(frame_of(z));
    blocks.push_back(frames.back().block);
  }
  xs::Out<double> o;
  // After alignment every block has the first table's shape, so the output follows blocks[0].
  py::array out = new_block(blocks[0], o);
  {
    py::gil_scoped_release release;
    xs::symmetric_orth(blocks.data(), blocks.size(), o);
  }
  return table(out, first);
}

// A single date's block, with stocks as rows and factors as columns, read as a C-contiguous
// float64 array (copied if needed). The kernel writes one value per stock.
py::object symmetric_orth_date(py::object df) {
  py::array_t<double, py::array::c_style | py::array::forcecast> z(
      df.attr("to_numpy")(py::arg("dtype") = S->np.attr("float64")));
  if (z.ndim() != 2) value_error("one date's block of stocks by factors is expected");
  const std::size_t n = static_cast<std::size_t>(z.shape(0));
  const std::size_t k = static_cast<std::size_t>(z.shape(1));
  py::array_t<double> out(static_cast<py::ssize_t>(n));
  double* o = out.mutable_data();
  const double* zp = z.data();
  {
    py::gil_scoped_release release;
    xs::symmetric_orth_date(zp, n, k, o);
  }
  // droplevel(0) removes the outer level of the row index, so the frame's index must have at least
  // two levels.
  return S->pd.attr("Series")(out, py::arg("index") = df.attr("index").attr("droplevel")(0));
}

// --- the engine's road ----------------------------------------------------------------

// A cross-sectional node applied to bare blocks (float64, dates by `columns`): the
// result block, or None when the node is not one of this module's own classes and
// kernels or the call needs its tables (the engine then calls `execute` on frames,
// which also raises whatever error the call makes).
py::object native_call(py::object node, py::list blocks, py::object index, py::object columns) {
  // The exact type is compared, so a subclass of either node class goes to execute.
  py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(node.ptr()));
  py::object func;
  py::tuple args;
  py::dict kwargs;
  // Unary nodes carry stored positional and keyword arguments, and combined nodes carry none. This
  // mirrors what each execute passes after the tables.
  if (cls.is(S->unary)) {
    func = node.attr("_func");
    args = node.attr("_args");
    kwargs = node.attr("_kwargs");
  } else if (cls.is(S->combined)) {
    func = node.attr("_func");
  } else {
    return py::none();
  }
  bool own = false;
  // Only the ten kernel functions registered below count as own. cut_wrapper and _symmetric_orth
  // do not.
  for (py::handle k : {S->rank, S->scale, S->demean, S->zscore, S->quantile, S->top, S->bottom,
                       S->industry_neutralize, S->fillna, S->symmetric_orth})
    own = own || func.is(k);
  // CS_REGRESSION_RESIDUAL stores a functools.partial of regression, so the partial's target is
  // what gets checked.
  if (!own && is_instance(func, S->partial)) own = py::object(func.attr("func")).is(S->regression);
  if (!own) return py::none();
  py::list call;
  // Each block is wrapped with the shared index and columns. Stored arguments follow the blocks,
  // just as execute appends them after the tables.
  for (py::handle b : blocks) call.append(py::cast(BareBlock{py::reinterpret_borrow<py::array>(b), index, columns}));
  for (py::handle a : args) call.append(a);
  py::object r;
  try {
    r = func(*call, **kwargs);
  } catch (py::error_already_set&) {
    return py::none();
  }
  // A result that is not a bare block means the call left the native road. The engine then redoes
  // it with frames.
  if (!is_bare(r)) return py::none();
  return r.cast<const BareBlock&>().values;
}

// --- factories ---------------------------------------------------------------------

// A factor operand: anything else would fail only when evaluated, far from its cause.
void require_factor(const char* op, py::handle factor) {
  // The check runs at construction, so a non-factor fails at the factory call. The message comes
  // from not_a_factor.
  if (!is_instance(factor, S->abstract)) throw py::type_error(tessivo_py::not_a_factor(op, factor));
}

// Builds UnarySlicewiseFactor(kernel, factor, *args, **kwargs). The stored args later follow the
// table in execute.
py::object unary_node(const char* op, py::object kernel, py::object factor, py::tuple args, py::dict kwargs) {
  require_factor(op, factor);
  return S->unary(kernel, factor, *args, **kwargs);
}

// The accepted classification names. check_source compares against them with ==.
const char* const SOURCES[] = {"sws", "citics", "citics_2019", "jy"};

void check_source(py::handle source) {
  // The check is skipped when sys.flags.optimize is set, and a mismatch raises AssertionError,
  // matching how a Python assert behaves.
  if (truth(py::module_::import("sys").attr("flags").attr("optimize"))) return;
  for (const char* s : SOURCES)
    if (equals(source, s)) return;
  PyErr_SetObject(PyExc_AssertionError,
                  py::str("source should be one of 'sws', 'citics', 'citics_2019', 'jy', got {!r}")
                      .format(source)
                      .ptr());
  throw py::error_already_set();
}

// Method and ascending are validated when the node is built. ascending must be an exact Python
// bool here, although the rank kernel also accepts numpy.bool_.
py::object RANK(py::object factor, py::object method, py::object ascending) {
  bool ok = false;
  for (const char* m : {"average", "min", "max", "first", "dense"}) {
    if (equals(method, m)) {
      ok = true;
      break;
    }
  }
  if (!ok) {
    value_error(py::str("invalid method value({}), valid: {}")
                    .format(method, "first, min, max, average, dense"));
  }
  if (!PyBool_Check(ascending.ptr())) {
    value_error(py::str("invalid ascending value({}), should be True/False").format(ascending));
  }
  py::dict kw;
  kw["method"] = method;
  kw["ascending"] = ascending;
  return unary_node("RANK", S->rank, factor, py::tuple(), kw);
}

py::object SCALE(py::object factor, py::object to) {
  // Uses Python's <=, so to=0 or -1 gives the ValueError, while a type that cannot be compared
  // with 0 raises its own TypeError.
  if (to <= py::int_(0)) value_error("scale target should be greater than 0");
  py::dict kw;
  kw["to"] = to;
  return unary_node("SCALE", S->scale, factor, py::tuple(), kw);
}

py::object DEMEAN(py::object factor) {
  return unary_node("DEMEAN", S->demean, factor, py::tuple(), py::dict());
}

py::object CS_ZSCORE(py::object factor) {
  return unary_node("CS_ZSCORE", S->zscore, factor, py::tuple(), py::dict());
}

// numbers.Integral with bool and numpy.bool_ excluded. Python treats bool as an Integral, but True
// is not a bucket count.
bool is_integral(py::handle v) {
  py::object integral = py::module_::import("numbers").attr("Integral");
  return is_instance(v, integral) && !PyBool_Check(v.ptr()) && !is_instance(v, S->np.attr("bool_"));
}

// numbers.Real includes ints. Bools are excluded in the same way as in is_integral.
bool is_real(py::handle v) {
  py::object real = py::module_::import("numbers").attr("Real");
  return is_instance(v, real) && !PyBool_Check(v.ptr()) && !is_instance(v, S->np.attr("bool_"));
}

py::object QUANTILE(py::object factor, py::object bins, py::object ascending) {
  // Checks are ordered: comparable, then positive, then integral. For example, bins=0 fails as not
  // greater than 0, bins=2.5 fails as not an integer, and bins=True is not <= 0 but still fails
  // the integer check.
  PyObject* nonpositive = PyObject_RichCompare(bins.ptr(), py::int_(0).ptr(), Py_LE);
  if (!nonpositive) {
    // Only a TypeError is reworded. Any other exception from the comparison propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    // The comparison's own TypeError stays attached as the context.
    py::error_already_set original;
    PyErr_SetObject(PyExc_TypeError,
                    py::str("bins should be an integer greater than 0, got {!r} ({})")
                        .format(bins, py::type::handle_of(bins).attr("__name__"))
                        .ptr());
    py::error_already_set replaced;
    // PyException_SetContext steals a reference, hence the inc_ref. restore re-raises the replaced
    // error so the bare error_already_set on the next line picks it up.
    PyException_SetContext(replaced.value().ptr(), original.value().inc_ref().ptr());
    replaced.restore();
    throw py::error_already_set();
  }
  // The comparison result may be any object, so its truthiness is taken with errors kept.
  const int is_nonpositive = PyObject_IsTrue(nonpositive);
  Py_DECREF(nonpositive);
  if (is_nonpositive < 0) throw py::error_already_set();
  if (is_nonpositive) {
    value_error(py::str("bins should be greater than 0, got {}").format(bins));
  }
  // Anything but a whole number of buckets would fail at every evaluation.
  if (!is_integral(bins)) value_error(py::str("bins should be an integer, got {}").format(bins));
  py::dict kw;
  kw["bins"] = bins;
  kw["ascending"] = ascending;
  return unary_node("QUANTILE", S->quantile, factor, py::tuple(), kw);
}

void check_threshold(py::handle threshold) {
  if (!is_real(threshold)) {
    value_error(py::str("threshold should be a number, got {}").format(threshold));
  }
  // 0 flags no stock and a percentage above 100 every one; a negative count is a slip.
  py::object t = py::reinterpret_borrow<py::object>(threshold);
  // Written as not(t >= 0), so NaN, for which every comparison is false, is rejected as well.
  if (!(t >= py::int_(0))) {
    value_error(py::str("threshold should be at least 0, got {}").format(threshold));
  }
}

py::object TOP(py::object factor, py::object threshold, py::object pct) {
  check_threshold(threshold);
  py::dict kw;
  kw["threshold"] = threshold;
  kw["pct"] = pct;
  return unary_node("TOP", S->top, factor, py::tuple(), kw);
}

py::object BOTTOM(py::object factor, py::object threshold, py::object pct) {
  check_threshold(threshold);
  py::dict kw;
  kw["threshold"] = threshold;
  kw["pct"] = pct;
  return unary_node("BOTTOM", S->bottom, factor, py::tuple(), kw);
}

py::object INDUSTRY_NEUTRALIZE(py::object factor, py::object source) {
  // Prints the chosen source to standard output each time such a node is built.
  S->builtins.attr("print")(py::str(">>> industry nuetralize with source = {}").format(source));
  check_source(source);
  // source is stored as a positional argument, so execute calls industry_neutralize(table,
  // source).
  return unary_node("INDUSTRY_NEUTRALIZE", S->industry_neutralize, factor, py::make_tuple(source), py::dict());
}

py::object CS_FILLNA(py::object factor, py::object source) {
  check_source(source);
  return unary_node("CS_FILLNA", S->fillna, factor, py::make_tuple(source), py::dict());
}

py::object CS_REGRESSION_RESIDUAL(py::object y, py::args x, py::object add_const) {
  // At least one X is demanded here, although the regression kernel itself would accept a
  // constant-only fit. This check runs before the factor checks.
  if (py::len(x) == 0) value_error("CS_REGRESSION: at least one X required");
  // add_const is bound into a functools.partial, so the combined node calls regression(Y, *X,
  // add_const=...). native_call recognizes that partial.
  py::object bound = py::module_::import("functools")
                         .attr("partial")(S->regression, py::arg("add_const") = add_const);
  require_factor("CS_REGRESSION_RESIDUAL", y);
  for (py::handle f : x) require_factor("CS_REGRESSION_RESIDUAL", f);
  return S->combined(bound, y, *x);
}

py::object SYMMETRIC_ORTH(py::object x1, py::object x2, py::args x) {
  require_factor("SYMMETRIC_ORTH", x1);
  require_factor("SYMMETRIC_ORTH", x2);
  for (py::handle f : x) require_factor("SYMMETRIC_ORTH", f);
  // At least two factors are guaranteed by the X1 and X2 parameters. Each one is checked as a
  // factor first.
  return S->combined(S->symmetric_orth, x1, x2, *x);
}

// --- documentation ---------------------------------------------------------------

const char* DOC_SLICEWISE = R"(
    横截面因子抽象类
    )";
const char* DOC_UNARY = R"(
    单因子横截面因子类

    Parameters
    ----------
    func: function, 横截面算子，第一个参数为因子值 pandas.DataFrame
    factor: tessivo.interface.AbstractFactor
    args: 算子的其他位置参数
    kwargs: 算子的其他关键字参数
    )";
const char* DOC_COMBINED = R"(
    多因子横截面因子类

    Parameters
    ----------
    func: function, 横截面算子，参数为各因子的因子值 pandas.DataFrame
    factors: 一个或多个 tessivo.interface.AbstractFactor
    )";

const char* DOC_RANK = R"(    横截面排名（百分比）

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    method: str, 默认 'average'，可选 first, min, max, average, dense
    ascending: bool, 默认 True

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_SCALE = R"(    横截面缩放，使绝对值之和等于 to

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    to: number, 默认 1，须大于 0

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_DEMEAN = R"(    横截面去均值

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_ZSCORE_F = R"(    横截面标准化（z-score）

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_QUANTILE_F = R"(    横截面分位数分组，返回组号 1..bins

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    bins: int, 默认 5，分组数
    ascending: bool, 默认 True，为 True 时第 1 组因子值最小

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_TOP_F = R"(    横截面因子值最大的股票标记为 1，其余为 0

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    threshold: number, 默认 50，股票数量；pct 为 True 时为百分比
    pct: bool, 默认 False

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_BOTTOM_F = R"(    横截面因子值最小的股票标记为 1，其余为 0

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    threshold: number, 默认 50，股票数量；pct 为 True 时为百分比
    pct: bool, 默认 False

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_IND_F = R"(    横截面行业中性化（行业内去均值）

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    source: str, 行业分类，默认 'citics_2019'，可选 sws, citics, citics_2019, jy

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_REG_F = R"(    横截面回归残差：每个交易日 Y 对 X 做最小二乘回归，取残差

    Parameters
    ----------
    Y: tessivo.interface.AbstractFactor
    X: 一个或多个 tessivo.interface.AbstractFactor
    add_const: bool, 默认 True，是否加入常数项

    Returns
    -------
    tessivo.slicewise.CombinedSlicewiseFactor
    )";
const char* DOC_FILL_F = R"(    横截面缺失值填充：用同行业均值填充缺失值

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    source: str, 行业分类，默认 'citics_2019'，可选 sws, citics, citics_2019, jy

    Returns
    -------
    tessivo.slicewise.UnarySlicewiseFactor
    )";
const char* DOC_ORTH_F = R"(    对称正交：每个交易日将各因子标准化、对称正交后等权相加

    Parameters
    ----------
    X1, X2, X: 两个或多个 tessivo.interface.AbstractFactor

    Returns
    -------
    tessivo.slicewise.CombinedSlicewiseFactor
    )";

const char* DOC_RANK_K = R"(    横截面百分比排名

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    kwargs: method, ascending

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_SCALE_K = R"(    横截面缩放

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    to: number, 默认 1

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_DEMEAN_K = R"(    横截面去均值

    Parameters
    ----------
    df: pandas.DataFrame, 因子值

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_ZSCORE_K = R"(    横截面标准化

    Parameters
    ----------
    df: pandas.DataFrame, 因子值

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_QUANTILE_K = R"(    横截面分位数分组

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    bins: int, 默认 5
    ascending: bool, 默认 True

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_TOP_K = R"(    横截面最大的股票标记为 1

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    threshold: number, 默认 50
    pct: bool, 默认 False

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_BOTTOM_K = R"(    横截面最小的股票标记为 1

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    threshold: number, 默认 50
    pct: bool, 默认 False

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_IND_K = R"(    横截面行业中性化（行业内去均值）

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    source: str, 行业分类，默认 'citics_2019'，可选 sws, citics, citics_2019, jy

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_FILL_K = R"(    横截面缺失值填充：用同行业均值填充缺失值

    Parameters
    ----------
    df: pandas.DataFrame, 因子值
    source: str, 行业分类，默认 'citics_2019'，可选 sws, citics, citics_2019, jy

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_REG_K = R"(    横截面回归残差

    Parameters
    ----------
    Y: pandas.DataFrame, 因子值
    X: 一个或多个 pandas.DataFrame
    add_const: bool, 默认 True

    Returns
    -------
    pandas.DataFrame
    )";
const char* DOC_ORTH_K = R"(    对称正交合成因子

    Parameters
    ----------
    dfs: 两个或多个 pandas.DataFrame, 因子值

    Returns
    -------
    pandas.DataFrame
    )";

}  // namespace

PYBIND11_MODULE(slicewise, m) {
  // Default pybind11 signatures are turned off. text_signatures at the end supplies the
  // Python-visible ones instead.
  py::options options;
  options.disable_function_signatures();
  // S must exist before anything below stores into it.
  S = new State();
  S->np = py::module_::import("numpy");
  S->pd = py::module_::import("pandas");
  S->builtins = py::module_::import("builtins");

  // Re-exports a few modules and names as module attributes.
  m.attr("np") = S->np;
  m.attr("pd") = S->pd;
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
  m.attr("partial") = S->partial = py::module_::import("functools").attr("partial");
  // Python sees a bare block only as an opaque object with read-only index and columns. Its values
  // stay reachable only from C++.
  py::class_<BareBlock>(m, "_BareBlock")
      .def_readonly("index", &BareBlock::index)
      .def_readonly("columns", &BareBlock::columns);
  py::object abstract = py::module_::import("tessivo.interface").attr("AbstractFactor");
  S->abstract = abstract;
  m.attr("AbstractFactor") = abstract;

  // __all__ holds only the eleven factories. The kernels remain reachable by name through the
  // module.
  py::list all;
  for (const char* name : {"RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                           "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA",
                           "SYMMETRIC_ORTH"}) {
    all.append(name);
  }
  m.attr("__all__") = all;

  // --- SlicewiseFactor ---
  ClassBuilder base(m, "SlicewiseFactor", py::make_tuple(abstract), DOC_SLICEWISE);
  base.def("__hash__",
           [](py::object s) {
             // Hashes by object address, so equal-looking nodes still hash apart, and nodes can
             // serve as dict or set keys by identity.
             return py::reinterpret_steal<py::int_>(PyLong_FromVoidPtr(s.ptr()));
           })
      .def("execute", [](py::object, py::args) -> py::object { not_implemented(); })
      .def_property("sub_factors", [](py::object) -> py::object { not_implemented(); })
      .def_property("expr", [](py::object s) { return s; })
      .def_property("dependencies", [](py::object s) {
        // A node lists itself as its only dependency. expr likewise returns the node itself.
        py::list out;
        out.append(s);
        return out;
      });
  py::tuple base_tuple = py::make_tuple(base.cls());

  // --- UnarySlicewiseFactor ---
  ClassBuilder unary(m, "UnarySlicewiseFactor", base_tuple, DOC_UNARY);
  // The underscore attributes written here are read by execute, sub_factors and native_call.
  unary
      .def_init(
          [](py::object s, py::object func, py::object factor, py::args args, py::kwargs kwargs) {
            s.attr("_func") = func;
            s.attr("_factor") = factor;
            s.attr("_args") = py::tuple(args);
            s.attr("_kwargs") = py::dict(kwargs);
          },
          py::arg("self"), py::arg("func"), py::arg("factor"))
      .def("__repr__", [](py::object s) { return walk::repr(s, walk::Kind::UnarySlicewise); })
      .def("execute",
           [](py::object s, py::args factors) {
             // Tables come first and stored positional arguments follow. For example, an
             // INDUSTRY_NEUTRALIZE node's execute(df) calls industry_neutralize(df,
             // 'citics_2019').
             py::tuple stored = s.attr("_args");
             py::tuple call(py::len(factors) + py::len(stored));
             std::size_t i = 0;
             for (py::handle f : factors) call[i++] = f;
             for (py::handle a : stored) call[i++] = a;
             // The stored kwargs are copied on each call, so a function that mutates its keywords
             // cannot change the node.
             py::dict kw = py::dict(s.attr("_kwargs").attr("copy")());
             return s.attr("_func")(*call, **kw);
           })
      .def_property("sub_factors",
                    [](py::object s) {
                      py::list out;
                      out.append(s.attr("_factor"));
                      return out;
                    })
      .def_property("shift", [](py::object s) { return walk::shift(s, walk::Kind::UnarySlicewise); });
  // Captured after building, for the exact-type check in native_call.
  S->unary = unary.cls();

  // --- CombinedSlicewiseFactor ---
  ClassBuilder combined(m, "CombinedSlicewiseFactor", base_tuple, DOC_COMBINED);
  combined
      .def_init(
          [](py::object s, py::object func, py::args factors) {
            // shift is the maximum of the sub-factors' shifts and is computed once, at
            // construction. Python's max raises ValueError when the factors list is empty.
            s.attr("_func") = func;
            s.attr("_factors") = py::tuple(factors);
            py::list shifts;
            for (py::handle f : factors) shifts.append(f.attr("shift"));
            s.attr("_shift") = S->builtins.attr("max")(shifts);
          },
          py::arg("self"), py::arg("func"))
      .def_property("shift", [](py::object s) { return s.attr("_shift"); })
      .def_property("sub_factors", [](py::object s) { return s.attr("_factors"); })
      .def("execute", [](py::object s, py::args tables) { return s.attr("_func")(*tables); })
      .def("__repr__", [](py::object s) { return walk::repr(s, walk::Kind::CombinedSlicewise); });
  S->combined = combined.cls();

  // --- kernels ---
  m.def("rank", &rank, DOC_RANK_K, py::arg("df"));
  // The kernels are registered before their function objects are read back below.
  m.def("scale", &scale, DOC_SCALE_K, py::arg("df"), py::arg("to") = 1);
  m.def("demean", &demean, DOC_DEMEAN_K, py::arg("df"));
  m.def("zscore", &zscore, DOC_ZSCORE_K, py::arg("df"));
  m.def("cut_wrapper", &cut_wrapper, py::arg("s"), py::arg("bins"), py::arg("labels"));
  m.def("quantile", &quantile, DOC_QUANTILE_K, py::arg("df"), py::arg("bins") = 5,
        py::arg("ascending") = true);
  m.def("top", &top, DOC_TOP_K, py::arg("df"), py::arg("threshold") = 50,
        py::arg("pct") = false);
  m.def("bottom", &bottom, DOC_BOTTOM_K, py::arg("df"), py::arg("threshold") = 50,
        py::arg("pct") = false);
  m.def("industry_neutralize", &industry_neutralize, DOC_IND_K, py::arg("df"),
        py::arg("source") = "citics_2019");
  m.def("fillna", &fillna, DOC_FILL_K, py::arg("df"), py::arg("source") = "citics_2019");
  // Y is positional, X is collected by the C++ py::args parameter, and add_const is keyword-only.
  m.def("regression", &regression, DOC_REG_K, py::arg("Y"), py::kw_only(),
        py::arg("add_const") = true);
  m.def("symmetric_orth", &symmetric_orth, DOC_ORTH_K);
  m.def("_symmetric_orth", &symmetric_orth_date, py::arg("df"));
  m.def("_native_call", &native_call, py::arg("node"), py::arg("blocks"), py::arg("index"), py::arg("columns"));
  // The registered function objects are read back from the module. Factories store exactly these
  // in nodes, and native_call recognizes them by identity.
  S->rank = m.attr("rank");
  S->scale = m.attr("scale");
  S->demean = m.attr("demean");
  S->zscore = m.attr("zscore");
  S->quantile = m.attr("quantile");
  S->top = m.attr("top");
  S->bottom = m.attr("bottom");
  S->industry_neutralize = m.attr("industry_neutralize");
  S->fillna = m.attr("fillna");
  S->regression = m.attr("regression");
  S->symmetric_orth = m.attr("symmetric_orth");

  // --- factories ---
  m.def("RANK", &RANK, DOC_RANK, py::arg("factor"), py::arg("method") = "average",
        py::arg("ascending") = true);
  m.def("SCALE", &SCALE, DOC_SCALE, py::arg("factor"), py::arg("to") = 1);
  m.def("DEMEAN", &DEMEAN, DOC_DEMEAN, py::arg("factor"));
  m.def("CS_ZSCORE", &CS_ZSCORE, DOC_ZSCORE_F, py::arg("factor"));
  m.def("QUANTILE", &QUANTILE, DOC_QUANTILE_F, py::arg("factor"), py::arg("bins") = 5,
        py::arg("ascending") = true);
  m.def("TOP", &TOP, DOC_TOP_F, py::arg("factor"), py::arg("threshold") = 50,
        py::arg("pct") = false);
  m.def("BOTTOM", &BOTTOM, DOC_BOTTOM_F, py::arg("factor"), py::arg("threshold") = 50,
        py::arg("pct") = false);
  m.def("INDUSTRY_NEUTRALIZE", &INDUSTRY_NEUTRALIZE, DOC_IND_F, py::arg("factor"),
        py::arg("source") = "citics_2019");
  m.def("CS_REGRESSION_RESIDUAL", &CS_REGRESSION_RESIDUAL, DOC_REG_F, py::arg("Y"),
        py::kw_only(), py::arg("add_const") = true);
  m.def("CS_FILLNA", &CS_FILLNA, DOC_FILL_F, py::arg("factor"),
        py::arg("source") = "citics_2019");
  m.def("SYMMETRIC_ORTH", &SYMMETRIC_ORTH, DOC_ORTH_F, py::arg("X1"), py::arg("X2"));

  // Supplies the signatures shown to Python for the factories, the kernels and the node classes,
  // since the defaults were disabled at the top of init.
  tessivo_py::text_signatures(m, {
      {"RANK", "(factor, method='average', ascending=True)"},
      {"SCALE", "(factor, to=1)"},
      {"DEMEAN", "(factor)"},
      {"CS_ZSCORE", "(factor)"},
      {"QUANTILE", "(factor, bins=5, ascending=True)"},
      {"TOP", "(factor, threshold=50, pct=False)"},
      {"BOTTOM", "(factor, threshold=50, pct=False)"},
      {"INDUSTRY_NEUTRALIZE", "(factor, source='citics_2019')"},
      {"CS_REGRESSION_RESIDUAL", "(Y, *X, add_const=True)"},
      {"CS_FILLNA", "(factor, source='citics_2019')"},
      {"SYMMETRIC_ORTH", "(X1, X2, *X)"},
      {"rank", "(df, **kwargs)"},
      {"scale", "(df, to=1)"},
      {"demean", "(df)"},
      {"zscore", "(df)"},
      {"quantile", "(df, bins=5, ascending=True)"},
      {"top", "(df, threshold=50, pct=False)"},
      {"bottom", "(df, threshold=50, pct=False)"},
      {"industry_neutralize", "(df, source='citics_2019')"},
      {"fillna", "(df, source='citics_2019')"},
      {"regression", "(Y, *X, add_const=True)"},
      {"symmetric_orth", "(*dfs)"},
      {"CombinedSlicewiseFactor", "(func, *args)"},
      {"CombinedSlicewiseFactor.execute", "(self, *args)"},
      {"SlicewiseFactor.execute", "(self, *args)"},
      {"UnarySlicewiseFactor", "(func, factor, *args, **kwargs)"},
      {"UnarySlicewiseFactor.execute", "(self, *args)"},
      {"cut_wrapper", "(s, bins, labels)"},
  });
}
