// The read-only state routes: the lock and its rules, the external address,
// whether traffic leaves through the client's server and the delay to it,
// the user's key with its QR code, and the full self-test. Each asks the seam
// for raw output, parses it and replies through writeJSON; failures go
// through stateFail.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/base64.h"
#include "keyqr/keyqr.h"
#include "parse/client_conf.h"
#include "parse/external_ip.h"
#include "parse/protect_status.h"
#include "parse/selftest.h"
#include "parse/subscription.h"
#include "service/server.h"

namespace brelt::service {
namespace {

// Passed to stateFail to name what could not be obtained.
constexpr std::string_view kWhatProtect = "статус защиты";
constexpr std::string_view kWhatIP = "внешний адрес";
constexpr std::string_view kWhatKey = "ключ";
constexpr std::string_view kWhatSelfTest = "самопроверка";

// Limits the single connection made for the status route; the diagnostics report uses its own
// limit for each attempt.
constexpr auto kLatencyDeadline = std::chrono::seconds(3);
constexpr auto kSelfTestDeadline = std::chrono::seconds(180);
constexpr int kQRPixels = 512;

// What the status route learned: the lock for certain, the rest as far as
// the seam could tell.
struct StatusReply {
  // Only protect is required. The optional fields stay empty when their source failed, and notes
  // then says why.
  parse::ProtectStatus protect;
  std::optional<std::string> externalIP;
  std::optional<parse::ClientConf> server;
  std::optional<int64_t> latencyMs;
  std::vector<std::string> notes;

