/*
 * Maps the shared enumerations to and from their text and formats the value records for people.
 * Error codes live in one table indexed by the enum's integer value, so its rows must stay in
 * declaration order. row_of, error_code_from_int and BurnError all use that index and fall back to
 * UNKNOWN, the last row, when it is out of range. The smaller enumerations use pair tables
 * searched linearly in both directions. Byte sizes print in decimal units, with the binary figure
 * beside GB and MB.
 */
#include "core/models.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"

namespace kelvora {
namespace {

struct CodeRow {
    ErrorCode code;
    std::string_view text;
    std::string_view message;
};

// Row i must hold the ErrorCode whose value is i, and 27 must equal the enum's member count. A row
// out of place would give a code another code's text and message.
constexpr std::array<CodeRow, 27> CODE_TABLE{{
    {ErrorCode::OK, "ok", "OK"},
    {ErrorCode::CDRSKIN_MISSING, "cdrskin_missing",
     "cdrskin was not found. Install it (e.g. 'sudo apt install cdrskin') and retry."},
    {ErrorCode::FS_BUILDER_MISSING, "filesystem_builder_missing",
     "The filesystem builder is unavailable. Reinstall Kelvora so that its ISO 9660/UDF image library is "
     "present, then retry."},
    {ErrorCode::DRIVE_GONE, "drive_gone", "The optical drive disappeared. Reconnect it and refresh."},
    {ErrorCode::DRIVE_BUSY, "drive_busy",
     "The optical drive is busy. Close open files and unmount the disc before writing."},
    {ErrorCode::NO_MEDIUM, "no_medium", "No disc in the drive. Insert a blank recordable disc."},
    {ErrorCode::MEDIA_NOT_BLANK, "media_not_blank",
     "The disc is not blank. Kelvora writes only to blank media in v0.1."},
    {ErrorCode::MEDIA_UNSUPPORTED, "media_unsupported",
     "This media type is not supported for writing with the current drive."},
    {ErrorCode::SPEED_UNSUPPORTED, "speed_unsupported",
     "The selected write speed is not offered by this disc/drive combination."},
    {ErrorCode::INSUFFICIENT_CAPACITY, "insufficient_capacity", "The data does not fit on this disc."},
    {ErrorCode::INSUFFICIENT_TEMP_SPACE, "insufficient_temp_space",
     "Not enough free disk space for the temporary image."},
    {ErrorCode::UNREADABLE_SOURCE, "unreadable_source", "One or more source files cannot be read."},
    {ErrorCode::SOURCE_CHANGED, "source_changed", "A source file changed after scanning. Nothing was written to disc."},
    {ErrorCode::IMAGE_BUILD_FAILED, "image_build_failed", "The filesystem image could not be created."},
    {ErrorCode::CDRSKIN_FAILED, "cdrskin_failed", "cdrskin reported a failure. See the attempt log for details."},
    {ErrorCode::WRITE_ERROR, "write_error",
     "The drive reported a WRITE ERROR. The disc may be unusable. Try a lower speed and a different "
     "brand/batch."},
    {ErrorCode::MEDIUM_ERROR, "medium_error", "The drive reported a MEDIUM ERROR. The disc may be defective."},
    {ErrorCode::USB_RESET_SUSPECTED, "usb_reset_suspected",
     "A USB disconnect/reset may have occurred during writing. Check the kernel log (dmesg) for this "
     "device."},
    {ErrorCode::CANCELLED, "cancelled",
     "Cancelled by user. If writing had already started, the disc is likely unusable."},
    {ErrorCode::MOUNT_FAILED, "mount_failed", "The written filesystem could not be read back."},
    {ErrorCode::READBACK_FAILED, "readback_failed", "Reading the disc back failed."},
    {ErrorCode::VERIFY_MISMATCH, "verify_mismatch",
     "Verification FAILED: at least one file does not match. Do not trust this disc."},
    {ErrorCode::VERIFY_INCOMPLETE, "verify_incomplete",
     "Verification did not complete enough checks to produce a conclusive result."},
    {ErrorCode::INVALID_LABEL, "invalid_label", "The volume label is invalid."},
    {ErrorCode::PROJECT_EMPTY, "project_empty", "The project has no files."},
    {ErrorCode::PROJECT_CONFLICT, "project_conflict", "Two source items would map to the same path on disc."},
    {ErrorCode::UNKNOWN, "unknown", "An unexpected error occurred. See the log for details."},
}};

const CodeRow& row_of(ErrorCode code) {
    auto index = static_cast<std::size_t>(code);
    // A value outside the table, reachable through a cast, gets the UNKNOWN row instead of an
    // index past the end.
    return index < CODE_TABLE.size() ? CODE_TABLE[index] : CODE_TABLE.back();
}

// Returns the first member whose text matches exactly; an unknown text gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> lookup(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [member, value] : table)
        if (value == text) return member;
    return std::nullopt;
}

template <typename Enum, std::size_t N>
std::string_view text_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum member) {
    for (const auto& [candidate, value] : table)
        if (candidate == member) return value;
    // A member missing from its table yields an empty view.
    return {};
}

