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

#include "crypto/hex.h"
#include "crypto/random.h"
#include "oslayer/pcapng.h"
#include "oslayer/tools.h"
#include "oslayer/windows_os.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::oslayer {
namespace {

using internal::ExitRun;
using internal::runExit;
using internal::trimmed;

constexpr std::uintmax_t kMaxCaptureBytes = 64 * 1024 * 1024;
constexpr auto kStopTimeout = std::chrono::seconds(30);

// A folder of our own for the capture files, made fresh (creating it fails
// when the name is taken) and removed with them.
class CaptureDir {
 public:
  static Result<CaptureDir> Make() {
    BRELT_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, crypto::RandomBytes(12));
    std::filesystem::path dir = platform::TempDir() / ("brelt-dns-" + crypto::HexEncode(bytes));
    std::error_code ec;
    if (!std::filesystem::create_directory(dir, ec)) {
      return Failf("папка для захвата {}: {}", platform::PathToUtf8(dir), ec ? ec.message() : "уже есть");
    }
    return CaptureDir(dir);
  }
  CaptureDir(CaptureDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  CaptureDir(const CaptureDir&) = delete;
  ~CaptureDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit CaptureDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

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
  BRELT_ASSIGN_OR_RETURN_WRAP(CaptureDir dir, CaptureDir::Make(), "проба DNS");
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
