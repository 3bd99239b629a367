// The one place that reads the trusted key. Built into brelt_command_trust
// with the build-time setting; an executable that compiles this file itself
// with BRELT_TRUSTED_KEY_OVERRIDE defined (brelt_trusted_key_override) links
// its own definition first, and the library's copy is then never pulled in.
#include "command/trusted_key.h"

#ifndef BRELT_TRUSTED_KEY_OVERRIDE
#include "brelt/build_config.h"
#endif

namespace brelt::command {

std::string_view TrustedPublicKeyB64() {
#ifdef BRELT_TRUSTED_KEY_OVERRIDE
  return BRELT_TRUSTED_KEY_OVERRIDE;
#else
  return build::kTrustedPublicKeyB64;
#endif
}

}  // namespace brelt::command
