// The device manager's sentinel errors, found through any wrapping with
// err.is(...); the devices route maps them to statuses.
#pragma once

#include "base/error.h"

namespace brelt::device {

inline const Error ErrNotConfigured{Error::Sentinel, "добавление устройства не настроено (нет доступа к серверу клиента)"};
inline const Error ErrBusy{Error::Sentinel, "добавление устройства уже идёт"};
inline const Error ErrNoSubTools{Error::Sentinel,
    "на сервере клиента нет sub/build-sub.py или sub/deploy-sub.sh (в pack их нет): подписку пересобрать "
    "нечем, ничего не изменено"};
inline const Error ErrUnsupportedScheme{Error::Sentinel,
    "устройства поддерживает только схема reality443 с подпиской на самой коробке (SUB_MODE=same-host)"};
// client.env holds something the manager cannot add to safely (a name set
// twice, lists of different lengths, a malformed device UUID); nothing was
// written. Each such error carries its own message and this identity.
inline const Error ErrBadClientEnv{Error::Sentinel, "client.env в неожиданном состоянии"};
inline const Error errNoFreeValue{Error::Sentinel, "device: не удалось получить незанятое значение"};

}  // namespace brelt::device
