/*
 * Turns template text into pieces, each a literal run with or without a slot behind it, and later
 * joins them with escaped values. Parse hands the text to a Scanner, a state machine over HTML
 * that knows the surroundings of each placeholder it meets. The scanner refuses a placeholder
 * where escaping is not enough and otherwise records which escaping the slot needs. Fill therefore
 * needs no knowledge of HTML: it walks the pieces in order and picks the escaper by the recorded
 * place.
 */
#include "web/html_template.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.h"

namespace brelt::web {
namespace {

bool isAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Ignores ASCII case, but only `s` is lowered: a `prefixLower` with a capital in it can never
// match.
bool startsWithFold(std::string_view s, std::string_view prefixLower) {
  if (s.size() < prefixLower.size()) return false;
  return strings::ToLowerAscii(s.substr(0, prefixLower.size())) == prefixLower;
}

// Elements whose content the browser does not parse as markup: a value there
// would be read as code or raw text, so no placeholder may stand inside.
constexpr std::array<std::string_view, 8> kRawElements = {"script", "style",    "xmp",     "iframe",
                                                          "noembed", "noframes", "noscript", "plaintext"};
// Elements whose text is read with character references but no tags.
constexpr std::array<std::string_view, 2> kRcdataElements = {"title", "textarea"};

// Compared exactly, which works because attrName lowers names as it collects them. An attribute
// read as a URL, a style or a script must stay out of this list, since escaping does not make such
// a value harmless; href and onclick are refused this way. An entry for content is only
// provisional, as endOfTag has the last word on it.
constexpr std::array<std::string_view, 7> kPlainAttributes = {"content", "title", "alt",  "placeholder",
                                                              "value",   "lang",  "label"};

bool isPlainAttribute(std::string_view name) {
  if (name.starts_with("data-") || name.starts_with("aria-")) return true;
  return std::find(kPlainAttributes.begin(), kPlainAttributes.end(), name) != kPlainAttributes.end();
}

enum class State {
  kData,
  kRawText,
  kRcdata,
  kTagName,
  kEndTag,
  kBeforeAttrName,
  kAttrName,
  kAfterAttrName,
  kBeforeAttrValue,
  kValueDouble,
  kValueSingle,
  kValueUnquoted,
  kComment,
  kDeclaration,
};

// Walks the template once, cutting it into literal pieces and slots.
class Scanner {
 public:
  Scanner(std::string_view text, const std::vector<std::string>& names) : text_(text), names_(names) {}

  // Placeholders are looked for before each step in whatever state the scan is, so one inside a
  // comment or script reaches placeFor and is refused, not copied. With A as the first name, "Hi
  // {{A}}!" gives "Hi " with slot 0, then "!" with slot -1. The pieces are moved out, so a Scanner
  // serves one run.
  Result<std::vector<HtmlTemplate::Piece>> run() {
    while (pos_ < text_.size()) {
      if (text_.substr(pos_).starts_with("{{")) {
        BRELT_TRY(placeholder());
        continue;
      }
      step();
      if (error_) return Fail(*error_);
    }
    // The raw-text and RCDATA states are let past this test so that the next one can name the
    // unclosed element.
    if (state_ != State::kData && state_ != State::kRawText && state_ != State::kRcdata) {
      return fail("шаблон обрывается внутри тега или комментария");
    }
    if (state_ != State::kData) return fail(fmt::format("элемент <{}> не закрыт", closer_));
    pieces_.push_back({std::move(literal_), -1, HtmlTemplate::Place::kText});
    return std::move(pieces_);
  }

 private:
  std::unexpected<Error> fail(std::string_view what) const { return Failf("шаблон, строка {}: {}", line_, what); }

  void take(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (text_[pos_ + i] == '\n') ++line_;
    }
    literal_.append(text_.substr(pos_, n));
    pos_ += n;
  }

  Status placeholder() {
    const size_t end = text_.find("}}", pos_ + 2);
    if (end == std::string_view::npos) return fail("заполнитель без «}}»");
    const std::string name(strings::TrimSpace(text_.substr(pos_ + 2, end - pos_ - 2)));
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) return fail(fmt::format("неизвестный заполнитель «{}»", name));
    // placeFor looks at the end of literal_, so it has to run before that string is moved away.
    BRELT_ASSIGN_OR_RETURN(const auto place, placeFor(name));
    pieces_.push_back({std::move(literal_), static_cast<int>(it - names_.begin()), place});
    literal_.clear();
    pos_ = end + 2;
    return Ok();
  }

