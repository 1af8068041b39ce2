// Factor expression model: the node protocol, operator overloads, operand nodes
// with look-back alignment, leaves, user-defined leaves and the n-ary node.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "tessivo_py/errors.hpp"
#include "tessivo_py/nodewalk.hpp"
#include "tessivo_py/operands.hpp"
#include "tessivo_py/pyclass.hpp"
#include "tessivo_py/signatures.hpp"

namespace py = pybind11;
using tessivo_py::ClassBuilder;
using tessivo_py::is_instance;
using tessivo_py::require;
namespace walk = tessivo_py::nodewalk;
using walk::Kind;

namespace {

// Classes of this module, looked up by the methods that build nodes.
struct Classes {
  py::object abstract, constant, unary, shifted, binary, leaf, udl_abstract, udl, combined;
};
Classes* C = nullptr;
py::module_* M = nullptr;

py::object np_func(const char* name) { return M->attr("np").attr(name); }

[[noreturn]] void not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

py::object make_binary(const char* fn, py::object a, py::object b) {
  return C->binary(np_func(fn), a, b);
}
py::object make_unary(const char* fn, py::object a) { return C->unary(np_func(fn), a); }

// --- ConstantFactor ------------------------------------------------------------

void constant_init(py::object self, py::object value) {
  // pandas and numpy are read from the attributes that the module init sets on this module, not
  // imported again here.
  py::object pd = M->attr("pd");
  py::object np = M->attr("np");
  // A DataFrame or Series is stored as its underlying array, so its index and column labels are
  // dropped; for example, a 3-row Series becomes a 1-d array of 3 values.
  if (is_instance(value, pd.attr("DataFrame")) || is_instance(value, pd.attr("Series"))) {
    self.attr("_value") = value.attr("values");
    return;
  }
  // An ndarray is stored as given, with no float conversion and no copy made here.
  if (is_instance(value, np.attr("ndarray"))) {
    self.attr("_value") = value;
    return;
  }
  // A complex number has no real value: Python's is refused by the conversion with a
  // TypeError naming no argument, numpy's would silently lose its imaginary part.
  static py::object* complex_type = new py::object(py::module_::import("numbers").attr("Complex"));
  // Both abstract base classes are looked up once and held for the life of the process, like M and
  // C.
  static py::object* real_type = new py::object(py::module_::import("numbers").attr("Real"));
  // A plain float or int skips the ABC checks. A value that is Complex but not Real, such as 1+2j
  // or numpy.complex128, is refused here before PyNumber_Float can see it.
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && is_instance(value, *complex_type) &&
      !is_instance(value, *real_type)) {
    throw py::type_error(py::str("invalid constant value {}, expected a real number").format(value));
  }
  // Any other value goes through Python's float(): "1.5" gives 1.5, and True gives 1.0.
  PyObject* f = PyNumber_Float(value.ptr());
  if (f) {
    self.attr("_value") = py::reinterpret_steal<py::object>(f);
    return;
  }
  // Only a ValueError, such as float("abc") raises, is reworded; a TypeError or any other failure
  // propagates as raised.
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
  // Replace the conversion's ValueError, keeping it as the new error's context.
  py::error_already_set original;
  std::string text = py::str("invalid constant value {}").format(value);
  PyErr_SetString(PyExc_ValueError, text.c_str());
  py::error_already_set replaced;
  // PyException_SetContext steals a reference, hence the inc_ref on the original. The final error
  // reads "invalid constant value abc", with float()'s own error shown as its context.
  PyException_SetContext(replaced.value().ptr(), original.value().inc_ref().ptr());
  replaced.restore();
  // A default-constructed error_already_set picks up the error restored just above.
  throw py::error_already_set();
}

// --- ShiftedFactor._shift --------------------------------------------------------

