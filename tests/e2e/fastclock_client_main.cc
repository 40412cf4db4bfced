// quorvane-client with its WireGuard engine on a clock that runs faster than the real one, so
// scenarios can cross many rekeys (120 s each on the real clock) within a short run. Everything
// else (registration, synchronisation, direct-path freshness, the control endpoint) keeps real
// time. A test executable only: never shipped.
//
// The factor is QV_ENGINE_CLOCK_SCALE from the environment, or the compile-time default.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "client/agent.h"
#include "cmd/args.h"
#include "cmd/client.h"
#include "wg/device.h"

#ifndef QV_ENGINE_CLOCK_SCALE
#define QV_ENGINE_CLOCK_SCALE 24
#endif

namespace {

// Engine time runs scale times faster than the steady clock from the moment of construction.
class ScaledClock final : public qv::Clock {
 public:
  explicit ScaledClock(long long scale)
      : scale_(scale), origin_(std::chrono::steady_clock::now()) {}
  TimePoint Now() const override {
    return origin_ + (std::chrono::steady_clock::now() - origin_) * scale_;
  }
  bool WaitUntil(const qv::Context& ctx, TimePoint at) const override {
    const TimePoint real_at = origin_ + (at - origin_) / scale_;
    const TimePoint now = std::chrono::steady_clock::now();
    if (real_at <= now) return ctx.Done();
    return ctx.WaitFor(real_at - now);
  }

 private:
  const long long scale_;
  const TimePoint origin_;
};

class FastEngine final : public qv::client::Engine {
 public:
  FastEngine(std::unique_ptr<qv::wg::TunDevice> tun, std::shared_ptr<qv::wg::Bind> bind,
             bool verbose, const qv::Clock& clock, std::function<void()> unknown_peer)
      : dev_(qv::wg::Device::Create(std::move(tun), std::move(bind),
                                    qv::wg::DeviceLogger::Stdout(verbose),
                                    Options(clock, std::move(unknown_peer)))) {}
  qv::Result<void> IpcSet(std::string_view text) override { return dev_->IpcSet(text); }
  qv::Result<void> Up() override { return dev_->Up(); }
  void Close() override { dev_->Close(); }
  std::vector<qv::wg::PeerTraffic> Traffic() override { return dev_->Traffic(); }
  void RenewSessions(qv::Clock::Duration unseen) override { dev_->RenewSessions(unseen); }

 private:
  static qv::wg::DeviceOptions Options(const qv::Clock& clock, std::function<void()> unknown_peer) {
    qv::wg::DeviceOptions o;
    o.clock = &clock;
    o.unknown_peer = std::move(unknown_peer);
    return o;
  }
  std::unique_ptr<qv::wg::Device> dev_;
};

long long ScaleFromEnvironment() {
  const char* text = std::getenv("QV_ENGINE_CLOCK_SCALE");
  if (text != nullptr && *text != '\0') {
    if (auto v = qv::ParseDecimal<int>(text); v && *v >= 1) return *v;
    std::cerr << "QV_ENGINE_CLOCK_SCALE: not a whole number from 1 up: " << text << "\n";
    std::exit(2);
  }
  return QV_ENGINE_CLOCK_SCALE;
}

}  // namespace

int main(int argc, char** argv) {
  static const ScaledClock kClock(ScaleFromEnvironment());
  std::vector<std::string> args = qv::cmd::ProgramArgs(argc, argv);
  qv::cmd::ClientEnv env{
      std::cout, std::cerr, [](const qv::client::Options& opt, const qv::Context& ctx) {
        qv::client::Environment e;
        e.new_engine =
            [](std::unique_ptr<qv::wg::TunDevice> tun, std::shared_ptr<qv::wg::Bind> bind,
               bool verbose,
               std::function<void()> unknown_peer) -> std::unique_ptr<qv::client::Engine> {
          return std::make_unique<FastEngine>(std::move(tun), std::move(bind), verbose, kClock,
                                              std::move(unknown_peer));
        };
        qv::client::Agent agent(opt, std::move(e));
        return agent.Run(ctx);
      }};
  return qv::cmd::ClientMain(args, env);
}
