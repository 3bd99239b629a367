#include "service/server.h"

#include <chrono>
#include <ranges>

#include <fmt/format.h>

#include "brelt/build_config.h"
#include "command/channel.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "serverswap/swapper.h"
#include "service/command_route.h"
#include "service/diagnostics.h"
#include "service/feature_routes.h"
#include "service/readings.h"
#include "service/state.h"
#include "service/token.h"
#include "service/watchdog.h"
#include "service/window.h"

namespace brelt::service {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(3);
constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);

DialFunc defaultDial() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    return http::Dial(ctx.withTimeout(kDialTimeout), network, address);
  };
}

web::Page pageValues(const std::optional<schema::Client>& client, const std::string& token, std::string reopenHint) {
  web::Page page;
  page.ReopenHint = std::move(reopenHint);
  if (client) {
    page.Brand = client->Brand.Name;
    page.ClientName = client->Brand.ClientName;
    page.Domain = client->Domain;
  } else {
    page.Brand = "VPN-брельт";
    page.ClientName = "данные клиента не загружены";
  }
  page.Version = build::kVersion;
  page.Token = token;
  return page;
}

// A token file left behind is rewritten at the next start; until then the
// warning is the only sign that a secret stayed on disk.
void removeToken(const std::filesystem::path& p, const log::Logger& logger) {
  if (auto st = platform::RemoveFile(p); !st.has_value()) {
    logger.warn("файл токена не удалён", {{"err", st.error().message()}});
  }
}

// Why a request names its target ambiguously (RFC 9112, 3.2): more than one
// Host header, or an absolute-form target whose authority (the bytes
// SplitTarget drops before the path) is not exactly the service address;
// empty when it does not.
std::string_view authorityFault(const http::Request& req, std::string_view addr) {
  if (req.headers.Values("Host").size() > 1) return "больше одного заголовка Host";
  std::optional<std::string_view> authority = http::TargetAuthority(req.target);
  if (authority && *authority != addr) return "адрес в строке запроса не адрес службы";
  return {};
}

}  // namespace

std::string_view GuardName(Guard g) {
  switch (g) {
    case Guard::Token: return "токен";
    case Guard::Session: return "сессия окна";
    case Guard::Ticket: return "билет запуска";
    case Guard::Envelope: return "подписанный конверт";
    case Guard::None: return "нет";
  }
  return "?";
}

Result<std::filesystem::path> DefaultTokenPath() {
  BRELT_ASSIGN_OR_RETURN(std::filesystem::path dir, platform::BreltConfigDir());
  return dir / "service-token";
}

Server::Server() = default;

Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.Privileged) return Fail("service: не задана связь с системой (Privileged)");
  log::Logger logger = cfg.Logger.value_or(log::Logger());
  std::filesystem::path tokenPath = cfg.TokenPath;
  if (tokenPath.empty()) {
    BRELT_ASSIGN_OR_RETURN_WRAP(tokenPath, DefaultTokenPath(), "service: конфиг-каталог пользователя");
  }
  BRELT_ASSIGN_OR_RETURN(std::string token, NewToken());
  BRELT_TRY(WriteTokenFile(tokenPath, token));

  std::unique_ptr<Server> s(new Server());
  http::ServerOptions opts;
  opts.port = cfg.Port;
  opts.readHeaderTimeout = kReadHeaderTimeout;
  opts.onLimitReached = [logger](std::size_t limit) {
    logger.warn("занято предельное число соединений: новые ждут, пока одно из них закроется",
                {{"limit", limit}});
  };
  Server* raw = s.get();
  auto listened = http::Server::Listen(opts, [raw](const http::Request& req, http::Response& res) {
    raw->serveHTTP(req, res);
  });
  if (!listened.has_value()) {
    removeToken(tokenPath, logger);
    std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
    return Fail(Error::withCause(
        fmt::format("service: не удалось занять {}: {}", addr, listened.error().message()), listened.error()));
  }

  s->httpSrv_ = std::move(*listened);
  s->token_ = std::move(token);
  s->tokenPath_ = std::move(tokenPath);
  s->log_ = logger;
  s->events_ = EventLog{std::move(cfg.Recorder), logger};
  s->cmd_ = std::move(cfg.Command);
  if (!s->cmd_) {
    auto channel = command::DefaultChannelWithSwap(cfg.Privileged, cfg.ReplayPath, std::move(cfg.Swapper));
    if (channel.has_value()) {
      s->cmd_ = std::make_shared<const command::Channel>(std::move(*channel));
    } else {
      s->log_.warn("командный канал закрыт (нет корня доверия)", {{"err", channel.error().message()}});
    }
  }
  DialFunc dial = cfg.Dial ? std::move(cfg.Dial) : defaultDial();
  auto clock = cfg.Clock ? cfg.Clock : [] { return std::chrono::steady_clock::now(); };
  s->window_ = std::make_unique<Window>(s->Addr(), logger, clock, pageValues(cfg.Client, s->token_, cfg.ReopenHint));
  s->readings_ = std::make_unique<Readings>(cfg.Privileged, dial, clock);
  s->state_ = std::make_unique<State>(*s->readings_, logger);
  s->diag_ = std::make_unique<Diagnostics>(*s->readings_, clock);
  s->exceptions_ = std::make_unique<ExceptionsRoutes>(std::move(cfg.Exceptions), s->events_, logger, cfg.Routing);
  s->watchdog_ =
      std::make_unique<Watchdog>(cfg.Privileged, std::move(cfg.Routing), logger, s->events_, *s->readings_);
  // The gap's state file lives beside the token, in the per-user folder.
  s->captive_ = std::make_unique<captive::GapPart>(
      cfg.Privileged, s->events_.rec, logger,
      captive::GapOptions{.Limit = cfg.CaptiveGapLimit,
                          .StatePath = s->tokenPath_.parent_path() / captive::kGapStateFile});
  s->devices_ = std::make_unique<device::DevicesPart>(std::move(cfg.Devices), s->events_.rec, logger);
  s->table_ = s->routes();
  return s;
}

