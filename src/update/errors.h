// The errors of signed updates that callers and tests tell apart by identity.
// Messages the applier builds around a cause keep the sentinel inside.
#pragma once

#include "base/error.h"

namespace brelt::update {

inline const Error ErrBadManifest{"обновление: не разобрать манифест"};
inline const Error ErrNoVersion{"обновление: не указана версия"};
inline const Error ErrBadVersion{"обновление: версия не похожа на x.y.z"};
inline const Error ErrBadStage{"обновление: ступень должна быть canary|fleet"};
inline const Error ErrBadPlatform{"обновление: платформа должна быть вида ос/архитектура строчными буквами"};
inline const Error ErrDowngradeNeedsExpiry{
    "обновление: allow_downgrade требует expires_at и nonce (иначе воспроизводим вечно)"};

inline const Error ErrNoSignature{"обновление: подпись отсутствует"};
inline const Error ErrBadSignature{"обновление: подпись неверна или поставлена чужим ключом"};
inline const Error ErrHashMismatch{"обновление: хэш скачанного бинарника не совпадает с манифестом"};

inline const Error ErrOtherPlatform{"обновление: манифест для другой платформы (не для этой ОС/архитектуры)"};
inline const Error ErrSizeMismatch{"обновление: размер скачанного бинарника не совпадает с манифестом"};
inline const Error ErrNotNewer{"обновление: версия не новее установленной, а allow_downgrade не задан"};
inline const Error ErrManifestExpired{"обновление: манифест просрочен (expires_at в прошлом)"};
inline const Error ErrStageNotForMachine{"обновление: ступень не для этой машины (флот ждёт обкатки Зорвой)"};

inline const Error ErrNoBackup{"откат: нет сохранённого прежнего бинарника"};

}  // namespace brelt::update