  Result<HtmlTemplate::Place> placeFor(const std::string& name) {
    switch (state_) {
      case State::kData:
      case State::kRcdata:
        // Right behind "<" the value would name a tag, escaped or not.
        if (!literal_.empty() && (literal_.back() == '<' || literal_.ends_with("</"))) {
          return fail(fmt::format("заполнитель «{}» стоит там, где значение нельзя экранировать", name));
        }
        return HtmlTemplate::Place::kText;
      case State::kValueDouble:
      case State::kValueSingle:
        if (!isPlainAttribute(attr_)) {
          return fail(fmt::format("заполнитель «{}» в атрибуте {} недопустим", name, attr_));
        }
        // Whether content may hold a value depends on attributes that may still follow, so the
        // verdict waits for endOfTag.
        if (attr_ == "content") contentSlot_ = true;
        return HtmlTemplate::Place::kAttribute;
      default:
        return fail(fmt::format("заполнитель «{}» стоит там, где значение нельзя экранировать", name));
    }
  }

  // A handler either consumes input or hands the same character to a state that ends up consuming
  // it, so the loop in run keeps advancing.
  void step() {
    switch (state_) {
      case State::kData: return data();
      case State::kRawText:
      case State::kRcdata: return rawText();
      case State::kTagName: return tagName();
      case State::kEndTag: return until('>', State::kData);
      case State::kBeforeAttrName: return beforeAttrName();
      case State::kAttrName: return attrName();
      case State::kAfterAttrName: return afterAttrName();
      case State::kBeforeAttrValue: return beforeAttrValue();
      case State::kValueDouble: return until('"', State::kBeforeAttrName);
      case State::kValueSingle: return until('\'', State::kBeforeAttrName);
      case State::kValueUnquoted: return valueUnquoted();
      case State::kComment: return comment();
      case State::kDeclaration: return until('>', State::kData);
    }
  }

  void data() {
    const std::string_view rest = text_.substr(pos_);
    // Has to be tested before the plain "<!": read as a declaration, a comment would end at its
    // first ">" and the rest of it would be scanned as markup.
    if (rest.starts_with("<!--")) {
      take(4);
      state_ = State::kComment;
    } else if (rest.starts_with("<!") || rest.starts_with("<?")) {
      take(2);
      state_ = State::kDeclaration;
    } else if (rest.size() > 2 && rest[0] == '<' && rest[1] == '/' && isAsciiAlpha(rest[2])) {
      take(2);
      state_ = State::kEndTag;
    } else if (rest.size() > 1 && rest[0] == '<' && isAsciiAlpha(rest[1])) {
      take(1);
      startTag();
    } else {
      // Ordinary text, including a "<" with no letter after it, as in "1 < 2".
      take(1);
    }
  }

  void startTag() {
    tag_.clear();
    attrs_.clear();
    contentSlot_ = false;
    state_ = State::kTagName;
  }

  void rawText() {
    const std::string closer = "</" + closer_;
    const std::string_view rest = text_.substr(pos_);
    if (startsWithFold(rest, closer)) {
      const size_t after = closer.size();
      // The name must end here: inside a title, "</title" followed by a space closes the element,
      // but "</titles" is still text.
      if (after == rest.size() || isSpace(rest[after]) || rest[after] == '>' || rest[after] == '/') {
        take(after);
        state_ = State::kEndTag;
        return;
      }
    }
    take(1);
  }

  void tagName() {
    const char c = text_[pos_];
    if (isSpace(c) || c == '/') {
      state_ = State::kBeforeAttrName;
    } else if (c == '>') {
      return endOfTag();
    } else {
      tag_ += strings::ToLowerAscii(c);
    }
    take(1);
  }

  void beforeAttrName() {
    const char c = text_[pos_];
    if (c == '>') return endOfTag();
    if (!isSpace(c) && c != '/') {
      attr_.clear();
      state_ = State::kAttrName;
      return;
    }
    take(1);
  }

  void attrName() {
    const char c = text_[pos_];
    if (c == '>' || c == '/' || isSpace(c) || c == '=') {
      // Names are recorded even without a value, since contentAllowed asks only whether an
      // attribute is present.
      attrs_.push_back(attr_);
      state_ = c == '=' ? State::kBeforeAttrValue : State::kAfterAttrName;
      if (c == '>') return endOfTag();
    } else {
      attr_ += strings::ToLowerAscii(c);
    }
    take(1);
  }

  void afterAttrName() {
    const char c = text_[pos_];
    if (c == '=') {
      state_ = State::kBeforeAttrValue;
    } else if (c == '>') {
      return endOfTag();
    } else if (!isSpace(c)) {
      state_ = State::kBeforeAttrName;
      return;
    }
    take(1);
  }

