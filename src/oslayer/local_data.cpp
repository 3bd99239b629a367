// What the Windows seam reads rather than runs: the local vpn.conf, the
// client's subscription and the external address.
#include <fmt/format.h>

#include <system_error>

#include "oslayer/web.h"
#include "oslayer/windows_os.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::oslayer {
namespace {

using internal::webGet;

constexpr std::size_t kMaxConfBytes = 64 * 1024;
constexpr std::size_t kMaxSubscriptionBytes = 256 * 1024;
constexpr std::size_t kMaxAddressReplyBytes = 1024;

// The whole file, refused past `limit` bytes before it is read.
Result<std::string> readBounded(const std::string& path, std::size_t limit) {
  std::filesystem::path p = platform::Utf8ToPath(path);
  std::error_code ec;
  auto size = std::filesystem::file_size(p, ec);
  if (!ec && size > limit) return Failf("{}: файл больше {} байт", path, limit);
  return platform::ReadFile(p);
}

Result<std::string> fetchSubscription(const Context& ctx, const WindowsOSConfig& cfg) {
  BRELT_ASSIGN_OR_RETURN(internal::WebReply reply,
                         webGet(ctx, cfg.SubscriptionURL, cfg.WebTimeout, kMaxSubscriptionBytes));
  if (reply.status != 200) {
    return Failf("сервер {} ответил {}", internal::urlHost(cfg.SubscriptionURL), reply.status);
  }
  return std::move(reply.body);
}

}  // namespace

Result<std::string> WindowsOS::ClientConf(const Context&) {
  if (config_.ClientConfPath.empty()) return Fail("vpn.conf: путь к файлу не настроен");
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string text, readBounded(config_.ClientConfPath, kMaxConfBytes), "vpn.conf");
  return text;
}

// The server's copy is the current one; the installer's copy stands in for it
// while the server cannot be reached (the lock is on and the tunnel down).
Result<std::string> WindowsOS::Subscription(const Context& ctx) {
  bool haveURL = !config_.SubscriptionURL.empty();
  bool haveFile = !config_.SubscriptionFile.empty();
  if (!haveURL && !haveFile) return Fail("подписка: ни адрес подписки, ни её копия не настроены");
  std::optional<Error> fetchErr;
  if (haveURL) {
    auto fetched = fetchSubscription(ctx, config_);
    if (fetched.has_value()) return fetched;
    fetchErr = fetched.error();
  }
  std::error_code ec;
  if (haveFile && std::filesystem::exists(platform::Utf8ToPath(config_.SubscriptionFile), ec)) {
    BRELT_ASSIGN_OR_RETURN_WRAP(std::string text, readBounded(config_.SubscriptionFile, kMaxSubscriptionBytes),
                                "подписка");
    return text;
  }
  if (fetchErr) return FailWrap("подписка: с сервера не получена, копии рядом с профилем нет", *fetchErr);
  return Failf("подписка: копии {} нет", config_.SubscriptionFile);
}

Result<std::string> WindowsOS::ExternalIP(const Context& ctx) {
  if (config_.ExternalIPURL.empty()) return Fail("внешний адрес: сервис адреса не настроен");
  BRELT_ASSIGN_OR_RETURN_WRAP(internal::WebReply reply,
                              webGet(ctx, config_.ExternalIPURL, config_.WebTimeout, kMaxAddressReplyBytes),
                              "внешний адрес");
  if (reply.status != 200) {
    return Failf("внешний адрес: {} ответил {}", internal::urlHost(config_.ExternalIPURL), reply.status);
  }
  return std::move(reply.body);
}

}  // namespace brelt::oslayer
