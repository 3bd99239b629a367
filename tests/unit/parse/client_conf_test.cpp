/*
 * Feeds configuration text of KEY=value lines to the parser and compares the result with two
 * tables, one of accepted texts and one of refused ones. An accepted text gives an address in
 * canonical form and a port, which is 443 when the text has no port line. A refused text must give
 * one exact message, so a change of wording in the parser needs a change here. The cases share no
 * state and can be reordered freely.
 */
#include "parse/client_conf.h"

#include <gtest/gtest.h>

namespace brelt::parse {
namespace {

struct ConfCase {
  std::string_view name;
  std::string_view text;
  std::string_view ip;
  int64_t port;
};

TEST(ParseClientConf, Values) {
  // In the mixed case '"2001:DB8::7"' sheds both layers of quotes and is lowercased, and ""'65535'
  // joins to 65535, the highest port accepted. "+0443" is read as decimal 443, not as octal.
  const ConfCase cases[] = {
      {"export and double quotes", "export SERVER_IP=\"203.0.113.7\"\n", "203.0.113.7", 443},
      {"port in apostrophes", "SERVER_IP=203.0.113.7\nENTRY_PORT='8443'\n", "203.0.113.7", 8443},
      {"mixed quotes, blanks, CRLF",
       "# vpn.conf\r\n\r\n  SERVER_IP = '\"2001:DB8::7\"' \r\nexport ENTRY_PORT=\"\"'65535'\r\n", "2001:db8::7",
       65535},
      {"zone kept", "SERVER_IP=fe80::1%eth0", "fe80::1%eth0", 443},
      {"mapped form kept", "SERVER_IP=::ffff:203.0.113.7", "::ffff:203.0.113.7", 443},
      {"later value wins", "SERVER_IP=1.1.1.1\nENTRY_PORT=1\nSERVER_IP=2.2.2.2\nENTRY_PORT=2", "2.2.2.2", 2},
      {"other keys and junk skipped",
       "UUID=abc\nno equals sign here\n#SERVER_IP=bad\nSERVER_IP_V6=bad\nSERVER_IP=9.9.9.9\nexport\n", "9.9.9.9", 443},
      {"port with sign and zeros", "SERVER_IP=9.9.9.9\nENTRY_PORT=+0443", "9.9.9.9", 443},
      {"value keeps its equals signs after the first", "SERVER_IP=9.9.9.9\nPUBKEY=abc==", "9.9.9.9", 443},
  };
  for (const auto& c : cases) {
    Result<ClientConf> got = ParseClientConf(c.text);
    // Must be an ASSERT: the lines below dereference the result, which holds no value after an
    // error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ServerIP, c.ip) << c.name;
    EXPECT_EQ(got->EntryPort, c.port) << c.name;
  }
}

TEST(ParseClientConf, Errors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "vpn.conf: нет SERVER_IP"},
      {"# only comments\n# SERVER_IP=1.2.3.4\n\n", "vpn.conf: нет SERVER_IP"},
      {"ENTRY_PORT=443", "vpn.conf: нет SERVER_IP"},
      {"SERVER_IP=vpn.example.com", "vpn.conf: SERVER_IP не IP-адрес"},
      {"SERVER_IP=", "vpn.conf: SERVER_IP не IP-адрес"},
      {"SERVER_IP=1.2.3.4 # comment", "vpn.conf: SERVER_IP не IP-адрес"},
      {"SERVER_IP=1.2.3.4\nSERVER_IP=01.2.3.4", "vpn.conf: SERVER_IP не IP-адрес"},
      {"SERVER_IP=1.2.3.4\nENTRY_PORT=0", "vpn.conf: ENTRY_PORT не порт"},
      {"SERVER_IP=1.2.3.4\nENTRY_PORT=65536", "vpn.conf: ENTRY_PORT не порт"},
      {"SERVER_IP=1.2.3.4\nENTRY_PORT=99999999999999999999999", "vpn.conf: ENTRY_PORT не порт"},
      {"SERVER_IP=1.2.3.4\nENTRY_PORT=-1", "vpn.conf: ENTRY_PORT не порт"},
      {"SERVER_IP=1.2.3.4\nENTRY_PORT=", "vpn.conf: ENTRY_PORT не порт"},
      {"SERVER_IP=1.2.3.4\nENTRY_PORT=44 3", "vpn.conf: ENTRY_PORT не порт"},
      {"ENTRY_PORT=abc\nSERVER_IP=1.2.3.4", "vpn.conf: ENTRY_PORT не порт"},
  };
  for (const auto& [text, want] : cases) {
    Result<ClientConf> got = ParseClientConf(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace brelt::parse
