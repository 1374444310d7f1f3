#include "units.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "unicode.hpp"
#include "utf8.hpp"

namespace selvarin {
namespace {

struct UnitRow {
  std::string_view suffix;
  double factor;  // seconds or metres per unit
};

// Prefixed forms are rows of their own; only "s" and "m" take prefixes.
constexpr UnitRow kTimeRows[] = {
    {"ys", 1e-24},
    {"zs", 1e-21},
    {"as", 1e-18},
    {"fs", 1e-15},
    {"ps", 1e-12},
    {"ns", 1e-9},
    {"us", 1e-6},
    {"\u00B5s", 1e-6},  // micro sign
    {"ms", 1e-3},
    {"cs", 1e-2},
    {"ds", 1e-1},
    {"das", 10},
    {"hs", 100},
    {"ks", 1000},
    {"Ms", 1e6},
    {"Gs", 1e9},
    {"Ts", 1e12},
    {"Ps", 1e15},
    {"Es", 1e18},
    {"Zs", 1e21},
    {"Ys", 1e24},
    {"s", 1},
    {"min", 60},
    {"minute", 60},
    {"minutes", 60},
    {"h", 3600},
    {"hour", 3600},
    {"hours", 3600},
    {"d", 86400},
    {"day", 86400},
    {"days", 86400},
    {"a", 31536000},
    {"year", 31536000},
    {"years", 31536000},
    {"shake", 1e-8},
    {"shakes", 1e-8},
    {"second_sidereal", 0.9972696},
    {"seconds_sidereal", 0.9972696},
    {"hour_sidereal", 3590.17},
    {"hours_sidereal", 3590.17},
    {"day_sidereal", 86164.09},
    {"days_sidereal", 86164.09},
    {"year_sidereal", 31558150},
    {"years_sidereal", 31558150},
    {"year_tropical", 31556930},
    {"years_tropical", 31556930},
};

constexpr UnitRow kLengthRows[] = {
    {"ym", 1e-24},
    {"zm", 1e-21},
    {"am", 1e-18},
    {"fm", 1e-15},
    {"pm", 1e-12},
    {"nm", 1e-9},
    {"um", 1e-6},
    {"\u00B5m", 1e-6},  // micro sign
    {"mm", 1e-3},
    {"cm", 1e-2},
    {"dm", 1e-1},
    {"dam", 10},
    {"hm", 100},
    {"km", 1000},
    {"Mm", 1e6},
    {"Gm", 1e9},
    {"Tm", 1e12},
    {"Pm", 1e15},
    {"Em", 1e18},
    {"Zm", 1e21},
    {"Ym", 1e24},
    {"m", 1},
    {"\u00B5", 1e-6},  // micro sign alone
    {"micron", 1e-6},
    {"microns", 1e-6},
    // Greek small letter mu: the micrometre, like the micro sign. Reading it
    // as a microinch would silently give a value 39 times too small.
    {"\u03BCm", 1e-6},
    {"microinch", 2.54e-8},
    {"microinches", 2.54e-8},
    {"mil", 2.54e-5},
    {"mils", 2.54e-5},
    {"in", 0.0254},
    {"inches", 0.0254},
    {"ft", 0.3048},
    {"feet", 0.3048},
    {"yd", 0.9144},
    {"yards", 0.9144},
    {"fathom", 1.828804},
    {"fathoms", 1.828804},
    {"rd", 5.02921},
    {"rods", 5.02921},
    {"ch", 20.11684},
    {"chains", 20.11684},
    {"mi", 1609.344},
    {"miles", 1609.344},
    {"nautical_mile", 1852},
    {"nautical_miles", 1852},
    {"ua", 1.495979e11},
    {"au", 1.495979e11},
    {"astronomical_unit", 1.495979e11},
    {"astronomical_units", 1.495979e11},
    {"l.y.", 9.46073e15},
    {"light_year", 9.46073e15},
    {"light_years", 9.46073e15},
    {"pc", 3.085678e16},
    {"\u00C5", 1e-10},
    {"angstrom", 1e-10},
    {"\u00E5ngstr\u00F6m", 1e-10},
    {"fermi", 1e-15},
    {"fermis", 1e-15},
    {"bohr_radius", 5.29177210903e-11},
    {"bohr_radiuses", 5.29177210903e-11},
};

// Length suffixes the lexer matches but that have no factor: a literal
// written with one of them is a lexical error.
constexpr std::string_view kLengthSuffixesWithoutRow[] = {"angstroms", "\u00E5ngstr\u00F6ms"};

constexpr char32_t kMicroSign = 0x00B5;

template <std::size_t N>
std::optional<double> convert(std::string_view literal, const UnitRow (&rows)[N]) noexcept {
  const auto split = split_unit_suffix(literal);
  if (!split) return std::nullopt;
  for (const UnitRow& row : rows) {
    if (row.suffix == split->second) return split->first * row.factor;
  }
  return std::nullopt;
}

template <std::size_t N>
void longest_row_prefix(std::string_view text, const UnitRow (&rows)[N], UnitKind kind,
                        std::optional<SuffixMatch>& best) noexcept {
  for (const UnitRow& row : rows) {
    if (text.starts_with(row.suffix) && (!best || row.suffix.size() > best->length)) {
      best = SuffixMatch{row.suffix.size(), kind};
    }
  }
}

// True when `text` begins with an ASCII letter or a byte of a multi-byte
// character: every suffix does (checked below), so text that begins
// otherwise, as after most numbers, matches none.
constexpr bool may_begin_suffix(std::string_view text) noexcept {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text.front());
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first >= 0x80;
}

constexpr bool every_suffix_may_begin_suffix() {
  for (const UnitRow& row : kTimeRows) {
    if (!may_begin_suffix(row.suffix)) return false;
  }
  for (const UnitRow& row : kLengthRows) {
    if (!may_begin_suffix(row.suffix)) return false;
  }
  for (const std::string_view suffix : kLengthSuffixesWithoutRow) {
    if (!may_begin_suffix(suffix)) return false;
  }
  return true;
}
static_assert(every_suffix_may_begin_suffix(), "the shortcut of match_unit_suffix");

}  // namespace

