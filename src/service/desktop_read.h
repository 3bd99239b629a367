// How the state and diagnostics routes ask the seam: fetch the raw output,
// parse it, and either use the value or answer the failure the one shared way
// (stateFail). A parse failure is told apart by identity (it wraps
// ErrUnexpectedFormat), not by a flag beside the error. And what a request
// asks of the kept readings (service/observed.h).
//
// THREAD-SAFETY: stateless; every function may run on any thread.
#pragma once

#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "http/request.h"
#include "http/response.h"
#include "service/observed.h"

namespace brelt::service {

// The seam answered, but not in the form its parser knows.
inline const Error ErrUnexpectedFormat{Error::Sentinel, "неожиданный формат вывода"};

// The self-test may take minutes; the seam call gets this long.
inline constexpr std::chrono::seconds kSelfTestTimeout{180};

// `parse` applied to the fetched value. The fetch's error comes back as it
// is; the parser's keeps its message and wraps ErrUnexpectedFormat.
template <class Raw, class Parse>
auto ReadSeam(Result<Raw> raw, Parse&& parse) -> std::invoke_result_t<Parse, Raw&> {
  if (!raw.has_value()) return Fail(std::move(raw.error()));
  auto parsed = std::forward<Parse>(parse)(*raw);
  if (!parsed.has_value()) return Fail(Error::withCause(parsed.error().message(), ErrUnexpectedFormat));
  return parsed;
}

// Fresh when the query's first "fresh" value is exactly "1": readings older
// than kFreshFor are made again and waited for. Latest otherwise.
Want WantOf(const http::Request& req);

// The reply of a route whose caller stopped waiting before the first reading
// came: 503 "<what>: проверка ещё идёт — обновите страницу через несколько
// секунд". Nobody may be listening any more; nothing is logged.
http::Response stillReading(std::string_view what);

// The shared failure reply of a seam read, `what` naming what was asked for:
// 501 "<what>: на вашем компьютере брельт пока не умеет это узнавать; …" when
// the platform lacks the operation (nothing logged); 502 "<what>:
// неожиданный формат вывода скрипта" with a warning that carries the cause
// for a parse failure; otherwise 502 "<what>: не удалось получить" with a
// warning that carries no cause (it may quote the script's output).
http::Response stateFail(const log::Logger& log, std::string_view what, const Error& err);

}  // namespace brelt::service