py::object shift_series(py::object series, py::object n) {
  // A number has no days to drop: it applies to every remaining day unchanged.
  if (PyFloat_Check(series.ptr()) || PyLong_Check(series.ptr())) return series;
  // numpy scalars and 0-d arrays also have no axis to slice, so they are returned unchanged, like
  // Python numbers.
  py::object np = M->attr("np");
  if (is_instance(series, np.attr("generic")) ||
      (is_instance(series, np.attr("ndarray")) && series.attr("ndim").cast<int>() == 0)) {
    return series;
  }
  // Builds slice(n, None, None), which drops the first n rows; for example, n=2 on 5 days leaves
  // the last 3.
  py::object sl = py::reinterpret_steal<py::object>(PySlice_New(n.ptr(), Py_None, Py_None));
  if (!sl) throw py::error_already_set();
  // An object with a values attribute, such as a DataFrame or Series, is sliced positionally on
  // that array, so the result carries no pandas index; other objects are sliced directly.
  if (PyObject_HasAttrString(series.ptr(), "values")) {
    return series.attr("values")[sl];
  }
  return series[sl];
}

// --- user-defined leaf ------------------------------------------------------------

[[noreturn]] void invalid_user_factor(const std::string& msg) {
  tessivo_py::raise("InvalidUserFactor", msg);
}

// Calls the user function, then checks its result before returning it unchanged. Each failed check
// raises InvalidUserFactor, naming the function by its __name__.
py::object udl_execute(py::object self, py::object order_book_ids, py::object start_date,
                       py::object end_date) {
  py::object pd = M->attr("pd");
  py::object np = M->attr("np");
  py::object fname = self.attr("_func_name");
  py::object ret = self.attr("_func")(order_book_ids, start_date, end_date);
  if (!is_instance(ret, pd.attr("DataFrame"))) {
    invalid_user_factor(
        py::str("function {}'s returned value expect a pandas.DataFrame object, but got {}.")
            .format(fname, py::type::of(ret)));
  }
  // Emptiness is tested only after the type check, so .empty is read only on a DataFrame.
  if (ret.attr("empty").cast<bool>()) {
    invalid_user_factor(py::str("function {} returned an unexpect empty DataFrame.").format(fname));
  }
  py::object index = ret.attr("index");
  if (!is_instance(index, pd.attr("DatetimeIndex"))) {
    invalid_user_factor(
        py::str("function {}'s returned value index should be pandas.DatetimeIndex.").format(fname));
  }
  // The expected index is ostrel's trading dates for the requested range, converted to timestamps.
  py::object tds = M->attr("ostrel").attr("get_trading_dates")(start_date, end_date);
  py::object date_index = pd.attr("to_datetime")(tds);
  // Shapes are compared first, so the element-wise != only runs on equal lengths. For example, 20
  // expected dates against a 19-row frame fail on shape alone; with equal lengths, any one
  // differing date fails.
  if (!date_index.attr("shape").equal(index.attr("shape")) ||
      np.attr("any")(date_index.attr("__ne__")(index)).cast<bool>()) {
    invalid_user_factor(
        py::str("function {}'s returned value index mismatch, expect trading dates from {} to {}.")
            .format(fname, start_date, end_date));
  }
  py::object columns = ret.attr("columns");
  py::object builtins = py::module_::import("builtins");
  // Columns are compared to the ids as sets, so their order may differ, but no id may be missing
  // or extra.
  bool bad = !builtins.attr("set")(columns.attr("tolist")())
                  .equal(builtins.attr("set")(order_book_ids));
  // Repeated columns cannot be served as one series per stock.
  if (!bad) bad = !columns.attr("is_unique").cast<bool>();
  // A set mismatch and a duplicate column both end in this same message.
  if (bad) {
    invalid_user_factor(
        py::str("function {}'s returned value columns mismatch, expect order_book_ids as columns.")
            .format(fname));
  }
  // Values must be numbers: a column of another dtype (numbers kept as objects
  // included) is named with its dtype.
  py::object is_numeric = pd.attr("api").attr("types").attr("is_numeric_dtype");
  // The dtypes come in column order, so position i here names columns[i] in the message.
  py::list dtypes = ret.attr("dtypes").attr("tolist")();
  for (py::size_t i = 0; i < dtypes.size(); ++i) {
    // For pandas' is_numeric_dtype, bool columns count as numeric, while object columns fail even
    // when they hold numbers.
    if (!is_numeric(dtypes[i]).cast<bool>()) {
      invalid_user_factor(py::str("function {}'s returned value should hold numbers, got dtype {} in column {!r}.")
                              .format(fname, dtypes[i], columns[py::int_(i)]));
    }
  }
  // The frame is returned as produced by the user function, with no reindexing or casting.
  return ret;
}