std::optional<double> parse_decimal(std::string_view text) noexcept {
  const bool negative = text.starts_with('-');
  const bool signed_text = negative || text.starts_with('+');
  const std::string_view unsigned_part = signed_text ? text.substr(1) : text;
  // from_chars takes a leading "-" but not a "+".
  const std::string_view body = negative ? text : unsigned_part;
  // from_chars would also take "inf", "nan" and a second sign: only digits
  // and one point are allowed here, with a digit somewhere.
  bool has_digit = false;
  bool has_point = false;
  for (const char c : unsigned_part) {
    if (c >= '0' && c <= '9') {
      has_digit = true;
    } else if (c == '.' && !has_point) {
      has_point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_digit) return std::nullopt;

  double value = 0.0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Without an exponent, a value out of range is too large exactly when a
    // non-zero digit stands before the point; otherwise it is too small.
    const std::string_view integer_part = unsigned_part.substr(0, unsigned_part.find('.'));
    const bool too_large = integer_part.find_first_not_of('0') != std::string_view::npos;
    const double magnitude = too_large ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return value;
}

std::optional<std::pair<double, std::string_view>> split_unit_suffix(
    std::string_view literal) noexcept {
  std::size_t pos = 0;
  while (pos < literal.size()) {
    const Utf8Step c = decode_utf8(literal.substr(pos));
    const char32_t cp = c.code_point;
    const bool ascii_letter = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
    if (c.valid && (ascii_letter || is_alphabetic(cp) || cp == kMicroSign)) break;
    pos += c.valid ? c.length : 1;
  }
  if (pos == 0 || pos >= literal.size()) return std::nullopt;
  const auto number = parse_decimal(literal.substr(0, pos));
  if (!number) return std::nullopt;
  return std::pair{*number, literal.substr(pos)};
}

std::optional<double> time_unit_factor(std::string_view literal) noexcept {
  return convert(literal, kTimeRows);
}

std::optional<double> length_unit_factor(std::string_view literal) noexcept {
  return convert(literal, kLengthRows);
}

std::optional<SuffixMatch> match_unit_suffix(std::string_view text) noexcept {
  std::optional<SuffixMatch> best;
  if (!may_begin_suffix(text)) return best;
  longest_row_prefix(text, kTimeRows, UnitKind::Time, best);
  longest_row_prefix(text, kLengthRows, UnitKind::Length, best);
  for (const std::string_view suffix : kLengthSuffixesWithoutRow) {
    if (text.starts_with(suffix) && (!best || suffix.size() > best->length)) {
      best = SuffixMatch{suffix.size(), UnitKind::Length};
    }
  }
  return best;
}

}  // namespace selvarin
