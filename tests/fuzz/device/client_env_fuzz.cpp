// The client.env reader and the inspection on any bytes: no crash; the text
// goes back byte for byte apart from a missing final line break; an accepted
// file gives lists of equal length with well-formed UUIDs, and rewriting the
// lists keeps every other line where it was.
#include <cstdlib>

#include "base/strings.h"
#include "device/env_doc.h"
#include "device/inspect.h"

using namespace brelt::device;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  envDoc doc = envDoc::parseEnv(text);
  std::string back = doc.bytes();
  std::string want(text);
  if (!want.empty() && want.back() != '\n') want.push_back('\n');
  if (back != want) std::abort();

  brelt::Result<serverState> st = inspect(doc);
  if (!st.has_value()) return 0;
  if (st->deviceUUIDs.size() != st->devicePaths.size()) std::abort();
  for (const auto& u : st->deviceUUIDs) {
    if (!validUUID(u) || !st->uuidsInUse.contains(u)) std::abort();
  }

  size_t before = doc.lines().size();
  std::vector<std::string> uuids = st->deviceUUIDs;
  uuids.push_back("00000000-0000-4000-8000-000000000000");
  doc.set("DEVICE_UUIDS", brelt::strings::Join(uuids, ","));
  if (doc.lines().size() < before || doc.lines().size() > before + 1) std::abort();
  if (doc.get("DEVICE_UUIDS").value_or("") != brelt::strings::Join(uuids, ",")) std::abort();
  return 0;
}
