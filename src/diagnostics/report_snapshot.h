// KRP-1 problem report snapshots: three text entries built from an incident and the user's filtered
// description, checked against the shipped schemas and limits, in one fixed stored-ZIP profile. The bytes
// the user reviews are the bytes that are saved or sent.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/posix_file.h"
#include "diagnostics/incident.h"
#include "diagnostics/privacy_filter.h"

namespace kelvora {

inline constexpr int SCHEMA_VERSION = 1;
inline constexpr std::size_t MAX_UPLOAD_BYTES = 1048576;
inline constexpr std::size_t MAX_TEXT_BYTES = 524288;
inline constexpr std::size_t MAX_EVENT_LINE_BYTES = 2048;
inline constexpr std::size_t MAX_REPORT_EVENTS = 1000;
inline constexpr std::size_t MAX_PLATFORM_CHARS = 64;

struct EntryLimit {
    std::string_view name;
    std::size_t limit;
};

/// The entries the format admits with their largest sizes; a snapshot holds the first three, in order.
inline constexpr std::array<EntryLimit, 5> ENTRY_LIMITS{{
    {"report.json", 16384},
    {"events.jsonl", 262144},
    {"summary.txt", 8192},
    {"logs/kelvora.log", 65536},
    {"logs/cdrskin-raw.log", 65536},
}};

inline constexpr std::string_view PRIVACY_NOTICE =
    "Included: app and system versions, your filtered description and selected technical evidence. "
    "Excluded: source filenames and contents, personal paths, commands, drive serials, disc images, "
    "verification manifests and raw logs. Redaction may miss sensitive text; review before sending. "
    "The report goes to Kelvora Support over HTTPS. Hosting may log request metadata. Nothing is sent "
    "automatically.";

struct BundleEntry {
    std::string name;
    std::string text;
    bool operator==(const BundleEntry&) const = default;
};

struct ReportSnapshot {
    std::string incident_id;
    std::vector<BundleEntry> entries;  // archive order
    std::string payload;               // the archive bytes
};

/// A report that the format refuses; the message is one of the fixed "Invalid KRP ..." / "KRP ..." texts.
class ReportRejected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A schema document that cannot be read or is not a schema.
class ReportSchemaUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Where the schema documents are shipped: diagnostics/schemas in the program's resource tree.
std::filesystem::path report_schema_dir();

/// The C and C++ runtime libraries the program runs on, e.g. "glibc 2.36; libstdc++ 12".
std::string runtime_version_text();

struct SnapshotSettings {
    std::filesystem::path schema_dir = report_schema_dir();
    const Clock* clock = nullptr;           // system clock when absent
    std::optional<LocalIdentity> identity;  // the local facts read now when absent
    std::string runtime_version = runtime_version_text();
};

/// Builds and checks the snapshot. Throws ReportRejected with the format's message, or
/// ReportSchemaUnavailable / std::system_error when a schema document cannot be read.
ReportSnapshot build_snapshot(const Incident& incident, std::string_view description = "",
                              bool include_diagnostics = true,
                              const std::optional<std::string>& platform = std::nullopt,
                              const SnapshotSettings& settings = {});

/// Writes the payload to `destination` through a private temporary file beside it (".kelvora-report-..."),
/// synced and renamed over it, so the file has permissions 0600. On failure the destination is unchanged,
/// no temporary file remains, and std::system_error is thrown.
void save_snapshot(const ReportSnapshot& snapshot, const std::filesystem::path& destination,
                   const DurableCalls& calls = system_durable_calls());

/// "{distribution} (Linux {kernel})", at most 64 characters, from the os-release text and kernel release.
std::string linux_platform_version(std::string_view os_release, std::string_view kernel_release,
                                   const LocalIdentity& identity);
/// The same from /etc/os-release (else /usr/lib/os-release) and the running kernel.
std::string linux_platform_version();

/// Splits a platform text into distribution and kernel; "Linux" and the whole text when it has no such form.
std::pair<std::string, std::string> platform_display(std::string_view platform);

/// A JSON schema in the report subset: a failure message for `value`, or "" when it conforms. Throws
/// ReportSchemaUnavailable for a schema node outside the subset.
std::string schema_violation(const nlohmann::ordered_json& schema, const nlohmann::ordered_json& value);

/// The stored archive of the entries in the fixed profile; throws ReportRejected("Invalid KRP entry.") for an
/// entry the format does not admit.
std::string stored_zip(const std::vector<BundleEntry>& entries);

}  // namespace kelvora
