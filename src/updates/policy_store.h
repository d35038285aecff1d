// The private cache of the last accepted policy per channel, and the write gate that rests on it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/models.h"
#include "net/https.h"
#include "updates/config.h"
#include "updates/policy.h"

namespace kelvora {

/// Fetches one policy document; the default is the bounded HTTPS request.
using Fetch = std::function<std::string(const std::string& url, const RequestOptions& options)>;

/// Refuses a new real burn on a version the cached policy makes mandatory to update.
class UpdateRequired : public BurnError {
public:
    UpdateRequired();
};

inline constexpr const char* UPDATE_REQUIRED_MESSAGE =
    "Update Kelvora before starting a new burn. Recovery and readback remain available.";

class PolicyStore {
public:
    /// The cache in the state directory, the build's trust settings, the running channel, the system clock.
    PolicyStore();
    /// `clock` gives the wall time policies are checked at and must outlive the store.
    PolicyStore(std::filesystem::path root, TrustConfig trust, std::string channel,
                const Clock& clock = system_clock());

    const std::filesystem::path& root() const { return root_; }
    const std::string& channel() const { return channel_; }
    /// `<channel>.json` inside the root.
    std::filesystem::path cache_file() const;

    /// The cached policy when it verifies now; absent for a missing, unreadable, damaged or (unless
    /// allowed) expired cache. Never throws.
    std::optional<Policy> load(bool allow_expired = false) const noexcept;

    /// Verifies `document` (expired refused), refuses a rollback of the cache and replaces it atomically.
    /// Throws Rejection ("Policy rollback refused" among them) or std::system_error; the cache is then
    /// unchanged.
    Policy accept(std::string_view document) const;

    /// Fetches and accepts the channel's policy; on any failure, the valid cached one. Never throws.
    /// Part of kelvora_update_client, which links the HTTPS client; the write gate does not.
    std::optional<Policy> check(const Fetch& fetch = {}, const std::atomic<bool>* cancelled = nullptr) const noexcept;

private:
    std::filesystem::path root_;
    TrustConfig trust_;
    std::string channel_;
    const Clock* clock_;
};

/// Raises UpdateRequired when the default store's valid, unexpired policy makes the running version
/// mandatory to update. Reads only the cache. Callers skip it for dry runs.
void assert_new_write_allowed();

/// The same decision over a given store and version.
void assert_new_write_allowed(const PolicyStore& store, std::string_view running = APP_VERSION);

}  // namespace kelvora
