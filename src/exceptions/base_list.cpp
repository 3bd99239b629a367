/*
 * Turns the bytes of ru.txt into a BaseList: the hash is taken over the raw bytes, then each line
 * is stripped of blanks and comment and read as a network or, failing that, as a single address.
 * One line that is neither fails the whole list.
 */
#include "exceptions/base_list.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"

namespace brelt::exceptions {

namespace {

// What is left of a line once blanks and a "#" comment are gone.
std::string_view content(std::string_view line) {
  line = strings::TrimUnicodeSpace(line);
  size_t hash = line.find('#');
  if (hash != std::string_view::npos) line = strings::TrimUnicodeSpace(line.substr(0, hash));
  return line;
}

}  // namespace

Result<BaseList> ParseBase(std::string_view bytes) {
  BaseList list;
  list.sha256 = crypto::HexEncode(crypto::Sha256(bytes));
  int64_t lineNo = 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The limit applies to the raw line, blanks and comment included. lineNo still counts only the
    // lines before this one, hence the + 1 in the message.
    if (line.size() > kMaxBaseLine) {
      return Failf("база ru.txt: строка {} длиннее {} байт", lineNo + 1, kMaxBaseLine);
    }
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++lineNo;
    std::string_view text = content(line);
    if (text.empty()) continue;
    auto net = ParseNetwork(text);
    if (!net) net = ParseAddressNetwork(text);
    if (!net) return Failf("база ru.txt, строка {}: не сеть и не адрес", lineNo);
    list.networks.push_back(*net);
  }
  // A file holding nothing but blanks and comments ends here too.
  if (list.networks.empty()) return Fail("база ru.txt пуста");
  list.count = static_cast<int64_t>(list.networks.size());
  return list;
}

}  // namespace brelt::exceptions
