// Dates given by callers, read one way in every public entry: a date-like value
// stands for its calendar day. A time of day is dropped; a timezone-aware value (a
// date string with a UTC offset too) is the day it falls on in Asia/Shanghai, the
// exchanges' clock; a date string gives the year first (what the market-data client
// does too).
#pragma once

#include <pybind11/pybind11.h>

#include "tessivo_py/imports.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tessivo_py {

namespace py = pybind11;

// The accepted forms, for messages: why a value that is no date at all is refused (a
// string no rule names a fault of, a value of another type). The client's text is the
// same (ostrel.dates.UNREADABLE).
inline const char* date_forms() {
  return "expected 'YYYYMMDD', 'YYYY-MM-DD', an int YYYYMMDD, a date, a datetime, a numpy datetime64 or a "
         "Timestamp";
}

// Why a date string with the year elsewhere is refused, for messages.
inline const char* year_first_forms() {
  return "a date string must give the year first, as 'YYYYMMDD' or 'YYYY-MM-DD' (day and month are not guessed)";
}

// Why a string that gives its year first is refused; the client's messages are the same
// (ostrel.dates).
namespace reason {
inline constexpr const char* signed_year = "a year has no sign";
inline constexpr const char* comma = "a comma is no separator";
inline constexpr const char* semicolon = "a semicolon is no separator";
inline constexpr const char* other_separator = "a date's fields are separated by one '-', '/', '.' or space";
inline constexpr const char* mixed_separators = "its separators differ; one separator stands throughout";
inline constexpr const char* wide_field = "a month or a day has one or two digits";
inline constexpr const char* not_eight = "a date without separators has eight digits, 'YYYYMMDD'";
inline constexpr const char* bare_hour = "an hour needs its minutes";
inline constexpr const char* compact_time =
    "a time without colons is 'T' and 'HHMM' or 'HHMMSS' right after the date ('20240102T103000')";
inline constexpr const char* bare_offset = "a UTC offset needs a time of day";
inline constexpr const char* part_date_time = "a time of day needs a whole date";
inline constexpr const char* bad_clock = "a time of day is 'H:MM', 'H:MM:SS' or 'H:MM:SS.f', apart from the date";
inline std::string extra_number(const std::string& number) {
  return "the number " + number + " is no part of its date or time of day";
}
inline constexpr const char* one_name = "a date has one month name";
inline constexpr const char* named_year = "a date with a month name gives its year in four digits";
inline constexpr const char* day_beside_name = "its day stands next to its month name";
}  // namespace reason

// The year, month and day a date string spells out (-1 where it gives none), or
// `guessed` with the reason when it is refused. Every digit must be accounted for:
// taken by the year, month and day read, or by a time of day. A time of day stands
// apart (at the start, after white space or a 'T') as 'H:MM', 'H:MM:SS' or 'H:MM:SS.f'
// (',' also marks the fraction), perhaps with AM/PM and then a UTC offset ('+08:00',
// '-0500', '+08'); or it follows the date's digits as 'T' and 'HHMM' or 'HHMMSS' (a
// fraction, an offset). It needs a whole date (a parser fills a missing month or day
// from today).
// A numeric date must be 'YYYYMMDD', 'YYYY', 'YYYY-MM' or 'YYYY-MM-DD', month and day
// of one or two digits, unsigned ('-2024' is a year below zero to a parser); '/', '.'
// or a single space also separate, one separator throughout. In any other order
// ('02-01-2024', '01/02/24') a parser reads it by its own habits, month first or day
// first: year_first_forms(). A string that starts with its year is refused for what
// is wrong with it (a comma for a separator, separators that differ, an hour with no
// minutes, a number left over, ...: `reason`). A date with a month name needs that one
// month name, one four-digit year and at most one other number, its day, next to the
// month name with only ' ', '.', ',', '-' or '/' between ('2 Jan 2024', 'Jan. 2, 2024',
// 'Jan/02/2024'). A year-first string whose month or day no calendar has
// ('2024-13-01', '2024-02-30') is refused as such. A time of day alone ('12:00')
// spells no day and is refused as no date; text with neither digits nor a month name
// ('today') spells out nothing.
// The client applies the same rule (ostrel.dates.read_date_text, the same patterns);
// `text` is a date_text.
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

