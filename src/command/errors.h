// The command channel's errors that callers tell apart by identity: the
// service maps them to HTTP statuses (see CommandStatus in route.h).
#pragma once

#include "base/error.h"

namespace brelt::command {

inline const Error ErrNoOp{"команда: не указан op"};
inline const Error ErrNoSignature{"команда: подпись отсутствует"};
inline const Error ErrBadSignature{"команда: подпись неверна или поставлена чужим ключом"};
inline const Error ErrNoTrustedKey{"команда: публичный ключ проверки не вшит (канал закрыт)"};

inline const Error ErrReplay{"команда: уже исполнялась (replay)"};

inline const Error ErrBadEnvelope{"команда: не разобрать конверт"};
inline const Error ErrNoNonce{"команда: нет nonce (анти-replay)"};
inline const Error ErrExpired{"команда: просрочена или ещё не вступила в силу"};
inline const Error ErrUnknownOp{"команда: неизвестная операция"};
// The signed bytes are longer than the signature library takes (kMaxSignedBytes
// in envelope.h); refused alike when signing and when verifying.
inline const Error ErrTooLong{"команда: слишком длинная"};

}  // namespace brelt::command
