#include "update/repeated_members.h"

#include <set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "base/strings.h"

namespace brelt::update {
namespace {

// The name as the outermost object's members are matched: ASCII letters in
// lower case, and the two non-ASCII letters that fold into ASCII ones.
std::string foldName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto [r, len] = strings::DecodeRune(name);
    if (r == 0x212A) {
      out += 'k';
    } else if (r == 0x017F) {
      out += 's';
    } else if (r >= 'A' && r <= 'Z') {
      out += static_cast<char>(r - 'A' + 'a');
    } else {
      out.append(name.substr(0, len));
    }
    name.remove_prefix(len);
  }
  return out;
}

// Receives the parser's events and keeps the member names seen in every open
// object; only keys matter, every other event is accepted as it comes.
struct NameCollector {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  std::vector<std::set<std::string>> open;
  std::string key;
  std::optional<std::string> repeated;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    open.pop_back();
    return true;
  }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    key.append(s.data(), s.size());
    std::string name = open.size() == 1 ? foldName(key) : key;
    if (!open.back().insert(std::move(name)).second && !repeated) repeated = key;
    key.clear();
    if (repeated) ec = boost::json::error::syntax;  // nothing after the first repeat matters
    return !repeated;
  }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(int64_t, sv, ec_t&) { return true; }
  bool on_uint64(uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

}  // namespace

std::optional<std::string> repeatedMember(std::string_view text) {
  try {
    boost::json::parse_options opt;
    opt.max_depth = 64;
    boost::json::basic_parser<NameCollector> p(opt);
    boost::json::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    return p.handler().repeated;
  } catch (const std::exception&) {
    // Only allocation failures reach here; the reader refuses such text too.
    return std::nullopt;
  }
}

}  // namespace brelt::update