// `node._repr`: the printed form, read like the stored text it used to be. It has
// no setter, so a text an instance holds in its own dict still wins.
py::object text_on_demand(py::module_& m) {
  // The helper class defines only __get__, so its instance is a non-data descriptor.
  ClassBuilder text(m, "_TextOnDemand");
  text.def("__get__", [](py::object self, py::object node, py::object) -> py::object {
    // When read on the class rather than on an instance, the descriptor returns itself.
    if (node.is_none()) return self;
    // Each read rebuilds the text from the node, so nothing is stored on the node itself.
    return walk::repr(node, Kind::Binary);
  });
  // One instance is made, then the helper class name is deleted from the module, so the descriptor
  // stays reachable only through BinaryCombinedFactor._repr.
  py::object descriptor = text.cls()();
  py::delattr(m, "_TextOnDemand");
  return descriptor;
}

// Class docstrings, passed to the ClassBuilder calls in the module init.
const char* DOC_CONSTANT = R"(
    常量因子类

    Parameters
    ----------
    value: number_like, int, float, str, object
    )";
const char* DOC_UNARY = R"(
    单元组合因子类
    
    Parameters
    ----------
    func: function, 组合函数
    factor: tessivo.interface.AbstractFactor
    args: object, 函数参数
    )";
const char* DOC_SHIFTED = R"(
    移动因子类

    Parameters
    ----------
    factor: tessivo.interface.AbstractFactor
    n: int
    )";
const char* DOC_BINARY = R"(
    二元组合因子类

    Parameters
    ----------
    func: function, 组合函数
    arg1: float, tessivo.interface.AbstractFactor
    arg2: float, tessivo.interface.AbstractFactor

    Notes
    -----
    arg1与arg2必须至少有一个参数为tessivo.interface.AbstractFactor
    )";
const char* DOC_LEAF = R"(
    叶子节点基础抽象类
    )";
// The example shows execute's contract: a frame indexed by trading dates with one column per
// order_book_id.
const char* DOC_UDL = R"(
    用户自定义叶子节点因子类

    Parameters
    ----------
    name: str, 因子名
    func: function, 自定义算子
        返回对象必须是pandas.DataFrame，并且满足：
        （1）.index为交易日序列
        (2) .columns为股票列表

    Examples
    --------
    通过定义自定义算子构造一个因子

    >>> import ostrel
    >>> def get_turnover_weekly(order_book_ids, start_date, end_date):
    ...     df = ostrel.get_turnover_rate(order_book_ids, start_date, end_date, fields='week', expect_df=True)
    ...     return df['week'].unstack('order_book_id', fill_value=0)
    >>> UserDefinedLeafFactor('turnover_rate_weekly', get_turnover_weekly)
    UFactor(turnover_rate_weekly)
    )";
const char* DOC_COMBINED = R"(
    组合因子类

    Parameters
    ----------
    func: function, 组合函数
    args: object, 一个或多个对象，至少有一个应为tessivo.interface.AbstractFactor
    )";

}  // namespace

