// ParseClientConf on any bytes: no crash, an accepted port within 1..65535 and
// an accepted address that reads back as itself (quoted, since a zone taken
// from a quoted value may end in white space).
#include <cstdlib>

#include "parse/client_conf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brelt::Result<brelt::parse::ClientConf> conf = brelt::parse::ParseClientConf(text);
  if (!conf.has_value()) return 0;
  if (conf->EntryPort < 1 || conf->EntryPort > 65535) std::abort();
  brelt::Result<brelt::parse::ClientConf> again = brelt::parse::ParseClientConf("SERVER_IP=\"" + conf->ServerIP + "\"");
  if (!again.has_value() || again->ServerIP != conf->ServerIP) std::abort();
  return 0;
}