// An hour with AM/PM but no minutes ('10 PM').
inline const std::regex& bare_hour_pattern() {
  static const std::regex hour(R"((^|[^0-9])[0-9]{1,2}[ \t]*[AaPp][Mm](?![A-Za-z]))");
  return hour;
}

// The fields of a numeric date with its times taken out (`rest`), from its digit runs
// ([start, end) in `rest`): the year first as 'YYYYMMDD' or 'YYYY[-M[M][-D[D]]]' with
// one separator throughout, and no other number. Empty, or the reason it is refused
// (year_first_forms() where it does not start with a year).
inline std::string year_first(const std::string& rest, const std::vector<std::pair<std::size_t, std::size_t>>& runs,
                              std::array<int, 3>& fields) {
  auto run = [&](std::size_t k) { return rest.substr(runs[k].first, runs[k].second - runs[k].first); };
  auto between = [&](std::size_t k) { return rest.substr(runs[k - 1].second, runs[k].first - runs[k - 1].second); };
  const std::string first = run(0);
  const std::size_t n = first.size();
  if (n == 1 || n == 2 || n == 3 || n == 6) return year_first_forms();  // a day, a month or a two-digit year first
  if (runs[0].first > 0 && (rest[runs[0].first - 1] == '+' || rest[runs[0].first - 1] == '-'))
    return reason::signed_year;
  if (std::regex_search(rest, bare_hour_pattern())) return reason::bare_hour;
  std::vector<std::string> parts;
  std::size_t k = 1;
  if (n == 8) {
    parts = {first.substr(0, 4), first.substr(4, 2), first.substr(6, 2)};
  } else if (n != 4) {
    return reason::not_eight;
  } else {
    parts = {first};
    std::string separator;
    for (; k < runs.size() && parts.size() < 3; ++k) {
      const std::string sep = between(k);
      if (sep != "-" && sep != "/" && sep != "." && sep != " ")
        return sep.find(',') != std::string::npos   ? reason::comma
               : sep.find(';') != std::string::npos ? reason::semicolon
                                                    : reason::other_separator;
      if (!separator.empty() && sep != separator) return reason::mixed_separators;
      if (runs[k].second - runs[k].first > 2) return reason::wide_field;
      separator = sep;
      parts.push_back(run(k));
    }
  }
  if (k < runs.size()) {
    const std::string number = run(k), sep = between(k);
    const std::size_t from = sep.find_first_not_of(" \t"), to = sep.find_last_not_of(" \t");
    const std::string mark = from == std::string::npos ? "" : sep.substr(from, to - from + 1);
    if (mark == "+" || (mark == "-" && (sep[0] == ' ' || sep[0] == '\t'))) return reason::bare_offset;
    if (sep.find(':') != std::string::npos || (runs[k].second < rest.size() && rest[runs[k].second] == ':'))
      return reason::bad_clock;
    if (mark.empty() || mark == "T") {
      if (mark == "T" && number.size() <= 2) return reason::bare_hour;
      if (number.size() >= 3) return reason::compact_time;
    }
    return reason::extra_number(number);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) fields[i] = std::stoi(parts[i]);
  return {};
}