PYBIND11_MODULE(interface, m) {
  py::options options;
  // pybind11's generated signature lines are turned off; the hand-written signatures given to
  // text_signatures at the end of the init take their place.
  options.disable_function_signatures();
  // Kept for the life of the process (never destroyed after the interpreter is gone).
  M = new py::module_(m);
  // C must be filled before any constructor or operator runs, since both read their classes from
  // it.
  C = new Classes();

  // np, pd and ostrel are reached through M by the helpers above, so these attributes must be set
  // before any node is built.
  m.attr("chain") = py::module_::import("itertools").attr("chain");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("ostrel") = py::module_::import("ostrel");
  // The exception classes are exposed on this module under the names passed to tessivo_py::raise.
  py::module_ exc = py::module_::import("tessivo.exception");
  m.attr("TessivoUserException") = exc.attr("TessivoUserException");
  m.attr("InvalidUserFactor") = exc.attr("InvalidUserFactor");

  // --- AbstractFactor ---
  ClassBuilder abstract(m, "AbstractFactor");
  // On this base, expr, dependencies and shift raise NotImplementedError; each subclass overrides
  // them. Addition and multiplication reuse the forward method for the reflected call, so 2 + f
  // builds add(f, 2) with the factor first. The other reflected operators swap the operands, so 5
  // - f is subtract(5, f). Comparisons also build nodes, while == is not overloaded here.
  abstract
      .def_property("expr", [](py::object) -> py::object { not_implemented(); })
      .def_property("dependencies", [](py::object) -> py::object { not_implemented(); })
      .def_property("shift", [](py::object) -> py::object { not_implemented(); })
      .def("__abs__", [](py::object s) { return make_unary("abs", s); })
      .def("__add__", [](py::object s, py::object o) { return make_binary("add", s, o); })
      .alias("__radd__", "__add__")
      .def("__sub__", [](py::object s, py::object o) { return make_binary("subtract", s, o); })
      .def("__rsub__", [](py::object s, py::object o) { return make_binary("subtract", o, s); })
      .def("__mul__", [](py::object s, py::object o) { return make_binary("multiply", s, o); })
      .alias("__rmul__", "__mul__")
      .def("__truediv__", [](py::object s, py::object o) { return make_binary("true_divide", s, o); })
      .def("__rtruediv__", [](py::object s, py::object o) { return make_binary("true_divide", o, s); })
      .def("__floordiv__", [](py::object s, py::object o) { return make_binary("floor_divide", s, o); })
      .def("__rfloordiv__", [](py::object s, py::object o) { return make_binary("floor_divide", o, s); })
      .def("__mod__", [](py::object s, py::object o) { return make_binary("mod", s, o); })
      .def("__rmod__", [](py::object s, py::object o) { return make_binary("mod", o, s); })
      .def("__pow__", [](py::object s, py::object o) { return make_binary("power", s, o); })
      .def("__rpow__", [](py::object s, py::object o) { return make_binary("power", o, s); })
      .def("__pos__", [](py::object s) { return s; })
      .def("__neg__", [](py::object s) { return make_unary("negative", s); })
      .def("__lt__", [](py::object s, py::object o) { return make_binary("less", s, o); })
      .def("__le__", [](py::object s, py::object o) { return make_binary("less_equal", s, o); })
      .def("__gt__", [](py::object s, py::object o) { return make_binary("greater", s, o); })
      .def("__ge__", [](py::object s, py::object o) { return make_binary("greater_equal", s, o); })
      .def("__ne__", [](py::object s, py::object o) { return make_binary("not_equal", s, o); })
      .def("__and__", [](py::object s, py::object o) { return make_binary("logical_and", s, o); })
      .def("__or__", [](py::object s, py::object o) { return make_binary("logical_or", s, o); })
      .def("__xor__", [](py::object s, py::object o) { return make_binary("logical_xor", s, o); })
      .def("__invert__", [](py::object s) { return make_unary("logical_not", s); })
      .def("__bool__", [](py::object) -> bool {
        // Truth testing is refused, so `if f:`, `and`/`or`, and chained comparisons like 0 < f < 1
        // raise instead of quietly picking a branch.
        tessivo_py::raise("TessivoUserException", "please use IF instead");
      })
      // numpy and pandas operands on the left defer to the factor, so `arr + f`
      // builds one node instead of an object array of nodes.
      .attr("__array_ufunc__", py::none())
      .attr("__pandas_priority__", py::int_(5000));
  // Set before any subclass is built, since their constructors check operands against C->abstract.
  C->abstract = abstract.cls();
  py::tuple abstract_base = py::make_tuple(C->abstract);

  // --- ConstantFactor ---
  ClassBuilder constant(m, "ConstantFactor", abstract_base, DOC_CONSTANT);
  // A constant's expression is its stored value; it has no dependencies and a shift of 0.
  constant.def_init(&constant_init, py::arg("self"), py::arg("value"))
      .def_property("expr", [](py::object s) { return s.attr("_value"); })
      .def_property("dependencies", [](py::object) { return py::list(); })
      .def_property("shift", [](py::object) { return py::int_(0); });
  C->constant = constant.cls();

  // --- UnaryCombinedFactor ---
  ClassBuilder unary(m, "UnaryCombinedFactor", abstract_base, DOC_UNARY);
  unary
      .def_init(
           [](py::object s, py::object func, py::object factor, py::args args) {
             // Only the first operand must be a factor; the remaining positional arguments are
             // kept for func.
             require(is_instance(factor, C->abstract), "factor expected");
             s.attr("_func") = func;
             s.attr("_factor") = factor;
             // Extra arguments are stored as a tuple in the order given.
             s.attr("_args") = py::tuple(args);
           },
           py::arg("self"), py::arg("func"), py::arg("factor"))
      .def_property("shift", [](py::object s) { return walk::shift(s, Kind::Unary); })
      .def_property("expr", [](py::object s) { return walk::expr(s, Kind::Unary); })
      .def_property("dependencies", [](py::object s) { return walk::dependencies(s, Kind::Unary); })
      .def("__repr__", [](py::object s) { return walk::repr(s, Kind::Unary); });
  C->unary = unary.cls();

  // --- ShiftedFactor ---
  ClassBuilder shifted(m, "ShiftedFactor", abstract_base, DOC_SHIFTED);
  shifted
      .def_init(
           [](py::object s, py::object factor, py::object n) {
             // A non-factor is refused with the message built by not_a_factor. The value of n is
             // stored as given, with no check or conversion here.
             if (!is_instance(factor, C->abstract))
               require(false, tessivo_py::not_a_factor("ShiftedFactor", factor).c_str());
             s.attr("_factor") = factor;
             s.attr("_n") = n;
           },
           py::arg("self"), py::arg("factor"), py::arg("n"))
      .def_property("shift", [](py::object s) { return walk::shift(s, Kind::Shifted); })
      .def_property("dependencies", [](py::object s) { return walk::dependencies(s, Kind::Shifted); })
      .def_static("_shift", &shift_series, py::arg("series"), py::arg("n"))
      .def_property("expr", [](py::object s) { return walk::expr(s, Kind::Shifted); })
      .def("__repr__", [](py::object s) { return walk::repr(s, Kind::Shifted); });
  // The class is recorded so the binary and n-ary constructors can wrap operands in it.
  C->shifted = shifted.cls();

  // --- BinaryCombinedFactor ---
  ClassBuilder binary(m, "BinaryCombinedFactor", abstract_base, DOC_BINARY);
  binary
      .def_init(
           [](py::object s, py::object func, py::object arg1, py::object arg2) {
             // f2 is tested only when arg1 is a factor. Otherwise arg2 must be the factor, and f2
             // is forced true below.
             bool f1 = is_instance(arg1, C->abstract);
             bool f2 = f1 ? is_instance(arg2, C->abstract) : false;
             // Refuses the case where neither operand is a factor.
             if (!f1 && !is_instance(arg2, C->abstract))
               require(false, py::str("BinaryCombinedFactor: a factor expected among the operands, got {!r} and {!r}")
                                  .format(arg1, arg2).cast<std::string>().c_str());
             if (!f1) f2 = true;
             s.attr("_func") = func;
             // The printed form shows the operands as given; it is written out on
             // demand, since each node holding its whole subtree's text would make a
             // chain's memory grow with the square of its length.
             py::object(func.attr("__name__"));  // a callable without a name is refused here
             // _operands keeps the operands as given, for the printed form; _arg1 and _arg2 hold
             // the aligned versions used by the node walk.
             s.attr("_operands") = py::make_tuple(arg1, arg2);
             if (f1 && f2) {
               // Both shifts become Python ints, so they compare and subtract as integers.
               py::object s1 = tessivo_py::python_int(arg1.attr("shift"));
               py::object s2 = tessivo_py::python_int(arg2.attr("shift"));
               // The operand with the smaller look-back is wrapped in ShiftedFactor by the
               // difference, so both start on the same day. For example, shifts 3 and 1 wrap arg2
               // as ShiftedFactor(arg2, 2), and the node's shift is 3.
               if (s1 > s2) {
                 s.attr("_arg1") = arg1;
                 s.attr("_arg2") = C->shifted(arg2, s1 - s2);
               } else if (s1 < s2) {
                 s.attr("_arg1") = C->shifted(arg1, s2 - s1);
                 s.attr("_arg2") = arg2;
               } else {
                 s.attr("_arg1") = arg1;
                 s.attr("_arg2") = arg2;
               }
               s.attr("_shift") = (s1 >= s2) ? s1 : s2;
             } else if (f1) {
               s.attr("_arg1") = arg1;
               // A non-factor operand becomes a ConstantFactor, so a bad value like "abc" fails
               // while the node is being built. The node's shift comes from the factor alone.
               s.attr("_arg2") = C->constant(arg2);
               s.attr("_shift") = tessivo_py::python_int(arg1.attr("shift"));
             } else {
               s.attr("_arg2") = arg2;
               // In the mirrored case the operand order is kept, so the constant stays on the
               // left.
               s.attr("_arg1") = C->constant(arg1);
               s.attr("_shift") = tessivo_py::python_int(arg2.attr("shift"));
             }
           },
           py::arg("self"), py::arg("func"), py::arg("arg1"), py::arg("arg2"))
      .def_property("expr", [](py::object s) { return walk::expr(s, Kind::Binary); })
      .def_property("dependencies", [](py::object s) { return walk::dependencies(s, Kind::Binary); })
      .def_property("shift", [](py::object s) { return s.attr("_shift"); })
      .def("__repr__", [](py::object s) { return walk::repr(s, Kind::Binary); })
      .attr("_repr", text_on_demand(m));
  C->binary = binary.cls();

  // --- LeafFactor ---
  ClassBuilder leaf(m, "LeafFactor", abstract_base, DOC_LEAF);
  // A leaf is its own expression and its only dependency, with shift 0. Hashing a plain leaf
  // raises NotImplementedError; a subclass must supply __hash__.
  leaf.def_property("expr", [](py::object s) { return s; })
      .def_property("dependencies",
                    [](py::object s) {
                      py::list out;
                      out.append(s);
                      return out;
                    })
      .def("__hash__", [](py::object) -> py::int_ { not_implemented(); })
      .def_property("shift", [](py::object) { return py::int_(0); });
  C->leaf = leaf.cls();

  // --- AbstractUserDefinedLeafFactor ---
  ClassBuilder udl_abstract(m, "AbstractUserDefinedLeafFactor", py::make_tuple(C->leaf));
  // execute raises NotImplementedError here; concrete user leaves override it with the same three
  // arguments.
  udl_abstract.def(
      "execute",
      [](py::object, py::object, py::object, py::object) -> py::object { not_implemented(); },
      py::arg("order_book_ids"), py::arg("start_date"), py::arg("end_date"));
  C->udl_abstract = udl_abstract.cls();

  // --- UserDefinedLeafFactor ---
  ClassBuilder udl(m, "UserDefinedLeafFactor", py::make_tuple(C->udl_abstract), DOC_UDL);
  udl.def_init(
          [](py::object s, py::object name, py::object func) {
            s.attr("_name") = name;
            s.attr("_func") = func;
            // Reading __name__ refuses a callable without one at construction time. The name is
            // kept for the messages in udl_execute.
            s.attr("_func_name") = func.attr("__name__");
          },
          py::arg("self"), py::arg("name"), py::arg("func"))
      .def_property("name", [](py::object s) { return s.attr("_name"); })
      .def("execute", &udl_execute, py::arg("order_book_ids"), py::arg("start_date"),
           py::arg("end_date"))
      .def("__hash__",
           [](py::object s) {
             // The hash is the wrapped function's address, so two UserDefinedLeafFactors built on
             // the same function hash alike, whatever their names.
             return py::reinterpret_steal<py::int_>(
                 PyLong_FromVoidPtr(s.attr("_func").ptr()));
           })
      .def("__repr__",
           [](py::object s) { return py::str("UFactor({})").format(s.attr("_name")); });
  C->udl = udl.cls();

  // --- CombinedFactor ---
  ClassBuilder combined(m, "CombinedFactor", abstract_base, DOC_COMBINED);
  combined
      .def_init(
           [](py::object s, py::object func, py::args args) {
             s.attr("_func") = func;
             std::vector<py::object> shifts;
             py::object top;
             bool any = false;
             // The first pass finds the largest shift among the factor arguments. The flag any
             // lets the first factor seed top, whatever its value.
             for (py::handle a : args) {
               if (is_instance(a, C->abstract)) {
                 py::object sh = tessivo_py::python_int(a.attr("shift"));
                 if (!any || sh > top) top = sh;
                 any = true;
               }
             }
             // At least one argument must be a factor; otherwise there is no shift to align to.
             require(any, "CombinedFactor: a factor expected among the operands");
             s.attr("_shift") = top;
             py::list out;
             // The second pass aligns each factor to top and keeps the argument order. For
             // example, shifts 0, 2 and 5 are wrapped by 5 and 3, and the last is left unchanged.
             // Each non-factor becomes a ConstantFactor.
             for (py::handle a : args) {
               if (is_instance(a, C->abstract)) {
                 py::object sh = tessivo_py::python_int(a.attr("shift"));
                 if (sh < top) {
                   out.append(C->shifted(a, top - sh));
                 } else {
                   out.append(a);
                 }
               } else {
                 out.append(C->constant(a));
               }
             }
             // The node's shift is top, so the node needs as much look-back as its deepest
             // argument.
             s.attr("_args") = out;
           },
           py::arg("self"), py::arg("func"))
      .def_property("expr", [](py::object s) { return walk::expr(s, Kind::Combined); })
      .def_property("shift", [](py::object s) { return s.attr("_shift"); })
      .def_property("dependencies", [](py::object s) { return walk::dependencies(s, Kind::Combined); })
      .def("__repr__", [](py::object s) { return walk::repr(s, Kind::Combined); });
  C->combined = combined.cls();

  // These are the signatures shown for the constructors and the execute methods.
  tessivo_py::text_signatures(m, {
      {"AbstractUserDefinedLeafFactor.execute", "(self, order_book_ids, start_date, end_date)"},
      {"BinaryCombinedFactor", "(func, arg1, arg2)"},
      {"CombinedFactor", "(func, *args)"},
      {"ConstantFactor", "(value)"},
      {"ShiftedFactor", "(factor, n)"},
      {"UnaryCombinedFactor", "(func, factor, *args)"},
      {"UserDefinedLeafFactor", "(name, func)"},
      {"UserDefinedLeafFactor.execute", "(self, order_book_ids, start_date, end_date)"},
  });
}
