// The Windows desktop seam. Every operation of OS, each with what Windows
// ships:
//
//   the lock           protect.ps1 (status, on, off) through PowerShell;
//                      ProtectStatus is the status run's report, its four
//                      rows made from the exit code when the script prints
//                      only a detail line;
//   the self-test      selftest.ps1 beside the lock script, through PowerShell;
//   the boot task      schtasks;
//   Happ               tasklist (runs? which run?), an established TCP
//                      connection to the client's server or, failing that,
//                      the external address (is the tunnel up?), taskkill and
//                      a start from the path the happ link scheme is
//                      registered with (Reconnect), Happ's own links opened
//                      the way Windows opens a registered scheme (rundll32
//                      url.dll,FileProtocolHandler) for the routing mode and
//                      subscription imports;
//   local data         vpn.conf and the subscription (its address on the
//                      user's server, else the installer's copy) as files and
//                      web requests (WinHTTP: TLS without a library of ours);
//   network checks     the external address from an address-echo service;
//                      DNS packets counted per resolver from a short pktmon
//                      capture; the captive probe (a no-content page asked
//                      without following redirects, the default gateway, the
//                      portal's addresses) and the captive gap as Windows
//                      firewall rules of our own (netsh);
//   administrator test a raw-device open.
//
// PowerShell runs a fixed command text that first switches its output to
// UTF-8 (the scripts print ✅ and Cyrillic, which the console code page
// cannot carry); what a script is run with reaches it through environment
// variables, never through the command text. Every other tool's output is
// decoded from the console code page (platform::ProcessSpec::consoleText),
// and every decision is made on exit codes, never on a tool's words, which
// are in the system's language.
//
// The tools are found on PATH; the host build runs this same seam against
// stand-ins put first on PATH (tests/fakes). Where Windows is asked through
// its own interfaces (WinHTTP, the TCP table, name resolution), the host
// build makes the same request through the program's HTTP client, the
// system's TCP table and the resolver, so that both builds share every
// decision and only that thin call differs (oslayer/web.h, oslayer/net.h).
//
// THREAD-SAFETY: no state beyond the configuration, read only; any number of
// calls may run at once, each in its own child processes. Nothing serialises
// calls to the lock script or to pktmon (a second capture at once fails and
// says so).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "oslayer/os.h"

namespace brelt::oslayer {

// What the seam is told at start; the seam reads no environment of its own
// (but the program-files folder of winProtectPath).
struct WindowsOSConfig {
  // The local vpn.conf, the file a server move rewrites; empty: none.
  std::string ClientConfPath;
  // The client's subscription on the user's server; empty: none.
  std::string SubscriptionURL;
  // The copy of the subscription the installer leaves beside the profile;
  // read when there is no address or the server does not answer.
  std::string SubscriptionFile;
  // An address-echo service: answers a GET with the caller's public address
  // as plain text, the form ParseExternalIP reads.
  std::string ExternalIPURL = "https://api.ipify.org";
  // A page that answers 204 with no content on an open network; plain http,
  // so that a portal can intercept it.
  std::string CaptiveProbeURL = "http://connectivitycheck.gstatic.com/generate_204";
  // Happ.exe; empty: the program the happ link scheme is registered with.
  std::string HappPath;
  // How long the DNS probe counts packets.
  std::chrono::milliseconds DNSProbeWindow = std::chrono::seconds(5);
  // The longest a web request may take (the context may end it sooner).
  std::chrono::milliseconds WebTimeout = std::chrono::seconds(5);
};

class WindowsOS : public NotImpl {
 public:
  explicit WindowsOS(WindowsOSConfig config = {}) : NotImpl("windows"), config_(std::move(config)) {}

  ::brelt::Status ApplyLock(const Context& ctx) override;
  Result<std::string> CaptiveProbe(const Context& ctx) override;
  Result<std::string> ClientConf(const Context& ctx) override;
  Result<std::string> DNSProbe(const Context& ctx) override;
  Result<std::string> ExternalIP(const Context& ctx) override;
  ::brelt::Status ImportSubscription(const Context& ctx, const std::string& url) override;
  ::brelt::Status Install(const Context& ctx) override;
  Result<bool> Installed(const Context& ctx) override;
  Result<bool> IsElevated(const Context& ctx) override;
  Result<LockState> LockStatus(const Context& ctx) override;
  ::brelt::Status OpenGap(const Context& ctx, const GapSpec& spec) override;
  Result<std::string> ProtectStatus(const Context& ctx) override;
  ::brelt::Status Reconnect(const Context& ctx) override;
  ::brelt::Status RemoveLock(const Context& ctx) override;
  Result<SelfTestRun> SelfTest(const Context& ctx) override;
  ::brelt::Status SetRouting(const Context& ctx, const std::string& mode) override;
  Result<HappState> Status(const Context& ctx) override;
  Result<std::string> Subscription(const Context& ctx) override;
  ::brelt::Status Uninstall(const Context& ctx) override;

  // Removes the firewall rules of the captive gap and of the captive probe.
  // ApplyLock does it too; the service does it at start, since the gap's
  // state lives in memory and a gap left by a process that died would
  // otherwise stay open.
  ::brelt::Status CloseGap(const Context& ctx);

 private:
  Result<bool> tunnelUp(const Context& ctx);
  ::brelt::Status startHapp(const Context& ctx);

  WindowsOSConfig config_;
};

std::shared_ptr<WindowsOS> NewWindowsOS(WindowsOSConfig config);

// The lock script: %ProgramFiles% (or "C:\Program Files" when unset)
// \Corvanta\protect.ps1. The self-test selftest.ps1 lies beside it.
std::filesystem::path winProtectPath();
std::filesystem::path winSelfTestPath();

}  // namespace brelt::oslayer
