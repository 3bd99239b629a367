/*
 * Answers the read-only state routes from the shared Readings. A handler asks a reading for its
 * value and meets two layers of failure: no reading arrived, or one arrived and holds an error.
 * For most routes either one becomes the reply. The status route differs: only the lock's state
 * can fail it, while trouble with the address or the server becomes a note beside empty values.
 * The two key routes share one helper that fetches the key and draws its QR code, so they fail
 * alike.
 */
#include "service/state.h"

#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "diag/latency.h"
#include "keyqr/keyqr.h"
#include "service/reply.h"
#include "service/desktop_read.h"
#include "service/watchdog.h"

namespace brelt::service {
namespace {

constexpr std::string_view kWhatProtect = "статус защиты";
constexpr std::string_view kWhatIP = "внешний адрес";
constexpr std::string_view kWhatKey = "ключ";
constexpr std::string_view kWhatSelfTest = "самопроверка";

constexpr int kQRPixels = 512;

// What the status route learned: the lock for certain, the rest as far as
// the readings tell, and how old the oldest of them is.
struct StatusReply {
  parse::ProtectStatus protect;
  std::optional<std::string> externalIP;
  std::optional<parse::ClientConf> server;
  std::optional<int64_t> latencyMs;
  std::vector<std::string> notes;
  Age age{};
  std::optional<PassSeen> watchdog;

  // Unknown values take two shapes: connected, server, latency_ms and watchdog stay present and
  // turn null, while external_ip and notes are left out.
  void write(json::Writer& w) const {
    w.beginObject();
    w.member("protected", protect.Protected()).member("lock", protect.Lock());
    w.key("protection").beginObject();
    w.member("enabled", protect.FlagOn).member("pf_running", protect.PFRunning);
    w.member("rules_loaded", protect.RulesLoaded).member("main_anchor", protect.MainAnchor);
    w.endObject();
    w.key("connection").beginObject().key("connected");
    // Three outcomes: both known and equal gives true, both known and different gives false, one
    // missing gives null, so unknown is not reported as disconnected.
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
    writeAge(w, age);
    w.key("watchdog");
    if (watchdog) {
      w.beginObject();
      writePassMembers(w, watchdog->pass);
      writeAge(w, watchdog->age);
      w.endObject();
    } else {
      w.null();
    }
    w.endObject();
  }

  // Keeps the larger age: 5 s held and 12 s offered leaves 12 s.
  void older(Age other) { age = std::max(age, other); }

  // The outer check covers a reading that never came, the inner one a reading that ran and failed.
  // A failed one still has an age, so it counts towards the reply's.
  void addExternal(const std::expected<Observed<Result<std::string>>::Seen, Miss>& seen) {
    if (!seen) {
      notes.emplace_back("внешний адрес недоступен");
      return;
    }
    older(seen->age);
    if (seen->value.has_value()) {
      externalIP = *seen->value;
    } else if (seen->value.error().is(ErrUnexpectedFormat)) {
      notes.emplace_back("внешний адрес: неожиданный ответ");
    } else {
      notes.emplace_back("внешний адрес недоступен");
    }
  }

