// Adding a device (a phone) on the client's own server: a fresh UUID and
// subscription path go into client.env, the toolkit applies the change and
// rebuilds and publishes the subscriptions, and the new device's
// subscription is read back.
//
// Nothing on the server changes before the old client.env is saved beside it
// as client.env.pre-device. Only a refused apply is undone (the old bytes go
// back); once the toolkit has taken the key into service, later failures say
// that the key was added.
//
// THREAD-SAFETY: one addition at a time per Manager: Add only tries its
// mutex, and a second caller gets ErrBusy at once instead of waiting.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "device/errors.h"
#include "device/fresh.h"
#include "device/remote.h"

namespace brelt::device {

struct Config {
  std::shared_ptr<device::Remote> Remote;
  std::string BoxHome;  // the toolkit's home folder, absolute
  std::string Root;     // the toolkit's root folder, absolute
  std::string Slug;     // the client id
  RandFunc Rand;        // empty: the system's cryptographic source
};

// The device just added.
struct Result {
  int Index = 0;  // its number, from 1: its position in DEVICE_UUIDS
  std::string ProfileName;
  std::string HappLink;
  std::string SubURL;  // empty when phones.txt did not give it

  // {"index","profile_name","happ_link","sub_url"} as members of an object
  // the caller has begun.
  void writeMembers(json::Writer& w) const;
};

class Manager {
 public:
  explicit Manager(Config cfg) : cfg_(std::move(cfg)) {}

  brelt::Result<device::Result> Add(const Context& ctx);

  const Config& config() const { return cfg_; }
  std::string vpnDir() const;
  std::string envPath() const;

 private:
  brelt::Result<device::Result> add(const Context& ctx);
  ExecOutput toolkit(const Context& ctx, std::initializer_list<std::string_view> args);
  brelt::Result<device::Result> read(const Context& ctx, int n, std::string_view uuid);

  Config cfg_;
  std::mutex mu_;
};

// Refuses no remote (ErrNotConfigured), a home or root that is not absolute,
// and a slug not of the form ^[a-z0-9][a-z0-9-]*$.
brelt::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Remote> remote, std::string boxHome,
                                                   std::string root, std::string slug, RandFunc rand = {});

}  // namespace brelt::device
