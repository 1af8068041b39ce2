// Classic chart indicators. Each indicator only builds factor trees from the price
// leaves and the operators of tessivo.rolling and tessivo.func; the engine
// evaluates them later like any other factor.
//
// Operators, leaves and record types are looked up in this module's namespace on
// every call, so rebinding one of those names changes what later calls build.
// Indicator functions are objects of a small callable type that binds arguments
// like a Python function with defaults (and with the same messages as the
// interpreter's compiled functions) and carries __name__, __doc__ and
// __defaults__.
#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tessivo_py/operands.hpp"

namespace py = pybind11;

namespace {

// The module object, kept on the heap from module init onward; global() reads its dictionary on
// every indicator call, so it must be set before any indicator can run.
py::module_* M = nullptr;

// Takes ownership of a new reference from a C API call; a null result means the call already set a
// Python error, which is rethrown as error_already_set so that it is restored at the Python
// boundary.
py::object steal(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// Module-level name, looked up when an indicator runs.
py::object global(const char* name) {
  PyObject* dict = PyModule_GetDict(M->ptr());
  // PyDict_GetItemString gives a borrowed reference and raises nothing on a missing key, so the
  // NameError is raised here with the interpreter's own wording.
  PyObject* found = PyDict_GetItemString(dict, name);
  if (!found) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  // Borrowing adds a reference, so the value stays alive while the tree is built even if the
  // module name is rebound in the meantime.
  return py::reinterpret_borrow<py::object>(found);
}

// --- tree-building notation -------------------------------------------------------------
//
// A value of the tree being built: a factor node or a plain number. The operators
// below are the interpreter's own (`a + b` is PyNumber_Add(a, b)), so a number on
// the left reaches the factor's reflected operator exactly as in Python source.

struct X {
  // Owned Python object; every operator below wraps its result in a new X, so no node is ever
  // modified in place.
  py::object o;
  // These conversions let literals mix with factor nodes: in `K * 3 - D * 2` the 3 and 2 become
  // Python ints before the interpreter sees them.
  X(py::object v) : o(std::move(v)) {}  // NOLINT: implicit on purpose
  X(int v) : o(py::int_(v)) {}          // NOLINT
  X(double v) : o(py::float_(v)) {}     // NOLINT
};

// Each operator hands both operands to the interpreter, so dispatch happens there; in `100 - 100 /
// (1 + x)` the int on the left reaches the factor's reflected methods, and any failure raises
// through steal.
X operator+(const X& a, const X& b) { return steal(PyNumber_Add(a.o.ptr(), b.o.ptr())); }
X operator-(const X& a, const X& b) { return steal(PyNumber_Subtract(a.o.ptr(), b.o.ptr())); }
X operator*(const X& a, const X& b) { return steal(PyNumber_Multiply(a.o.ptr(), b.o.ptr())); }
X operator/(const X& a, const X& b) { return steal(PyNumber_TrueDivide(a.o.ptr(), b.o.ptr())); }
// Used only to join two comparison results into one condition, as in DMI, so what it builds is up
// to the factor's own __and__.
X operator&(const X& a, const X& b) { return steal(PyNumber_And(a.o.ptr(), b.o.ptr())); }
// Comparisons return whatever the factor's rich comparison returns, a node that IF and COUNT take
// as their condition, not a C++ bool.
X operator>(const X& a, const X& b) { return steal(PyObject_RichCompare(a.o.ptr(), b.o.ptr(), Py_GT)); }
X operator<(const X& a, const X& b) { return steal(PyObject_RichCompare(a.o.ptr(), b.o.ptr(), Py_LT)); }
X operator>=(const X& a, const X& b) { return steal(PyObject_RichCompare(a.o.ptr(), b.o.ptr(), Py_GE)); }
X operator<=(const X& a, const X& b) { return steal(PyObject_RichCompare(a.o.ptr(), b.o.ptr(), Py_LE)); }

// int(x): truncation toward zero of a plain number.
X to_int(const X& a) { return steal(PyNumber_Long(a.o.ptr())); }

// Fetches the operator by name at call time and passes each argument's Python object positionally;
// the result is wrapped back into X.
template <typename... A>
X call(const char* name, const A&... args) {
  return X(global(name)(args.o...));
}

// Operators and leaves by their module-level names.
X MA(const X& f, const X& n) { return call("MA", f, n); }
X SUM(const X& f, const X& n) { return call("SUM", f, n); }
X HHV(const X& f, const X& n) { return call("HHV", f, n); }
X LLV(const X& f, const X& n) { return call("LLV", f, n); }
X STD(const X& f, const X& n) { return call("STD", f, n); }
X SLOPE(const X& f, const X& n) { return call("SLOPE", f, n); }
X COUNT(const X& f, const X& n) { return call("COUNT", f, n); }
X AVEDEV(const X& f, const X& n) { return call("AVEDEV", f, n); }
X REF(const X& f, const X& n) { return call("REF", f, n); }
X MAX(const X& a, const X& b) { return call("MAX", a, b); }
X ABS(const X& f) { return call("ABS", f); }
X IF(const X& c, const X& a, const X& b) { return call("IF", c, a, b); }
X EQUAL(const X& a, const X& b) { return call("EQUAL", a, b); }
X EMA_CN(const X& f, const X& n) { return call("EMA_CN", f, n); }
X SMA_CN(const X& f, const X& n, const X& m) { return call("SMA_CN", f, n, m); }
X DYNAVG(const X& f, const X& alpha) { return call("DYNAVG", f, alpha); }

// Leaves are read from the module as well, so each indicator call uses whatever CLOSE and the
// others are bound to at that moment; module init binds them to Factor objects.
X CLOSE() { return global("CLOSE"); }
X OPEN() { return global("OPEN"); }
X HIGH() { return global("HIGH"); }
X LOW() { return global("LOW"); }
X VOL() { return global("VOL"); }
X TURNOVER() { return global("TURNOVER"); }
X CAPITAL() { return global("CAPITAL"); }

// Builds a record by calling the type bound under that name with the values positionally, so their
// order must follow the field list in definitions().
template <typename... A>
py::object record(const char* type, const A&... fields) {
  return global(type)(fields.o...);
}

using Args = std::vector<X>;

// --- the indicators ---------------------------------------------------------------------

py::object kdj(const Args& a) {
  // One X per parameter, in the order of the indicator's params in definitions(); the index here
  // must match that order.
  const X &N = a[0], &M1 = a[1], &M2 = a[2];
  // The 100 becomes a Python int and the division is true division, so integer operands never
  // truncate.
  X RSV = (CLOSE() - LLV(LOW(), N)) / (HHV(HIGH(), N) - LLV(LOW(), N)) * 100;
  // The span is derived from the bound value: the default M1 = 3 gives 3 * 2 - 1 = 5; a factor M1,
  // which Smoothing accepts, yields a factor-valued span instead.
  X K = EMA_CN(RSV, M1 * 2 - 1);
  X D = EMA_CN(K, M2 * 2 - 1);
  X J = K * 3 - D * 2;
  return record("KDJResult", K, D, J);
}

py::object dmi(const Args& a) {
  const X &M1 = a[0], &M2 = a[1];
  // True range summed over M1 days: the largest of high minus low and the two distances from the
  // previous close, built as nested two-operand MAX calls.
  X TR = SUM(MAX(MAX(HIGH() - LOW(), ABS(HIGH() - REF(CLOSE(), 1))), ABS(LOW() - REF(CLOSE(), 1))), M1);
  X HD = HIGH() - REF(HIGH(), 1);
  X LD = REF(LOW(), 1) - LOW();
  // An up-move counts only when positive and larger than the down-move, else 0; DMM below mirrors
  // this for down-moves.
  X DMP = SUM(IF((HD > 0) & (HD > LD), HD, 0), M1);
  X DMM = SUM(IF((LD > 0) & (LD > HD), LD, 0), M1);
  X DI1 = DMP * 100 / TR;
  X DI2 = DMM * 100 / TR;
  X ADX = MA(ABS(DI2 - DI1) / (DI1 + DI2) * 100, M2);
  // ADXR averages ADX with its own value M2 days earlier.
  X ADXR = (ADX + REF(ADX, M2)) / 2;
  return record("DMIResult", DI1, DI2, ADX, ADXR);
}

py::object macd(const Args& a) {
  const X &SHORT = a[0], &LONG = a[1], &M = a[2];
  X DIFF = EMA_CN(CLOSE(), SHORT) - EMA_CN(CLOSE(), LONG);
  X DEA = EMA_CN(DIFF, M);
  X HIST = (DIFF - DEA) * 2;
  return record("MACDResult", DIFF, DEA, HIST);
}

py::object rsi(const Args& a) {
  const X& N = a[0];
  X LC = REF(CLOSE(), 1);
  // The average of gains is never above the average of absolute changes, so wherever both are
  // defined the result lies between 0 and 100.
  X RSI = MA(MAX(CLOSE() - LC, 0), N) / MA(ABS(CLOSE() - LC), N) * 100;
  return RSI.o;
}

py::object boll(const Args& a) {
  const X &N = a[0], &P = a[1];
  X MID = MA(CLOSE(), N);
  // The STD subtree is built twice, once per band; the two bands share only the MID node.
  X UPPER = MID + STD(CLOSE(), N) * P;
  X LOWER = MID - STD(CLOSE(), N) * P;
  return record("BOLLResult", UPPER, MID, LOWER);
}

py::object wr(const Args& a) {
  const X& N = a[0];
  X WR = (HHV(HIGH(), N) - CLOSE()) / (HHV(HIGH(), N) - LLV(LOW(), N)) * 100;
  return WR.o;
}

py::object bias(const Args& a) {
  const X &L1 = a[0], &L4 = a[1], &L5 = a[2];
  X BIAS1 = (CLOSE() - MA(CLOSE(), L1)) / MA(CLOSE(), L1) * 100;
  X BIAS2 = (CLOSE() - MA(CLOSE(), L4)) / MA(CLOSE(), L4) * 100;
  X BIAS3 = (CLOSE() - MA(CLOSE(), L5)) / MA(CLOSE(), L5) * 100;
  return record("BIASResult", BIAS1, BIAS2, BIAS3);
}

py::object asi(const Args& a) {
  const X &M1 = a[0], &M2 = a[1];
  X LC = REF(CLOSE(), 1);
  X AA = ABS(HIGH() - LC);
  X BB = ABS(LOW() - LC);
  X CC = ABS(HIGH() - REF(LOW(), 1));
  X DD = ABS(LC - REF(OPEN(), 1));
  // Branch used when AA is not the strict largest of AA, BB and CC.
  X inner = IF((BB > CC) & (BB > AA), BB + AA / 2 + DD / 4, CC + DD / 4);
  X R = IF((AA > BB) & (AA > CC), AA + BB / 2 + DD / 4, inner);
  // Named X_ because a local called X would hide the node type in the lines that follow.
  X X_ = CLOSE() - LC + (CLOSE() - OPEN()) / 2 + LC - REF(OPEN(), 1);
  // Evaluated left to right: X_ times 16, divided by R, then multiplied by the larger of AA and
  // BB.
  X SI = X_ * 16 / R * MAX(AA, BB);
  X ASI = SUM(SI, M1);
  X ASIT = MA(ASI, M2);
  return record("ASIResult", ASI, ASIT);
}

py::object vr(const Args& a) {
  const X &M1 = a[0], &M = a[1];
  X LC = REF(CLOSE(), 1);
  // A day whose close equals the previous close counts in the denominator only, since the first
  // test is strict and the second is not.
  X VR = SUM(IF(CLOSE() > LC, VOL(), 0), M1) / SUM(IF(CLOSE() <= LC, VOL(), 0), M1) * 100;
  X MAVR = MA(VR, M);
  return record("VRResult", VR, MAVR);
}

py::object arbr(const Args& a) {
  const X& M1 = a[0];
  X AR = SUM(HIGH() - OPEN(), M1) / SUM(OPEN() - LOW(), M1) * 100;
  // MAX gets a bare 0 as its first operand here, passed to the operator as a Python int.
  X BR = SUM(MAX(0, HIGH() - REF(CLOSE(), 1)), M1) / SUM(MAX(0, REF(CLOSE(), 1) - LOW()), M1) * 100;
  return record("ARBRResult", AR, BR);
}

py::object dpo(const Args& a) {
  const X &M1 = a[0], &M2 = a[1], &M3 = a[2];
  // M2 is a Lag, so 0 passes the check and is handed to REF like any other shift.
  X DPO = CLOSE() - REF(MA(CLOSE(), M1), M2);
  X MADPO = MA(DPO, M3);
  return record("DPOResult", DPO, MADPO);
}

py::object trix(const Args& a) {
  const X &M1 = a[0], &M2 = a[1];
  // Three nested EMA_CN calls, each with the same span M1.
  X TR = EMA_CN(EMA_CN(EMA_CN(CLOSE(), M1), M1), M1);
  X TRIX = (TR - REF(TR, 1)) / REF(TR, 1) * 100;
  X MATRIX = MA(TRIX, M2);
  return record("TRIXResult", TRIX, MATRIX);
}

py::object bbiboll(const Args& a) {
  const X &M1 = a[0], &M2 = a[1], &M3 = a[2], &M4 = a[3], &M = a[4], &N = a[5];
  X BBIBOLL = (MA(CLOSE(), M1) + MA(CLOSE(), M2) + MA(CLOSE(), M3) + MA(CLOSE(), M4)) / 4;
  // M may be a number or a factor; a number on the left of * reaches the factor's reflected
  // multiply.
  X UP = BBIBOLL + M * STD(BBIBOLL, N);
  X DOWN = BBIBOLL - M * STD(BBIBOLL, N);
  return record("BBIBOLLResult", BBIBOLL, UP, DOWN);
}

// Takes no parameters, so the bound Args is always empty.
py::object mcst(const Args&) {
  // Turnover per unit of volume, averaged with a per-day smoothing weight of volume as a
  // percentage of capital.
  X price = TURNOVER() / VOL();
  X weight = 100 * VOL() / CAPITAL();
  return DYNAVG(price, weight).o;
}

py::object obos(const Args& a) {
  const X& N = a[0];
  // +1 on a day that closes higher than the day before and -1 otherwise, unchanged days included.
  X r = IF(CLOSE() > REF(CLOSE(), 1), 1, -1);
  return SUM(r, N).o;
}

py::object lwr(const Args& a) {
  const X &N = a[0], &M1 = a[1], &M2 = a[2];
  X RSV = (HHV(HIGH(), N) - CLOSE()) / (HHV(HIGH(), N) - LLV(LOW(), N)) * 100;
  // SMA_CN with a weight of 1, applied twice in a row for the second line.
  X LWR1 = SMA_CN(RSV, M1, 1);
  X LWR2 = SMA_CN(LWR1, M2, 1);
  return record("LWRResult", LWR1, LWR2);
}

// N-day slope of the close, taken relative to the current close.
py::object accer(const Args& a) { return (SLOPE(CLOSE(), a[0]) / CLOSE()).o; }

// For a non-negative EMA value x, 100 - 100 / (1 + x) lies in [0, 100).
py::object cyf(const Args& a) { return (100 - 100 / (1 + EMA_CN(VOL() / CAPITAL(), a[0]))).o; }

py::object fsl(const Args&) {
  // Fixed spans of 5 and 10, weighted 7 to 3; FSL takes no parameters.
  X SWL = (EMA_CN(CLOSE(), 5) * 7 + EMA_CN(CLOSE(), 10) * 3) / 10;
  // The daily smoothing weight is held at 1 or above by the MAX.
  X weight = MAX(1, 100 * (SUM(VOL(), 5) / (3 * CAPITAL())));
  X SWS = DYNAVG(EMA_CN(CLOSE(), 12), weight);
  return record("FSLResult", SWL, SWS);
}

py::object adtm(const Args& a) {
  const X &N = a[0], &M = a[1];
  // DTM is 0 unless the open rises over the previous open, else the larger of high minus open and
  // that rise; DBM below mirrors it for falling opens.
  X DTM = IF(OPEN() <= REF(OPEN(), 1), 0, MAX(HIGH() - OPEN(), OPEN() - REF(OPEN(), 1)));
  X DBM = IF(OPEN() >= REF(OPEN(), 1), 0, MAX(OPEN() - LOW(), OPEN() - REF(OPEN(), 1)));
  X STM = SUM(DTM, N);
  X SBM = SUM(DBM, N);
  // Three cases: STM above SBM divides by STM; equal sums give 0 without dividing; otherwise the
  // difference is divided by SBM and comes out negative.
  X when_above = (STM - SBM) / STM;
  X otherwise = IF(EQUAL(STM, SBM), 0, (STM - SBM) / SBM);
  X ADTM = IF(STM > SBM, when_above, otherwise);
  X MAADTM = MA(ADTM, M);
  return record("ADTMResult", ADTM, MAADTM);
}

py::object atr(const Args& a) {
  const X &N = a[0], &M = a[1];
  X TR = SUM(MAX(MAX(HIGH() - LOW(), ABS(HIGH() - REF(CLOSE(), 1))), ABS(LOW() - REF(CLOSE(), 1))), M);
  X ATR = MA(TR, N);
  return record("ATRResult", TR, ATR);
}

py::object dkx(const Args& a) {
  const X& M = a[0];
  // The close is weighted three times, so the weights add up to 6.
  X MID = (3 * CLOSE() + LOW() + OPEN() + HIGH()) / 6;
  // Weight 20 - k for lags 0 to 18, then weight 1 for lag 20: there is no lag-19 term.
  X sum = 20 * MID;
  // Each REF is its own node, so the finished sum holds 19 lagged terms besides the unlagged one.
  for (int lag = 1; lag <= 18; ++lag) sum = sum + (20 - lag) * REF(MID, lag);
  sum = sum + REF(MID, 20);
  // The divisor equals the weights: 20 + 19 + ... + 2 = 209 for lags 0 to 18, plus 1 for lag 20,
  // gives 210.
  X DKX = sum / 210;
  X MADKX = MA(DKX, M);
  return record("DKXResult", DKX, MADKX);
}

py::object tapi(const Args& a) {
  // Turnover per unit of closing price, then averaged over M days.
  X TAPI = TURNOVER() / CLOSE();
  X MATAPI = MA(TAPI, a[0]);
  return record("TAPIResult", TAPI, MATAPI);
}

// 100 times the gap between the close and its N-day average, returned as a single factor.
py::object osc(const Args& a) { return (100 * (CLOSE() - MA(CLOSE(), a[0]))).o; }

// High, low and close averaged; CCI and MFI each call this and get a fresh subtree.
X typical_price() { return (HIGH() + LOW() + CLOSE()) / 3; }

py::object cci(const Args& a) {
  const X& N = a[0];
  X TYP = typical_price();
  // 0.015 is a double, so it reaches the factor as a Python float.
  return ((TYP - MA(TYP, N)) / (0.015 * AVEDEV(TYP, N))).o;
}

py::object roc(const Args& a) {
  const X& N = a[0];
  return ((100 * (CLOSE() - REF(CLOSE(), N))) / REF(CLOSE(), N)).o;
}

py::object mfi(const Args& a) {
  const X& N = a[0];
  X TYP = typical_price();
  // Days whose typical price is unchanged count in neither sum, since both tests are strict.
  X V1 = SUM(IF(TYP > REF(TYP, 1), TYP * VOL(), 0), N) / SUM(IF(TYP < REF(TYP, 1), TYP * VOL(), 0), N);
  return (100 - (100 / (1 + V1))).o;
}

py::object mtm(const Args& a) {
  const X &N = a[0], &M = a[1];
  X MTM = CLOSE() - REF(CLOSE(), N);
  X MAMTM = MA(MTM, M);
  return record("MTMResult", MTM, MAMTM);
}

py::object marsi(const Args& a) {
  const X& N = a[0];
  X LC = REF(CLOSE(), 1);
  // Both SMA_CN averages use weight 1; the ratio is then averaged again over the same N.
  X RSI = SMA_CN(MAX(CLOSE() - LC, 0), N, 1) / SMA_CN(ABS(CLOSE() - LC), N, 1) * 100;
  return MA(RSI, N).o;
}

py::object skd(const Args& a) {
  const X &N = a[0], &M = a[1];
  X LOWV = LLV(LOW(), N);
  X HIGHV = HHV(HIGH(), N);
  // The raw stochastic is smoothed once here and once more for K, both with span M.
  X RSV = EMA_CN((CLOSE() - LOWV) / (HIGHV - LOWV) * 100, M);
  X SKD_K = EMA_CN(RSV, M);
  X SKD_D = MA(SKD_K, M);
  return record("SKDResult", SKD_K, SKD_D);
}

py::object udl(const Args& a) {
  const X &N1 = a[0], &N2 = a[1], &N3 = a[2], &N4 = a[3], &M = a[4];
  X UDL = (MA(CLOSE(), N1) + MA(CLOSE(), N2) + MA(CLOSE(), N3) + MA(CLOSE(), N4)) / 4;
  X MAUDL = MA(UDL, M);
  return record("UDLResult", UDL, MAUDL);
}

py::object cr(const Args& a) {
  const X& N = a[0];
  // Midpoint of the previous day's high and low.
  X MID = REF(HIGH() + LOW(), 1) / 2;
  X CR = SUM(MAX(0, HIGH() - MID), N) / SUM(MAX(0, MID - LOW()), N) * 100;
  // Each average is lagged by 1 + int(window / 2.5), worked out after it is built.
  auto lagged_average = [&CR](const X& window) {
    X average = MA(CR, window);
    // int() truncates: window 10 gives 10 / 2.5 = 4.0, lag 5; window 62 gives 24.8, truncated to
    // 24, lag 25; with defaults the lags are 5, 9, 17 and 25.
    X lag = 1 + to_int(window / 2.5);
    return REF(average, lag);
  };
  X MACR1 = lagged_average(a[1]);
  X MACR2 = lagged_average(a[2]);
  X MACR3 = lagged_average(a[3]);
  X MACR4 = lagged_average(a[4]);
  return record("CRResult", CR, MACR1, MACR2, MACR3, MACR4);
}

py::object mass(const Args& a) {
  const X &N1 = a[0], &N2 = a[1], &M = a[2];
  // The N1-day range average over its own N1-day average, summed across N2 days.
  X MASS = SUM(MA(HIGH() - LOW(), N1) / MA(MA(HIGH() - LOW(), N1), N1), N2);
  X MAMASS = MA(MASS, M);
  return record("MASSResult", MASS, MAMASS);
}

py::object psy(const Args& a) {
  const X &M = a[0], &N = a[1];
  // Up-days counted over N and divided by N, so it is the percentage of up-days; with the default
  // N = 9, six up-days give about 66.7.
  X PSY = COUNT(CLOSE() > REF(CLOSE(), 1), N) / N * 100;
  X MAPSY = MA(PSY, M);
  return record("PSYResult", PSY, MAPSY);
}

// The change is measured against the current close, not the previous one.
py::object pcnt(const Args&) { return ((CLOSE() - REF(CLOSE(), 1)) / CLOSE() * 100).o; }

py::object cyr(const Args& a) {
  const X &N = a[0], &M = a[1];
  // The 0.01 on the left is a Python float, so the factor's reflected multiply builds the node.
  X DIVE = 0.01 * EMA_CN(TURNOVER(), N) / EMA_CN(VOL(), N);
  // Percentage change of DIVE from the previous day.
  X CYR = (DIVE / REF(DIVE, 1) - 1) * 100;
  X MACYR = MA(CYR, M);
  return record("CYRResult", CYR, MACYR);
}

// --- indicator function objects ---------------------------------------------------------

using Builder = py::object (*)(const Args&);

// What a parameter is, for the checks made when an indicator is called: a window
// (positive integer), a lag (integer from 0), a smoothing length (positive integer,
// or a factor for a smoothing factor per day) or a multiplier (positive number or
// factor).
enum class Kind { Window, Lag, Smoothing, Multiplier };

// One parameter: its name serves keyword matching and error messages, its default is an int, and
// its kind selects the check applied to a supplied value.
struct Param {
  const char* name;
  int default_value;
  // Window unless stated, so most entries in definitions() give only the name and the default.
  Kind kind = Kind::Window;
};

// Static description of one indicator; build receives the bound values in the order of params.
struct Indicator {
  const char* name;
  const char* doc;
  std::vector<Param> params;
  Builder build;
};

// Instance layout for the function type; ind points into the static definitions vector, which is
// never freed, so it is not owned.
struct IndicatorObject {
  PyObject_HEAD
  const Indicator* ind;
  // name, doc and defaults hold strong references set by make_indicator and dropped in
  // indicator_dealloc.
  PyObject* name;
  PyObject* doc;
  PyObject* defaults;  // None without parameters, as for a Python function
};

// Takes ownership of the message, sets it as a TypeError and throws so that bind unwinds to
// indicator_call.
[[noreturn]] void type_error(PyObject* message) {
  PyErr_SetObject(PyExc_TypeError, message);
  Py_DECREF(message);
  throw py::error_already_set();
}

// The AbstractFactor class is imported on first use and cached in a heap object that is never
// destroyed, so no reference is dropped during static destruction at exit.
bool is_factor(py::handle value) {
  static py::object* abstract_factor =
      new py::object(py::module_::import("tessivo.interface").attr("AbstractFactor"));
  // A negative result means isinstance itself raised, and that error is rethrown.
  int r = PyObject_IsInstance(value.ptr(), abstract_factor->ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A value the indicator's trees could not use (an unstable smoothing, a window of
// no days, a fractional lag) is refused, naming the indicator and the parameter.
void check_param(const Indicator& ind, const Param& p, py::handle value) {
  // Window needs a count of at least 1 and Lag of at least 0; Smoothing and Multiplier let any
  // factor through without a check.
  switch (p.kind) {
    case Kind::Window:
      tessivo_py::check_count(ind.name, p.name, value, 1);
      break;
    case Kind::Lag:
      tessivo_py::check_count(ind.name, p.name, value, 0);
      break;
    case Kind::Smoothing:
      if (!is_factor(value)) tessivo_py::check_count(ind.name, p.name, value, 1);
      break;
    case Kind::Multiplier:
      if (!is_factor(value)) tessivo_py::check_positive_number(ind.name, p.name, value, "a positive number or a factor");
      break;
  }
}

// Binds call arguments to the indicator's parameters, defaults filling the rest.
Args bind(const Indicator& ind, PyObject* args, PyObject* kwargs) {
  // kwargs may be null when the call has no keyword arguments, hence the check before its size is
  // read.
  const Py_ssize_t nparams = static_cast<Py_ssize_t>(ind.params.size());
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  const bool has_kw = kwargs && PyDict_GET_SIZE(kwargs) > 0;
  // Indicators without parameters (MCST, FSL, PCNT) refuse any argument, with the messages of a
  // function that takes none.
  if (nparams == 0) {
    if (nargs > 0) type_error(PyUnicode_FromFormat("%.200s() takes no arguments (%zd given)", ind.name, nargs));
    if (has_kw) type_error(PyUnicode_FromFormat("%.200s() takes no keyword arguments", ind.name));
    return {};
  }
  // Every parameter has a default, so the message says "at most": KDJ(1, 2, 3, 4) gives "KDJ()
  // takes at most 3 positional arguments (4 given)".
  if (nargs > nparams) {
    type_error(PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)", ind.name,
                                    "at most", nparams, nparams == 1 ? "" : "s", nargs));
  }
  // A null slot marks a parameter still unbound; the stored pointers are borrowed from the args
  // tuple and the kwargs dict and live for the call.
  std::vector<PyObject*> bound(static_cast<std::size_t>(nparams), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = PyTuple_GET_ITEM(args, i);
  if (has_kw) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) type_error(PyUnicode_FromFormat("%.200s() keywords must be strings", ind.name));
      Py_ssize_t index = -1;
      for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, ind.params[i].name) == 0) {
          index = i;
          break;
        }
      }
      if (index < 0) {
        type_error(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'", ind.name, key));
      }
      // A keyword can only collide with a positional value, since dict keys are unique: KDJ(9,
      // N=5) is refused here.
      if (bound[index]) {
        type_error(PyUnicode_FromFormat("%s() got multiple values for keyword argument '%U'", ind.name, key));
      }
      bound[index] = value;
    }
  }
  Args out;
  out.reserve(bound.size());
  // Supplied values go through python_int and are then checked; defaults take no check.
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    if (bound[i]) {
      out.emplace_back(tessivo_py::python_int(bound[i]));
      check_param(ind, ind.params[i], out.back().o);
    } else {
      // The int default becomes a Python int through X's int constructor.
      out.emplace_back(ind.params[i].default_value);
    }
  }
  return out;
}