  void beforeAttrValue() {
    const char c = text_[pos_];
    if (isSpace(c)) return take(1);
    if (c == '>') return endOfTag();
    if (c == '"' || c == '\'') {
      state_ = c == '"' ? State::kValueDouble : State::kValueSingle;
      return take(1);
    }
    // The character is left unread because it already belongs to the value. No placeholder is
    // accepted here: the escapers leave spaces alone, and a space would end an unquoted value.
    state_ = State::kValueUnquoted;
  }

  void valueUnquoted() {
    const char c = text_[pos_];
    if (c == '>') return endOfTag();
    if (isSpace(c)) state_ = State::kBeforeAttrName;
    take(1);
  }

  void comment() {
    if (text_.substr(pos_).starts_with("-->")) {
      take(3);
      state_ = State::kData;
      return;
    }
    take(1);
  }

  void until(char end, State next) {
    if (text_[pos_] == end) state_ = next;
    take(1);
  }

  // A named meta element is plain data; with http-equiv its content turns
  // into a header (a refresh can carry an address), so no value goes there.
  void endOfTag() {
    take(1);
    state_ = State::kData;
    // The tag's attributes are all known only now, so name, content and http-equiv may come in any
    // order.
    if (contentSlot_ && !contentAllowed()) {
      error_ = fail("заполнитель в content допустим только у <meta name=…> без http-equiv").error();
      return;
    }
    // A "/" before the ">" has left no trace in tag_, so a self-closed script switches to raw text
    // too.
    if (std::find(kRawElements.begin(), kRawElements.end(), tag_) != kRawElements.end()) {
      state_ = State::kRawText;
      closer_ = tag_;
    } else if (std::find(kRcdataElements.begin(), kRcdataElements.end(), tag_) != kRcdataElements.end()) {
      state_ = State::kRcdata;
      closer_ = tag_;
    }
  }

  bool contentAllowed() const {
    const auto has = [&](std::string_view a) { return std::find(attrs_.begin(), attrs_.end(), a) != attrs_.end(); };
    return tag_ == "meta" && has("name") && !has("http-equiv");
  }

  std::string_view text_;
  // Refers to the caller's list, which has to outlive the scan.
  const std::vector<std::string>& names_;
  size_t pos_ = 0;
  int line_ = 1;
  State state_ = State::kData;
  std::string literal_;
  std::vector<HtmlTemplate::Piece> pieces_;
  std::string tag_;
  std::string attr_;
  std::vector<std::string> attrs_;
  // Name of the raw or RCDATA element being read, without the "</"; stale once that element has
  // closed.
  std::string closer_;
  bool contentSlot_ = false;
  // Set by endOfTag and checked by run after each step, because the step handlers return nothing.
  std::optional<Error> error_;
};

// The shared part of both escapers; `attribute` adds the whitespace and the
// characters that matter only inside an attribute.
std::string escape(std::string_view s, bool attribute) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t pos = 0;
  while (pos < s.size()) {
    const auto [c, len] = strings::DecodeRune(s.substr(pos));
    pos += len;
    switch (c) {
      // Escaped without looking ahead, so input that already reads "&lt;" comes out as "&amp;lt;"
      // and is displayed as it was given.
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&#34;"; continue;
      case '\'': out += "&#39;"; continue;
      // An HTML parser turns a raw carriage return into a line feed, so it is encoded in text as
      // well.
      case '\r': out += "&#13;"; continue;
      case 0: strings::AppendRune(out, strings::kRuneError); continue;
      default: break;
    }
    if (attribute && (c == '\t' || c == '\n' || c == '\f' || c == '=' || c == '`')) {
      out += fmt::format("&#{};", static_cast<uint32_t>(c));
      continue;
    }
    strings::AppendRune(out, c);
  }
  return out;
}

}  // namespace

std::string EscapeHtmlText(std::string_view s) { return escape(s, false); }
std::string EscapeHtmlAttribute(std::string_view s) { return escape(s, true); }

Result<HtmlTemplate> HtmlTemplate::Parse(std::string_view text, std::vector<std::string> names) {
  // The scanner refers to `names`, which lives until Parse returns. The pieces own their literals
  // and keep only indexes, so neither `text` nor `names` is needed afterwards.
  Scanner scanner(text, names);
  BRELT_ASSIGN_OR_RETURN(auto pieces, scanner.run());
  return HtmlTemplate(std::move(pieces));
}

std::string HtmlTemplate::Fill(std::span<const std::string_view> values) const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.literal;
    if (p.slot < 0) continue;
    // Values go by position in the names, not by order in the template, so a placeholder used
    // twice gets the same value in both places. Surplus values are ignored.
    const std::string_view v = static_cast<size_t>(p.slot) < values.size() ? values[p.slot] : std::string_view{};
    out += p.place == Place::kText ? EscapeHtmlText(v) : EscapeHtmlAttribute(v);
  }
  return out;
}

}  // namespace brelt::web
