/*
 * Maps each rolling kernel to its text name and result element type, words the window and length
 * errors, and dispatches a series to the float64, int64 or boolean routine of its kernel. Most
 * kernels work on float64 values only, so run and run2 first convert the input through as_f64.
 * Sum, Product, Count, Ma and the Ts order kernels have typed paths that skip that copy.
 */
#include "tessivo/kernels/rolling.hpp"

#include <vector>

#include "rolling_detail.hpp"

// The kernels' families live one per file (docs/architecture.md maps them); this file
// holds the public entry points and the dispatch by kernel and element type.

namespace tessivo::kernels::rolling {

using namespace detail;

namespace {

// The series as float64 values (booleans and integers as numbers).
const double* as_f64(DType in, const void* x, std::size_t n, std::vector<double>& buf) {
  // Float64 input is returned as it stands with buf untouched; otherwise the values are written
  // into buf and its data is returned, so buf must stay alive and unresized while the result is
  // read.
  if (in == DType::Float64) return static_cast<const double*>(x);
  buf.resize(n);
  if (in == DType::Bool) {
    const bool_t* p = static_cast<const bool_t*>(x);
    for (std::size_t i = 0; i < n; ++i) buf[i] = p[i] ? 1.0 : 0.0;
  } else {
    // Any type other than Float64 and Bool is read as int64.
    const std::int64_t* p = static_cast<const std::int64_t*>(x);
    for (std::size_t i = 0; i < n; ++i) buf[i] = double(p[i]);
  }
  return buf.data();
}

}  // namespace

// Any value outside the listed kernels falls through to "?".
const char* name(Kernel k) {
  switch (k) {
    case Kernel::Ma: return "ma";
    case Kernel::Ema: return "ema";
    case Kernel::Wma: return "wma";
    case Kernel::Sum: return "sum";
    case Kernel::Slope: return "slope";
    case Kernel::TsMin: return "ts_min";
    case Kernel::TsMax: return "ts_max";
    case Kernel::TsArgmin: return "ts_argmin";
    case Kernel::TsArgmax: return "ts_argmax";
    case Kernel::TsRank: return "ts_rank";
    case Kernel::Count: return "count";
    case Kernel::Product: return "product";
    case Kernel::Std: return "std";
    case Kernel::Var: return "var";
    case Kernel::Avedev: return "avedev";
    case Kernel::Zscore: return "zscore";
    case Kernel::Skew: return "skew";
    case Kernel::Kurt: return "kurt";
  }
  return "?";
}

const char* name(Kernel2 k) {
  switch (k) {
    case Kernel2::Covariance: return "covariance";
    case Kernel2::Correlation: return "correlation";
    case Kernel2::Regression: return "regression";
  }
  return "?";
}

// Sum and Product keep integer results for integer or boolean input, for example the Sum of a Bool
// series is an Int64 count.
DType result_dtype(Kernel k, DType in) {
  switch (k) {
    case Kernel::Sum:
    case Kernel::Product:
      return in == DType::Float64 ? DType::Float64 : DType::Int64;
    case Kernel::TsMin:
    case Kernel::TsMax:
      return in;
    case Kernel::Count:
      return DType::Int64;
    default:
      return DType::Float64;
  }
}

// The cast to unsigned runs only once w is known to be at least 1; with n = 5 and w = 6 the
// message reads "name: series of length 5 is shorter than the window 6".
std::optional<std::string> window_error(const char* name, std::size_t n, std::int64_t w) {
  if (w < 1) {
    return std::string(name) + ": window must be a positive integer, got " + std::to_string(w);
  }
  if (std::uint64_t(w) > n) {
    return std::string(name) + ": series of length " + std::to_string(n) +
           " is shorter than the window " + std::to_string(w);
  }
  return std::nullopt;
}

std::optional<std::string> length_error(const char* name, std::size_t na, std::size_t nb) {
  if (na == nb) return std::nullopt;
  return std::string(name) + ": series lengths differ (" + std::to_string(na) + " and " +
         std::to_string(nb) + ")";
}

// out is written at n - w + 1 positions, one per full window, as the Kurt fill shows; w must
// already satisfy window_error.
void run(Kernel k, DType in, const void* x, std::size_t n, std::size_t w, void* out) {
  std::vector<double> buf;
  switch (k) {
    case Kernel::Ma:
      if (in == DType::Float64) {
        sum_f64(static_cast<const double*>(x), n, w, static_cast<double*>(out), true);
      } else if (in == DType::Int64) {
        ma_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<double*>(out));
      } else {
        // The same routine serves Ma and Sum on booleans: the divisor double(w) here turns the
        // window's count of true values into their fraction, while Sum passes 1.0 to keep the
        // count.
        count_nonzero(static_cast<const bool_t*>(x), n, w, static_cast<double*>(out), double(w));
      }
      return;
    case Kernel::Sum:
      if (in == DType::Float64) {
        sum_f64(static_cast<const double*>(x), n, w, static_cast<double*>(out), false);
      } else if (in == DType::Int64) {
        sum_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<std::int64_t*>(out));
      } else {
        count_nonzero(static_cast<const bool_t*>(x), n, w, static_cast<std::int64_t*>(out), 1.0);
      }
      return;
    case Kernel::Count:
      // by_type hands the lambda a pointer of the input's own type, so Count reads every element
      // type without conversion.
      by_type(in, x, [&](auto p) {
        count_nonzero(p, n, w, static_cast<std::int64_t*>(out), 1.0);
      });
      return;
    case Kernel::Product:
      if (in == DType::Float64) {
        product_f64(static_cast<const double*>(x), n, w, static_cast<double*>(out));
      } else if (in == DType::Int64) {
        product_i64(static_cast<const std::int64_t*>(x), n, w, static_cast<std::int64_t*>(out));
      } else {
        product_bool(static_cast<const bool_t*>(x), n, w, static_cast<std::int64_t*>(out));
      }
      return;
    case Kernel::TsMin:
    case Kernel::TsMax:
    case Kernel::TsArgmin:
    case Kernel::TsArgmax:
    case Kernel::TsRank:
      order_kernel(k, in, x, n, w, out);
      return;
    case Kernel::Kurt:
      // Windows of 1 to 3 values have fixed values whatever the series holds.
      if (w <= 3) {
        // A window of 1 gives -3, 2 gives -2 and 3 gives -1.5.
        const double c = w == 1 ? -3.0 : w == 2 ? -2.0 : -1.5;
        std::fill_n(static_cast<double*>(out), n - w + 1, c);
        return;
      }
      moment_f64(Mom::Kurt, as_f64(in, x, n, buf), n, w, static_cast<double*>(out));
      return;
    default:
      break;
  }
  // Every kernel left after the first switch reads float64 values.
  const double* v = as_f64(in, x, n, buf);
  double* o = static_cast<double*>(out);
  switch (k) {
    case Kernel::Ema: ema_f64(v, n, w, o); break;
    case Kernel::Wma: wma_f64(v, n, w, o); break;
    case Kernel::Slope: slope_f64(v, n, w, o); break;
    case Kernel::Std: moment_f64(Mom::Std, v, n, w, o); break;
    case Kernel::Var: moment_f64(Mom::Var, v, n, w, o); break;
    case Kernel::Avedev: moment_f64(Mom::Avedev, v, n, w, o); break;
    case Kernel::Zscore: moment_f64(Mom::Zscore, v, n, w, o); break;
    case Kernel::Skew: moment_f64(Mom::Skew, v, n, w, o); break;
    default: break;
  }
}

void run2(Kernel2 k, DType ta, const void* a, DType tb, const void* b, std::size_t n,
          std::size_t w, double* out) {
  std::vector<double> ba, bb;
  // Each series gets its own buffer, because as_f64 may return the buffer's data and one shared
  // buffer would let b's conversion overwrite a's values.
  pair_f64(k, as_f64(ta, a, n, ba), as_f64(tb, b, n, bb), n, w, out);
}

}  // namespace tessivo::kernels::rolling
