/*
 * Parses command-line options into variables bound by pointer, prints the option list and converts
 * durations to and from text. Defining an option reads the default out of its target at once;
 * Parse later finds the option by name, and setValue converts the text by the target's type.
 * Defaults must therefore be in the targets before the options are defined, and the targets must
 * outlive the last Parse. A bad argument prints its complaint followed by Usage, while a request
 * for help prints Usage alone.
 */
#include "base/flags.h"

#include <algorithm>
#include <variant>

#include "base/strings.h"

namespace brelt::flags {

using Target = std::variant<std::string*, bool*, std::chrono::nanoseconds*, std::vector<std::string>*>;

struct FlagSet::Option {
  std::string name;
  Target target;
  std::string usage;
  std::string defaultText;  // empty when the default is the type's zero value
  bool listReset = false;   // a list's first value on the command line replaces its defaults
};

namespace {

// 2^63, one more than the largest int64_t. A negative duration may reach this magnitude, a
// positive one has to stay below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail("ждали true или false");
}

// The type word of the option list, as Go's flag package names it, in Russian.
std::string_view typeWord(const Target& t) {
  // The numbers follow the order of alternatives in Target; reordering it changes the words. The
  // empty word makes Usage show a bool without a value.
  switch (t.index()) {
    case 0: return "строка";
    case 1: return "";
    case 2: return "длительность";
    default: return "строка";
  }
}

// Reads through the pointer, so the target must be non-null when the option is defined. A zero
// value gives an empty text, and Usage then shows no default.
std::string defaultTextOf(const Target& t) {
  struct Visitor {
    std::string operator()(std::string* p) const { return p->empty() ? "" : strings::Quote(*p); }
    std::string operator()(bool* p) const { return *p ? "true" : ""; }
    std::string operator()(std::chrono::nanoseconds* p) const { return p->count() == 0 ? "" : FormatDuration(*p); }
    std::string operator()(std::vector<std::string>* p) const {
      if (p->empty()) return "";
      std::vector<std::string> quoted;
      for (const auto& s : *p) quoted.push_back(strings::Quote(s));
      return strings::Join(quoted, ", ");
    }
  };
  return std::visit(Visitor{}, t);
}

// Go's flag.UnquoteUsage: a name in back quotes inside the help text becomes
// the option's type word, and the quotes are dropped.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, std::string_view typeName) {
  // For "write to `file` now" the type word is file and the text "write to file now". A back quote
  // without a partner leaves both unchanged.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {std::string(typeName), usage};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
// Defaulted here because Option is incomplete in the header, and std::vector<Option> needs the
// whole type to destroy or move its elements.
FlagSet::~FlagSet() = default;
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;

namespace {

// A template because Option is private to FlagSet: the type is deduced, not named. Defining a name
// again replaces the earlier option in place, so the earlier target is no longer set.
template <class Opt>
void define(std::vector<Opt>& options, std::string name, Target target, std::string usage) {
  Opt opt{std::move(name), target, std::move(usage), defaultTextOf(target)};
  auto it = std::find_if(options.begin(), options.end(), [&](const Opt& o) { return o.name == opt.name; });
  if (it != options.end()) {
    *it = std::move(opt);
  } else {
    options.push_back(std::move(opt));
  }
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  define(options_, std::move(name), target, std::move(usage));
}
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  define(options_, std::move(name), target, std::move(usage));
}
void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  define(options_, std::move(name), target, std::move(usage));
}
void FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string usage) {
  define(options_, std::move(name), target, std::move(usage));
}

bool FlagSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

std::string FlagSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = fmt::format("Использование {}:\n", name_);
  for (const Option* o : sorted) {
    auto [typeName, text] = unquoteUsage(o->usage, typeWord(o->target));
    std::string line = "  -" + o->name;
    if (!typeName.empty()) line += " " + typeName;
    // A one-letter option without a type keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Later lines of a help text get the same indent. Stepping over the six characters just
    // inserted keeps the loop from finding its own newline again.
    size_t pos = 0;
    while ((pos = text.find('\n', pos)) != std::string::npos) {
      text.replace(pos, 1, "\n    \t");
      pos += 6;
    }
    line += text;
    if (!o->defaultText.empty()) line += fmt::format(" (по умолчанию {})", o->defaultText);
    out += line;
    out += '\n';
  }
  return out;
}

