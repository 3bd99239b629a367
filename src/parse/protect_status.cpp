/*
 * Matches each line of a status report against a table of four rows, each naming its prefix, its
 * two allowed values and the field it sets. ParseProtectStatus also records which rows it has
 * seen, because a field left at its default false would otherwise look like a reported "off".
 */
#include "parse/protect_status.h"

#include <array>

#include "base/strings.h"
#include "parse/text.h"

namespace brelt::parse {
namespace {

struct Row {
  std::string_view prefix;  // with its trailing blank
  std::string_view on;
  std::string_view off;
  bool ProtectStatus::*field;
};

constexpr std::array<Row, 4> kRows{{
    {"флаг: ", "включена", "выключена", &ProtectStatus::FlagOn},
    {"pf: ", "работает", "ВЫКЛЮЧЕН", &ProtectStatus::PFRunning},
    {"правила: ", "загружены", "НЕ загружены", &ProtectStatus::RulesLoaded},
    {"главный набор pf: ", "якорь com.apple/* на месте", "якоря com.apple/* НЕТ, наши правила не действуют",
     &ProtectStatus::MainAnchor},
}};

}  // namespace

Result<ProtectStatus> ParseProtectStatus(std::string_view output) {
  ProtectStatus st;
  std::array<bool, kRows.size()> seen{};
  LineReader lines(output);
  while (std::optional<std::string_view> next = lines.next()) {
    std::string_view line = *next;
    for (size_t i = 0; i < kRows.size(); ++i) {
      const Row& row = kRows[i];
      // The prefix must open the line, so the "pf: " row does not catch "главный набор pf: ",
      // which contains the same text further on.
      if (!line.starts_with(row.prefix)) continue;
      std::string_view rest = line.substr(row.prefix.size());
      // The rest is compared whole, so extra text after a known value is an error rather than a
      // guess.
      if (rest != row.on && rest != row.off) {
        return Failf("protect.sh status: неизвестное значение в строке {}", strings::Quote(line));
      }
      st.*row.field = rest == row.on;
      seen[i] = true;
      break;
    }
  }
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (seen[i]) continue;
    // Drops the prefix's trailing blank for the message: "pf: " is shown as "pf:".
    std::string_view name = kRows[i].prefix.substr(0, kRows[i].prefix.size() - 1);
    return Failf("protect.sh status: нет строки {} (формат вывода изменился или скрипт упал)", strings::Quote(name));
  }
  return st;
}

}  // namespace brelt::parse