// Each small enumeration has one table that serves both to_text and the look-up by text, so a row
// added here works in both directions.
constexpr std::array<std::pair<VerificationMode, std::string_view>, 3> MODES{
    {{VerificationMode::FULL, "full"}, {VerificationMode::SAMPLE, "sample"}, {VerificationMode::NONE, "none"}}};
constexpr std::array<std::pair<DiscIdentity, std::string_view>, 3> IDENTITIES{
    {{DiscIdentity::MATCH, "match"}, {DiscIdentity::MISMATCH, "mismatch"}, {DiscIdentity::UNCERTAIN, "uncertain"}}};
constexpr std::array<std::pair<BurnMode, std::string_view>, 2> BURN_MODES{
    {{BurnMode::SINGLE_SESSION, "single_session"}, {BurnMode::MULTISESSION, "multisession"}}};

}  // namespace

const std::vector<ErrorCode>& all_error_codes() {
    // Built once, on the first call, from the table, so its order is the table's row order.
    static const std::vector<ErrorCode> codes = [] {
        std::vector<ErrorCode> out;
        for (const auto& row : CODE_TABLE) out.push_back(row.code);
        return out;
    }();
    return codes;
}

std::string_view to_text(VerificationMode value) { return text_of(MODES, value); }
std::string_view to_text(DiscIdentity value) { return text_of(IDENTITIES, value); }
std::string_view to_text(BurnMode value) { return text_of(BURN_MODES, value); }
// ErrorCode goes through the indexed table directly rather than a search.
std::string_view to_text(ErrorCode value) { return row_of(value).text; }

std::optional<VerificationMode> verification_mode_from_text(std::string_view text) { return lookup(MODES, text); }
std::optional<DiscIdentity> disc_identity_from_text(std::string_view text) { return lookup(IDENTITIES, text); }
std::optional<BurnMode> burn_mode_from_text(std::string_view text) { return lookup(BURN_MODES, text); }

// Compares exact text, so a difference in case or spacing gives nullopt.
std::optional<ErrorCode> error_code_from_text(std::string_view text) {
    for (const auto& row : CODE_TABLE)
        if (row.text == text) return row.code;
    return std::nullopt;
}

std::string_view user_message(ErrorCode code) { return row_of(code).message; }

ErrorCode error_code_from_int(long long value) {
    // E.g. 5 gives NO_MEDIUM, while -1 or 27 give UNKNOWN.
    if (value < 0 || value >= static_cast<long long>(CODE_TABLE.size())) return ErrorCode::UNKNOWN;
    return CODE_TABLE[static_cast<std::size_t>(value)].code;
}

// A code outside the table is stored as UNKNOWN, so code() always has a row for to_text and
// user_message.
BurnError::BurnError(ErrorCode code, const std::string& message)
    : std::runtime_error(message),
      code_(static_cast<std::size_t>(code) < CODE_TABLE.size() ? code : ErrorCode::UNKNOWN),
      message_(message) {}

