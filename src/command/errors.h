// The command channel's errors that callers tell apart by identity: the
// service maps them to HTTP statuses (see CommandStatus in route.h).
#pragma once

#include "base/error.h"

namespace brelt::command {

inline const Error ErrNoOp{Error::Sentinel, "команда: не указан op"};
inline const Error ErrNoSignature{Error::Sentinel, "команда: подпись отсутствует"};
inline const Error ErrBadSignature{Error::Sentinel, "команда: подпись неверна или поставлена чужим ключом"};
inline const Error ErrNoTrustedKey{Error::Sentinel, "команда: публичный ключ проверки не вшит (канал закрыт)"};

inline const Error ErrReplay{Error::Sentinel, "команда: уже исполнялась (replay)"};

inline const Error ErrBadEnvelope{Error::Sentinel, "команда: не разобрать конверт"};
inline const Error ErrNoNonce{Error::Sentinel, "команда: нет nonce (анти-replay)"};
inline const Error ErrExpired{Error::Sentinel, "команда: просрочена или ещё не вступила в силу"};
inline const Error ErrUnknownOp{Error::Sentinel, "команда: неизвестная операция"};
// The signed bytes are longer than the signature library takes (kMaxSignedBytes
// in envelope.h); refused alike when signing and when verifying.
inline const Error ErrTooLong{Error::Sentinel, "команда: слишком длинная"};

}  // namespace brelt::command