  // The keys "connected", "server" and "latency_ms" are present in each reply, with null for
  // unknown, while "external_ip" and "notes" are left out when there is nothing to say.
  void write(json::Writer& w) const {
    w.beginObject();
    w.member("protected", protect.Protected()).member("lock", protect.Lock());
    w.key("protection").beginObject();
    w.member("enabled", protect.FlagOn).member("pf_running", protect.PFRunning);
    w.member("rules_loaded", protect.RulesLoaded).member("main_anchor", protect.MainAnchor);
    w.endObject();
    w.key("connection").beginObject().key("connected");
    // Both addresses are needed for an answer. With either one missing the value is null, which a
    // client must not read as false.
    if (externalIP && server) {
      // Traffic counts as connected when it leaves with the server's own address.
      w.boolean(*externalIP == server->ServerIP);
    } else {
      w.null();
    }
    if (externalIP) w.member("external_ip", *externalIP);
    w.endObject();
    w.key("server");
    if (server) {
      w.beginObject().member("ip", server->ServerIP).member("port", server->EntryPort).endObject();
    } else {
      w.null();
    }
    w.key("latency_ms");
    if (latencyMs) {
      w.integer(*latencyMs);
    } else {
      w.null();
    }
    if (!notes.empty()) w.member("notes", notes);
    w.endObject();
  }
};

// An IPv6 address has colons of its own, so it is bracketed to keep the port apart: "::1" with 443
// gives "[::1]:443", while a text without a colon gives "host:443".
std::string joinHostPort(std::string_view ip, int64_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// The happ link as a PNG; nullopt (and a warning) when it cannot be drawn.
std::optional<std::string> drawKey(const log::Logger& logger, std::string_view link) {
  Result<std::string> png = keyqr::PNG(link, kQRPixels);
  if (png.has_value()) return std::move(*png);
  // keyqr's messages carry lengths and causes, never the link itself.
  logger.warn("QR не построен", {{"err", png.error().message()}});
  return std::nullopt;
}

}  // namespace

void Server::registerState(http::Router& r) {
  route(r, "GET", "/api/v1/status", &Server::handleStatus);
  route(r, "GET", "/api/v1/ip", &Server::handleIP);
  route(r, "GET", "/api/v1/key", &Server::handleKey);
  route(r, "GET", "/api/v1/key/qr.png", &Server::handleKeyQR);
  route(r, "GET", "/api/v1/selftest", &Server::handleSelfTest);
}

// The lock's state is the one thing this reply cannot do without, so failing to get or parse it
// fails the request. Any later failure only adds a note, and the reply is still 200.
void Server::handleStatus(const http::Request& req, http::Response& res) {
  Result<std::string> raw = priv_->ProtectStatus(req.ctx);
  // The last argument tells stateFail which step failed: false when the system call itself did,
  // true when its output could not be parsed.
  if (!raw.has_value()) return stateFail(res, kWhatProtect, raw.error(), false);
  Result<parse::ProtectStatus> protect = parse::ParseProtectStatus(*raw);
  if (!protect.has_value()) return stateFail(res, kWhatProtect, protect.error(), true);

  StatusReply reply;
  reply.protect = *protect;
  // Names declared in an if condition stay in scope in its else branches, which is why the last
  // branch can still use ip. The same pattern reads vpn.conf below.
  if (Result<std::string> ext = priv_->ExternalIP(req.ctx); !ext.has_value()) {
    reply.notes.emplace_back("внешний адрес недоступен");
  } else if (Result<std::string> ip = parse::ParseExternalIP(*ext); !ip.has_value()) {
    reply.notes.emplace_back("внешний адрес: неожиданный ответ");
  } else {
    reply.externalIP = std::move(*ip);
  }

  if (Result<std::string> conf = priv_->ClientConf(req.ctx); !conf.has_value()) {
    reply.notes.emplace_back("vpn.conf недоступен: сервер и задержка неизвестны");
  } else if (Result<parse::ClientConf> server = parse::ParseClientConf(*conf); !server.has_value()) {
    reply.notes.emplace_back("vpn.conf: неожиданный формат");
  } else {
    reply.server = std::move(*server);
    // Measured only once the server is known, and it can delay the reply by up to the three-second
    // limit.
    reply.latencyMs = latency(req.ctx, reply.server->ServerIP, reply.server->EntryPort);
    if (!reply.latencyMs) reply.notes.emplace_back("задержка не измерена: сервер не ответил");
  }
  writeJSON(res, 200, reply);
}

// Times one TCP connection, for both the status route and the diagnostics. It sets no limit of its
// own, so callers pass a context with a time-out.
std::optional<int64_t> Server::timedConnect(const Context& ctx, std::string_view ip, int64_t port) const {
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<http::Conn>> conn = dial_(ctx, "tcp", joinHostPort(ip, port));
  // A dialer that reports success but hands back a null connection counts as no answer.
  if (!conn.has_value() || !*conn) return std::nullopt;
  (*conn)->Close();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Rounds down to whole milliseconds: 12.9 ms gives 12, and a connection faster than 1 ms gives
  // 0. Zero is thus a real reading, and only nullopt means failure.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::optional<int64_t> Server::latency(const Context& ctx, std::string_view ip, int64_t port) const {
  return timedConnect(ctx.withTimeout(kLatencyDeadline), ip, port);
}

void Server::handleIP(const http::Request& req, http::Response& res) {
  Result<std::string> raw = priv_->ExternalIP(req.ctx);
  if (!raw.has_value()) return stateFail(res, kWhatIP, raw.error(), false);
  Result<std::string> ip = parse::ParseExternalIP(*raw);
  if (!ip.has_value()) return stateFail(res, kWhatIP, ip.error(), true);
  writeJSON(res, 200, [&ip](json::Writer& jw) { jw.beginObject().member("ip", *ip).endObject(); });
}

// On nullopt the error reply has already been written to res, so the caller must return without
// writing another.
std::optional<parse::Subscription> Server::subscription(const Context& ctx, http::Response& res) const {
  Result<std::string> raw = priv_->Subscription(ctx);
  if (!raw.has_value()) {
    stateFail(res, kWhatKey, raw.error(), false);
    return std::nullopt;
  }
  Result<parse::Subscription> sub = parse::ParseSubscription(*raw);
  if (!sub.has_value()) {
    stateFail(res, kWhatKey, sub.error(), true);
    return std::nullopt;
  }
  return std::move(*sub);
}

void Server::handleKey(const http::Request& req, http::Response& res) {
  std::optional<parse::Subscription> sub = subscription(req.ctx, res);
  if (!sub) return;
  // Drawn before any part of the reply is written, so a failure can still become a clean 500.
  std::optional<std::string> png = drawKey(log_, sub->HappLink);
  if (!png) return writeError(res, 500, "ключ: QR не построен");
  // The body holds the user's key, so no cache may keep a copy.
  res.SetHeader("Cache-Control", "no-store");
  writeJSON(res, 200, [&sub, &png](json::Writer& jw) {
    jw.beginObject();
    jw.member("happ_link", sub->HappLink).member("profile_name", sub->ProfileName);
    // The PNG is raw bytes, which JSON text cannot carry, hence the base64.
    jw.member("qr_png_base64", crypto::Base64Encode(*png));
    jw.member("vless_links", sub->VlessLinks);
    jw.endObject();
  });
}

// Draws the same link as handleKey but sends the image itself, so a page can use the address
// directly as an image source.
void Server::handleKeyQR(const http::Request& req, http::Response& res) {
  std::optional<parse::Subscription> sub = subscription(req.ctx, res);
  if (!sub) return;
  std::optional<std::string> png = drawKey(log_, sub->HappLink);
  if (!png) return writeError(res, 500, "ключ: QR не построен");
  res.SetHeader("Cache-Control", "no-store");
  res.Write(200, "image/png", std::move(*png));
}

// Never waits: if a self-test is running, the returned lock owns nothing. Callers must check
// owns_lock() and keep the lock alive until the run ends, since destroying it lets the next run
// start.
std::unique_lock<std::mutex> Server::trySelfRun() { return std::unique_lock<std::mutex>(selfRun_, std::try_to_lock); }

void Server::handleSelfTest(const http::Request& req, http::Response& res) {
  std::unique_lock<std::mutex> running = trySelfRun();
  if (!running.owns_lock()) return writeError(res, 409, "самопроверка уже идёт");
  // The lock above is held during this call, so a hung self-test would block later ones; the limit
  // bounds that to about 180 seconds.
  Result<oslayer::SelfTestRun> run = priv_->SelfTest(req.ctx.withTimeout(kSelfTestDeadline));
  if (!run.has_value()) return stateFail(res, kWhatSelfTest, run.error(), false);
  Result<parse::SelfTest> st = parse::ParseSelfTest(run->Output, run->ExitCode);
  // The exit code is parsed together with the output, so a non-zero code is not by itself a
  // failure here; only output the parser rejects is.
  if (!st.has_value()) return stateFail(res, kWhatSelfTest, st.error(), true);
  writeJSON(res, 200, *st);
}

}  // namespace brelt::service
