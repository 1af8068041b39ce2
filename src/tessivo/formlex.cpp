// The 101 published formulaic alphas as ready-built factor trees, plus the
// average-volume helper ADV and the lookups ALPHA_ and ALPHAS.
//
// The module body mirrors a Python module body: it star-imports the package entry,
// binds the base series, defines its three functions and then runs one statement
// per alpha. Each formula below is written as a small expression description that
// is then built by calling the package's Python operators, looking every name up in
// this module's namespace at that moment. Describing first and building second
// keeps Python's evaluation order (left to right, a callee's name before its
// arguments, inner calls before outer ones), which C++ argument evaluation does not
// guarantee, and lets a number on the left of an operator reach the factor's
// reflected operator exactly as in Python (`(-1 * Expr)` is Expr.__rmul__(-1)).
#include <pybind11/pybind11.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessivo_py/signatures.hpp"

namespace py = pybind11;

namespace {

// The module being initialised. init_module sets it before anything else, and global(), bind(),
// alpha() and the three module functions all read its namespace through it.
py::module_* M = nullptr;

// A name read in the module body: the module global, else a builtin, else NameError.
py::object global(const char* name) {
  // Looks up the module dict first, then the builtins dict; both calls return borrowed references,
  // hence the borrow below. Because the lookup happens while a statement is built, a name bound by
  // an earlier statement, such as CLOSE, is visible to every later one.
  PyObject* ns = PyModule_GetDict(M->ptr());
  PyObject* v = PyDict_GetItemString(ns, name);
  if (!v) v = PyDict_GetItemString(PyEval_GetBuiltins(), name);
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// --- expression descriptions -------------------------------------------------------

using BinaryFn = PyObject* (*)(PyObject*, PyObject*);

// One node of a described expression. Kind decides which fields are read: i for Int, f for Float,
// name for Name, Attr and Call, and fn for Binary. Attr keeps its object as the single operand,
// Call keeps its arguments in order, and Binary keeps left then right. Nodes are shared and const,
// so one description such as CLOSE can appear under many formulas.
struct Node {
  enum class Kind { Int, Float, Name, Attr, Call, Binary } kind;
  long long i = 0;
  double f = 0.0;
  const char* name = nullptr;  // global, attribute or callee name
  BinaryFn fn = nullptr;
  std::vector<std::shared_ptr<const Node>> operands;
};
using NodePtr = std::shared_ptr<const Node>;

// One operand of a formula: a plain int, a float or a described expression.
class Expr {
 public:
  // Implicit conversions let bare literals such as -1 or 0.5 stand in formulas. In -1 * X the -1
  // becomes an Int node, which is built as a Python int, so the multiplication reaches X's
  // reflected operator.
  Expr(int v) {
    auto n = make(Node::Kind::Int);
    n->i = v;
    node_ = std::move(n);
  }
  Expr(double v) {
    auto n = make(Node::Kind::Float);
    n->f = v;
    node_ = std::move(n);
  }
  const NodePtr& node() const { return node_; }

  static Expr name(const char* global) {
    auto n = make(Node::Kind::Name);
    n->name = global;
    return Expr(std::move(n));
  }
  static Expr attr(const Expr& obj, const char* attribute) {
    auto n = make(Node::Kind::Attr);
    n->name = attribute;
    n->operands = {obj.node_};
    return Expr(std::move(n));
  }
  // Only the callee's name is stored, so the function itself is looked up when the node is built,
  // not when it is described.
  static Expr call(const char* callee, std::vector<NodePtr> args) {
    auto n = make(Node::Kind::Call);
    n->name = callee;
    n->operands = std::move(args);
    return Expr(std::move(n));
  }
  // fn is one of the C API number or comparison functions. It is applied to the two built operands
  // and must return a new reference or NULL with an error set.
  static Expr binary(BinaryFn fn, const Expr& a, const Expr& b) {
    auto n = make(Node::Kind::Binary);
    n->fn = fn;
    n->operands = {a.node_, b.node_};
    return Expr(std::move(n));
  }

 private:
  explicit Expr(NodePtr n) : node_(std::move(n)) {}
  // Returns a mutable node so that the factories can fill its fields before it is frozen behind a
  // const NodePtr.
  static std::shared_ptr<Node> make(Node::Kind k) {
    auto n = std::make_shared<Node>();
    n->kind = k;
    return n;
  }
  NodePtr node_;
};

// Passing Py_None as the modulus makes PyNumber_Power the two-argument a ** b.
PyObject* power(PyObject* a, PyObject* b) { return PyNumber_Power(a, b, Py_None); }
// With a number on the left, as in (0 < X), rich comparison falls back to X's reflected __gt__,
// exactly as the Python expression would.
PyObject* less(PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_LT); }

// The operators of the formulas, each the Python operator of the same symbol.
Expr operator+(const Expr& a, const Expr& b) { return Expr::binary(PyNumber_Add, a, b); }
Expr operator-(const Expr& a, const Expr& b) { return Expr::binary(PyNumber_Subtract, a, b); }
Expr operator*(const Expr& a, const Expr& b) { return Expr::binary(PyNumber_Multiply, a, b); }
Expr operator/(const Expr& a, const Expr& b) { return Expr::binary(PyNumber_TrueDivide, a, b); }
// Builds Python's |, which the formulas apply to two comparison results to join them, as in (1 <
// x) | EQUAL(x, 1).
Expr operator|(const Expr& a, const Expr& b) { return Expr::binary(PyNumber_Or, a, b); }
Expr operator<(const Expr& a, const Expr& b) { return Expr::binary(less, a, b); }
// `a ** b`
Expr POW(const Expr& a, const Expr& b) { return Expr::binary(power, a, b); }

// Builds a described expression into Python objects, in Python's evaluation order.
py::object build(const Node& n) {
  // Evaluation order follows Python: Attr builds its object before reading the attribute; Call
  // resolves the callee before any argument; Binary builds the left operand fully before the
  // right.
  switch (n.kind) {
    case Node::Kind::Int:
      return py::int_(n.i);
    case Node::Kind::Float:
      return py::float_(n.f);
    case Node::Kind::Name:
      return global(n.name);
    case Node::Kind::Attr:
      return build(*n.operands[0]).attr(n.name);
    case Node::Kind::Call: {
      py::object callee = global(n.name);
      py::tuple args(n.operands.size());
      // Each argument is built completely before the next begins, so the arguments are evaluated
      // left to right.
      for (std::size_t k = 0; k < n.operands.size(); ++k) args[k] = build(*n.operands[k]);
      return callee(*args);
    }
    case Node::Kind::Binary: {
      py::object a = build(*n.operands[0]);
      py::object b = build(*n.operands[1]);
      // On NULL, the Python error that fn left set is carried out by error_already_set; a non-NULL
      // result is a new reference, hence the steal.
      PyObject* r = n.fn(a.ptr(), b.ptr());
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    }
  }
  // Reached only if kind holds a value outside the enum.
  throw std::logic_error("unknown expression node");
}

// `NAME = expression` in the module body.
void bind(const char* name, const Expr& e) { M->attr(name) = build(*e.node()); }

// `alphaNNN = expression`
void alpha(int k, const Expr& e) {
  // The %03d format pads to three digits: k=7 gives alpha007 and k=101 gives alpha101. Thirty-two
  // bytes hold any int.
  char name[32];
  std::snprintf(name, sizeof name, "alpha%03d", k);
  // The value is built before the attribute is assigned, so a formula that raises binds nothing.
  py::object value = build(*e.node());
  M->attr(name) = value;
}

// --- names the formulas use ---------------------------------------------------------
// Each is read from the module namespace when the statement using it runs.

template <class... A>
Expr call(const char* callee, const A&... args) {
  // Every argument passes through an Expr constructor, so ints, doubles and Exprs mix freely. Only
  // descriptions are made here; nothing is looked up or evaluated.
  return Expr::call(callee, {Expr(args).node()...});
}

// These are descriptions of names, not objects. They resolve when a statement is built, to
// whatever star_import_package left in the module namespace.
const Expr Pricing = Expr::name("Pricing");
const Expr Fundamentals = Expr::name("Fundamentals");

// These resolve to the values that init_module's bind statements store. Every alpha naming OPEN
// therefore receives the same Python object.
const Expr OPEN = Expr::name("OPEN");
const Expr CLOSE = Expr::name("CLOSE");
const Expr LOW = Expr::name("LOW");
const Expr HIGH = Expr::name("HIGH");
const Expr VOLUME = Expr::name("VOLUME");
const Expr RETURNS = Expr::name("RETURNS");
const Expr CAP = Expr::name("CAP");
const Expr VWAP = Expr::name("VWAP");

// Describes a call to the module's own ADV. This works because init_module defines ADV before the
// first alpha statement is built.
Expr ADV(const Expr& n) { return call("ADV", n); }

Expr RANK(const Expr& x) { return call("RANK", x); }
Expr SCALE(const Expr& x) { return call("SCALE", x); }
Expr INDUSTRY_NEUTRALIZE(const Expr& x) { return call("INDUSTRY_NEUTRALIZE", x); }

Expr REF(const Expr& x, const Expr& n) { return call("REF", x, n); }
Expr DELAY(const Expr& x, const Expr& n) { return call("DELAY", x, n); }
Expr DELTA(const Expr& x, const Expr& n) { return call("DELTA", x, n); }
Expr SIGN(const Expr& x) { return call("SIGN", x); }
Expr LOG(const Expr& x) { return call("LOG", x); }
Expr SIGNEDPOWER(const Expr& x, const Expr& e) { return call("SIGNEDPOWER", x, e); }
Expr IF(const Expr& c, const Expr& a, const Expr& b) { return call("IF", c, a, b); }
Expr MIN(const Expr& a, const Expr& b) { return call("MIN", a, b); }
Expr MAX(const Expr& a, const Expr& b) { return call("MAX", a, b); }
Expr EQUAL(const Expr& a, const Expr& b) { return call("EQUAL", a, b); }
Expr AS_FLOAT(const Expr& x) { return call("AS_FLOAT", x); }
Expr ABS(const Expr& x) { return call("ABS", x); }

Expr SUM(const Expr& x, const Expr& w) { return call("SUM", x, w); }
Expr STDDEV(const Expr& x, const Expr& w) { return call("STDDEV", x, w); }
Expr TS_RANK(const Expr& x, const Expr& w) { return call("TS_RANK", x, w); }
Expr TS_MIN(const Expr& x, const Expr& w) { return call("TS_MIN", x, w); }
Expr TS_MAX(const Expr& x, const Expr& w) { return call("TS_MAX", x, w); }
Expr TS_ARGMAX(const Expr& x, const Expr& w) { return call("TS_ARGMAX", x, w); }
Expr TS_ARGMIN(const Expr& x, const Expr& w) { return call("TS_ARGMIN", x, w); }
Expr CORRELATION(const Expr& a, const Expr& b, const Expr& w) { return call("CORRELATION", a, b, w); }
Expr COVARIANCE(const Expr& a, const Expr& b, const Expr& w) { return call("COVARIANCE", a, b, w); }
Expr PRODUCT(const Expr& x, const Expr& w) { return call("PRODUCT", x, w); }
Expr DECAY_LINEAR(const Expr& x, const Expr& w) { return call("DECAY_LINEAR", x, w); }

// --- the module's functions -----------------------------------------------------------

// Binds the arguments of a call to a function of the given parameter names with the
// interpreter's own argument errors.
std::vector<py::object> bind_args(const char* fname, const std::vector<const char*>& params,
                                  const py::args& args, const py::kwargs& kwargs) {
  // Positionals fill the first slots and keywords are matched by name; all errors are TypeErrors
  // in the interpreter's wording. Keywords are checked before the positional count, so ADV(1, 2,
  // n=3) reports multiple values for 'n' rather than too many positionals.
  const std::size_t np = params.size();
  std::vector<py::object> bound(np);
  for (std::size_t k = 0; k < args.size() && k < np; ++k) bound[k] = args[k];
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    std::size_t k = 0;
    while (k < np && key != params[k]) ++k;
    if (k == np) {
      throw py::type_error(std::string(fname) + "() got an unexpected keyword argument '" + key +
                           "'");
    }
    // This tests whether the slot was filled, not Python truthiness, so a given value of 0 still
    // counts as supplied.
    if (bound[k]) {
      throw py::type_error(std::string(fname) + "() got multiple values for argument '" + key +
                           "'");
    }
    bound[k] = py::reinterpret_borrow<py::object>(item.second);
  }
  // For example, ALPHA_(1, 2) gives "ALPHA_() takes 1 positional argument but 2 were given".
  if (args.size() > np) {
    const std::size_t given = args.size();
    throw py::type_error(std::string(fname) + "() takes " + std::to_string(np) +
                         " positional argument" + (np == 1 ? "" : "s") + " but " +
                         std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < np; ++k) {
    if (!bound[k]) missing.push_back(std::string("'") + params[k] + "'");
  }
  if (!missing.empty()) {
    std::string names;
    for (std::size_t k = 0; k < missing.size(); ++k) {
      // Two names are joined as 'a' and 'b'; three are joined as 'a', 'b', and 'c'.
      if (k) names += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
      names += missing[k];
    }
    throw py::type_error(std::string(fname) + "() missing " + std::to_string(missing.size()) +
                         " required positional argument" + (missing.size() == 1 ? "" : "s") +
                         ": " + names);
  }
  return bound;
}

// ADV(n): the mean volume of the last n valid days, a new node at every call.
py::object adv(py::args args, py::kwargs kwargs) {
  // Resolves MA and the current VOLUME from the module namespace at every call. Each call
  // therefore yields a new factor: ADV(20) in two alphas gives two distinct objects.
  py::object n = bind_args("ADV", {"n"}, args, kwargs)[0];
  py::object ma = global("MA");
  py::object volume = global("VOLUME");
  return ma(volume, n);
}

// ALPHA_(n): the alpha bound under "alpha{:03}".format(n), or None.
py::object alpha_lookup(py::args args, py::kwargs kwargs) {
  // The string check must precede formatting. Otherwise a string argument would be zero-padded and
  // looked up under a wrong name.
  py::object n = bind_args("ALPHA_", {"n"}, args, kwargs)[0];
  // Since Python 3.10 the zero flag pads strings ("1" would name alpha100); a string
  // number is refused as the format used to refuse it.
  if (PyUnicode_Check(n.ptr())) {
    throw py::value_error("'=' alignment not allowed in string format specifier");
  }
  // For example, 1 gives alpha001 and 101 gives alpha101; any name not bound in the module leads
  // to None.
  py::object name = py::str("alpha{:03}").attr("format")(n);
  PyObject* ns = PyModule_GetDict(M->ptr());
  // A NULL without a pending error means the name is absent, which yields None; a NULL with an
  // error pending propagates that error.
  PyObject* v = PyDict_GetItemWithError(ns, name.ptr());
  if (v) return py::reinterpret_borrow<py::object>(v);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::none();
}

// ALPHAS(): every global whose name contains "alpha", in binding order, under
// "WorldQuant_<name>".
py::dict alpha_set(py::args args, py::kwargs kwargs) {
  // With no parameters, any positional or keyword argument raises TypeError.
  bind_args("ALPHAS", {}, args, kwargs);
  py::dict out;
  py::str needle("alpha");
  py::str key_format("WorldQuant_{}");
  // The items list is a snapshot in insertion order, so the alphas come out in the order their
  // statements bound them. It is unaffected by later changes to the dict.
  PyObject* snapshot = PyDict_Items(PyModule_GetDict(M->ptr()));
  if (!snapshot) throw py::error_already_set();
  py::list items = py::reinterpret_steal<py::list>(snapshot);
  for (auto item : items) {
    py::object name = item[py::int_(0)];
    if (PyUnicode_Check(name.ptr())) {
      std::string s = py::str(name);
      if (s == "ALPHA_" || s == "ALPHAS") continue;
    }
    // On strings this is a case-sensitive substring test, so alpha001 matches while uppercase
    // names such as ADV do not.
    int has = PySequence_Contains(name.ptr(), needle.ptr());
    if (has < 0) throw py::error_already_set();
    // The key is, for example, WorldQuant_alpha001, and the value is the bound factor object
    // itself.
    if (has) out[key_format.attr("format")(name)] = item[py::int_(1)];
  }
  return out;
}

// The package entry's public names, as `from . import *` binds them.
void star_import_package() {
  // Follows star-import rules: the package's __all__ if it has one, otherwise every key that is
  // non-empty and does not start with an underscore. Each name is bound here to the package's own
  // object.
  py::module_ package = py::module_::import("tessivo");
  py::object names;
  if (py::hasattr(package, "__all__")) {
    names = package.attr("__all__");
  } else {
    py::list publics;
    for (auto key : py::reinterpret_borrow<py::dict>(package.attr("__dict__"))) {
      std::string s = py::str(key.first);
      if (!s.empty() && s[0] != '_') publics.append(key.first);
    }
    names = publics;
  }
  for (auto name : names) M->attr(name) = package.attr(name);
}

void init_module(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  // Must come first, because every later step reads the namespace through M.
  M = new py::module_(m);

  // Must precede the bind statements, because Pricing, Fundamentals, REF, MA and the operators the
  // alphas call come from the package's public names.
  star_import_package();

  py::list all;
  all.append("ALPHA_");
  all.append("ALPHAS");
  // Star-importing this module yields only the two lookups, although every alphaNNN remains a
  // module attribute.
  m.attr("__all__") = all;

  // Order matters: RETURNS and the alphas resolve OPEN, CLOSE and the rest by name, so those names
  // must already be bound.
  bind("OPEN", Expr::attr(Pricing, "open"));
  bind("CLOSE", Expr::attr(Pricing, "close"));
  bind("LOW", Expr::attr(Pricing, "low"));
  bind("HIGH", Expr::attr(Pricing, "high"));
  bind("VOLUME", Expr::attr(Pricing, "volume"));
  // The day's return: close minus the previous close, divided by that previous close. The two
  // REF(CLOSE, 1) calls build two separate nodes.
  bind("RETURNS", ((CLOSE - REF(CLOSE, 1)) / REF(CLOSE, 1)));
  bind("CAP", Expr::attr(Fundamentals, "market_cap"));
  // VWAP is the day's total turnover divided by its volume.
  bind("VWAP", (Expr::attr(Pricing, "total_turnover") / Expr::attr(Pricing, "volume")));

  // Defined before the alphas, because formulas such as alpha007 look up ADV by name while they
  // are built.
  m.def("ADV", &adv);
  m.def("ALPHA_", &alpha_lookup);
  m.def("ALPHAS", &alpha_set);
  tessivo_py::text_signatures(m, {
      {"ADV", "(n)"},
      {"ALPHAS", "()"},
      {"ALPHA_", "(n)"},
  });

  // One statement per alpha, in number order, each the published formula: every
  // two-operand operation parenthesised as published, operands in the published order,
  // integers as integers and floats as the exact doubles; POW(a, b) is `a ** b`, `|` the
  // per-day logical or, MIN and MAX element-wise.
  // clang-format off
  alpha(1, (RANK(TS_ARGMAX(SIGNEDPOWER(IF((RETURNS < 0), STDDEV(RETURNS, 20), CLOSE), 2.0), 5)) - 0.5));
  // The left -1 is a Python int, so the product goes through the factor's __rmul__, as the
  // published text would in Python.
  alpha(2, (-1 * CORRELATION(RANK(DELTA(LOG(VOLUME), 2)), RANK(((CLOSE - OPEN) / OPEN)), 6)));
  alpha(3, (-1 * CORRELATION(RANK(OPEN), RANK(VOLUME), 10)));
  alpha(4, (-1 * TS_RANK(RANK(LOW), 9)));
  alpha(5, (RANK((OPEN - (SUM(VWAP, 10) / 10))) * (-1 * ABS(RANK((CLOSE - VWAP))))));
  alpha(6, (-1 * CORRELATION(OPEN, VOLUME, 10)));
  // The else branch is the plain int -1, passed to IF as is.
  alpha(7, IF((ADV(20) < VOLUME), ((-1 * TS_RANK(ABS(DELTA(CLOSE, 7)), 60)) * SIGN(DELTA(CLOSE, 7))), -1));
  alpha(8, (-1 * RANK(((SUM(OPEN, 5) * SUM(RETURNS, 5)) - DELAY((SUM(OPEN, 5) * SUM(RETURNS, 5)), 10)))));
  alpha(9, IF((0 < TS_MIN(DELTA(CLOSE, 1), 5)), DELTA(CLOSE, 1), IF((TS_MAX(DELTA(CLOSE, 1), 5) < 0), DELTA(CLOSE, 1), (-1 * DELTA(CLOSE, 1)))));
  alpha(10, RANK(IF((0 < TS_MIN(DELTA(CLOSE, 1), 4)), DELTA(CLOSE, 1), IF((TS_MAX(DELTA(CLOSE, 1), 4) < 0), DELTA(CLOSE, 1), (-1 * DELTA(CLOSE, 1))))));
  alpha(11, ((RANK(TS_MAX((VWAP - CLOSE), 3)) + RANK(TS_MIN((VWAP - CLOSE), 3))) * RANK(DELTA(VOLUME, 3))));
  alpha(12, (SIGN(DELTA(VOLUME, 1)) * (-1 * DELTA(CLOSE, 1))));
  alpha(13, (-1 * RANK(COVARIANCE(RANK(CLOSE), RANK(VOLUME), 5))));
  alpha(14, ((-1 * RANK(DELTA(RETURNS, 3))) * CORRELATION(OPEN, VOLUME, 10)));
  alpha(15, (-1 * SUM(RANK(CORRELATION(RANK(HIGH), RANK(VOLUME), 3)), 3)));
  alpha(16, (-1 * RANK(COVARIANCE(RANK(HIGH), RANK(VOLUME), 5))));
  alpha(17, (((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK(DELTA(DELTA(CLOSE, 1), 1))) * RANK(TS_RANK((VOLUME / ADV(20)), 5))));
  alpha(18, (-1 * RANK(((STDDEV(ABS((CLOSE - OPEN)), 5) + (CLOSE - OPEN)) + CORRELATION(CLOSE, OPEN, 10)))));
  alpha(19, ((-1 * SIGN(((CLOSE - DELAY(CLOSE, 7)) + DELTA(CLOSE, 7)))) * (1 + RANK((1 + SUM(RETURNS, 250))))));
  alpha(20, (((-1 * RANK((OPEN - DELAY(HIGH, 1)))) * RANK((OPEN - DELAY(CLOSE, 1)))) * RANK((OPEN - DELAY(LOW, 1)))));
  // Each (1 < x) | EQUAL(x, 1) expresses x >= 1 through the two available comparisons.
  alpha(21, IF((((SUM(CLOSE, 8) / 8) + STDDEV(CLOSE, 8)) < (SUM(CLOSE, 2) / 2)), -1, IF(((SUM(CLOSE, 2) / 2) < ((SUM(CLOSE, 8) / 8) - STDDEV(CLOSE, 8))), 1, IF(((1 < (VOLUME / ADV(20))) | EQUAL((VOLUME / ADV(20)), 1)), 1, -1))));
  alpha(22, (-1 * (DELTA(CORRELATION(HIGH, VOLUME, 5), 5) * RANK(STDDEV(CLOSE, 20)))));
  alpha(23, IF(((SUM(HIGH, 20) / 20) < HIGH), (-1 * DELTA(HIGH, 2)), 0));
  alpha(24, IF((((DELTA((SUM(CLOSE, 100) / 100), 100) / DELAY(CLOSE, 100)) < 0.05) | EQUAL((DELTA((SUM(CLOSE, 100) / 100), 100) / DELAY(CLOSE, 100)), 0.05)), (-1 * (CLOSE - TS_MIN(CLOSE, 100))), (-1 * DELTA(CLOSE, 3))));
  alpha(25, RANK(((((-1 * RETURNS) * ADV(20)) * VWAP) * (HIGH - CLOSE))));
  alpha(26, (-1 * TS_MAX(CORRELATION(TS_RANK(VOLUME, 5), TS_RANK(HIGH, 5), 5), 3)));
  alpha(27, IF((0.5 < RANK((SUM(CORRELATION(RANK(VOLUME), RANK(VWAP), 6), 2) / 2.0))), -1, 1));
  alpha(28, SCALE(((CORRELATION(ADV(20), LOW, 5) + ((HIGH + LOW) / 2)) - CLOSE)));
  alpha(29, (MIN(PRODUCT(RANK(RANK(SCALE(LOG(SUM(TS_MIN(RANK(RANK((-1 * RANK(DELTA((CLOSE - 1), 5))))), 2), 1))))), 1), 5) + TS_RANK(DELAY((-1 * RETURNS), 6), 5)));
  alpha(30, (((1.0 - RANK(((SIGN((CLOSE - DELAY(CLOSE, 1))) + SIGN((DELAY(CLOSE, 1) - DELAY(CLOSE, 2)))) + SIGN((DELAY(CLOSE, 2) - DELAY(CLOSE, 3)))))) * SUM(VOLUME, 5)) / SUM(VOLUME, 20)));
  alpha(31, ((RANK(RANK(RANK(DECAY_LINEAR((-1 * RANK(RANK(DELTA(CLOSE, 10)))), 10)))) + RANK((-1 * DELTA(CLOSE, 3)))) + SIGN(SCALE(CORRELATION(ADV(20), LOW, 12)))));
  alpha(32, (SCALE(((SUM(CLOSE, 7) / 7) - CLOSE)) + (20 * SCALE(CORRELATION(VWAP, DELAY(CLOSE, 5), 230)))));
  alpha(33, RANK((-1 * POW((1 - (OPEN / CLOSE)), 1))));
  alpha(34, RANK(((1 - RANK((STDDEV(RETURNS, 2) / STDDEV(RETURNS, 5)))) + (1 - RANK(DELTA(CLOSE, 1))))));
  alpha(35, ((TS_RANK(VOLUME, 32) * (1 - TS_RANK(((CLOSE + HIGH) - LOW), 16))) * (1 - TS_RANK(RETURNS, 32))));
  alpha(36, (((((2.21 * RANK(CORRELATION((CLOSE - OPEN), DELAY(VOLUME, 1), 15))) + (0.7 * RANK((OPEN - CLOSE)))) + (0.73 * RANK(TS_RANK(DELAY((-1 * RETURNS), 6), 5)))) + RANK(ABS(CORRELATION(VWAP, ADV(20), 6)))) + (0.6 * RANK((((SUM(CLOSE, 200) / 200) - OPEN) * (CLOSE - OPEN))))));
  alpha(37, (RANK(CORRELATION(DELAY((OPEN - CLOSE), 1), CLOSE, 200)) + RANK((OPEN - CLOSE))));
  alpha(38, ((-1 * RANK(TS_RANK(CLOSE, 10))) * RANK((CLOSE / OPEN))));
  alpha(39, ((-1 * RANK((DELTA(CLOSE, 7) * (1 - RANK(DECAY_LINEAR((VOLUME / ADV(20)), 9)))))) * (1 + RANK(SUM(RETURNS, 250)))));
  alpha(40, ((-1 * RANK(STDDEV(HIGH, 10))) * CORRELATION(HIGH, VOLUME, 10)));
  alpha(41, (POW((HIGH * LOW), 0.5) - VWAP));
  alpha(42, (RANK((VWAP - CLOSE)) / RANK((VWAP + CLOSE))));
  alpha(43, (TS_RANK((VOLUME / ADV(20)), 20) * TS_RANK((-1 * DELTA(CLOSE, 7)), 8)));
  alpha(44, (-1 * CORRELATION(HIGH, RANK(VOLUME), 5)));
  alpha(45, (-1 * ((RANK((SUM(DELAY(CLOSE, 5), 20) / 20)) * CORRELATION(CLOSE, VOLUME, 2)) * RANK(CORRELATION(SUM(CLOSE, 5), SUM(CLOSE, 20), 2)))));
  alpha(46, IF((0.25 < (((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10))), -1, IF(((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < 0), 1, (-1 * (CLOSE - DELAY(CLOSE, 1))))));
  alpha(47, ((((RANK((1 / CLOSE)) * VOLUME) / ADV(20)) * ((HIGH * RANK((HIGH - CLOSE))) / (SUM(HIGH, 5) / 5))) - RANK((VWAP - DELAY(VWAP, 5)))));
  alpha(48, (INDUSTRY_NEUTRALIZE(((CORRELATION(DELTA(CLOSE, 1), DELTA(DELAY(CLOSE, 1), 1), 250) * DELTA(CLOSE, 1)) / CLOSE)) / SUM(POW((DELTA(CLOSE, 1) / DELAY(CLOSE, 1)), 2), 250)));
  alpha(49, IF(((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.1), 1, (-1 * (CLOSE - DELAY(CLOSE, 1)))));
  alpha(50, (-1 * TS_MAX(RANK(CORRELATION(RANK(VOLUME), RANK(VWAP), 5)), 5)));
  alpha(51, IF(((((DELAY(CLOSE, 20) - DELAY(CLOSE, 10)) / 10) - ((DELAY(CLOSE, 10) - CLOSE) / 10)) < -0.05), 1, (-1 * (CLOSE - DELAY(CLOSE, 1)))));
  alpha(52, ((((-1 * TS_MIN(LOW, 5)) + DELAY(TS_MIN(LOW, 5), 5)) * RANK(((SUM(RETURNS, 240) - SUM(RETURNS, 20)) / 220))) * TS_RANK(VOLUME, 5)));
  alpha(53, (-1 * DELTA((((CLOSE - LOW) - (HIGH - CLOSE)) / (CLOSE - LOW)), 9)));
  alpha(54, ((-1 * ((LOW - CLOSE) * POW(OPEN, 5))) / ((LOW - HIGH) * POW(CLOSE, 5))));
  alpha(55, (-1 * CORRELATION(RANK(((CLOSE - TS_MIN(LOW, 12)) / (TS_MAX(HIGH, 12) - TS_MIN(LOW, 12)))), RANK(VOLUME), 6)));
  alpha(56, (0 - (1 * (RANK((SUM(RETURNS, 10) / SUM(SUM(RETURNS, 2), 3))) * RANK((RETURNS * CAP))))));
  alpha(57, (0 - (1 * ((CLOSE - VWAP) / DECAY_LINEAR(RANK(TS_ARGMAX(CLOSE, 30)), 2)))));
  alpha(58, (-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), VOLUME, 4), 8), 6)));
  alpha(59, (-1 * TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(((VWAP * 0.728317) + (VWAP * 0.271683))), VOLUME, 4), 16), 8)));
  alpha(60, (0 - (1 * ((2 * SCALE(RANK(((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME)))) - SCALE(RANK(TS_ARGMAX(CLOSE, 10)))))));
  // The result is the comparison of two factors itself, with no further arithmetic applied to it.
  alpha(61, (RANK((VWAP - TS_MIN(VWAP, 16))) < RANK(CORRELATION(VWAP, ADV(180), 18))));
  // Here the int is on the right, so the multiplication goes through the factor's own __mul__
  // rather than its reflected one.
  alpha(62, ((RANK(CORRELATION(VWAP, SUM(ADV(20), 22), 10)) < RANK(((RANK(OPEN) + RANK(OPEN)) < (RANK(((HIGH + LOW) / 2)) + RANK(HIGH))))) * -1));
  alpha(63, ((RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(CLOSE), 2), 8)) - RANK(DECAY_LINEAR(CORRELATION(((VWAP * 0.318108) + (OPEN * 0.6818919999999999)), SUM(ADV(180), 37), 14), 12))) * -1));
  alpha(64, ((RANK(CORRELATION(SUM(((OPEN * 0.178404) + (LOW * 0.821596)), 13), SUM(ADV(120), 13), 17)) < RANK(DELTA(((((HIGH + LOW) / 2) * 0.178404) + (VWAP * 0.821596)), 4))) * -1));
  alpha(65, ((RANK(CORRELATION(((OPEN * 0.00817205) + (VWAP * 0.99182795)), SUM(ADV(60), 9), 6)) < RANK((OPEN - TS_MIN(OPEN, 14)))) * -1));
  alpha(66, ((RANK(DECAY_LINEAR(DELTA(VWAP, 4), 7)) + TS_RANK(DECAY_LINEAR(((((LOW * 0.96633) + (LOW * 0.03366999999999998)) - VWAP) / (OPEN - ((HIGH + LOW) / 2))), 11), 7)) * -1));
  alpha(67, (POW(RANK((HIGH - TS_MIN(HIGH, 2))), RANK(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), INDUSTRY_NEUTRALIZE(ADV(20)), 6))) * -1));
  alpha(68, ((TS_RANK(CORRELATION(RANK(HIGH), RANK(ADV(15)), 9), 14) < RANK(DELTA(((CLOSE * 0.518371) + (LOW * 0.481629)), 1))) * -1));
  alpha(69, (POW(RANK(TS_MAX(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 5)), TS_RANK(CORRELATION(((CLOSE * 0.490655) + (VWAP * 0.5093449999999999)), ADV(20), 5), 9)) * -1));
  alpha(70, (POW(RANK(DELTA(VWAP, 1)), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), ADV(50), 18), 18)) * -1));
  alpha(71, MAX(TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 3), TS_RANK(ADV(180), 12), 18), 4), 16), TS_RANK(DECAY_LINEAR(POW(RANK(((LOW + OPEN) - (VWAP + VWAP))), 2), 16), 4)));
  alpha(72, (RANK(DECAY_LINEAR(CORRELATION(((HIGH + LOW) / 2), ADV(40), 9), 10)) / RANK(DECAY_LINEAR(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(VOLUME, 19), 7), 3))));
  alpha(73, (MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 5), 3)), TS_RANK(DECAY_LINEAR(((DELTA(((OPEN * 0.147155) + (LOW * 0.852845)), 2) / ((OPEN * 0.147155) + (LOW * 0.852845))) * -1), 3), 17)) * -1));
  alpha(74, ((RANK(CORRELATION(CLOSE, SUM(ADV(30), 37), 15)) < RANK(CORRELATION(RANK(((HIGH * 0.0261661) + (VWAP * 0.9738339))), RANK(VOLUME), 11))) * -1));
  alpha(75, (RANK(CORRELATION(VWAP, VOLUME, 4)) < RANK(CORRELATION(RANK(LOW), RANK(ADV(50)), 12))));
  alpha(76, (MAX(RANK(DECAY_LINEAR(DELTA(VWAP, 1), 12)), TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(LOW), ADV(81), 8), 20), 17), 19)) * -1));
  alpha(77, MIN(RANK(DECAY_LINEAR(((((HIGH + LOW) / 2) + HIGH) - (VWAP + HIGH)), 20)), RANK(DECAY_LINEAR(CORRELATION(((HIGH + LOW) / 2), ADV(40), 3), 6))));
  alpha(78, POW(RANK(CORRELATION(SUM(((LOW * 0.352233) + (VWAP * 0.647767)), 20), SUM(ADV(40), 20), 7)), RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 6))));
  alpha(79, (RANK(DELTA(INDUSTRY_NEUTRALIZE(((CLOSE * 0.60733) + (OPEN * 0.39266999999999996))), 1)) < RANK(CORRELATION(TS_RANK(VWAP, 4), TS_RANK(ADV(150), 9), 15))));
  alpha(80, (POW(RANK(SIGN(DELTA(INDUSTRY_NEUTRALIZE(((OPEN * 0.868128) + (HIGH * 0.131872))), 4))), TS_RANK(CORRELATION(HIGH, ADV(10), 5), 6)) * -1));
  alpha(81, ((RANK(LOG(PRODUCT(RANK(POW(RANK(CORRELATION(VWAP, SUM(ADV(10), 50), 8)), 4)), 15))) < RANK(CORRELATION(RANK(VWAP), RANK(VOLUME), 5))) * -1));
  alpha(82, (MIN(RANK(DECAY_LINEAR(DELTA(OPEN, 1), 15)), TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VOLUME), ((OPEN * 0.634196) + (OPEN * 0.365804)), 17), 7), 13)) * -1));
  alpha(83, ((RANK(DELAY(((HIGH - LOW) / (SUM(CLOSE, 5) / 5)), 2)) * RANK(RANK(VOLUME))) / (((HIGH - LOW) / (SUM(CLOSE, 5) / 5)) / (VWAP - CLOSE))));
  alpha(84, SIGNEDPOWER(TS_RANK((VWAP - TS_MAX(VWAP, 15)), 21), DELTA(CLOSE, 5)));
  alpha(85, POW(RANK(CORRELATION(((HIGH * 0.876703) + (CLOSE * 0.12329699999999999)), ADV(30), 10)), RANK(CORRELATION(TS_RANK(((HIGH + LOW) / 2), 4), TS_RANK(VOLUME, 10), 7))));
  alpha(86, ((TS_RANK(CORRELATION(CLOSE, SUM(ADV(20), 15), 6), 20) < RANK(((OPEN + CLOSE) - (VWAP + OPEN)))) * -1));
  alpha(87, (MAX(RANK(DECAY_LINEAR(DELTA(((CLOSE * 0.369701) + (VWAP * 0.6302989999999999)), 2), 3)), TS_RANK(DECAY_LINEAR(ABS(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(81)), CLOSE, 13)), 5), 14)) * -1));
  alpha(88, MIN(RANK(DECAY_LINEAR(((RANK(OPEN) + RANK(LOW)) - (RANK(HIGH) + RANK(CLOSE))), 8)), TS_RANK(DECAY_LINEAR(CORRELATION(TS_RANK(CLOSE, 8), TS_RANK(ADV(60), 21), 8), 7), 3)));
  alpha(89, (TS_RANK(DECAY_LINEAR(CORRELATION(((LOW * 0.967285) + (LOW * 0.03271500000000005)), ADV(10), 7), 6), 4) - TS_RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(VWAP), 3), 10), 15)));
  alpha(90, (POW(RANK((CLOSE - TS_MAX(CLOSE, 5))), TS_RANK(CORRELATION(INDUSTRY_NEUTRALIZE(ADV(40)), LOW, 5), 3)) * -1));
  alpha(91, ((TS_RANK(DECAY_LINEAR(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(CLOSE), VOLUME, 10), 16), 4), 5) - RANK(DECAY_LINEAR(CORRELATION(VWAP, ADV(30), 4), 3))) * -1));
  alpha(92, MIN(TS_RANK(DECAY_LINEAR(AS_FLOAT(((((HIGH + LOW) / 2) + CLOSE) < (LOW + OPEN))), 15), 19), TS_RANK(DECAY_LINEAR(CORRELATION(RANK(LOW), RANK(ADV(30)), 8), 7), 7)));
  alpha(93, (TS_RANK(DECAY_LINEAR(CORRELATION(INDUSTRY_NEUTRALIZE(VWAP), ADV(81), 17), 20), 8) / RANK(DECAY_LINEAR(DELTA(((CLOSE * 0.524434) + (VWAP * 0.47556600000000004)), 3), 16))));
  alpha(94, (POW(RANK((VWAP - TS_MIN(VWAP, 12))), TS_RANK(CORRELATION(TS_RANK(VWAP, 20), TS_RANK(ADV(60), 4), 18), 3)) * -1));
  alpha(95, (RANK((OPEN - TS_MIN(OPEN, 12))) < TS_RANK(POW(RANK(CORRELATION(SUM(((HIGH + LOW) / 2), 19), SUM(ADV(40), 19), 13)), 5), 12)));
  alpha(96, (MAX(TS_RANK(DECAY_LINEAR(CORRELATION(RANK(VWAP), RANK(VOLUME), 4), 4), 8), TS_RANK(DECAY_LINEAR(TS_ARGMAX(CORRELATION(TS_RANK(CLOSE, 7), TS_RANK(ADV(60), 4), 4), 13), 14), 13)) * -1));
  alpha(97, ((RANK(DECAY_LINEAR(DELTA(INDUSTRY_NEUTRALIZE(((LOW * 0.721001) + (VWAP * 0.278999))), 3), 20)) - TS_RANK(DECAY_LINEAR(TS_RANK(CORRELATION(TS_RANK(LOW, 8), TS_RANK(ADV(60), 17), 5), 19), 16), 7)) * -1));
  alpha(98, (RANK(DECAY_LINEAR(CORRELATION(VWAP, SUM(ADV(5), 26), 6), 7)) - RANK(DECAY_LINEAR(TS_RANK(TS_ARGMIN(CORRELATION(RANK(OPEN), RANK(ADV(15)), 21), 9), 7), 8))));
  alpha(99, ((RANK(CORRELATION(SUM(((HIGH + LOW) / 2), 20), SUM(ADV(60), 20), 9)) < RANK(CORRELATION(LOW, VOLUME, 6))) * -1));
  alpha(100, (0 - (1 * (((1.5 * SCALE(INDUSTRY_NEUTRALIZE(INDUSTRY_NEUTRALIZE(RANK(((((CLOSE - LOW) - (HIGH - CLOSE)) / (HIGH - LOW)) * VOLUME)))))) - SCALE(INDUSTRY_NEUTRALIZE((CORRELATION(CLOSE, RANK(ADV(20)), 5) - RANK(TS_ARGMIN(CLOSE, 30)))))) * (VOLUME / ADV(20))))));
  // The 0.001 keeps the denominator non-zero on a day when HIGH equals LOW: there it is exactly
  // 0.001.
  alpha(101, ((CLOSE - OPEN) / ((HIGH - LOW) + 0.001)));
  // clang-format on
}

}  // namespace

// Declares the module's init entry, which uses pybind11_exec_formlex below as the module's
// execution step.
PYBIND11_MODULE_PYINIT(formlex)

// As PYBIND11_MODULE's execution step, except that an exception raised by the module
// body reaches the importer as itself, not wrapped in an ImportError.
int pybind11_exec_formlex(PyObject* pm) {
  try {
    // pybind11's shared internals must exist before any pybind11 object is touched.
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(pm);
    // Runs the body only when no completed module is cached under this spec name, then records the
    // module as complete.
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      init_module(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (py::error_already_set& e) {
    // Puts the original Python exception back, so a NameError or TypeError from a formula reaches
    // the importer unchanged. pybind11's builtin exceptions set their own type, other C++
    // exceptions become ImportError, and -1 reports the failure.
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    py::set_error(PyExc_ImportError, e.what());
  }
  return -1;
}