inline DateText read_date_text(const std::string& text) {
  // words and numbers, in the order the text gives them
  static const std::regex token("[A-Za-z]+|[0-9]+");
  // A time of day, and a UTC offset only right after one ('-2024' in '02-Jan-2024' is a
  // year). A clock time stands apart (at the start, after white space or a 'T'); a
  // compact one follows a date's digits. A leading group keeps the character before
  // the match (std::regex has no look-behind). The client's patterns, character for
  // character.
  static const std::string offset = R"((?:[ \t]*[+-][0-9]{2}(?::?[0-9]{2})?(?![0-9]))?)";
  static const std::regex compact_time(R"(([0-9])T[0-9]{4}(?:[0-9]{2})?(?:[.,][0-9]+)?(?![0-9]))" + offset);
  static const std::regex clock_time(
      R"((^|[ \t\n\r\f\v]|T)[0-9]{1,2}:[0-9]{2}(?::[0-9]{2}(?:[.,][0-9]+)?)?(?![0-9:]))"
      R"((?:[ \t]*[AaPp][Mm](?![A-Za-z]))?)" +
      offset);
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  DateText out;
  auto refuse = [&](std::string reason) {
    out.guessed = true;
    out.fields = {-1, -1, -1};
    out.reason = std::move(reason);
    return out;
  };
  auto has_digit = [](std::string::const_iterator from, std::string::const_iterator to) {
    for (; from != to; ++from)
      if (*from >= '0' && *from <= '9') return true;
    return false;
  };
  auto month_of = [](const std::string& word) {
    std::string w = word.substr(0, 3);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int m = 0; m < 12; ++m)
      if (w == months[m]) return m + 1;
    return -1;
  };
  // a time replaced leaves the text changed: its ':' or 'T' goes
  const std::string rest = std::regex_replace(std::regex_replace(text, compact_time, "$1 "), clock_time, "$1 ");
  const bool timed = rest != text;
  std::vector<std::smatch> tokens;
  for (std::sregex_iterator it(rest.begin(), rest.end(), token), end; it != end; ++it) tokens.push_back(*it);
  std::vector<std::size_t> named, years, days;
  bool other = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string t = tokens[k].str();
    if (!(t[0] >= '0' && t[0] <= '9')) {
      if (month_of(t) != -1) named.push_back(k);
    } else if (t.size() == 4) {
      years.push_back(k);
    } else if (t.size() <= 2) {
      days.push_back(k);
    } else {
      other = true;
    }
  }
  // Why a date with a month name is refused: year_first_forms() where it has no
  // four-digit year ('Jan 2 24'), else what is wrong with it ('2024 Jan 02 10 PM').
  auto named_problem = [&]() -> std::string {
    const std::string lead = tokens.empty() ? std::string() : tokens[0].str();
    const bool leads = !lead.empty() && lead[0] >= '0' && lead[0] <= '9';
    const std::size_t n = leads ? lead.size() : 0;  // the digits it starts with
    if (years.empty() && (n <= 3 || n == 6)) return year_first_forms();
    if (std::regex_search(rest, bare_hour_pattern())) return reason::bare_hour;
    if (years.empty()) return reason::named_year;
    if (named.size() != 1) return reason::one_name;
    // the year and at most one other number, the day
    for (std::size_t k = 0; k < tokens.size(); ++k) {
      const std::string t = tokens[k].str();
      if (t[0] >= '0' && t[0] <= '9' && k != years[0] && (days.empty() || k != days[0]))
        return reason::extra_number(t);
    }
    return reason::day_beside_name;
  };
  if (!named.empty()) {
    if (named.size() != 1 || years.size() != 1 || days.size() > 1 || other) return refuse(named_problem());
    if (!days.empty()) {
      // the day stands next to the month name ('2 Jan', 'Jan. 2', 'Jan/02')
      const std::size_t first = std::min(named[0], days[0]), last = std::max(named[0], days[0]);
      if (last - first != 1) return refuse(named_problem());
      for (auto c = tokens[first][0].second; c != tokens[last][0].first; ++c)
        if (*c != ' ' && *c != '.' && *c != ',' && *c != '-' && *c != '/') return refuse(named_problem());
    }
    out.fields = {std::stoi(tokens[years[0]].str()), month_of(tokens[named[0]].str()),
                  days.empty() ? -1 : std::stoi(tokens[days[0]].str())};
  } else {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < rest.size();) {
      std::size_t j = i;
      while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j;
      if (j > i) runs.emplace_back(i, j);
      i = j > i ? j : i + 1;
    }
    if (runs.empty()) {
      if (has_digit(text.begin(), text.end())) return refuse(date_forms());  // a time of day alone
      return out;
    }
    std::string problem = year_first(rest, runs, out.fields);
    if (!problem.empty()) return refuse(std::move(problem));
  }
  // a time of day with no day: a parser fills in the rest from today
  if (timed && out.fields[2] == -1) return refuse(reason::part_date_time);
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