// Joins the trimmed vendor and model, uses the device path when both are blank, then appends the
// firmware. E.g. vendor "V ", model "M" and firmware "" give "V M".
std::string DriveInfo::display() const {
    std::string name;
    auto v = strip_ascii(vendor);
    auto m = strip_ascii(model);
    if (!v.empty()) name = std::string(v);
    if (!m.empty()) {
        if (!name.empty()) name += ' ';
        name += m;
    }
    if (name.empty()) name = device;
    auto f = strip_ascii(firmware);
    if (f.empty()) return name;
    // The outer strip also trims spacing carried by the name itself, such as an untrimmed device
    // path.
    return std::string(strip_ascii(name + " " + std::string(f)));
}

std::string MediaInfo::display() const {
    std::vector<std::string> parts;
    parts.push_back(profile.empty() ? "unknown profile" : profile);
    if (!media_id.empty()) parts.push_back(media_id);
    if (capacity_bytes != 0) parts.push_back(format_bytes(capacity_bytes));
    // Blank and appendable are tri-state. A true blank wins, then a true appendable, then a known
    // false blank. The status is unknown only when blank is unknown and appendable is not true.
    if (blank == true)
        parts.emplace_back("Blank");
    else if (appendable == true)
        parts.emplace_back("Appendable");
    else if (blank == false)
        parts.emplace_back("Not blank");
    else
        parts.emplace_back("Status unknown");
    // The check is for presence, so a known count of zero is still shown as "0 session(s)".
    if (sessions) parts.push_back(fmt::format("{} session(s)", *sessions));
    return join(parts, " | ");
}

std::string FitReport::usage_text() const {
    // A capacity of zero or less leaves nothing to compare with, so only the data size is shown.
    if (media_capacity_bytes <= 0) return fmt::format("Used: {} / no medium", format_bytes(data_bytes));
    return fmt::format("Used: {} of {} (image estimate {})", format_bytes(data_bytes),
                       format_bytes(media_capacity_bytes), format_bytes(image_estimate_bytes));
}

std::string VerifyReport::summary() const {
    // A sorted map prints issue kinds alphabetically, e.g. "; mismatch=2, missing=1".
    std::map<std::string, int> counts;
    for (const auto& issue : issues) ++counts[issue.kind];
    std::string status;
    // Cancellation overrides passed: a cancelled run is PARTIAL, whatever it found.
    if (cancelled)
        status = "PARTIAL";
    else if (mode == VerificationMode::SAMPLE)
        status = passed ? "SAMPLE PASS" : "SAMPLE FAIL";
    else
        status = passed ? "PASS" : "FAIL";
    std::string text = fmt::format("{}: {} file(s), {} verified", status, verified_files, format_bytes(verified_bytes));
    // When both flags are set, only the cancellation is mentioned.
    if (cancelled)
        text += " before cancellation";
    else if (budget_exhausted)
        text += " within the sample time budget";
    if (!counts.empty()) {
        std::vector<std::string> parts;
        for (const auto& [kind, count] : counts) parts.push_back(fmt::format("{}={}", kind, count));
        text += "; " + join(parts, ", ");
    }
    return text;
}

std::string format_bytes(double value) {
    // The thresholds are decimal; e.g. 4.7e9 gives "4.70 GB (4.38 GiB)".
    if (value >= 1e9) return fmt::format("{:.2f} GB ({:.2f} GiB)", value / 1e9, value / 1073741824.0);
    if (value >= 1e6) return fmt::format("{:.1f} MB ({:.1f} MiB)", value / 1e6, value / 1048576.0);
    if (value >= 1e3) return fmt::format("{:.1f} kB", value / 1e3);
    // NaN and negative infinity fall through every comparison and print as "0 B". Finite values
    // then lose any fraction, e.g. 999.9 gives "999 B".
    if (!std::isfinite(value)) return "0 B";
    return fmt::format("{} B", static_cast<long long>(std::trunc(value)));
}

std::string format_bytes(std::int64_t value) {
    // Values under 1000, negatives included, print exactly without going through double; e.g. 999
    // gives "999 B", and 1500 gives "1.5 kB".
    if (value < 1000) return fmt::format("{} B", value);
    return format_bytes(static_cast<double>(value));
}

std::string disc_parent(std::string_view relpath) {
    // The path is split at the last slash: "a/b/c.txt" gives "a/b", and "/x" gives an empty
    // string.
    auto slash = relpath.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(relpath.substr(0, slash));
}

}  // namespace kelvora
