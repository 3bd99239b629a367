#include "oslayer/tools.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace brelt::oslayer::internal {
namespace {

// PowerShell writes to a pipe in the console's code page unless told
// otherwise; UTF-8 without a byte-order mark carries every character the
// scripts print.
constexpr std::string_view kUtf8Output = "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); ";

// Runs the script named in BRELT_PS_SCRIPT with the argument in BRELT_PS_ARG
// (none when empty) and exits with the script's own exit code; a script that
// sets none ends with 0.
constexpr std::string_view kRunScript =
    "$global:LASTEXITCODE = 0; $a = @(); if ($env:BRELT_PS_ARG) { $a += $env:BRELT_PS_ARG }; "
    "& $env:BRELT_PS_SCRIPT @a; exit $LASTEXITCODE";

Result<ExitRun> powershell(const Context& ctx, std::string_view name, std::string_view body,
                           std::vector<std::pair<std::string, std::string>> env) {
  platform::ProcessSpec spec;
  spec.program = "powershell";
  spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
               fmt::format("<# brelt:{} #> {}{}", name, kUtf8Output, body)};
  spec.extraEnv = std::move(env);
  spec.combineOutput = true;
  // What PowerShell itself prints before the first statement runs (a refused
  // command text) is still in the console's code page.
  spec.consoleText = true;
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult r, platform::Run(ctx, spec));
  return ExitRun{std::move(r.out), r.exitCode};
}

bool linkChar(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '\\' && c != '^'; }

}  // namespace

Result<ExitRun> runExit(const Context& ctx, std::string program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.combineOutput = true;
  spec.consoleText = true;
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult r, platform::Run(ctx, spec));
  return ExitRun{std::move(r.out), r.exitCode};
}

Result<ExitRun> runScript(const Context& ctx, const std::filesystem::path& script, std::string_view arg) {
  return powershell(ctx, "script", kRunScript,
                    {{"BRELT_PS_SCRIPT", platform::PathToUtf8(script)}, {"BRELT_PS_ARG", std::string(arg)}});
}

Result<ExitRun> runInline(const Context& ctx, std::string_view name, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> env) {
  return powershell(ctx, name, body, std::move(env));
}

Status openLink(const Context& ctx, std::string_view link) {
  for (unsigned char c : link) {
    if (!linkChar(c)) return Fail("ссылка для Happ содержит пробел, кавычку или символ вне ASCII — не открываю");
  }
  platform::ProcessSpec spec;
  spec.program = "rundll32";
  spec.args = {"url.dll,FileProtocolHandler", std::string(link)};
  spec.combineOutput = true;
  spec.consoleText = true;
  spec.userSession = true;
  // rundll32's exit code says nothing about the link: only a failed start is
  // a failure.
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::ProcessResult r, platform::Run(ctx, spec), "ссылка для Happ не открыта");
  (void)r;
  return Ok();
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimUnicodeSpace(s)); }

}  // namespace brelt::oslayer::internal
