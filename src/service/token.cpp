/*
 * Makes the bearer token, writes it to its file and checks requests against it; failures to make
 * or store it come back as errors that name the step.
 */
#include "service/token.h"

#include <cstdint>
#include <vector>

#include "crypto/random.h"
#include "platform/files.h"

namespace brelt::service {

Result<std::string> NewToken() {
  auto token = crypto::RandomName(32);
  if (!token.has_value()) return FailWrap("service: не удалось получить случайные байты токена", token.error());
  return token;
}

Status WriteTokenFile(const std::filesystem::path& path, std::string_view token) {
  // A bare file name has no folder part, so there is no folder to check.
  if (path.has_parent_path()) {
    BRELT_TRY_WRAP(platform::EnsureOwnDir(path.parent_path()), "service: каталог токена");
  }
  BRELT_TRY_WRAP(platform::WriteFileAtomic(path, token, 0600), "service: файл токена");
  return Ok();
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of all positions: 0x61 against 0x63 leaves 0x02, and later equal
  // bytes cannot clear it. volatile keeps the compiler from cutting the loop short.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool tokenOK(const http::Request& req, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  std::string value = req.Header("Authorization");
  if (value.size() <= 6 || !value.starts_with(kScheme)) return false;
  std::string_view presented = std::string_view(value).substr(kScheme.size());
  if (presented.size() != token.size()) return false;
  return ConstantTimeEqual(presented, token);
}

}  // namespace brelt::service
