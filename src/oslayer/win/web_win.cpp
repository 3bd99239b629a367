// The Windows web request: WinHTTP in synchronous mode, redirects off.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "oslayer/web.h"

namespace brelt::oslayer::internal {
namespace {

// Owns one WinHTTP handle and closes it on scope exit. Copying is deleted so that no handle is
// closed twice. webGet declares session, connection and request in that order, so they are closed
// in reverse, children before parents.
class Inet {
 public:
  explicit Inet(HINTERNET h = nullptr) : h_(h) {}
  Inet(const Inet&) = delete;
  Inet& operator=(const Inet&) = delete;
  ~Inet() {
    if (h_) WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// The first conversion call only measures, the second fills the string. Empty text returns early
// because the API treats a zero length as an error.
std::wstring webWide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string webUtf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// WinHTTP's own error codes have no text in the system's message table.
std::string winhttpError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "время ожидания истекло";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "имя не разрешилось";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "не удалось соединиться";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "соединение оборвалось";
    case ERROR_WINHTTP_SECURE_FAILURE:
    // Every certificate code listed here shares one text, so the exact cause is not reported.
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "сертификат сервера не прошёл проверку";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "адрес не разобран";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "запрос отменён";
    default:
      return fmt::format("ошибка WinHTTP {}", code);
  }
}

// The earlier of the time-out and the context's deadline, at least 1 ms (0
// would mean no time-out to WinHTTP).
int timeoutMs(const Context& ctx, std::chrono::milliseconds timeout) {
  // Rounding up keeps a fraction of a millisecond from becoming 0: with a time-out of 5000 ms and
  // 1200.3 ms left, the result is 1201. A deadline already past is raised to 1 by the clamp below.
  auto ms = timeout;
  if (auto left = ctx.remaining()) ms = std::min(ms, std::chrono::ceil<std::chrono::milliseconds>(*left));
  return static_cast<int>(std::clamp<long long>(ms.count(), 1, 0x7fffffff));
}

struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 0;
  bool secure = false;
};

// `host` serves only the error text; the host to connect to comes from WinHTTP's own parsing.
Result<Target> crack(std::string_view url, const std::string& host) {
  std::wstring wide = webWide(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // A length of -1 with a null pointer asks WinHttpCrackUrl to point into the given text instead
  // of copying. The parts are therefore not terminated and are valid only while `wide` lives, so
  // they are copied below by length.
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &uc) ||
      (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)) {
    return Failf("веб-запрос к {}: адрес не разобран (нужен http:// или https://)", host.empty() ? "?" : host);
  }
  Target t;
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  t.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  // The extra info is what follows the path, starting at "?" or "#": "/a?b=1" arrives as "/a" and
  // "?b=1" and is joined again here.
  t.path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (t.path.empty()) t.path = L"/";
  // WinHTTP fills in the scheme's default port, 80 or 443, when the address names none.
  t.port = uc.nPort;
  t.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  return t;
}

std::string header(HINTERNET req, DWORD what) {
  DWORD size = 0;
  // This call is meant to fail: with no buffer it reports the needed size in bytes. A header that
  // is absent gives a different error, and the result is then empty, as it is for a value over 16
  // KiB.
  WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 16 * 1024) return {};
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // The first size counted the terminating null, but after success `size` leaves it out, so this
  // drops it: with two-byte characters, "/a" needs 6 bytes at first and reports 4 here.
  value.resize(size / sizeof(wchar_t));
  return webUtf8(value);
}

}  // namespace

Result<WebReply> webGet(const Context& ctx, std::string_view url, std::chrono::milliseconds timeout,
                        std::size_t maxBody) {
  const std::string host = urlHost(url);
  // Reads GetLastError when called, so it must be called straight after the failed step, before
  // another API call can overwrite the code. In a return statement the message is built before the
  // handles close.
  auto fail = [&host](std::string_view step) {
    return Failf("веб-запрос к {}: {}: {}", host, step, winhttpError(GetLastError()));
  };
  if (ctx.done()) return Fail(Error::wrap(fmt::format("веб-запрос к {}", host), ctx.err()));
  BRELT_ASSIGN_OR_RETURN(Target t, crack(url, host));

  Inet session(WinHttpOpen(L"brelt", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail("сессия");
  int ms = timeoutMs(ctx, timeout);
  // The four values limit name resolution, connecting, sending and receiving, each separately.
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  Inet conn(WinHttpConnect(session.get(), t.host.c_str(), t.port, 0));
  if (!conn) return fail("соединение");
  Inet req(WinHttpOpenRequest(conn.get(), L"GET", t.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, t.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!req) return fail("запрос");
  // With redirects off, a 3xx reply comes back as it is, with its status and Location for the
  // caller. Both options must be set before the request is sent.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);

  if (!WinHttpSendRequest(req.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return fail("отправка");
  }
  if (!WinHttpReceiveResponse(req.get(), nullptr)) return fail("ответ");
  WebReply reply;
  DWORD status = 0, size = sizeof status;
  // The number flag makes WinHTTP write the status as a DWORD instead of text.
  if (!WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return fail("код ответа");
  }
  reply.status = static_cast<int>(status);
  reply.location = header(req.get(), WINHTTP_QUERY_LOCATION);
  std::vector<char> chunk(16 * 1024);
  for (;;) {
    // Checked before each read, so a cancelled context ends a long body between chunks.
    if (ctx.done()) return Fail(Error::wrap(fmt::format("веб-запрос к {}", host), ctx.err()));
    DWORD got = 0;
    if (!WinHttpReadData(req.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got)) return fail("чтение");
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) break;
    reply.body.append(chunk.data(), got);
    // Checked after each chunk, so the body in memory exceeds maxBody by at most one chunk of 16
    // KiB before the request is given up.
    if (reply.body.size() > maxBody) return Failf("веб-запрос к {}: ответ длиннее {} байт", host, maxBody);
  }
  return reply;
}

}  // namespace brelt::oslayer::internal
