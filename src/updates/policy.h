// Signed update policies: one small JSON document per channel, verified against the trusted Ed25519 keys
// before anything in it is believed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/version.h"
#include "updates/config.h"

namespace kelvora {

inline constexpr std::size_t MAX_POLICY_BYTES = 16384;
inline constexpr std::int64_t MAX_ARTIFACT_BYTES = 1073741824;
inline constexpr std::int64_t MAX_VALIDITY = 1209600;
inline constexpr std::int64_t MAX_CLOCK_SKEW = 300;

/// Seconds since the Unix epoch on the wall clock.
std::int64_t wall_clock_seconds(const Clock& clock = system_clock());

class Policy;

/// Checks a policy document in a fixed order: size, JSON without repeated keys, envelope, key, signature
/// over the canonical payload, then every payload field. `now` defaults to the wall clock. Throws
/// Rejection with the failing rule's text.
Policy verify(std::string_view document, const KeyTable& keys, std::string_view channel,
              std::optional<std::int64_t> now = std::nullopt, bool allow_expired = false,
              const std::set<std::string>& official_hosts = build_trust_config().official_hosts);

/// A verified policy. Only `verify` makes one.
class Policy {
public:
    const Json& payload() const { return payload_; }
    /// The canonical form of the whole envelope: what is cached and handed on.
    const std::string& envelope() const { return envelope_; }
    const Version& latest() const { return latest_; }
    const Version& minimum() const { return minimum_; }
    std::int64_t sequence() const { return payload_.at("sequence").get<std::int64_t>(); }
    std::int64_t issued_at() const { return payload_.at("issued_at").get<std::int64_t>(); }
    std::int64_t expires_at() const { return payload_.at("expires_at").get<std::int64_t>(); }
    std::string text(const char* field) const { return payload_.at(field).get<std::string>(); }

    /// "mandatory" below the minimum, "optional" below the latest, else "current". Throws Rejection
    /// when `running` is not a canonical version.
    std::string status(std::string_view running = APP_VERSION) const;

private:
    friend Policy verify(std::string_view, const KeyTable&, std::string_view, std::optional<std::int64_t>, bool,
                         const std::set<std::string>&);
    Policy(Json payload, std::string envelope, Version latest, Version minimum)
        : payload_(std::move(payload)),
          envelope_(std::move(envelope)),
          latest_(std::move(latest)),
          minimum_(std::move(minimum)) {}

    Json payload_;
    std::string envelope_;
    Version latest_;
    Version minimum_;
};

}  // namespace kelvora