namespace {

// Sets the option from its text; the error is the reason for the complaint.
Status setValue(Target& target, bool& listReset, const std::string& text);

}  // namespace

Status FlagSet::Parse(std::span<const std::string> args, std::ostream& errOut) {
  // Cleared first, so a failed Parse leaves Args() empty and Given() true just for the options set
  // before the failure.
  rest_.clear();
  given_.clear();
  auto complain = [&](std::string message) -> Status {
    errOut << message << '\n' << Usage();
    return Fail(std::move(message));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return complain("неверная запись флага: " + arg);
    std::string value;
    bool hasValue = false;
    // Splits at the first "=": "-o=a=b" gives o the value a=b, and "-o=" gives it an empty value
    // instead of taking the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return o.name == name; });
    if (it == options_.end()) {
      // Reached when no option has this name, so a FlagSet can define its own -h or -help.
      if (name == "help" || name == "h") {
        errOut << Usage();
        return Fail(ErrHelp);
      }
      return complain("неизвестный флаг: -" + name);
    }
    // A bool does not look at the next argument: "-v false" sets true and leaves false as the
    // first of Args().
    if (std::holds_alternative<bool*>(it->target)) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i + 1 >= args.size()) return complain("флагу нужен аргумент: -" + name);
      // Taken as it stands, even with a leading dash: "-o -v" sets o to -v.
      value = args[++i];
    }
    Status st = setValue(it->target, it->listReset, value);
    if (!st.has_value()) {
      return complain(fmt::format("неверное значение {} флага -{}: {}", strings::Quote(value), name,
                                  st.error().message()));
    }
    if (!Given(name)) given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

namespace {

// The target's type picks the overload. A bool or duration is assigned after its conversion
// succeeded, so bad text leaves the target as it was.
Status setValue(Target& target, bool& listReset, const std::string& text) {
  struct Visitor {
    const std::string& text;
    bool& listReset;
    Status operator()(std::string* p) const {
      *p = text;
      return Ok();
    }
    Status operator()(bool* p) const {
      BRELT_ASSIGN_OR_RETURN(*p, parseBool(text));
      return Ok();
    }
    Status operator()(std::chrono::nanoseconds* p) const {
      BRELT_ASSIGN_OR_RETURN(*p, ParseDuration(text));
      return Ok();
    }
    Status operator()(std::vector<std::string>* p) const {
      // The first value drops the defaults, later ones append: defaults a, b with "-x c -x d" give
      // c, d.
      if (!listReset) p->clear();
      listReset = true;
      p->push_back(text);
      return Ok();
    }
  };
  return std::visit(Visitor{text, listReset}, target);
}

}  // namespace

// ---- durations ----

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Zero stands for an unknown unit, which the caller must refuse before dividing by it. Both the
// micro sign and the Greek mu count as microseconds.
uint64_t unitValue(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checked before multiplying so that x cannot wrap: at the limit, 922337203685477580, the next
    // digit gives at most 9223372036854775809, which still fits uint64_t and is caught by the
    // check below.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + uint64_t(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Digits after the point; digits past what fits are dropped, as in Go.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Digits are still consumed after overflow, so that s is left at the unit.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + uint64_t(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Failf("неверная длительность {}", strings::Quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  // One round reads one number with its unit: "1.5h" gives v = 1, f = 5 and scale = 10, so 3600 s
  // plus 5 * 360 s, which is 5400 s in nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = s.size();
      leadingFraction(s, f, scale);
      post = n != s.size();
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so a blank becomes part of it and "1h 30m"
    // fails on an unknown unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return Failf("нет единицы в длительности {}", strings::Quote(text));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitValue(u);
    if (unit == 0) return Failf("неизвестная единица {} в длительности {}", strings::Quote(u), strings::Quote(text));
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  // Negated as unsigned, because 2^63 has no positive int64_t; it converts to the lowest int64_t.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction of v / 10^prec without trailing zeros (nothing, not even
// the point, when it is zero) in front of `out`, and returns the integer part.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  // Digits come lowest first, and zeros are skipped until the first non-zero one. With prec 3,
  // 1500 gives ".5" and returns 1; 1005 gives ".005".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, fmt::format("{}", v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    if (u < kMicrosecond) {
      out = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    // Built from right to left: 5400 s gives "0s", then "30m0s", then "1h30m0s". Hours are not
    // split into days.
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace brelt::flags