// The UTF-8 bytes of the str `text`, for read_date_text; a lone surrogate is no digit
// and no letter and is kept as such (surrogatepass).
inline std::string utf8_text(py::handle text) {
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(bytes);
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

// The date string `value` as the rule reads it and the parser is handed it: ASCII
// digits, surrounding white space stripped as str.strip strips it ('\x1c' and
// no-break spaces too), and a date with its fields marked, 'YYYY年M月D日' or
// 'YYYY年M月', standing apart (a time of day may stand beside it), given as
// 'YYYY-M-D' or 'YYYY-M', as the client prepares its date strings
// (ostrel.dates.date_text).
inline py::object date_text(py::handle value) {
  py::object text = ascii_digits(value).attr("strip")();
  if (PyUnicode_IS_ASCII(text.ptr())) return text;
  // 年, 月 and 日 in UTF-8; at the start or after white space, then the end, white
  // space or a 'T' and a time
  static const std::regex marked(
      "(^|[ \t\n\r\f\v])([0-9]{4})\xE5\xB9\xB4([0-9]{1,2})\xE6\x9C\x88(?:([0-9]{1,2})\xE6\x97\xA5)?"
      "(?=[ \t\n\r\f\v]|T[0-9]|$)");
  const std::string utf8 = utf8_text(text);
  std::smatch m;
  if (!std::regex_search(utf8, m, marked)) return text;
  const std::string given = m.prefix().str() + m[1].str() + m[2].str() + "-" + m[3].str() +
                            (m[4].matched ? "-" + m[4].str() : "") + m.suffix().str();
  PyObject* out = PyUnicode_DecodeUTF8(given.data(), static_cast<Py_ssize_t>(given.size()), "surrogatepass");
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// The date string `given` (a date_text the rule read) as the parser is handed it: in a
// date with a month name, ', ' for a comma or a full stop between a day (one or two
// digits) or a year and a digit ('Jan 12,2024', 'Jan 9.2024', '2024,12 Jan'), which the
// parser would read as a decimal point ('12,2024' as 12.2024, though '9,2024' as two
// numbers). A time's fraction ('10:30:00,5', 'T103000,5') follows a ':', more digits or
// a 'T' and is left as it is. The client hands its parser the same text
// (ostrel.dates._parser_text).
inline py::object parser_text(py::handle given) {
  const std::string utf8 = utf8_text(given);
  if (utf8.find_first_of(",.") == std::string::npos) return py::reinterpret_borrow<py::object>(given);
  static const std::regex word("[A-Za-z]+");
  static const char* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  bool named = false;
  for (std::sregex_iterator it(utf8.begin(), utf8.end(), word), end; it != end && !named; ++it) {
    std::string w = it->str().substr(0, 3);
    for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    named = std::find(std::begin(months), std::end(months), w) != std::end(months);
  }
  if (!named) return py::reinterpret_borrow<py::object>(given);
  static const std::regex mark("(^|[^0-9:])([0-9]{1,2})[.,](?=[0-9])|(^|[^0-9:T])([0-9]{4})[.,](?=[0-9])");
  const std::string spaced = std::regex_replace(utf8, mark, "$1$2$3$4, ");
  if (spaced == utf8) return py::reinterpret_borrow<py::object>(given);
  PyObject* out = PyUnicode_DecodeUTF8(spaced.data(), static_cast<Py_ssize_t>(spaced.size()), "surrogatepass");
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(out);
}

// Whether the Timestamp `ts` holds the year, month and day `text` spells out, where
// it puts them, and the first of the year or month where it gives no month or day
// ('-2024-01-02' read as a year below zero does not, nor '2024 10 PM' read as January).
inline bool agrees(const DateText& text, py::handle ts) {
  if (text.fields[0] < 0) return true;  // no date spelt out ('today')
  static const char* const names[] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    const int spelt = text.fields[i] >= 0 ? text.fields[i] : 1;
    if (ts.attr(names[i]).cast<int>() != spelt) return false;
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

// The exchanges' clock: a zoned date is the day it falls on there.
inline constexpr const char* exchange_zone = "Asia/Shanghai";

// The object `make()` gives, made on first use and kept in `slot` (a pointer that starts
// null, so no C++ guard is held while it is made): making it may let go of the GIL (a
// zone file read, an import), and a child forked then would wait for ever on a guard held
// by a thread it does not have. Here it finds the slot empty and makes its own. Made
// holding the GIL; two threads that race make it twice and keep one.
template <typename F>
py::object& made_once(py::object*& slot, F&& make) {
  if (slot == nullptr) {
    py::object made = std::forward<F>(make)();
    if (slot == nullptr) slot = new py::object(std::move(made));
  }
  return *slot;
}

// The datetime.date the zoned Timestamp `ts` falls on in Asia/Shanghai, or None past
// the years 1 to 9999; counted from its instant floored to the second, so that no
// instant near the ends of what nanoseconds count overflows (ostrel.dates.exchange_date).
inline py::object exchange_date(py::handle ts) {
  static py::object* dt_slot = nullptr;
  static py::object* zone_slot = nullptr;
  static py::object* epoch_slot = nullptr;
  py::object& dt = made_once(dt_slot, [] { return import_whole("datetime"); });
  py::object& zone = made_once(zone_slot, [] { return import_whole("zoneinfo").attr("ZoneInfo")(exchange_zone); });
  py::object& epoch = made_once(epoch_slot, [&] {
    return dt.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = dt.attr("timezone").attr("utc"));
  });
  py::object seconds = py::int_(ts.attr("asm8").attr("astype")("datetime64[s]").attr("view")("i8"));
  try {
    py::object instant = epoch + dt.attr("timedelta")(py::arg("seconds") = seconds);
    return instant.attr("astimezone")(zone).attr("date")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    return py::none();
  }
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
      // the parser is handed the text the rule checked
      given = date_text(value);
      text = read_date_text(utf8_text(given));
      if (text.guessed) refuse_guessed(value, who, what, text);
    }
    if (PyUnicode_Check(v)) given = parser_text(given);
    static py::object* out_of_bounds_slot = nullptr;
    py::object& out_of_bounds = made_once(out_of_bounds_slot, [] {
      return import_whole("pandas").attr("errors").attr("OutOfBoundsDatetime");
    });
    // a fraction of a second past microseconds, which puts the last day of the range
    // out of what the parser counts in nanoseconds ('2262-04-11 23:59:59.999999999')
    static py::object* nanos_slot = nullptr;
    py::object& nanos = made_once(nanos_slot, [] { return import_whole("re").attr("compile")(R"(([.,][0-9]{6})[0-9]+)"); });
    try {
      try {
        ts = pd->attr("Timestamp")(given);
      } catch (py::error_already_set& e) {
        if (!PyUnicode_Check(v) || !e.matches(out_of_bounds)) throw;
        // counted in microseconds, it fits
        ts = pd->attr("Timestamp")(nanos.attr("sub")(R"(\1)", given, py::arg("count") = 1));
      }
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError)) throw;
      refuse();
    }
    if (ts.is(pd->attr("NaT"))) refuse();
    if (!agrees(text, ts)) refuse_guessed(value, who, what);
  }
  auto out_of_range = [&]() {
    throw py::value_error(py::str("{}: {} {!r} is out of range; expected a date from 1677-09-22 to 2262-04-11")
                              .format(who, what, value)
                              .cast<std::string>());
  };
  if (!ts.attr("tzinfo").is_none()) {
    py::object day = exchange_date(ts);
    if (day.is_none()) out_of_range();
    ts = pd->attr("Timestamp")(day);
  }
  try {
    // the calendar and the tables count nanoseconds; the first day they hold no
    // midnight of (pd.Timestamp.min) cannot be normalized
    ts = ts.attr("normalize")();
    ts.attr("as_unit")("ns");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
    out_of_range();
  }
  return ts;
}

}  // namespace tessivo_py
