// The trusted public key text this executable was built with: the build-time
// setting BRELT_TRUSTED_PUBLIC_KEY (44 characters of base64, or empty when
// the build trusts no key). Defined in trusted_key.cpp alone; see
// brelt_trusted_key_override in CMakeLists.txt for test executables.
#pragma once

#include <string_view>

namespace brelt::command {

std::string_view TrustedPublicKeyB64();

}  // namespace brelt::command
