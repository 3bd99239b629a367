// logs_appender <folder>: appends AppenderEvent to a spool in <folder> until
// it is killed. The spool tests kill it in the middle of a write to get the
// torn tail a killed service leaves.
#include <cstdio>
#include <memory>

#include "logs/redactor.h"
#include "logs/spool.h"
#include "platform/paths.h"
#include "unit/logs/appender.h"

int main(int argc, char** argv) {
  using namespace brelt;
  if (argc != 2) {
    std::fprintf(stderr, "использование: logs_appender <каталог>\n");
    return 2;
  }
  auto spool = logs::NewSpool(platform::Utf8ToPath(argv[1]), std::make_shared<logs::Redactor>());
  if (!spool.has_value()) {
    std::fprintf(stderr, "%s\n", spool.error().message().c_str());
    return 1;
  }
  logs::Event ev = logs::testing::AppenderEvent();
  for (;;) {
    auto st = (*spool)->Append(ev);
    if (!st.has_value()) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
}
