// The DNS probe of the Windows seam: a short pktmon capture of the network
// adapters, its DNS queries counted per resolver.
//
// pktmon ships with Windows (10 2004 and later) and needs administrator
// rights, which the watchdog's service has. It captures whole packets, cut
// to their first bytes, from the adapters only (each packet once, not at
// every layer of the stack), without filters: pktmon's filters are one set
// for the whole machine, and a probe must not change another capture's. Only
// one capture runs at a time; a probe while another runs fails and says so.
#include <fmt/format.h>

#include <system_error>

#include "oslayer/pcapng.h"
#include "oslayer/tools.h"
#include "oslayer/windows_os.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/private_dir.h"

namespace brelt::oslayer {
namespace {

using internal::ExitRun;
using internal::runExit;
using internal::trimmed;

constexpr std::uintmax_t kMaxCaptureBytes = 64 * 1024 * 1024;
constexpr auto kStopTimeout = std::chrono::seconds(30);

Status pktmon(const Context& ctx, std::vector<std::string> args) {
  std::string verb = args.front();
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runExit(ctx, "pktmon", std::move(args)), "pktmon " + verb);
  if (run.exitCode != 0) return Failf("pktmon {} вернул код {}: {}", verb, run.exitCode, trimmed(run.output));
  return Ok();
}

// Starts the capture, waits out the window and stops it; a capture this call
// started is stopped whatever happens to the context.
Status capture(const Context& ctx, const std::filesystem::path& etl, std::chrono::milliseconds window) {
  BRELT_TRY(pktmon(ctx, {"start", "--capture", "--comp", "nics", "--pkt-size", "128", "--file-name",
                         platform::PathToUtf8(etl)}));
  bool whole = ctx.sleepFor(window);
  Context stopCtx = whole ? ctx : Context::Background().withTimeout(kStopTimeout);
  Status stopped = pktmon(stopCtx, {"stop"});
  if (!whole) return Fail(Error::wrap("проба DNS", ctx.err()));
  return stopped;
}

}  // namespace

Result<std::string> WindowsOS::DNSProbe(const Context& ctx) {
  // The capture files live in a private folder of their own, gone with them.
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::PrivateTempDir dir, platform::PrivateTempDir::Create("brelt-dns-"), "проба DNS");
  std::filesystem::path etl = dir.path() / "dns.etl";
  std::filesystem::path pcap = dir.path() / "dns.pcapng";
  BRELT_TRY_WRAP(capture(ctx, etl, config_.DNSProbeWindow), "проба DNS");
  BRELT_TRY_WRAP(pktmon(ctx, {"etl2pcap", platform::PathToUtf8(etl), "--out", platform::PathToUtf8(pcap)}),
                 "проба DNS");
  std::error_code ec;
  auto size = std::filesystem::file_size(pcap, ec);
  if (ec) return Failf("проба DNS: захват не записан ({})", platform::PathToUtf8(pcap));
  if (size > kMaxCaptureBytes) return Failf("проба DNS: захват больше {} байт", kMaxCaptureBytes);
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, platform::ReadFile(pcap), "проба DNS");
  BRELT_ASSIGN_OR_RETURN(internal::DNSCount count, internal::CountDNSQueries(bytes));
  return internal::FormatDNSProbe(count);
}

}  // namespace brelt::oslayer
