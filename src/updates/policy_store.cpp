/*
 * Keeps the last accepted policy for each channel as a canonical envelope file in a private
 * folder, and gates new burns on it. `load` re-verifies the cached file at the clock's current
 * time and turns every failure into absence. `accept` verifies a new document, then under a lock
 * reads the old cache, refuses any rollback and replaces the file. `assert_new_write_allowed`
 * consults only `load`.
 */
#include "updates/policy_store.h"

#include <utility>

#include "core/app.h"
#include "core/posix_file.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

// Only these channel names become file names, so `channel_` cannot point the cache at any other
// file.
const std::set<std::string> CHANNEL_FILES{"development", "beta", "stable"};

// A candidate rolls back when its sequence, issue time, latest or minimum version goes backward,
// or when it reuses the old sequence with different bytes. Re-accepting the identical envelope is
// not a rollback.
bool rolls_back(const Policy& candidate, const Policy& old) {
    return candidate.sequence() < old.sequence() || candidate.issued_at() < old.issued_at() ||
           candidate.latest() < old.latest() || candidate.minimum() < old.minimum() ||
           (candidate.sequence() == old.sequence() && candidate.envelope() != old.envelope());
}

}  // namespace

UpdateRequired::UpdateRequired() : BurnError(ErrorCode::UNKNOWN, UPDATE_REQUIRED_MESSAGE) {}

PolicyStore::PolicyStore() : PolicyStore(state_dir() / "updates", build_trust_config(), kelvora::channel()) {}

PolicyStore::PolicyStore(fs::path root, TrustConfig trust, std::string channel, const Clock& clock)
    : root_(std::move(root)), trust_(std::move(trust)), channel_(std::move(channel)), clock_(&clock) {}

fs::path PolicyStore::cache_file() const { return root_ / (channel_ + ".json"); }

// Every exception becomes nullopt, including permission, lock-free read and verification failures.
std::optional<Policy> PolicyStore::load(bool allow_expired) const noexcept {
    try {
        // The channel names the file; nothing else may.
        if (!CHANNEL_FILES.contains(channel_)) return std::nullopt;
        // Anyone who could write to the folder could plant a policy.
        UniqueFd dir = open_private_folder(root_);
        auto data = read_regular_at(dir.get(), channel_ + ".json", MAX_POLICY_BYTES);
        // An absent file yields no policy.
        if (!data) return std::nullopt;
        return verify(*data, trust_.public_keys, channel_, wall_clock_seconds(*clock_), allow_expired,
                      trust_.official_hosts);
    } catch (...) {
        return std::nullopt;
    }
}

Policy PolicyStore::accept(std::string_view document) const {
    Policy candidate =
        verify(document, trust_.public_keys, channel_, wall_clock_seconds(*clock_), false, trust_.official_hosts);
    // verify() accepted the channel, so it is safe as a file name.

    create_private_folders(root_);
    UniqueFd dir = open_private_folder(root_);

    // The lock is held until `accept` returns, so the read, the rollback check and the replace of
    // one accept do not interleave with another's.
    UniqueFd lock = lock_file_at(dir.get(), ".lock", root_ / ".lock");

    const std::string name = channel_ + ".json";
    std::optional<Policy> old;
    if (auto data = read_regular_at(dir.get(), name, MAX_POLICY_BYTES)) {
        try {
            // The old cache is verified with expiry allowed, so an expired but genuine policy
            // still blocks a rollback.
            old = verify(*data, trust_.public_keys, channel_, wall_clock_seconds(*clock_), true, trust_.official_hosts);
        } catch (const Rejection&) {
            // A damaged cache constrains nothing; it is replaced.
        }
    }
    // A damaged or absent cache leaves `old` empty, and any valid candidate is then written.
    if (old && rolls_back(candidate, *old)) throw Rejection("Policy rollback refused");

    // The cache is written with mode 0600.
    replace_file_at(dir.get(), name, candidate.envelope(), 0600, root_);
    return candidate;
}

void assert_new_write_allowed(const PolicyStore& store, std::string_view running) {
    auto policy = store.load();
    // With no usable policy (missing, damaged or expired), the write is allowed.
    if (policy && policy->status(running) == "mandatory") throw UpdateRequired();
}

void assert_new_write_allowed() { assert_new_write_allowed(PolicyStore()); }

}  // namespace kelvora
