#include "service/server.h"

#include <chrono>

#include <fmt/format.h>

#include "brelt/build_config.h"
#include "command/channel.h"
#include "http/server.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/token.h"

namespace brelt::service {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(3);
constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);

bool isWindowPath(std::string_view path) {
  return path == "/" || path == "/app.css" || path == "/app.js" || path == "/launch";
}

DialFunc defaultDial() {
  return [](const Context& ctx, std::string_view network, std::string_view address) {
    return http::Dial(ctx.withTimeout(kDialTimeout), network, address);
  };
}

}  // namespace

Result<std::filesystem::path> DefaultTokenPath() {
  BRELT_ASSIGN_OR_RETURN(std::filesystem::path dir, platform::BreltConfigDir());
  return dir / "service-token";
}

Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  if (!cfg.Privileged) return Fail("service: Privileged (ОС-seam) обязателен, получен nil");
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
  auto listened = http::Server::Listen(opts, s->handler());
  if (!listened.has_value()) {
    platform::RemoveFile(tokenPath);
    std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
    return Fail(Error::withCause(
        fmt::format("service: не удалось занять {}: {}", addr, listened.error().message()), listened.error()));
  }

  s->httpSrv_ = std::move(*listened);
  s->token_ = std::move(token);
  s->tokenPath_ = std::move(tokenPath);
  s->priv_ = std::move(cfg.Privileged);
  s->log_ = logger;
  s->dial_ = cfg.Dial ? std::move(cfg.Dial) : defaultDial();
  s->client_ = std::move(cfg.Client);
  s->rec_ = std::move(cfg.Recorder);
  s->cmd_ = std::move(cfg.Command);
  s->exc_ = std::move(cfg.Exceptions);
  s->dev_ = std::move(cfg.Devices);
  s->want_ = Want{std::move(cfg.Routing)};
  s->clock_ = std::move(cfg.Clock);
  if (!s->cmd_) {
    auto channel = command::DefaultChannelWithSwap(s->priv_, cfg.ReplayPath, std::move(cfg.Swapper));
    if (channel.has_value()) {
      s->cmd_ = std::make_shared<const command::Channel>(std::move(*channel));
    } else {
      s->log_.warn("командный канал закрыт (нет корня доверия)", {{"err", channel.error().message()}});
    }
  }
  s->router_ = s->routes();
  return s;
}

Server::~Server() {
  // Connection threads call into this object until the HTTP server is gone.
  httpSrv_.reset();
}

const std::string& Server::Addr() const { return httpSrv_->Addr(); }

::brelt::Status Server::Serve() {
  log_.info("служба брельта слушает", {{"addr", Addr()}});
  return httpSrv_->Serve();
}

::brelt::Status Server::Shutdown(const Context& ctx) {
  ::brelt::Status st = httpSrv_->Shutdown(ctx);
  removeTokenFile();
  return st;
}

::brelt::Status Server::Close() {
  ::brelt::Status st = httpSrv_->Close();
  removeTokenFile();
  return st;
}

void Server::removeTokenFile() const {
  // A file that cannot be removed is overwritten at the next start.
  (void)platform::RemoveFile(tokenPath_);
}

http::Handler Server::handler() {
  return [this](const http::Request& req, http::Response& res) { serveHTTP(req, res); };
}

void Server::serveHTTP(const http::Request& req, http::Response& res) {
  if (req.method == "GET" && isWindowPath(req.path)) {
    handleWindow(req, res);
    return;
  }
  if (req.method == "POST" && req.path == "/api/v1/command") {
    handleCommand(req, res);
    return;
  }
  auth(req, res);
}

void Server::auth(const http::Request& req, http::Response& res) {
  if (!tokenOK(req)) {
    res.SetHeader("WWW-Authenticate", "Bearer");
    log_.warn("отклонён запрос без валидного токена",
              {{"method", req.method}, {"path", req.path}, {"remote", req.remote}});
    writeError(res, 401, "нужен локальный токен");
    return;
  }
  router_.Serve(req, res);
  log_.info("запрос", {{"method", req.method}, {"path", req.path}, {"status", res.status}, {"remote", req.remote}});
}

bool Server::tokenOK(const http::Request& req) const {
  constexpr std::string_view kScheme = "Bearer ";
  std::string value = req.Header("Authorization");
  if (value.size() <= 6 || !value.starts_with(kScheme)) return false;
  std::string_view presented = std::string_view(value).substr(kScheme.size());
  if (presented.size() != token_.size()) return false;
  return ConstantTimeEqual(presented, token_);
}

void Server::route(http::Router& r, std::string_view method, std::string_view path, Route h) {
  r.Handle(method, path, [this, h](const http::Request& req, http::Response& res) { (this->*h)(req, res); });
}

http::Router Server::routes() {
  // Table order: ping, privileged, heal, launch-ticket; registerState;
  // registerDiag; logs-status; registerExceptions; devices; registerCaptive.
  // Each feature adds its line in that place.
  http::Router r;
  route(r, "GET", "/api/v1/ping", &Server::handlePing);
  route(r, "POST", "/api/v1/privileged", &Server::handlePrivileged);
  route(r, "POST", "/api/v1/heal", &Server::handleHeal);
  route(r, "POST", "/api/v1/launch-ticket", &Server::handleLaunchTicket);
  registerState(r);
  registerDiag(r);
  return r;
}

void Server::writeJSON(http::Response& w, int status, const std::function<void(json::Writer&)>& fill) {
  json::Writer jw(json::Style::Compact);
  fill(jw);
  std::string body = std::move(jw).take();
  body.push_back('\n');
  w.Write(status, "application/json; charset=utf-8", std::move(body));
}

void Server::writeError(http::Response& w, int status, std::string_view message) {
  writeJSON(w, status, [message](json::Writer& jw) { jw.beginObject().member("error", message).endObject(); });
}

void Server::stateFail(http::Response& w, std::string_view what, const Error& err, bool formatFailure) const {
  if (err.is(oslayer::ErrNotImplemented)) {
    writeError(w, 501, fmt::format("{}: ОС-часть ещё не реализована (ОС-seam; живое — гейт Mac)", what));
    return;
  }
  if (formatFailure) {
    log_.warn("неожиданный формат вывода", {{"what", what}, {"err", err.message()}});
    writeError(w, 502, fmt::format("{}: неожиданный формат вывода скрипта", what));
    return;
  }
  // The cause may quote the script's output; it stays out of log and reply.
  log_.warn("не удалось получить", {{"what", what}});
  writeError(w, 502, fmt::format("{}: не удалось получить", what));
}

void Server::recordEvent(const logs::Event& ev) const {
  if (!rec_) return;
  if (auto st = rec_.Record(ev); !st.has_value()) {
    log_.warn("событие в журнал не записано", {{"kind", ev.Kind}});
  }
}

void Server::handlePing(const http::Request&, http::Response& res) {
  writeJSON(res, 200, [](json::Writer& jw) {
    jw.beginObject().member("brelt", "ok").member("version", build::kVersion).endObject();
  });
}

}  // namespace brelt::service