  void addServer(const std::expected<Observed<ServerReading>::Seen, Miss>& seen) {
    if (!seen || !seen->value.conf.has_value()) {
      const bool garbled = seen && seen->value.conf.error().is(ErrUnexpectedFormat);
      notes.emplace_back(garbled ? "vpn.conf: неожиданный формат" : "vpn.conf недоступен: сервер и задержка неизвестны");
      if (seen) older(seen->age);
      return;
    }
    older(seen->age);
    // Stored before the samples are looked at, so the server is still named when there are none.
    server = *seen->value.conf;
    if (seen->value.samplesMs.empty()) {
      notes.emplace_back("задержка не измерена: сервер не ответил");
    } else {
      latencyMs = diag::MedianMs(seen->value.samplesMs);
    }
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
  Age age;
};

// The user's key with its QR code, or the reply that says why there is none.
std::expected<DrawnKey, http::Response> drawnKey(Readings& readings, const log::Logger& logger,
                                                 const http::Request& req) {
  // There are three ways to fail: nothing read yet, a reading that holds an error, and a link that
  // cannot be drawn.
  auto seen = readings.key.Get(req.ctx, WantOf(req));
  if (!seen) return std::unexpected(stillReading(kWhatKey));
  if (!seen->value.has_value()) return std::unexpected(stateFail(logger, kWhatKey, seen->value.error()));
  std::optional<std::string> png = drawKey(logger, seen->value->HappLink);
  if (!png) return std::unexpected(errorReply(500, "ключ: QR не построен"));
  // The subscription is moved out only after drawKey has used its HappLink.
  return DrawnKey{std::move(*seen->value), std::move(*png), seen->age};
}

}  // namespace

// The handlers capture this, so the State must stay in place and alive as long as the table is
// used.
void State::registerState(RouteTable& t) {
  t.push_back({"GET", "/api/v1/status", Guard::Token, [this](const http::Request& r) { return handleStatus(r); }});
  t.push_back({"GET", "/api/v1/ip", Guard::Token, [this](const http::Request& r) { return handleIP(r); }});
  t.push_back({"GET", "/api/v1/key", Guard::Token, [this](const http::Request& r) { return handleKey(r); }});
  t.push_back({"GET", "/api/v1/key/qr.png", Guard::Token, [this](const http::Request& r) { return handleKeyQR(r); }});
  t.push_back({"GET", "/api/v1/selftest", Guard::Token, [this](const http::Request& r) { return handleSelfTest(r); }});
}

// Begin is called for all three before the first Get, as a Get may wait: waits of 2, 3 and 4
// seconds then overlap to about 4 instead of adding up to 9.
http::Response State::handleStatus(const http::Request& req) const {
  const Want want = WantOf(req);
  // The three readings run side by side when they have to run at all.
  readings_.protect.Begin(want);
  readings_.external.Begin(want);
  readings_.server.Begin(want);

  auto protect = readings_.protect.Get(req.ctx, want);
  // Without the lock's state there is no status to report, so a failure here or on the next line
  // ends the request; the other two readings cannot do that.
  if (!protect) return stillReading(kWhatProtect);
  if (!protect->value.has_value()) return stateFail(log_, kWhatProtect, protect->value.error());

  StatusReply reply;
  reply.protect = *protect->value;
  reply.age = protect->age;
  // What the status cannot learn becomes a note, in this order.
  reply.addExternal(readings_.external.Get(req.ctx, want));
  reply.addServer(readings_.server.Get(req.ctx, want));
  // Asked for without a context or a wanted freshness: this is a pass handed over earlier by the
  // loop or by the heal route, and its age stays out of the reply's own.
  reply.watchdog = readings_.LastPass();
  return jsonReply(200, reply);
}

// Here the address is the whole answer, so a failure that status would turn into a note becomes an
// error reply.
http::Response State::handleIP(const http::Request& req) const {
  auto ip = readings_.external.Get(req.ctx, WantOf(req));
  if (!ip) return stillReading(kWhatIP);
  if (!ip->value.has_value()) return stateFail(log_, kWhatIP, ip->value.error());
  return jsonReply(200, [&ip](json::Writer& jw) {
    jw.beginObject().member("ip", *ip->value);
    writeAge(jw, ip->age);
    jw.endObject();
  });
}

http::Response State::handleKey(const http::Request& req) const {
  auto key = drawnKey(readings_, log_, req);
  if (!key.has_value()) return std::move(key.error());
  http::Response res;
  // Tells HTTP caches not to store the key.
  res.SetHeader("Cache-Control", "no-store");
  writeJSON(res, 200, [&key](json::Writer& jw) {
    jw.beginObject();
    jw.member("happ_link", key->sub.HappLink).member("profile_name", key->sub.ProfileName);
    // The image is binary, so it travels in JSON as Base64 text; the PNG route sends the same
    // bytes raw.
    jw.member("qr_png_base64", crypto::Base64Encode(key->png));
    jw.member("vless_links", key->sub.VlessLinks);
    writeAge(jw, key->age);
    jw.endObject();
  });
  return res;
}

http::Response State::handleKeyQR(const http::Request& req) const {
  auto key = drawnKey(readings_, log_, req);
  if (!key.has_value()) return std::move(key.error());
  http::Response res;
  res.SetHeader("Cache-Control", "no-store");
  res.Write(200, "image/png", std::move(key->png));
  return res;
}

http::Response State::handleSelfTest(const http::Request& req) const {
  // A run goes on when its caller leaves; the next caller gets its result.
  auto run = readings_.selftest.Get(req.ctx, Want::Fresh, /*share=*/false);
  // With sharing off a second caller does not join a running self-test and is told so with 409;
  // another miss gets the common still-reading reply.
  if (!run) return run.error() == Miss::Busy ? errorReply(409, "самопроверка уже идёт") : stillReading(kWhatSelfTest);
  if (!run->value.has_value()) return stateFail(log_, kWhatSelfTest, run->value.error());
  return jsonReply(200, *run->value);
}

}  // namespace brelt::service
