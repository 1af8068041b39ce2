// Dates given by callers, read one way in every public entry: a date-like value
// stands for its calendar day. A time of day is dropped; a timezone-aware value is
// the day on its own wall clock; a date string gives the year first (what the
// market-data client does too).
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cctype>
#include <regex>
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
// `guessed` when its day and month could be read either way. A numeric date must
// be 'YYYYMMDD', 'YYYY', 'YYYY-MM' or 'YYYY-MM-DD' ('/' or '.' also separate): in
// any other order ('02-01-2024', '01/02/24', '2024/31/01') a parser reads it by
// its own habits, month first or day first. A date with a month name needs a
// four-digit year. Text with neither digits nor a month name ('today') spells out
// nothing. The client applies the same rule to the dates it is given.
struct DateText {
  bool guessed = false;
  std::array<int, 3> fields{-1, -1, -1};
};

inline DateText read_date_text(const std::string& text) {
  static const std::regex word("[A-Za-z]+");
  static const std::regex numeric("\\d+(?:[-/.]\\d+)*");
  static const std::regex time_or_offset("\\d{1,2}:\\d{2}(?::\\d{2}(?:[.,]\\d+)?)?|[+-]\\d{2}:?\\d{2}(?!\\d)");
  static const std::regex digits("\\d+");
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  DateText out;
  bool named = false;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end && !named; ++it) {
    std::string w = it->str().substr(0, 3);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* m : months) named = named || w == m;
  }
  // a time of day or a UTC offset is no part of the date
  const std::string rest = std::regex_replace(text, time_or_offset, " ");
  if (named) {
    int years = 0;
    for (std::sregex_iterator it(rest.begin(), rest.end(), digits), end; it != end; ++it) {
      const std::string run = it->str();
      if (run.size() == 4) {
        ++years;
        out.fields[0] = std::stoi(run);
      } else if (run.size() > 2) {
        out.guessed = true;
      }
    }
    if (years != 1) out.guessed = true;
    if (out.guessed) out.fields = {-1, -1, -1};
    return out;
  }
  std::smatch m;
  if (!std::regex_search(rest, m, numeric)) return out;
  std::vector<std::string> parts(1);
  for (char c : m.str()) {
    if (c == '-' || c == '/' || c == '.') parts.emplace_back();
    else parts.back() += c;
  }
  if (parts.size() == 1 && parts[0].size() == 8) {
    out.fields = {std::stoi(parts[0].substr(0, 4)), std::stoi(parts[0].substr(4, 2)), std::stoi(parts[0].substr(6))};
    return out;
  }
  out.guessed = parts[0].size() != 4 || parts.size() > 3;
  for (std::size_t i = 1; i < parts.size(); ++i) out.guessed = out.guessed || parts[i].empty() || parts[i].size() > 2;
  if (out.guessed) return out;
  for (std::size_t i = 0; i < parts.size(); ++i) out.fields[i] = std::stoi(parts[i]);
  if (out.fields[1] > 12 && out.fields[2] >= 1 && out.fields[2] <= 12) {  // year, day, month
    out.guessed = true;
    out.fields = {-1, -1, -1};
  }
  return out;
}

// The date string `value` read by read_date_text; a str that is not UTF-8
// (a lone surrogate) spells out nothing and is left to the parser to refuse.
inline DateText read_date_text(py::handle value) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    return {};
  }
  return read_date_text(std::string(data, static_cast<std::size_t>(size)));
}

// Whether the Timestamp `ts` holds the fields `text` spells out where it puts
// them ('2024/31/01' read as 31 January does not).
inline bool agrees(const DateText& text, py::handle ts) {
  static const char* const names[] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    if (text.fields[i] >= 0 && ts.attr(names[i]).cast<int>() != text.fields[i]) return false;
  }
  return true;
}

[[noreturn]] inline void refuse_guessed(py::handle value, const char* who, const char* what) {
  throw py::value_error(py::str("{}: cannot read {} {!r} as a date; {}")
                            .format(who, what, value, year_first_forms())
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
    if (PyUnicode_Check(v)) {
      text = read_date_text(value);
      if (text.guessed) refuse_guessed(value, who, what);
    }
    try {
      ts = pd->attr("Timestamp")(value);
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
