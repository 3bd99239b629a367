/*
 * Writes JSON text piece by piece, parses text into a Boost value tree and reads the members of an
 * object into typed variables. Writer appends to one string and tracks open containers on a stack
 * to place commas and line breaks. Parse checks syntax and depth, then, if asked, runs a second
 * pass over the same text for repeated names. ObjectDecoder reads from such a tree: its readers
 * can be chained, the first error is kept and makes later readers do nothing, and finish reports
 * it, so a chain must end with finish.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <set>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/strings.h"

namespace brelt::json {
namespace {

// Deeper documents are refused; nothing the program reads nests beyond a few
// levels, and the limit keeps recursion in the writer and decoder bounded.
constexpr size_t kMaxDepth = 64;

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// '<', '>' and '&' are legal in JSON strings but escaped here too, so quoted text carries no raw
// HTML markup; a JSON reader gets the same characters back.
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&'; }

// Doubles as the shortest text that reads back to the same value: plain
// decimals between 1e-6 and 1e21, exponent form outside (as Go writes them).
void appendDouble(std::string& out, double d) {
  // JSON has no spelling for infinities and NaN, so they are written as null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto fmt = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto res = std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  // "1e-07" becomes "1e-7"; positive exponents keep their two digits.
  size_t e = text.find("e-0");
  // std::to_chars writes at least two exponent digits. In "1e-07" e is 1 and the size is 5, so the
  // zero is dropped; "1e-10" has no "e-0" and stays.
  if (exponent && e != std::string_view::npos && text.size() == e + 4) {
    out.append(text.substr(0, e + 2));
    out += text.back();
    return;
  }
  out.append(text);
}

}  // namespace

// Bytes that need no change are copied in runs: [start, i) is pending, and each replacement first
// flushes it, then moves start past the replaced bytes. Without the final append the text after
// the last replacement would be lost.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // start of the run of bytes copied as they are
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (needsEscape(c)) {
        out.append(s.substr(start, i - start));
        if (c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          appendEscape(out, c);
        }
        start = i + 1;
      }
      ++i;
      continue;
    }
    auto [r, len] = strings::DecodeRune(s.substr(i));
    // One byte that is not valid UTF-8 becomes U+FFFD, so the output stays valid. A U+FFFD really
    // present in the input takes three bytes and is copied.
    if (r == strings::kRuneError && len == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = i + 1;
    } else if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + len;
    }
    i += len;
  }
  out.append(s.substr(start));
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// ---- Writer ----

Writer::Writer(Style style) : style_(style) {}

// Two blanks per open container; the closing methods pop their level first, so a bracket lines up
// with the line that opened it.
void Writer::newline() {
  if (style_ != Style::Indented) return;
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

// Called before a value or an opening bracket. After a key the comma and line break are already
// written, so it just clears the flag; in an array it writes them itself; at the top level nothing
// is needed.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

// The bracket follows from the method called, not from the level on the stack, so callers must
// pair beginObject with endObject. An empty object closes on the same line, as {}.
Writer& Writer::endObject() {
  if (stack_.empty()) return *this;
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::endArray() {
  if (stack_.empty()) return *this;
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

// Places the comma itself and sets afterKey_ for the value that must follow: without indenting,
// key("a").integer(1).key("b") appends "a":1,"b": to the text.
Writer& Writer::key(std::string_view k) {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
  }
  newline();
  AppendQuoted(out_, k);
  out_ += style_ == Style::Indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  beforeValue();
  out_ += fmt::format("{}", v);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Recurses into containers, so the nesting of v is the depth of the call stack; a tree from Parse
// stays within kMaxDepth. Members keep the order in which Boost holds them.
Writer& Writer::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return integer(v.get_int64());
    case boost::json::kind::uint64:
      // Not passed to integer(), whose int64_t cannot hold values above 2^63 - 1.
      beforeValue();
      out_ += fmt::format("{}", v.get_uint64());
      return *this;
    case boost::json::kind::double_:
      beforeValue();
      appendDouble(out_, v.get_double());
      return *this;
    case boost::json::kind::string: return string(std::string_view(v.get_string()));
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      return endArray();
    case boost::json::kind::object:
      beginObject();
      for (const auto& m : v.get_object()) key(std::string_view(m.key())).value(m.value());
      return endObject();
  }
  return *this;
}

Writer& Writer::member(std::string_view k, const std::map<std::string, std::string>& m) {
  key(k).beginObject();
  for (const auto& [mk, mv] : m) key(mk).string(mv);
  return endObject();
}

Writer& Writer::member(std::string_view k, const std::vector<std::string>& list) {
  key(k).beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

// ---- Parse ----

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string syntaxReason(const boost::system::error_code& ec) {
  if (ec == boost::json::error::incomplete) return ": неожиданный конец текста";
  if (ec == boost::json::error::extra_data) return ": лишний текст после значения";
  if (ec == boost::json::error::too_deep) return ": слишком глубокая вложенность";
  return "";
}

Error repeatedName(std::string_view path) {
  return Error::withCause(fmt::format("поле {} указано больше одного раза", strings::Quote(path)), ErrRepeatedName);
}

// Handler of Boost.JSON's basic_parser that builds nothing and stops at the
// first member name an object already holds. The value tree Boost builds
// keeps only the last of equal names, so this runs over the text itself.
class UniqueNames {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  // The dotted path of the first repeated name; empty when none was met.
  const std::string& repeated() const { return repeated_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return begin(true); }
  bool on_object_end(size_t, boost::system::error_code&) { return end(); }
  bool on_array_begin(boost::system::error_code&) { return begin(false); }
  bool on_array_end(size_t, boost::system::error_code&) { return end(); }
  // Boost may deliver a long key in pieces; on_key gets the last one, and key_ joins them.
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code& ec) {
    key_.append(s.data(), s.size());
    Frame& f = frames_.back();
    f.key = std::move(key_);
    key_.clear();
    // Names are compared unescaped and with letter case, and per object: equal names in two
    // different objects are fine.
    if (f.names.insert(f.key).second) return true;
    repeated_ = pathTo(f.key);
    ec = boost::json::error::syntax;  // any error: it only stops the parser
    return false;
  }
  bool on_string_part(boost::json::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, size_t, boost::system::error_code&) { return scalar(); }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return scalar(); }
  bool on_bool(bool, boost::system::error_code&) { return scalar(); }
  bool on_null(boost::system::error_code&) { return scalar(); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    bool object;
    std::set<std::string> names;
    std::string key;   // the member being read (objects)
    size_t index = 0;  // the element being read (arrays)
  };

  // Records where the new container sits before opening it: the parent's current key or [index].
  // The root has no parent, so path_ stays one shorter than frames_.
  bool begin(bool object) {
    if (!frames_.empty()) {
      Frame& parent = frames_.back();
      path_.push_back(parent.object ? parent.key : fmt::format("[{}]", parent.index));
    }
    frames_.push_back(Frame{.object = object, .names = {}, .key = {}});
    return true;
  }

  // The closed container is itself a finished value, so an enclosing array moves on to its next
  // index. path_ is already empty when the root closes.
  bool end() {
    frames_.pop_back();
    if (!path_.empty()) path_.pop_back();
    return scalar();
  }

  // One value of the enclosing container is complete.
  bool scalar() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }

  // For {"a":[{"b":1,"b":2}]} path_ holds a and [0], and the result is a[0].b: an index joins
  // without a point.
  std::string pathTo(std::string_view key) const {
    std::string out;
    for (const std::string& part : path_) {
      if (!out.empty() && !part.starts_with('[')) out += '.';
      out += part;
    }
    if (!out.empty()) out += '.';
    out += key;
    return out;
  }

  std::vector<Frame> frames_;
  std::vector<std::string> path_;
  std::string key_;
  std::string repeated_;
};

// Runs over text that Parse has already accepted.
Status checkUniqueNames(std::string_view text) {
  boost::json::parse_options opt;
  // Must match the limit in Parse. Boost's default of 32 levels would end this pass early on
  // deeper text, and repeated names after that point would go unnoticed.
  opt.max_depth = kMaxDepth;
  boost::json::basic_parser<UniqueNames> p(opt);
  boost::system::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (!p.handler().repeated().empty()) return Fail(repeatedName(p.handler().repeated()));
  return Ok();
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text, Names names) {
  bool blank = true;
  for (char c : text) blank = blank && isJsonSpace(c);
  if (blank) return Fail("пустой текст вместо JSON");
  try {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    boost::json::stream_parser p({}, opt);
    boost::system::error_code ec;
    size_t n = p.write(text.data(), text.size(), ec);
    // finish() is what finds text that breaks off, such as "[1,"; write() accepts it as the start
    // of a longer text.
    if (!ec) p.finish(ec);
    if (ec) {
      // Text that breaks off is reported at its end: "[1," gives position 3.
      if (ec == boost::json::error::incomplete) n = text.size();
      return Failf("синтаксическая ошибка JSON в позиции {}{}", n, syntaxReason(ec));
    }
    if (names == Names::Unique) BRELT_TRY(checkUniqueNames(text));
    return p.release();
  } catch (const std::exception&) {
    // Only allocation failures reach here; a text that large is refused.
    return Fail("JSON не помещается в память");
  }
}

// ---- ObjectDecoder ----

namespace {

// The kind of a value as messages name it after "пришло".
std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "логическое значение";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "целое число";
    case boost::json::kind::double_: return "дробное число";
    case boost::json::kind::string: return "строка";
    case boost::json::kind::array: return "массив";
    case boost::json::kind::object: return "объект";
  }
  return "значение";
}

Error typeError(std::string_view path, std::string_view want, const boost::json::value& got) {
  return Error(fmt::format("поле {}: неверный тип: ждали {}, пришло {}", path, want, kindName(got)));
}

// Key comparison that ignores case the way Go's decoder does for ASCII field
// names: ASCII letters fold, and the Kelvin sign and long s fold to k and s.
bool equalFold(std::string_view key, std::string_view name) {
  // Compares one code point of key with one byte of name, so name must be ASCII while key may be
  // longer in bytes: the Kelvin sign takes three for one k. A key with text left over fails at the
  // end.
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    char folded = 0;
    auto [r, len] = strings::DecodeRune(key.substr(i));
    if (r < 0x80) {
      folded = static_cast<char>(r);
      if (folded >= 'A' && folded <= 'Z') folded = static_cast<char>(folded - 'A' + 'a');
    } else if (r == 0x212A) {
      folded = 'k';
    } else if (r == 0x017F) {
      folded = 's';
    } else {
      return false;
    }
    char lower = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (folded != lower) return false;
    i += len;
  }
  return i == key.size();
}

}  // namespace

// Keeps a pointer into v, so v must outlive the decoder. used_ runs parallel to the object's
// members for finish. A value that is not an object sets err_, and then the readers do nothing.
ObjectDecoder::ObjectDecoder(const boost::json::value& v, Mode mode, std::string path)
    : mode_(mode), path_(std::move(path)) {
  obj_ = v.if_object();
  if (obj_ != nullptr) {
    used_.assign(obj_->size(), false);
    return;
  }
  if (path_.empty()) {
    err_ = Error(fmt::format("неверный тип: ждали объект, пришло {}", kindName(v)));
  } else {
    err_ = typeError(path_, "объект", v);
  }
}

std::string ObjectDecoder::pathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

// The member for `key`, in any letter case. Two members that both match
// would give two readings of one field: that is a kept error, and null is
// returned.
const boost::json::value* ObjectDecoder::find(std::string_view key) {
  if (obj_ == nullptr) return nullptr;
  const boost::json::value* found = nullptr;
  size_t i = 0;
  for (const auto& m : *obj_) {
    if (equalFold(m.key(), key)) {
      if (found != nullptr) {
        err_ = repeatedName(pathOf(key));
        return nullptr;
      }
      found = &m.value();
      // Marked even if the value turns out null or of the wrong type: the field is known, and
      // finish must not call it unknown.
      used_[i] = true;
    }
    ++i;
  }
  return found;
}

// null counts as absent, as in the readers. The member is not marked as used, so a field that is
// just tested still counts as unknown in finish.
bool ObjectDecoder::has(std::string_view key) const {
  if (obj_ == nullptr) return false;
  for (const auto& m : *obj_) {
    if ((m.key() == key || equalFold(m.key(), key)) && !m.value().is_null()) return true;
  }
  return false;
}

// An absent or null member leaves out as it was, so the caller sets defaults beforehand; the other
// readers share this.
ObjectDecoder& ObjectDecoder::str(std::string_view key, std::string& out) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    err_ = typeError(pathOf(key), "строку", *v);
    return *this;
  }
  out.assign(v->get_string().data(), v->get_string().size());
  return *this;
}

ObjectDecoder& ObjectDecoder::i64(std::string_view key, int64_t& out) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Nothing is rounded or converted: 9223372036854775808 and 1e30 are out of range, while 1.5 and
  // even 1.0 are a wrong type.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64()) {
    // Boost keeps every non-negative value that fits int64 as int64.
    err_ = Error(fmt::format("поле {}: число {} вне диапазона целых", pathOf(key), v->get_uint64()));
  } else if (v->is_double() && !(std::fabs(v->get_double()) < 0x1p63)) {
    // Integers beyond int64 that Boost read as doubles (and huge exponents).
    err_ = Error(fmt::format("поле {}: число {} вне диапазона целых", pathOf(key), v->get_double()));
  } else {
    err_ = typeError(pathOf(key), "целое число", *v);
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::boolean(std::string_view key, bool& out) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_bool()) {
    err_ = typeError(pathOf(key), "логическое значение", *v);
    return *this;
  }
  out = v->get_bool();
  return *this;
}

ObjectDecoder& ObjectDecoder::strList(std::string_view key, std::vector<std::string>& out) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    err_ = typeError(pathOf(key), "массив строк", *v);
    return *this;
  }
  // Collected apart and moved at the end, so a bad element leaves out unchanged; on success the
  // earlier content is replaced, not extended.
  std::vector<std::string> list;
  size_t i = 0;
  for (const auto& e : v->get_array()) {
    if (e.is_string()) {
      list.emplace_back(e.get_string().data(), e.get_string().size());
    } else if (e.is_null()) {
      list.emplace_back();  // as Go's decoder: a null element is the empty string
    } else {
      err_ = typeError(fmt::format("{}[{}]", pathOf(key), i), "строку", e);
      return *this;
    }
    ++i;
  }
  out = std::move(list);
  return *this;
}

ObjectDecoder& ObjectDecoder::strMap(std::string_view key, std::map<std::string, std::string>& out) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    err_ = typeError(pathOf(key), "объект со строками", *v);
    return *this;
  }
  std::map<std::string, std::string> m;
  for (const auto& e : v->get_object()) {
    std::string k(e.key());
    if (e.value().is_string()) {
      m[k].assign(e.value().get_string().data(), e.value().get_string().size());
    } else if (e.value().is_null()) {
      m[k].clear();
    } else {
      err_ = typeError(fmt::format("{}.{}", pathOf(key), k), "строку", e.value());
      return *this;
    }
  }
  out = std::move(m);
  return *this;
}

// fill gets a decoder that lives for this call and has the same mode, with the path extended.
// finish is called here, so fill need not do it, and errors inside already carry the full path,
// hence no wrapping.
ObjectDecoder& ObjectDecoder::object(std::string_view key, const std::function<void(ObjectDecoder&)>& fill) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    err_ = typeError(pathOf(key), "объект", *v);
    return *this;
  }
  ObjectDecoder nested(*v, mode_, pathOf(key));
  fill(nested);
  Status st = nested.finish();
  if (!st.has_value()) err_ = std::move(st).error();
  return *this;
}

// fn sees the raw value and must check what is inside: unknown fields nested there are not noticed
// here. Error::wrap adds the field's path and keeps the identities for is().
ObjectDecoder& ObjectDecoder::custom(std::string_view key,
                                     const std::function<Status(const boost::json::value&)>& fn) {
  if (err_) return *this;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  Status st = fn(*v);
  if (!st.has_value()) err_ = Error::wrap(fmt::format("поле {}", pathOf(key)), st.error());
  return *this;
}

// Must come after the last reader, since members not yet read still count as unknown. A kept error
// goes first; outside Lenient mode the first unread member in the object's order is then an error.
Status ObjectDecoder::finish() {
  if (err_) return Fail(*err_);
  if (mode_ == Mode::Lenient || obj_ == nullptr) return Ok();
  size_t i = 0;
  for (const auto& m : *obj_) {
    if (!used_[i]) return Failf("неизвестное поле {}", strings::Quote(pathOf(m.key())));
    ++i;
  }
  return Ok();
}

}  // namespace brelt::json