// tp_call entry point: every C++ exception becomes a Python error and null is returned, so none
// crosses into the interpreter.
PyObject* indicator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* obj = reinterpret_cast<IndicatorObject*>(self);
  try {
    Args bound = bind(*obj->ind, args, kwargs);
    // release hands the built object's new reference to the caller.
    return obj->ind->build(bound).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// Py_XDECREF because a half-built object from make_indicator may still hold null fields.
void indicator_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<IndicatorObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(obj->name);
  Py_XDECREF(obj->doc);
  Py_XDECREF(obj->defaults);
  type->tp_free(self);
  // Instances of a heap type hold a reference to their type, dropped after the memory is freed.
  Py_DECREF(type);
}

PyObject* indicator_repr(PyObject* self) {
  auto* obj = reinterpret_cast<IndicatorObject*>(self);
  // Printed like a plain Python function: its name and its address.
  return PyUnicode_FromFormat("<function %U at %p>", obj->name, self);
}

PyObject* get_name(PyObject* self, void*) {
  PyObject* v = reinterpret_cast<IndicatorObject*>(self)->name;
  // Getters return new references; the fields are non-null once make_indicator has returned.
  Py_INCREF(v);
  return v;
}

PyObject* get_doc(PyObject* self, void*) {
  PyObject* v = reinterpret_cast<IndicatorObject*>(self)->doc;
  Py_INCREF(v);
  return v;
}

