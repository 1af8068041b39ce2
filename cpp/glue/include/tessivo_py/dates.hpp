// Dates given by callers, read one way in every public entry: a date-like value
// stands for its calendar day. A time of day is dropped; a timezone-aware value is
// the day on its own wall clock; a date string gives the year first (what the
// market-data client does too).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace tessivo_py {

namespace py = pybind11;

// The accepted forms, for messages.
inline const char* date_forms() {
  return "expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 or a "
         "Timestamp";
}

// Why a date string with the year elsewhere is refused, for messages.
inline const char* year_first_forms() {
  return "a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are not guessed)";
}

// The year, month and day a date string spells out (-1 where it gives none), or
// `guessed` with the reason when it is refused. A numeric date must be 'YYYYMMDD',
// 'YYYY', 'YYYY-MM' or 'YYYY-MM-DD' ('/' or '.' also separate): in any other order
// ('02-01-2024', '01/02/24') a parser reads it by its own habits, month first or
// day first. A date with a month name needs one four-digit year and at most one
// other number, its day. A year-first string whose month or day no calendar has
// ('2024-13-01', '2024-02-30') is refused as such. Text with neither digits nor a
// month name ('today') spells out nothing. The client applies the same rule to the
// dates it is given. `text` has ASCII digits (ascii_digits).
struct DateText {
  bool guessed = false;
  std::array<int, 3> fields{-1, -1, -1};
  std::string reason;
};

inline int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1) return 31;  // no calendar before year 1: the parser refuses it
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

inline DateText read_date_text(const std::string& text) {
  static const std::regex word("[A-Za-z]+");
  static const std::regex numeric("\\d+(?:[-/.]\\d+)*");
  // a time of day, and a UTC offset only right after one ('-2024' in '02-Jan-2024' is a year)
  static const std::regex time_of_day("\\d{1,2}:\\d{2}(?::\\d{2}(?:[.,]\\d+)?)?(?:\\s*[+-]\\d{2}:?\\d{2}(?!\\d))?");
  static const std::regex digits("\\d+");
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  DateText out;
  auto refuse = [&](std::string reason) {
    out.guessed = true;
    out.fields = {-1, -1, -1};
    out.reason = std::move(reason);
    return out;
  };
  std::set<int> named;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
    std::string w = it->str().substr(0, 3);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int m = 0; m < 12; ++m)
      if (w == months[m]) named.insert(m + 1);
  }
  // a time of day or a UTC offset is no part of the date
  const std::string rest = std::regex_replace(text, time_of_day, " ");
  if (!named.empty()) {
    std::vector<std::string> years, days;
    bool other = false;
    for (std::sregex_iterator it(rest.begin(), rest.end(), digits), end; it != end; ++it) {
      const std::string run = it->str();
      if (run.size() == 4) years.push_back(run);
      else if (run.size() <= 2) days.push_back(run);
      else other = true;
    }
    if (named.size() != 1 || years.size() != 1 || days.size() > 1 || other) return refuse(year_first_forms());
    out.fields = {std::stoi(years[0]), *named.begin(), days.empty() ? -1 : std::stoi(days[0])};
  } else {
    std::smatch m;
    if (!std::regex_search(rest, m, numeric)) return out;
    std::vector<std::string> parts(1);
    for (char c : m.str()) {
      if (c == '-' || c == '/' || c == '.') parts.emplace_back();
      else parts.back() += c;
    }
    if (parts.size() == 1 && parts[0].size() == 8) {
      const std::string p = parts[0];
      parts = {p.substr(0, 4), p.substr(4, 2), p.substr(6)};
    } else {
      bool guessed = parts[0].size() != 4 || parts.size() > 3;
      for (std::size_t i = 1; i < parts.size(); ++i) guessed = guessed || parts[i].empty() || parts[i].size() > 2;
      if (guessed) return refuse(year_first_forms());
    }
    for (std::size_t i = 0; i < parts.size(); ++i) out.fields[i] = std::stoi(parts[i]);
  }
  const auto [year, month, day] = out.fields;
  if (month != -1 && (month < 1 || month > 12)) return refuse("its month " + std::to_string(month) + " is invalid");
  if (day != -1) {
    const int last = days_in_month(year, month);
    if (day < 1 || day > last) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "its day %d is invalid (%04d-%02d has %d days)", day, year, month, last);
      return refuse(buf);
    }
  }
  return out;
}

