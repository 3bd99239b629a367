// A seam for the watchdog tests: every operation the watchdog uses answers
// what the test sets (not implemented unless set) and counts its calls.
#pragma once

#include <string>
#include <vector>

#include "oslayer/os.h"

namespace brelt::heal::testing {

class FakeOS : public oslayer::NotImpl {
 public:
  FakeOS() : NotImpl("test") {}

  ::brelt::Status ApplyLock(const Context&) override {
    ++applyCalls;
    return applyLock;
  }
  Result<oslayer::LockState> LockStatus(const Context&) override {
    ++lockStatusCalls;
    return lockStatus;
  }
  Result<oslayer::HappState> Status(const Context&) override {
    ++statusCalls;
    return status;
  }
  ::brelt::Status Reconnect(const Context&) override {
    ++reconnectCalls;
    return reconnect;
  }
  ::brelt::Status SetRouting(const Context&, const std::string& mode) override {
    routingModes.push_back(mode);
    return setRouting;
  }
  Result<bool> IsElevated(const Context&) override {
    ++elevatedCalls;
    return elevated;
  }
  ::brelt::Status RemoveLock(const Context&) override {
    ++removeCalls;
    return removeLock;
  }

  Result<oslayer::LockState> lockStatus = Fail(oslayer::ErrNotImplemented);
  ::brelt::Status applyLock = Fail(oslayer::ErrNotImplemented);
  Result<oslayer::HappState> status = Fail(oslayer::ErrNotImplemented);
  ::brelt::Status reconnect = Fail(oslayer::ErrNotImplemented);
  ::brelt::Status setRouting = Fail(oslayer::ErrNotImplemented);
  Result<bool> elevated = Fail(oslayer::ErrNotImplemented);
  ::brelt::Status removeLock = Fail(oslayer::ErrNotImplemented);

  int lockStatusCalls = 0;
  int applyCalls = 0;
  int statusCalls = 0;
  int reconnectCalls = 0;
  std::vector<std::string> routingModes;
  int elevatedCalls = 0;
  int removeCalls = 0;
};

// The seam of a healthy desktop: lock on, Happ up with `routing`.
inline void SetHealthy(FakeOS& os, const std::string& routing) {
  os.lockStatus = oslayer::LockState{.Enabled = true, .Detail = "on"};
  os.status = oslayer::HappState{.Running = true, .Connected = true, .Subscribed = false, .Routing = routing, .Instance = ""};
}

}  // namespace brelt::heal::testing