Server::~Server() {
  // Connection threads call into this object until the HTTP server is gone.
  httpSrv_.reset();
}

const std::string& Server::Addr() const { return httpSrv_->Addr(); }

Status Server::Serve() {
  log_.info("служба брельта слушает", {{"addr", Addr()}});
  return httpSrv_->Serve();
}

Status Server::Shutdown(const Context& ctx) {
  Status st = httpSrv_->Shutdown(ctx);
  removeTokenFile();
  return st;
}

Status Server::Close() {
  Status st = httpSrv_->Close();
  removeTokenFile();
  return st;
}

void Server::removeTokenFile() const { removeToken(tokenPath_, log_); }

heal::Pass Server::HealOnce(const Context& ctx) { return watchdog_->HealOnce(ctx); }

void Server::healLoop(const Context& run, heal::LoopClock& clock) {
  readings_->Prime();
  watchdog_->healLoop(run, clock);
}

void Server::captiveLoop(const Context& run) { captive_->expiryLoop(run); }

RouteTable Server::routes() {
  // Order: ping; the watchdog's privileged and heal; the window with its
  // launch ticket; registerState; registerDiag; the feature parts (captive
  // portal, devices, routing exceptions, the journal's status and preview); the signed
  // command.
  RouteTable t;
  t.push_back({"GET", "/api/v1/ping", Guard::Token, [this](const http::Request& r) { return handlePing(r); }});
  watchdog_->registerHeal(t);
  window_->registerWindow(t);
  state_->registerState(t);
  diag_->registerDiag(t);
  registerCaptive(t, *captive_);
  registerDevices(t, *devices_);
  exceptions_->registerExceptions(t);
  registerLogsStatus(t, events_.rec, log_);
  registerJournalPreview(t, events_.rec, log_);
  t.push_back({"POST", "/api/v1/command", Guard::Envelope,
               [this](const http::Request& r) { return handleCommand(cmd_.get(), events_, r); }});
  return t;
}

void Server::serveHTTP(const http::Request& req, http::Response& res) {
  Admission admitted = Admit(req);
  res = admitted.answer ? std::move(*admitted.answer) : admitted.route->handler(req);
  if (admitted.tokenLayer) {
    log_.info("запрос", {{"method", req.method}, {"path", req.path}, {"status", res.status}, {"remote", req.remote}});
  }
}

Server::Admission Server::Admit(const http::Request& req) {
  Admission out;
  if (std::string_view fault = authorityFault(req, Addr()); !fault.empty()) {
    log_.warn("отклонён запрос с неоднозначным адресом",
              {{"method", req.method}, {"path", req.path}, {"why", fault}, {"remote", req.remote}});
    http::Response res;
    writeError(res, 400, fault);
    out.answer = std::move(res);
    return out;
  }
  const Route* route = http::FindRoute(table_, req.method, req.path);
  switch (route ? route->guard : Guard::Token) {
    case Guard::Token:
      return auth(req);
    case Guard::Session:
    case Guard::Ticket:
      out.answer = window_->admit(req, route->guard);
      break;
    case Guard::Envelope:
    case Guard::None:
      break;
  }
  if (!out.answer) out.route = route;
  return out;
}

// The token layer: refused without the token whatever the path; with it, the
// token rows are routed by the HTTP rules (router.h: HEAD served by a GET
// row, else 405 with Allow for a path some token row names, else 404), so a
// path that only a window or command row names is unknown here. Everything
// past the token is logged as "запрос" by serveHTTP.
Server::Admission Server::auth(const http::Request& req) {
  Admission out;
  if (!tokenOK(req, token_)) {
    log_.warn("отклонён запрос без валидного токена",
              {{"method", req.method}, {"path", req.path}, {"remote", req.remote}});
    http::Response res;
    res.SetHeader("WWW-Authenticate", "Bearer");
    writeError(res, 401, "нужен локальный токен");
    out.answer = std::move(res);
    return out;
  }
  out.tokenLayer = true;
  auto tokenRows = table_ | std::views::filter([](const Route& r) { return r.guard == Guard::Token; });
  auto routed = http::Route(tokenRows, req.method, req.path);
  out.route = routed.row;
  out.answer = std::move(routed.refusal);
  return out;
}

http::Response Server::handlePing(const http::Request&) const {
  return jsonReply(200, [](json::Writer& jw) {
    jw.beginObject().member("brelt", "ok").member("version", build::kVersion).endObject();
  });
}

}  // namespace brelt::service