// `value` (a str) with its digits in ASCII: NFKC first (full-width '２０２４－０１－０２'),
// then every other Unicode decimal digit (Arabic-Indic, Devanagari, ...) by its
// value, so that such a date is read under the same rule as its ASCII form and is
// never left to a parser's guess.
inline py::object ascii_digits(py::handle value) {
  if (PyUnicode_IS_ASCII(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  static py::object* normalize = new py::object(py::module_::import("unicodedata").attr("normalize"));
  py::object text = (*normalize)("NFKC", value);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
  std::vector<Py_UCS4> chars(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
    const int digit = c < 128 ? -1 : Py_UNICODE_TODECIMAL(c);
    chars[static_cast<std::size_t>(i)] = digit >= 0 ? static_cast<Py_UCS4>('0' + digit) : c;
  }
  PyObject* out = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), n);
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// The date string `value` read by read_date_text, digits made ASCII first; a str
// that is not UTF-8 (a lone surrogate) spells out nothing and is left to the
// parser to refuse.
inline DateText read_date_text(py::handle value) {
  py::object text = ascii_digits(value);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return {};
  }
  std::string s(data, static_cast<std::size_t>(size));
  // surrounding white space, as the client strips it
  const auto first = s.find_first_not_of(" \t\n\r\f\v");
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of(" \t\n\r\f\v") - first + 1);
  return read_date_text(s);
}

// Whether the Timestamp `ts` holds the fields `text` spells out where it puts
// them ('2024.02 5' read as May does not).
inline bool agrees(const DateText& text, py::handle ts) {
  static const char* const names[] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    if (text.fields[i] >= 0 && ts.attr(names[i]).cast<int>() != text.fields[i]) return false;
  }
  return true;
}

// Refuses the date string `value`, for the reason read_date_text gave (by default,
// that its day and month would be guessed).
[[noreturn]] inline void refuse_guessed(py::handle value, const char* who, const char* what,
                                        const DateText& text = {}) {
  throw py::value_error(py::str("{}: cannot read {} {!r} as a date; {}")
                            .format(who, what, value, text.reason.empty() ? year_first_forms() : text.reason)
                            .cast<std::string>());
}

// `value` as the tz-naive midnight Timestamp of its calendar day. Integers are
// YYYYMMDD, as the client reads them (pandas would take them for nanoseconds since
// 1970); other numbers, None and values that give no date raise ValueError naming
// `who` and the argument `what`, and so do date strings whose day and month would
// be guessed (read_date_text) and days outside the range pandas tables can index
// (1677-09-22 to 2262-04-11).
inline py::object calendar_day(py::handle value, const char* who, const char* what) {
  static py::object* pd = new py::object(py::module_::import("pandas"));
  static py::object* np = new py::object(py::module_::import("numpy"));
  static py::object* real = new py::object(py::module_::import("numbers").attr("Real"));
  auto refuse = [&]() {
    throw py::value_error(
        py::str("{}: cannot read {} {!r} as a date; {}").format(who, what, value, date_forms()).cast<std::string>());
  };
  auto is_a = [](py::handle v, const py::object& type) {
    int r = PyObject_IsInstance(v.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  PyObject* v = value.ptr();
  const bool boolean = PyBool_Check(v) || is_a(value, np->attr("bool_"));
  py::object ts;
  if (!boolean && (PyLong_Check(v) || is_a(value, np->attr("integer")))) {
    int overflow = 0;
    long long d = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(), &overflow);
    if (overflow || d < 10000101 || d > 99991231) refuse();
    try {
      ts = pd->attr("Timestamp")(py::arg("year") = d / 10000, py::arg("month") = d / 100 % 100,
                                 py::arg("day") = d % 100);
    } catch (py::error_already_set&) {
      refuse();
    }
  } else {
    if (boolean || is_a(value, *real) || value.is_none()) refuse();
    DateText text;
    py::object given = py::reinterpret_borrow<py::object>(value);
    if (PyUnicode_Check(v)) {
      text = read_date_text(value);
      if (text.guessed) refuse_guessed(value, who, what, text);
      given = ascii_digits(value);
    }
    try {
      ts = pd->attr("Timestamp")(given);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
      refuse();
    }
    if (ts.is(pd->attr("NaT"))) refuse();
    if (!agrees(text, ts)) refuse_guessed(value, who, what);
  }
  if (!ts.attr("tzinfo").is_none()) ts = ts.attr("tz_localize")(py::none());
  ts = ts.attr("normalize")();
  try {
    ts.attr("as_unit")("ns");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    throw py::value_error(py::str("{}: {} {!r} is out of range; expected a date from 1677-09-22 to 2262-04-11")
                              .format(who, what, value)
                              .cast<std::string>());
  }
  return ts;
}

}  // namespace tessivo_py