PyObject* get_defaults(PyObject* self, void*) {
  PyObject* v = reinterpret_cast<IndicatorObject*>(self)->defaults;
  Py_INCREF(v);
  return v;
}

// inspect.signature() of the indicator: every parameter positional-or-keyword with
// its default. Built on request so that loading the module does not import inspect.
PyObject* get_signature(PyObject* self, void*) {
  auto* obj = reinterpret_cast<IndicatorObject*>(self);
  try {
    // inspect is imported on each access and a new Signature is built every time.
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    py::list params;
    for (const Param& p : obj->ind->params) {
      // Each default is passed as the default keyword argument of inspect.Parameter.
      params.append(parameter(p.name, kind, py::arg("default") = py::int_(p.default_value)));
    }
    return inspect.attr("Signature")(params).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  }
  return nullptr;
}

// Bound like a Python function when stored on a class; it also makes help() list the indicator as a
// function, with its parameters.
PyObject* indicator_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Looked up on a class the function comes back as itself; looked up on an instance it becomes a
  // bound method whose first argument is that instance.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

// __qualname__ reuses the name getter; no entry has a setter, so all these attributes are
// read-only.
PyGetSetDef indicator_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_name, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot indicator_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(indicator_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(indicator_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(indicator_repr)},
    {Py_tp_getset, indicator_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(indicator_descr_get)},
    {0, nullptr},
};

