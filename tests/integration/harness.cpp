#include "harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "platform/paths.h"

namespace brelt::testing {

std::filesystem::path BuildDir() {
  // Three parent_path steps drop the file name, then integration, then tests:
  // <build>/tests/integration/onboard_test gives <build>. When the executable's path is unknown
  // the result is empty, and BreltPath becomes a bare relative name.
  auto exe = platform::ExecutablePath();
  if (!exe.has_value()) return {};
  return exe->parent_path().parent_path().parent_path();
}

std::filesystem::path BreltPath() {
#ifdef _WIN32
  return BuildDir() / "brelt.exe";
#else
  return BuildDir() / "brelt";
#endif
}

Outcome RunBrelt(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                 const Context& ctx) {
  platform::ProcessSpec spec;
  spec.program = platform::PathToUtf8(BreltPath());
  spec.args = args;
  spec.extraEnv = env;
  auto r = platform::Run(ctx, spec);
  if (!r.has_value()) {
    // ADD_FAILURE does not end the test, so the caller goes on with a default Outcome. Its code of
    // -1 also fails a later check for 0 or 1.
    ADD_FAILURE() << "brelt не запустился: " << r.error().message();
    return {};
  }
  return Outcome{r->exitCode, r->out, r->err};
}


}  // namespace brelt::testing

namespace brelt::testing {

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::filesystem::path& p, std::string_view text) {
  // The temporary stream closes at the end of this statement, so the text is written out before a
  // child process can look for it. Parent folders must already exist, since ofstream does not
  // create them.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

FakeDesktop::FakeDesktop() : state_(dir_.path() / "state"), programs_(dir_.path() / "programs") {
  std::filesystem::create_directories(state_);
  std::filesystem::create_directories(programs_ / "Corvanta");
  WriteText(programs_ / "Corvanta" / "protect.ps1", "# stand-in\n");
  setLock(true);
  setHapp(true);
#ifdef _WIN32
  std::filesystem::path script = platform::Utf8ToPath(platform::GetEnv("ProgramFiles")) / "Corvanta" / "protect.ps1";
  // A script that is already there is left alone and wineScript_ stays empty, which tells the
  // destructor not to remove it.
  if (!std::filesystem::exists(script)) {
    std::filesystem::create_directories(script.parent_path());
    WriteText(script, "# stand-in\n");
    wineScript_ = script;
  }
#endif
  std::error_code ec;
  std::filesystem::remove(removalMark(), ec);
}

FakeDesktop::~FakeDesktop() {
  std::error_code ec;
  std::filesystem::remove(removalMark(), ec);
  // Goes before the folder below: a plain remove fails on a folder that still holds a file.
  if (!wineSelfTest_.empty()) std::filesystem::remove(wineSelfTest_, ec);
  if (wineScript_.empty()) return;
  std::filesystem::remove(wineScript_, ec);
  std::filesystem::remove(wineScript_.parent_path(), ec);  // only when nothing else is in it
}

std::filesystem::path FakeDesktop::removalMark() const {
#ifdef _WIN32
  return platform::Utf8ToPath(platform::GetEnv("ProgramFiles")) / "Corvanta" / "lock-removed";
#else
  return programs_ / "Corvanta" / "lock-removed";
#endif
}

std::vector<std::pair<std::string, std::string>> FakeDesktop::env() const {
  std::vector<std::pair<std::string, std::string>> e = {
      {"BRELT_FAKE_STATE", platform::PathToUtf8(state_)},
      {"ProgramFiles", platform::PathToUtf8(programs_)},
      {"DOZURUVI_IP_ECHO_URL", "http://127.0.0.1:1/ip"},
      {"DOZURUVI_CAPTIVE_PROBE_URL", "http://127.0.0.1:1/generate_204"},
      {"DOZURUVI_DNS_PROBE_WINDOW", "0s"},
  };
#ifndef _WIN32
  // Under wine the test's own PATH already starts with the stand-ins (WINEPATH).
  e.emplace_back("PATH", platform::GetEnv("BRELT_FAKES_DIR") + ":" + platform::GetEnv("PATH"));
#endif
  return e;
}

void FakeDesktop::setLock(bool on) { WriteText(state_ / "lock", on ? "on\n" : "off\n"); }

// "off" does not start with "on", and a missing file reads as empty text, so both count as lock
// off.
bool FakeDesktop::lockOn() const { return ReadText(state_ / "lock").starts_with("on"); }

void FakeDesktop::setHapp(bool running) {
  if (running) {
    WriteText(state_ / "happ", "");
  } else {
    std::filesystem::remove(state_ / "happ");
  }
}

void FakeDesktop::setElevated(bool elevated) {
  if (elevated) {
    WriteText(state_ / "elevated", "");
  } else {
    std::filesystem::remove(state_ / "elevated");
  }
}

void FakeDesktop::installSelfTest(std::string_view output) {
  WriteText(programs_ / "Corvanta" / "selftest.ps1", "# stand-in\n");
#ifdef _WIN32
  std::filesystem::path beside = platform::Utf8ToPath(platform::GetEnv("ProgramFiles")) / "Corvanta" / "selftest.ps1";
  if (!std::filesystem::exists(beside)) {
    WriteText(beside, "# stand-in\n");
    wineSelfTest_ = beside;
  }
#endif
  WriteText(state_ / "selftest", output);
}

void FakeDesktop::force(std::string_view tool, std::string_view verb, int code, std::string_view output) {
  // The exit code takes the first line and the output follows: force("powershell", "status", 3,
  // "x") writes "3\nx" to force-powershell-status.
  WriteText(state_ / ("force-" + std::string(tool) + "-" + std::string(verb)), std::to_string(code) + "\n" + std::string(output));
}

std::vector<std::string> FakeDesktop::calls() const {
  std::vector<std::string> out;
  std::string text = ReadText(state_ / "calls.log");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line with no line feed still counts; start then passes the end of the text and the
    // loop stops. A missing log gives an empty list.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace brelt::testing
