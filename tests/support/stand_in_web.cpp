/*
 * Answers HTTP requests on a thread of its own from a table the test fills, counting requests by
 * path. The handler, Set and Hits share the two maps under one mutex. The constructor listens
 * before it starts the thread, so URL has the real address at once; the destructor closes the
 * server and then joins.
 */
#include "support/stand_in_web.h"

#include <gtest/gtest.h>

#include "http/server.h"

namespace brelt::testing {

StandInWeb::StandInWeb() {
  auto server = http::Server::Listen({}, [this](const http::Request& req, http::Response& res) {
    std::unique_lock lock(mu_);
    ++hits_[req.path];
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      // Unlocked before the reply is written, so a slow client can't hold up Set or Hits.
      lock.unlock();
      if (req.path == "/ip") {
        res.Write(200, "text/plain", req.remote.substr(0, req.remote.rfind(':')));
      } else {
        res.Write(404, "text/plain", "нет такого\n");
      }
      return;
    }
    // A copy, because Set may replace the table's entry once the lock is gone.
    Answer a = it->second;
    lock.unlock();
    if (!a.location.empty()) res.SetHeader("Location", a.location);
    res.Write(a.status, "text/plain", std::move(a.body));
  });
  if (!server.has_value()) {
    ADD_FAILURE() << "подставной веб-сервер не запустился: " << server.error().message();
    return;
  }
  server_ = std::move(*server);
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

StandInWeb::~StandInWeb() {
  if (server_) (void)server_->Close();
  if (serving_.joinable()) serving_.join();
}

std::string StandInWeb::URL(std::string_view path) const {
  return "http://" + (server_ ? server_->Addr() : std::string("127.0.0.1:1")) + std::string(path);
}

void StandInWeb::Set(const std::string& path, int status, std::string body, std::string location) {
  std::lock_guard lock(mu_);
  answers_[path] = Answer{status, std::move(body), std::move(location)};
}

int StandInWeb::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace brelt::testing