// Flags lack Py_TPFLAGS_BASETYPE, so the type cannot be subclassed, and lack GC support; instances
// reference only strings, a tuple of ints or None.
PyType_Spec indicator_spec = {"tessivo.indicators.indicator_function", sizeof(IndicatorObject), 0,
                              Py_TPFLAGS_DEFAULT, indicator_slots};

// Created once in module init; make_indicator needs it set first.
PyTypeObject* IndicatorType = nullptr;

py::object make_indicator(const Indicator* ind) {
  // PyObject_New leaves the fields uninitialised, hence the nulls before any step that can throw.
  auto* obj = PyObject_New(IndicatorObject, IndicatorType);
  if (!obj) throw py::error_already_set();
  obj->ind = ind;
  obj->name = nullptr;
  obj->doc = nullptr;
  obj->defaults = nullptr;
  // From here holder owns the object, so a throw below runs indicator_dealloc, which accepts null
  // fields.
  py::object holder = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
  obj->name = py::str(ind->name).release().ptr();
  obj->doc = py::str(ind->doc).release().ptr();
  // None without parameters, else the defaults in parameter order: KDJ gets (9, 3, 3).
  if (ind->params.empty()) {
    obj->defaults = py::none().release().ptr();
  } else {
    py::tuple defaults(ind->params.size());
    for (std::size_t i = 0; i < ind->params.size(); ++i) defaults[i] = py::int_(ind->params[i].default_value);
    obj->defaults = defaults.release().ptr();
  }
  return holder;
}

