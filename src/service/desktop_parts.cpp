/*
 * Times a single TCP connect on a steady clock, so wall-clock adjustments cannot distort the
 * figure.
 */
#include "service/desktop_parts.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace brelt::service {

std::optional<int64_t> timedConnect(const DialFunc& dial, const Context& ctx, std::string_view ip, int64_t port) {
  // A colon marks an IPv6 literal, which needs brackets before the port: ::1 and 443 give
  // [::1]:443.
  const std::string hostPort =
      ip.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<http::Conn>> conn = dial(ctx, "tcp", hostPort);
  if (!conn.has_value() || !*conn) return std::nullopt;
  (*conn)->Close();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace brelt::service
