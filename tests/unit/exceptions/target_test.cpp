#include "exceptions/target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace brelt::exceptions {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;

TEST(NormalizeTarget, CanonicalForms) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"  HTTPS://Example.COM:8443/path?q=1#top  ", "example.com"},
      {"example.com.", "example.com"},
      {"http://example.com", "example.com"},
      {"HtTp://Sub.Example.com/", "sub.example.com"},
      {"example.com?x=1", "example.com"},
      {"example.com#frag", "example.com"},
      {"example.com:99999", "example.com"},
      {"example.com:0080", "example.com"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"http://10.1.2.3/24", "10.1.2.0/24"},
      {"1.2.3.4/33", "1.2.3.4/32"},
      {"1.2.3.4/08", "1.2.3.4/32"},
      {"10.1.2.3:443", "10.1.2.3/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"5.8.1.1/16", "5.8.0.0/16"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"123.example", "123.example"},
      {"1-a.b-2.c", "1-a.b-2.c"},
      {"\u00a0example.com\u3000", "example.com"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeTarget(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(NormalizeTarget, RefusalsWrapTheSentinelWithTheStepsText) {
  std::string longLabel(64, 'a');
  std::string name253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                        std::string(61, 'd');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string in;
    std::string why;
  } cases[] = {
      {"", "пусто"},
      {"   \t ", "пусто"},
      {":80", "пусто"},
      {".", "пусто"},
      {"http://", "пусто"},
      {"https://#", "пусто"},
      {"ftp://example.com", "схема \"ftp\" не поддерживается"},
      {"FTP://example.com", "схема \"ftp\" не поддерживается"},
      {"user@example.com", "логин в адресе не нужен"},
      {"https://user:pass@example.com/x", "логин в адресе не нужен"},
      {"example.com:", "после «:» должен быть порт"},
      {"example.com:http", "после «:» должен быть порт"},
      {"1.2.3", "это не IPv4-адрес"},
      {"01.2.3.4", "это не IPv4-адрес"},
      {"256.1.1.1", "это не IPv4-адрес"},
      {"1.2.3.4.5", "это не IPv4-адрес"},
      {"2001:db8::1:80", "поддерживается только IPv4"},
      {"2001:db8::1:80/64", "поддерживается только IPv4"},
      {"localhost", "нужен адрес сайта (example.com), IPv4-адрес (203.0.113.5) или сеть (10.0.0.0/8)"},
      {"a..b", "пустая или слишком длинная часть имени"},
      {longLabel + ".com", "пустая или слишком длинная часть имени"},
      {"-a.com", "часть имени не может начинаться или кончаться дефисом"},
      {"a-.com", "часть имени не может начинаться или кончаться дефисом"},
      {"a_b.com", "недопустимый символ \"_\""},
      {"a b.com", "недопустимый символ \" \""},
      {"пример.рф", "русские буквы — в виде xn-- (punycode)"},
      {"ПРИМЕР.рф", "русские буквы — в виде xn-- (punycode)"},
      {name253 + "e", "слишком длинный"},
      {"[::1]:443", "нужен адрес сайта (example.com), IPv4-адрес (203.0.113.5) или сеть (10.0.0.0/8)"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeTarget(c.in);
    EXPECT_THAT(r, FailsWith(ErrBadTarget)) << c.in;
    EXPECT_THAT(r, FailsWithMessage("некорректный адрес: " + c.why)) << c.in;
  }
  // 253 bytes is still a name; 254 is not.
  EXPECT_EQ(NormalizeTarget(name253).value_or(""), name253);
  EXPECT_EQ(NormalizeTarget(name253 + ".").value_or(""), name253);
}

TEST(NormalizeTarget, IsIdempotent) {
  for (std::string_view in : {"HTTPS://Example.COM:8443/x", "10.1.2.3/8", "10.9.9.9", "a.b.c.example.org."}) {
    auto once = NormalizeTarget(in);
    ASSERT_TRUE(once.has_value()) << in;
    EXPECT_EQ(NormalizeTarget(*once).value_or("?"), *once);
  }
}

}  // namespace
}  // namespace brelt::exceptions