// Documentation texts shown on a line of their own.
#define FRAMED(text) "\n    " text "\n    "

// In definition order: the order of __all__, except that MTM comes before MARSI.
// Each record type is made just before the indicator that returns it.
struct Definition {
  const char* record;             // module-level name of the record type, or nullptr
  const char* record_type_name;   // its type name
  // Field names in the order the builder passes values to record().
  std::vector<const char*> fields;
  Indicator indicator;
};

// Built once and never destroyed or changed; indicator objects keep pointers to its Indicator
// entries, so the entries must never move.
const std::vector<Definition>& definitions() {
  static const std::vector<Definition>* defs = new std::vector<Definition>{
      {"KDJResult", "KDJResult", {"K", "D", "J"},
       {"KDJ", "随机波动指标", {{"N", 9}, {"M1", 3, Kind::Smoothing}, {"M2", 3, Kind::Smoothing}}, kdj}},
      {"DMIResult", "DMIResult", {"DI1", "DI2", "ADX", "ADXR"},
       {"DMI", FRAMED("DMI 趋向指标"), {{"M1", 14}, {"M2", 6}}, dmi}},
      {"MACDResult", "MACDResult", {"DIFF", "DEA", "HIST"},
       {"MACD", FRAMED("MACD 指数平滑移动平均线"), {{"SHORT", 12, Kind::Smoothing}, {"LONG", 26, Kind::Smoothing}, {"M", 9, Kind::Smoothing}}, macd}},
      {nullptr, nullptr, {}, {"RSI", FRAMED("RSI 相对强弱指标"), {{"N", 6}}, rsi}},
      {"BOLLResult", "BOLLResult", {"UPPER", "MID", "LOWER"},
       {"BOLL", FRAMED("BOLL 布林带"), {{"N", 20}, {"P", 2, Kind::Multiplier}}, boll}},
      {nullptr, nullptr, {}, {"WR", FRAMED("W&R 威廉指标"), {{"N", 10}}, wr}},
      {"BIASResult", "BIASResult", {"BIAS1", "BIAS2", "BIAS3"},
       {"BIAS", FRAMED("BIAS 乖离率"), {{"L1", 5}, {"L4", 3}, {"L5", 10}}, bias}},
      {"ASIResult", "ASIResult", {"ASI", "ASIT"}, {"ASI", FRAMED("ASI 震动升降指标"), {{"M1", 26}, {"M2", 10}}, asi}},
      {"VRResult", "VRResult", {"VR", "MAVR"}, {"VR", FRAMED("VR容量比率"), {{"M1", 26}, {"M", 6}}, vr}},
      {"ARBRResult", "ARBRResult", {"AR", "BR"}, {"ARBR", FRAMED("ARBR人气意愿指标"), {{"M1", 26}}, arbr}},
      {"DPOResult", "DPOResult", {"DPO", "MADPO"}, {"DPO", "区间震荡线", {{"M1", 20}, {"M2", 10, Kind::Lag}, {"M3", 6}}, dpo}},
      {"TRIXResult", "TRIXResult", {"TRIX", "MATRIX"}, {"TRIX", "三重指数平均移动平均", {{"M1", 12, Kind::Smoothing}, {"M2", 20}}, trix}},
      {"BBIBOLLResult", "BBIBOLLResult", {"BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"},
       {"BBIBOLL", "多空指标", {{"M1", 3}, {"M2", 6}, {"M3", 12}, {"M4", 24}, {"M", 6, Kind::Multiplier}, {"N", 11}}, bbiboll}},
      {nullptr, nullptr, {}, {"MCST", "市场成本", {}, mcst}},
      {nullptr, nullptr, {}, {"OBOS", "超买超卖指标", {{"N", 10}}, obos}},
      {"LWRResult", "LWRResult", {"LWR1", "LWR2"}, {"LWR", "LWR威廉指标", {{"N", 9}, {"M1", 3, Kind::Smoothing}, {"M2", 3, Kind::Smoothing}}, lwr}},
      {nullptr, nullptr, {}, {"ACCER", "幅度涨速", {{"N", 8}}, accer}},
      {nullptr, nullptr, {}, {"CYF", "市场能量 CYF", {{"N", 21, Kind::Smoothing}}, cyf}},
      {"FSLResult", "FSLResult", {"SWL", "SWS"}, {"FSL", "分水岭", {}, fsl}},
      {"ADTMResult", "ADTMResult", {"ADTM", "MAADTM"}, {"ADTM", "动态买卖气指标 ADTM", {{"N", 23}, {"M", 8}}, adtm}},
      {"ATRResult", "ATRResult", {"TR", "ATR"}, {"ATR", "真实波幅 ATR", {{"N", 23}, {"M", 9}}, atr}},
      {"DKXResult", "DKXResult", {"DKX", "MADKX"}, {"DKX", "多空线", {{"M", 10}}, dkx}},
      {"TAPIResult", "TAPIResult", {"TAPI", "MATAPI"}, {"TAPI", "加权指数成交值", {{"M", 6}}, tapi}},
      {nullptr, nullptr, {}, {"OSC", "变动速率线", {{"N", 10}}, osc}},
      {nullptr, nullptr, {}, {"CCI", "商品路径指标", {{"N", 14}}, cci}},
      {nullptr, nullptr, {}, {"ROC", "变形率指标", {{"N", 12}}, roc}},
      {nullptr, nullptr, {}, {"MFI", "资金流量指标", {{"N", 14}}, mfi}},
      // The record bound to MTMResult is named "MTAResult"; users see and read that name.
      {"MTMResult", "MTAResult", {"MTM", "MAMTM"}, {"MTM", "动量线", {{"N", 14}, {"M", 6}}, mtm}},
      {nullptr, nullptr, {}, {"MARSI", "相对强弱平均线", {{"N", 6}}, marsi}},
      // The K field is spelt SDK_K; user code reads it under that name.
      {"SKDResult", "SKDResult", {"SDK_K", "SKD_D"}, {"SKD", "慢速随机指标", {{"N", 9}, {"M", 3}}, skd}},
      {"UDLResult", "UDLResult", {"UDL", "MAUDL"},
       {"UDL", "引力线", {{"N1", 3}, {"N2", 5}, {"N3", 10}, {"N4", 20}, {"M", 6}}, udl}},
      {"CRResult", "CRResult", {"CR", "MACR1", "MACR2", "MACR3", "MACR4"},
       {"CR", "CR指标", {{"N", 26}, {"M1", 10}, {"M2", 20}, {"M3", 40}, {"M4", 62}}, cr}},
      {"MASSResult", "MASSResult", {"MASS", "MAMASS"},
       {"MASS", "梅斯线", {{"N1", 9}, {"N2", 25}, {"M", 6}}, mass}},
      {"PSYResult", "PSYResult", {"PSY", "MAPSY"}, {"PSY", "心理线", {{"M", 12}, {"N", 9}}, psy}},
      {nullptr, nullptr, {}, {"PCNT", "幅度比", {}, pcnt}},
      {"CYRResult", "CYRResult", {"CYR", "MACYR"}, {"CYR", "市场强弱", {{"N", 13, Kind::Smoothing}, {"M", 5}}, cyr}},
  };
  return *defs;
}

