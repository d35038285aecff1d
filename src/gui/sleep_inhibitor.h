// Keeps the machine awake while a disc is written or read back: a suspend or a shutdown in the middle would
// leave a half-written disc. The login manager hands out a file descriptor that blocks sleep until closed.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kelvora {

class SleepInhibitor {
public:
    virtual ~SleepInhibitor() = default;
    /// Takes the block unless held; false when none could be had (the reason is logged, the work goes on).
    virtual bool acquire(const std::string& why) = 0;
    /// Gives the block back; nothing when none is held.
    virtual void release() = 0;
    virtual bool held() const = 0;
};

/// The login manager's inhibitor over the system bus, "sleep:shutdown" (else "sleep") in mode "block".
std::unique_ptr<SleepInhibitor> login_manager_sleep_inhibitor();

/// Records what it was asked; `available` false behaves as a system without a login manager.
class FakeSleepInhibitor : public SleepInhibitor {
public:
    explicit FakeSleepInhibitor(bool available = true) : available_(available) {}
    bool acquire(const std::string& why) override;
    void release() override;
    bool held() const override { return held_; }
    const std::vector<std::string>& reasons() const { return reasons_; }
    int releases() const { return releases_; }

private:
    bool available_;
    bool held_ = false;
    std::vector<std::string> reasons_;
    int releases_ = 0;
};

}  // namespace kelvora
