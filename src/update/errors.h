// The errors of signed updates that callers and tests tell apart by identity.
// Messages the applier builds around a cause keep the sentinel inside.
#pragma once

#include "base/error.h"

namespace brelt::update {

// Being inline, each of these constants is one object shared by all source files that include the
// header. badManifest puts this message in front of the parser's description and keeps the
// sentinel as the cause.
inline const Error ErrBadManifest{Error::Sentinel, "обновление: не разобрать манифест"};
// Sign tests for an empty version before parsing it, so a missing version is told apart from a
// malformed one.
inline const Error ErrNoVersion{Error::Sentinel, "обновление: не указана версия"};
inline const Error ErrBadVersion{Error::Sentinel, "обновление: версия не похожа на x.y.z"};
inline const Error ErrBadStage{Error::Sentinel, "обновление: ступень должна быть canary|fleet"};
inline const Error ErrBadPlatform{Error::Sentinel, "обновление: платформа должна быть вида ос/архитектура строчными буквами"};
// Sign returns this for a missing or negative expiry; a missing nonce it fills in itself.
inline const Error ErrDowngradeNeedsExpiry{Error::Sentinel,
    "обновление: allow_downgrade требует expires_at и nonce (иначе воспроизводим вечно)"};

inline const Error ErrNoSignature{Error::Sentinel, "обновление: подпись отсутствует"};
inline const Error ErrBadSignature{Error::Sentinel, "обновление: подпись неверна или поставлена чужим ключом"};
// verifyFileHash also returns this when the expected hash is not valid hexadecimal.
inline const Error ErrHashMismatch{Error::Sentinel, "обновление: хэш скачанного бинарника не совпадает с манифестом"};

inline const Error ErrOtherPlatform{Error::Sentinel, "обновление: манифест для другой платформы (не для этой ОС/архитектуры)"};
inline const Error ErrSizeMismatch{Error::Sentinel, "обновление: размер скачанного бинарника не совпадает с манифестом"};
inline const Error ErrBinaryTooLarge{Error::Sentinel,
    "обновление: скачанный бинарник больше 1 ГиБ, а размер в манифесте не указан — это не сборка консоли"};
// The text repeats the limit kMaxManifestBytes in commands.cpp; change both together.
inline const Error ErrManifestTooLarge{Error::Sentinel, "манифест: файл больше 64 КиБ — это не манифест обновления"};
inline const Error ErrNotNewer{Error::Sentinel, "обновление: версия не новее установленной, а allow_downgrade не задан"};
inline const Error ErrManifestExpired{Error::Sentinel, "обновление: манифест просрочен (expires_at в прошлом)"};
inline const Error ErrStageNotForMachine{Error::Sentinel, "обновление: ступень не для этой машины (флот ждёт обкатки Зорвой)"};

inline const Error ErrNoBackup{Error::Sentinel, "откат: нет сохранённого прежнего бинарника"};
// This message and the next state that nothing was replaced, so they fit only failures found
// before the swap begins.
inline const Error ErrBackupUnverified{Error::Sentinel,
    "откат: у сохранённого бинарника нет записанного хэша (rollback.json) — без проверки не устанавливаем, ничего не заменено"};
inline const Error ErrBackupMismatch{Error::Sentinel,
    "откат: сохранённый бинарник не совпадает с хэшем, записанным при сохранении (подменён или повреждён) — ничего не заменено"};

}  // namespace brelt::update