// Becomes __all__; it lists MARSI before MTM, unlike definitions().
const char* const EXPORTS[] = {"KDJ",  "DMI",  "MACD",  "RSI", "BOLL", "WR",  "BIAS", "ASI",  "VR",
                               "ARBR", "DPO",  "TRIX",  "BBIBOLL", "MCST", "OBOS", "LWR", "ACCER", "CYF",
                               "FSL",  "ADTM", "ATR",   "DKX", "TAPI", "OSC", "CCI",  "ROC",  "MFI",
                               "MARSI", "MTM", "SKD",   "UDL", "CR",   "MASS", "PSY",  "PCNT", "CYR"};

// Pairs of module-level name and the field name handed to Factor.
const char* const LEAVES[][2] = {{"CLOSE", "close"}, {"OPEN", "open"},           {"HIGH", "high"},
                                 {"LOW", "low"},     {"VOL", "volume"},          {"TURNOVER", "total_turnover"},
                                 {"CAPITAL", "capital"}};

}  // namespace

PYBIND11_MODULE(indicators, m) {
  py::options options;
  // pybind11's generated signatures are turned off and the module docstring set to None.
  options.disable_function_signatures();
  m.doc() = py::none();
  // A heap copy of the module handle that is never freed, so global() can reach the module for the
  // life of the process.
  M = new py::module_(m);

  // Imports, in load order: the operator lists share no name.
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  m.attr("namedtuple") = namedtuple;
  py::object factor = py::module_::import("tessivo.leaf").attr("Factor");
  m.attr("Factor") = factor;
  py::module_ rolling = py::module_::import("tessivo.rolling");
  for (py::handle name : rolling.attr("__all__")) m.attr(name) = rolling.attr(name);
  py::module_ func = py::module_::import("tessivo.func");
  for (py::handle name : func.attr("__all__")) m.attr(name) = func.attr(name);
  // CCI looks AVEDEV up by name, so it is bound here straight from tessivo.rolling.
  m.attr("AVEDEV") = rolling.attr("AVEDEV");

  py::list all;
  for (const char* name : EXPORTS) all.append(name);
  m.attr("__all__") = all;

  // Each leaf is a Factor built from its field name, for example VOL = Factor("volume").
  for (const auto& leaf : LEAVES) m.attr(leaf[0]) = factor(leaf[1]);

  // On failure PyType_FromSpec leaves its exception set, which is rethrown.
  IndicatorType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&indicator_spec));
  if (!IndicatorType) throw py::error_already_set();

  // Passed to namedtuple as module, so each record type reports this module as its __module__.
  py::str module_name = m.attr("__name__");
  for (const Definition& def : definitions()) {
    if (def.record) {
      py::list fields;
      for (const char* f : def.fields) fields.append(f);
      // Bound under def.record but created with record_type_name, the two names differing only for
      // MTM.
      m.attr(def.record) = namedtuple(def.record_type_name, fields, py::arg("module") = module_name);
    }
    // The object keeps a pointer to def.indicator, valid for the life of the process because
    // definitions() is never destroyed.
    m.attr(def.indicator.name) = make_indicator(&def.indicator);
  }
}
