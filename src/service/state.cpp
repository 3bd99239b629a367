#include "service/state.h"

#include <chrono>
#include <expected>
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
#include "service/reply.h"
#include "service/seam_read.h"

namespace brelt::service {
namespace {

constexpr std::string_view kWhatProtect = "статус защиты";
constexpr std::string_view kWhatIP = "внешний адрес";
constexpr std::string_view kWhatKey = "ключ";
constexpr std::string_view kWhatSelfTest = "самопроверка";

constexpr auto kLatencyDeadline = std::chrono::seconds(3);
constexpr int kQRPixels = 512;

// What the status route learned: the lock for certain, the rest as far as
// the seam could tell.
struct StatusReply {
  parse::ProtectStatus protect;
  std::optional<std::string> externalIP;
  std::optional<parse::ClientConf> server;
  std::optional<int64_t> latencyMs;
  std::vector<std::string> notes;

  void write(json::Writer& w) const {
    w.beginObject();
    w.member("protected", protect.Protected()).member("lock", protect.Lock());
    w.key("protection").beginObject();
    w.member("enabled", protect.FlagOn).member("pf_running", protect.PFRunning);
    w.member("rules_loaded", protect.RulesLoaded).member("main_anchor", protect.MainAnchor);
    w.endObject();
    w.key("connection").beginObject().key("connected");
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

// The happ link as a PNG; nullopt (and a warning) when it cannot be drawn.
std::optional<std::string> drawKey(const log::Logger& logger, std::string_view link) {
  Result<std::string> png = keyqr::PNG(link, kQRPixels);
  if (png.has_value()) return std::move(*png);
  // keyqr's messages carry lengths and causes, never the link itself.
  logger.warn("QR не построен", {{"err", png.error().message()}});
  return std::nullopt;
}

struct DrawnKey {
  parse::Subscription sub;
  std::string png;
};

// The user's key with its QR code, or the reply that says why there is none.
std::expected<DrawnKey, http::Response> drawnKey(oslayer::OS& os, const log::Logger& logger, const Context& ctx) {
  Result<parse::Subscription> sub =
      ReadSeam(os.Subscription(ctx), [](const std::string& raw) { return parse::ParseSubscription(raw); });
  if (!sub.has_value()) return std::unexpected(stateFail(logger, kWhatKey, sub.error()));
  std::optional<std::string> png = drawKey(logger, sub->HappLink);
  if (!png) return std::unexpected(errorReply(500, "ключ: QR не построен"));
  return DrawnKey{std::move(*sub), std::move(*png)};
}

}  // namespace

void State::registerState(RouteTable& t) {
  t.push_back({"GET", "/api/v1/status", Guard::Token, [this](const http::Request& r) { return handleStatus(r); }});
  t.push_back({"GET", "/api/v1/ip", Guard::Token, [this](const http::Request& r) { return handleIP(r); }});
  t.push_back({"GET", "/api/v1/key", Guard::Token, [this](const http::Request& r) { return handleKey(r); }});
  t.push_back({"GET", "/api/v1/key/qr.png", Guard::Token, [this](const http::Request& r) { return handleKeyQR(r); }});
  t.push_back({"GET", "/api/v1/selftest", Guard::Token, [this](const http::Request& r) { return handleSelfTest(r); }});
}

http::Response State::handleStatus(const http::Request& req) const {
  Result<parse::ProtectStatus> protect =
      ReadSeam(priv_->ProtectStatus(req.ctx), [](const std::string& raw) { return parse::ParseProtectStatus(raw); });
  if (!protect.has_value()) return stateFail(log_, kWhatProtect, protect.error());

  StatusReply reply;
  reply.protect = *protect;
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
    reply.latencyMs = latency(req.ctx, reply.server->ServerIP, reply.server->EntryPort);
    if (!reply.latencyMs) reply.notes.emplace_back("задержка не измерена: сервер не ответил");
  }
  return jsonReply(200, reply);
}

std::optional<int64_t> State::latency(const Context& ctx, std::string_view ip, int64_t port) const {
  return timedConnect(dial_, ctx.withTimeout(kLatencyDeadline), ip, port);
}

http::Response State::handleIP(const http::Request& req) const {
  Result<std::string> ip =
      ReadSeam(priv_->ExternalIP(req.ctx), [](const std::string& raw) { return parse::ParseExternalIP(raw); });
  if (!ip.has_value()) return stateFail(log_, kWhatIP, ip.error());
  return jsonReply(200, [&ip](json::Writer& jw) { jw.beginObject().member("ip", *ip).endObject(); });
}

http::Response State::handleKey(const http::Request& req) const {
  auto key = drawnKey(*priv_, log_, req.ctx);
  if (!key.has_value()) return std::move(key.error());
  http::Response res;
  res.SetHeader("Cache-Control", "no-store");
  writeJSON(res, 200, [&key](json::Writer& jw) {
    jw.beginObject();
    jw.member("happ_link", key->sub.HappLink).member("profile_name", key->sub.ProfileName);
    jw.member("qr_png_base64", crypto::Base64Encode(key->png));
    jw.member("vless_links", key->sub.VlessLinks);
    jw.endObject();
  });
  return res;
}

http::Response State::handleKeyQR(const http::Request& req) const {
  auto key = drawnKey(*priv_, log_, req.ctx);
  if (!key.has_value()) return std::move(key.error());
  http::Response res;
  res.SetHeader("Cache-Control", "no-store");
  res.Write(200, "image/png", std::move(key->png));
  return res;
}

http::Response State::handleSelfTest(const http::Request& req) const {
  std::unique_lock<std::mutex> running = selfRun_.trySelfRun();
  if (!running.owns_lock()) return errorReply(409, "самопроверка уже идёт");
  Result<parse::SelfTest> st =
      ReadSeam(priv_->SelfTest(req.ctx.withTimeout(kSelfTestTimeout)),
               [](const oslayer::SelfTestRun& run) { return parse::ParseSelfTest(run.Output, run.ExitCode); });
  if (!st.has_value()) return stateFail(log_, kWhatSelfTest, st.error());
  return jsonReply(200, *st);
}

}  // namespace brelt::service
