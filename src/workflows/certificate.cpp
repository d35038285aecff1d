/*
 * Writes the attempt record behind a verification certificate, and turns a loaded certificate into
 * JSON or into one HTML page. write_attempt_record turns an engine result into a JSON record,
 * written atomically into the attempt folder. It includes the manifest's fingerprint and totals
 * when a manifest file exists there. load_certificate reverses this: it checks the folder, the log
 * and the record, parses the record strictly, and cross-checks the manifest against the record
 * before it fills the per-file results. certificate_json and certificate_html read only the
 * Certificate, so they show whatever the loader put together.
 */
#include "workflows/certificate.h"

#include <sys/stat.h>

#include <exception>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"
#include "core/durable.h"
#include "core/sha256.h"
#include "core/text.h"
#include "diagnostics/attempt_log.h"
#include "verify/manifest.h"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

// The field names here must match those report_of reads back. Unknown source counts are written as
// null, which optional_number turns back into nullopt.
Json report_json(const VerifyReport& report) {
    Json issues = Json::array();
    for (const auto& issue : report.issues)
        issues.push_back({{"kind", issue.kind}, {"path", issue.path}, {"detail", issue.detail}});
    Json out = {{"passed", report.passed},
                {"cancelled", report.cancelled},
                {"budget_exhausted", report.budget_exhausted},
                {"verified_files", report.verified_files},
                {"verified_bytes", report.verified_bytes},
                {"checked_files", report.checked_files},
                {"checked_bytes", report.checked_bytes},
                {"duration_s", report.duration_s},
                {"target_kind", report.target_kind},
                {"mode", std::string(to_text(report.mode))},
                {"issues", std::move(issues)}};
    out["source_files"] = report.source_files ? Json(*report.source_files) : Json(nullptr);
    out["source_bytes"] = report.source_bytes ? Json(*report.source_bytes) : Json(nullptr);
    return out;
}

Json drive_json(const DriveInfo& drive) {
    return {{"device", drive.device},
            {"vendor", drive.vendor},
            {"model", drive.model},
            {"firmware", drive.firmware},
            {"bus", drive.bus}};
}

// Only these four medium fields are recorded, so a loaded MediaInfo carries nothing else.
Json medium_json(const MediaInfo& medium) {
    return {{"device", medium.device},
            {"profile", medium.profile},
            {"media_id", medium.media_id},
            {"capacity_bytes", medium.capacity_bytes}};
}

// Readers of the record: each throws std::invalid_argument naming what is wrong, caught once by the loader.
[[noreturn]] void malformed(const std::string& what) { throw std::invalid_argument(what); }

// Throws when the value is not an object or lacks the key. A present null is returned, and each
// caller decides whether null is allowed.
const Json& member(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) malformed(fmt::format("no \"{}\"", key));
    return object.at(key);
}

std::string text_of(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) malformed(fmt::format("\"{}\" is not a text", key));
    return value.get<std::string>();
}

std::int64_t number_of(const Json& object, const char* key) {
    const Json& value = member(object, key);
    // Only integer-typed JSON numbers pass, so a count stored as a real number is refused.
    if (!value.is_number_integer()) malformed(fmt::format("\"{}\" is not a whole number", key));
    return value.get<std::int64_t>();
}

double real_of(const Json& object, const char* key) {
    const Json& value = member(object, key);
    // Any JSON number is accepted here, so "seconds": 2 reads as 2.0.
    if (!value.is_number()) malformed(fmt::format("\"{}\" is not a number", key));
    return value.get<double>();
}

bool flag_of(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_boolean()) malformed(fmt::format("\"{}\" is not true or false", key));
    return value.get<bool>();
}

std::optional<std::int64_t> optional_number(const Json& object, const char* key) {
    // The key must still exist: a missing key throws, null gives nullopt, and any other value must
    // be a whole number.
    if (member(object, key).is_null()) return std::nullopt;
    return number_of(object, key);
}

// Any missing or mistyped field throws, and every issue needs all three texts, so one bad entry
// refuses the whole record.
VerifyReport report_of(const Json& value) {
    VerifyReport report;
    report.passed = flag_of(value, "passed");
    report.cancelled = flag_of(value, "cancelled");
    report.budget_exhausted = flag_of(value, "budget_exhausted");
    report.verified_files = number_of(value, "verified_files");
    report.verified_bytes = number_of(value, "verified_bytes");
    report.checked_files = number_of(value, "checked_files");
    report.checked_bytes = number_of(value, "checked_bytes");
    report.duration_s = real_of(value, "duration_s");
    report.target_kind = text_of(value, "target_kind");
    auto mode = verification_mode_from_text(text_of(value, "mode"));
    if (!mode) malformed("unknown verification mode");
    report.mode = *mode;
    report.source_files = optional_number(value, "source_files");
    report.source_bytes = optional_number(value, "source_bytes");
    const Json& issues = member(value, "issues");
    if (!issues.is_array()) malformed("\"issues\" is not a list");
    for (const auto& issue : issues)
        report.issues.push_back({text_of(issue, "kind"), text_of(issue, "path"), text_of(issue, "detail")});
    return report;
}

std::optional<VerifyReport> optional_report(const Json& object, const char* key) {
    if (member(object, key).is_null()) return std::nullopt;
    return report_of(object.at(key));
}

// The same function computes the fingerprint on write and on load, so the prefixed strings compare
// equal when the manifest bytes are unchanged.
std::string manifest_fingerprint(const fs::path& file) { return "sha256:" + sha256_file(file); }

bool is_folder(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& path) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a file is not treated as a plain file.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Certificate read_record(const fs::path& folder, const Json& record) {
    // The format is checked before anything else, so a record of another format is refused with
    // that reason, not with a missing field.
    if (text_of(record, "format") != ATTEMPT_RECORD_FORMAT) malformed("unknown record format");
    Certificate cert;
    cert.folder = folder;
    cert.version = text_of(record, "version");
    cert.label = text_of(record, "label");
    cert.started_utc = text_of(record, "started_utc");
    cert.finished_utc = text_of(record, "finished_utc");
    cert.device = text_of(record, "device");
    // drive, medium and manifest must be present but may be null. A null drive or medium leaves
    // the certificate's optional empty.
    if (const Json& drive = member(record, "drive"); !drive.is_null()) {
        DriveInfo info;
        info.device = text_of(drive, "device");
        info.vendor = text_of(drive, "vendor");
        info.model = text_of(drive, "model");
        info.firmware = text_of(drive, "firmware");
        info.bus = text_of(drive, "bus");
        cert.drive = info;
    }
    if (const Json& medium = member(record, "medium"); !medium.is_null()) {
        MediaInfo info;
        info.device = text_of(medium, "device");
        info.profile = text_of(medium, "profile");
        info.media_id = text_of(medium, "media_id");
        info.capacity_bytes = number_of(medium, "capacity_bytes");
        cert.medium = info;
    }
    cert.speed = static_cast<int>(number_of(record, "speed"));
    cert.dry_run = flag_of(record, "dry_run");
    // A null mode is stored as an empty string, which the JSON and HTML output show as no mode.
    cert.mode = member(record, "verification_mode").is_null() ? "" : text_of(record, "verification_mode");
    // A null manifest leaves the fingerprint empty, which load_certificate takes to mean there is
    // no manifest to check.
    if (const Json& manifest = member(record, "manifest"); !manifest.is_null()) {
        cert.manifest_fingerprint = text_of(manifest, "fingerprint");
        cert.manifest_files = number_of(manifest, "files");
        cert.manifest_bytes = number_of(manifest, "bytes");
    }
    cert.written = flag_of(record, "written");
    cert.bytes_written = number_of(record, "bytes_written");
    cert.image_check = optional_report(record, "image_check");
    cert.readback = optional_report(record, "readback");
    const Json& phases = member(record, "phases");
    if (!phases.is_array()) malformed("\"phases\" is not a list");
    for (const auto& phase : phases) cert.phases.push_back({text_of(phase, "name"), real_of(phase, "seconds")});
    // The result object must hold a known error code text, a message and a success flag.
    const Json& result = member(record, "result");
    auto code = error_code_from_text(text_of(result, "code"));
    if (!code) malformed("unknown result code");
    cert.error_code = *code;
    cert.error_message = text_of(result, "message");
    cert.success = flag_of(result, "success");
    return cert;
}

// Each file's result: the issue the readback (or, failing that, the image check) found, "ok" when a whole
// verification of what was written found none, else "not checked".
void fill_files(Certificate& cert, const Manifest& manifest) {
    std::map<std::string, std::string> found;
    // The readback is searched first, and emplace never overwrites. So for a path named in both
    // reports, and for repeated issues in one report, the first issue found wins.
    for (const auto* report : {&cert.readback, &cert.image_check})
        if (*report)
            for (const auto& issue : (*report)->issues) found.emplace(issue.path, issue.kind);
    // Files count as checked only when a readback exists that was neither cancelled nor cut short
    // by its time budget; it need not have passed.
    const bool checked = cert.readback && !cert.readback->cancelled && !cert.readback->budget_exhausted;
    cert.files.reserve(manifest.entries.size());
    for (const auto& entry : manifest.entries) {
        auto issue = found.find(entry.relpath);
        // Example: a completed readback reports "mismatch" for a/b, so a/b gets "mismatch" and
        // every other file "ok". If the readback was cancelled, the other files get "not checked".
        std::string result = issue != found.end() ? issue->second : checked ? "ok" : "not checked";
        cert.files.push_back({entry.relpath, entry.size, entry.sha256, std::move(result)});
    }
}

// A refusal carries no certificate, only one line that names the reason.
CertificateLoad refuse(std::string line) { return {std::nullopt, std::move(line)}; }

}  // namespace

// Every exception is caught and reported as false, so the call is noexcept and a failed record
// write never ends the run.
bool write_attempt_record(const EngineResult& result, const fs::path& dir) noexcept {
    try {
        const RunFacts& facts = result.facts;
        Json record = {{"format", ATTEMPT_RECORD_FORMAT},
                       {"version", std::string(APP_VERSION)},
                       {"label", facts.label},
                       {"device", facts.device},
                       {"speed", facts.speed},
                       {"dry_run", facts.dry_run},
                       {"started_utc", facts.started_utc},
                       {"finished_utc", facts.finished_utc.empty() ? utc_timestamp() : facts.finished_utc}};
        record["drive"] = facts.drive ? drive_json(*facts.drive) : Json(nullptr);
        record["medium"] = facts.medium ? medium_json(*facts.medium) : Json(nullptr);
        record["verification_mode"] = facts.mode ? Json(std::string(to_text(*facts.mode))) : Json(nullptr);
        const fs::path manifest_file = dir / MANIFEST_FILE;
        // The manifest goes into the record only when the result has one and the file in dir is a
        // plain file; otherwise it is null, and the loader then skips every manifest check.
        if (result.manifest && is_plain_file(manifest_file)) {
            record["manifest"] = {{"file", MANIFEST_FILE},
                                  {"fingerprint", manifest_fingerprint(manifest_file)},
                                  {"files", static_cast<std::int64_t>(result.manifest->file_count())},
                                  {"bytes", result.manifest->total_bytes()}};
        } else {
            record["manifest"] = nullptr;
        }
        // Written needs a successful outcome, and bytes_written stays 0 unless both that holds and
        // an image exists.
        const bool written = result.outcome && result.outcome->success;
        record["written"] = written;
        record["bytes_written"] = written && result.image ? result.image->bytes : std::int64_t{0};
        record["image_check"] = facts.image_check ? report_json(*facts.image_check) : Json(nullptr);
        // A failed image check is also the result's verification; only a check after the write is a readback.
        record["readback"] = written && result.verification ? report_json(*result.verification) : Json(nullptr);
        Json phases = Json::array();
        for (const auto& phase : facts.phases) phases.push_back({{"name", phase.name}, {"seconds", phase.seconds}});
        record["phases"] = std::move(phases);
        record["result"] = {{"code", std::string(to_text(result.error_code))},
                            {"message", result.error_message},
                            {"success", result.success()}};
        // The record is written in one atomic step with mode 0600, so the loader finds either a
        // whole record or none.
        write_file_atomic(dir / ATTEMPT_RECORD_FILE, dump_pretty(record) + "\n", 0600);
        return true;
    } catch (...) {
        return false;
    }
}

// The checks run from cheapest to costliest: folder, log file, record file, strict parse, field
// read, manifest presence, fingerprint, manifest parse, totals. Each failure returns one line that
// starts with the folder path.
CertificateLoad load_certificate(const fs::path& folder) {
    try {
        const std::string shown = folder.string();
        if (!is_folder(folder)) return refuse(fmt::format("{}: no such folder", shown));
        if (!is_plain_file(folder / ATTEMPT_LOG_FILE))
            return refuse(fmt::format("{}: not an attempt folder (no {})", shown, ATTEMPT_LOG_FILE));
        const fs::path record_file = folder / ATTEMPT_RECORD_FILE;
        if (!is_plain_file(record_file))
            return refuse(
                fmt::format("{}: the attempt is incomplete (no final result in {})", shown, ATTEMPT_RECORD_FILE));
        auto parsed = parse_json_strict(read_file(record_file));
        if (!parsed.ok())
            return refuse(fmt::format("{}: {} is unreadable: {}", shown, ATTEMPT_RECORD_FILE, parsed.error));
        Certificate cert;
        try {
            cert = read_record(folder, parsed.value);
        } catch (const std::exception& error) {
            return refuse(fmt::format("{}: {} is unreadable: {}", shown, ATTEMPT_RECORD_FILE, error.what()));
        }
        const fs::path manifest_file = folder / MANIFEST_FILE;
        // A record without a fingerprint is accepted as it stands, with no file list and no source
        // counts.
        if (cert.manifest_fingerprint.empty()) return {cert, ""};
        if (!is_plain_file(manifest_file))
            return refuse(fmt::format("{}: the files disagree: {} names a manifest but {} is missing", shown,
                                      ATTEMPT_RECORD_FILE, MANIFEST_FILE));
        const std::string fingerprint = manifest_fingerprint(manifest_file);
        // The fingerprint is compared before the manifest is parsed, so a changed manifest is
        // refused without parsing it.
        if (fingerprint != cert.manifest_fingerprint)
            return refuse(fmt::format("{}: the files disagree: {} has fingerprint {}, {} records {}", shown,
                                      MANIFEST_FILE, fingerprint, ATTEMPT_RECORD_FILE, cert.manifest_fingerprint));
        Manifest manifest;
        try {
            manifest = load_manifest(manifest_file);
        } catch (const ManifestError& error) {
            return refuse(fmt::format("{}: {} is unreadable: {}", shown, MANIFEST_FILE, error.what()));
        }
        const auto files = static_cast<std::int64_t>(manifest.file_count());
        // The manifest's file count and byte total must both equal what the record holds.
        if (files != cert.manifest_files || manifest.total_bytes() != cert.manifest_bytes)
            return refuse(fmt::format("{}: the files disagree: {} lists {} files ({} bytes), {} records {} ({} bytes)",
                                      shown, MANIFEST_FILE, files, manifest.total_bytes(), ATTEMPT_RECORD_FILE,
                                      cert.manifest_files, cert.manifest_bytes));
        // A check that counted more files than the manifest lists is refused, because its results
        // cannot belong to this manifest.
        for (const auto* report : {&cert.image_check, &cert.readback}) {
            if (*report && (*report)->checked_files > files)
                return refuse(fmt::format("{}: the files disagree: a check counted {} files, {} lists {}", shown,
                                          (*report)->checked_files, MANIFEST_FILE, files));
        }
        cert.source_files = manifest.source_files;
        cert.source_bytes = manifest.source_bytes;
        fill_files(cert, manifest);
        return {std::move(cert), ""};
    } catch (const std::exception& error) {
        // Catches anything else thrown, for example by reading a file or hashing the manifest, and
        // reports it as unreadable.
        return refuse(fmt::format("{}: cannot be read: {}", folder.string(), error.what()));
    }
}

namespace {

// Replaces the five HTML special characters with entities, so any text from the record can go into
// element content and quoted attributes; all other bytes are copied unchanged.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string check_result(const std::optional<VerifyReport>& report) {
    // The order matters: cancelled wins over the time budget. A run stopped by the budget shows
    // "passed (time budget reached)" or "incomplete", never "FAILED"; only a run that went to the
    // end shows "FAILED".
    if (!report) return "not run";
    if (report->cancelled) return "cancelled";
    if (report->budget_exhausted) return report->passed ? "passed (time budget reached)" : "incomplete";
    return report->passed ? "passed" : "FAILED";
}

std::string seconds_text(double seconds) { return fmt::format("{:.2f} s", seconds); }

std::string coverage_text(const Certificate& cert) {
    // Only sample mode with both source counts known describes a sample; every other case reports
    // all manifest files.
    if (cert.mode != "sample" || !cert.source_files || !cert.source_bytes)
        return fmt::format("all {} files", cert.manifest_files);
    // Example: 250 MB in the manifest of 1000 MB in the source gives 25.0 %; zero source bytes
    // shows 100 %.
    const double share = *cert.source_bytes > 0 ? 100.0 * static_cast<double>(cert.manifest_bytes) /
                                                      static_cast<double>(*cert.source_bytes)
                                                : 100.0;
    return fmt::format("sample of {} of {} files, {} of {} ({:.1f} % of the bytes)", cert.manifest_files,
                       *cert.source_files, format_bytes(cert.manifest_bytes), format_bytes(*cert.source_bytes), share);
}

// The print rules hide each summary line and open the details, so a printed certificate holds the
// full file list.
const char* CSS =
    R"(body{font-family:"DejaVu Sans",Arial,sans-serif;color:#111;margin:2em auto;max-width:60em;padding:0 1em}
h1{font-size:1.6em;margin-bottom:.2em}h2{font-size:1.15em;margin-top:1.4em;border-bottom:1px solid #999}
.verdict{font-size:1.2em;font-weight:bold;padding:.4em .6em;border:2px solid}.ok{color:#155724;border-color:#155724}
.bad{color:#8b0000;border-color:#8b0000}table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:.2em .5em;border-bottom:1px solid #ddd;vertical-align:top}th{width:14em}
.files td,.files th{width:auto;font-size:.85em}.mono{font-family:"DejaVu Sans Mono",monospace;word-break:break-all}
td.issue{color:#8b0000;font-weight:bold}pre.list{font-size:.75em}
@page{size:A4;margin:15mm}
@media print{body{margin:0;max-width:none;font-size:10pt}details>summary{display:none}details{display:block}
h2{break-after:avoid}tr{break-inside:avoid}pre.list{white-space:pre-wrap;font-size:7pt}})";

void row(std::string& out, std::string_view name, const std::string& value, bool mono = false) {
    // Only the value is escaped; the name is inserted as it is given.
    out += fmt::format("<tr><th>{}</th><td{}>{}</td></tr>\n", name, mono ? " class=\"mono\"" : "", escape(value));
}

void check_rows(std::string& out, std::string_view name, const std::optional<VerifyReport>& report) {
    // Appends counts and timing to the verdict, e.g. "passed: 10 of 10 files, 4.0 MB checked in
    // 1.20 s".
    std::string value = check_result(report);
    if (report)
        value += fmt::format(": {} of {} files, {} checked in {}", report->verified_files, report->checked_files,
                             format_bytes(report->checked_bytes), seconds_text(report->duration_s));
    row(out, name, value);
}

}  // namespace

// The output mirrors the loaded certificate: the source counts sit under manifest, and manifest is
// null when there is no fingerprint.
Json certificate_json(const Certificate& cert) {
    Json out = {{"folder", cert.folder.string()},
                {"version", cert.version},
                {"label", cert.label},
                {"started_utc", cert.started_utc},
                {"finished_utc", cert.finished_utc},
                {"device", cert.device},
                {"speed", cert.speed},
                {"dry_run", cert.dry_run},
                {"written", cert.written},
                {"bytes_written", cert.bytes_written},
                {"success", cert.success},
                {"result", {{"code", std::string(to_text(cert.error_code))}, {"message", cert.error_message}}}};
    out["drive"] = cert.drive ? drive_json(*cert.drive) : Json(nullptr);
    out["medium"] = cert.medium ? medium_json(*cert.medium) : Json(nullptr);
    out["verification_mode"] = cert.mode.empty() ? Json(nullptr) : Json(cert.mode);
    if (cert.manifest_fingerprint.empty()) {
        out["manifest"] = nullptr;
    } else {
        out["manifest"] = {
            {"fingerprint", cert.manifest_fingerprint}, {"files", cert.manifest_files}, {"bytes", cert.manifest_bytes}};
        out["manifest"]["source_files"] = cert.source_files ? Json(*cert.source_files) : Json(nullptr);
        out["manifest"]["source_bytes"] = cert.source_bytes ? Json(*cert.source_bytes) : Json(nullptr);
    }
    out["image_check"] = cert.image_check ? report_json(*cert.image_check) : Json(nullptr);
    out["readback"] = cert.readback ? report_json(*cert.readback) : Json(nullptr);
    Json phases = Json::array();
    for (const auto& phase : cert.phases) phases.push_back({{"name", phase.name}, {"seconds", phase.seconds}});
    out["phases"] = std::move(phases);
    Json files = Json::array();
    for (const auto& file : cert.files)
        files.push_back({{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}, {"result", file.result}});
    out["files"] = std::move(files);
    return out;
}

std::string certificate_html(const Certificate& cert) {
    std::string out;
    // Reserves about 200 bytes per file row on top of a fixed head, to limit regrowth for long
    // file lists.
    out.reserve(4096 + cert.files.size() * 200);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += fmt::format("<title>Verification certificate: {}</title>\n", escape(cert.label));
    out += fmt::format("<style>\n{}\n</style>\n</head>\n<body>\n", CSS);
    out += fmt::format("<h1>Verification certificate</h1>\n<p>Disc <strong>{}</strong>{}</p>\n", escape(cert.label),
                       cert.dry_run ? " (dry run: nothing was written to a disc)" : "");
    // Only a successful attempt with a readback that passed counts as verified. A success without
    // one shows "Written, not verified", and anything else shows "Not verified" with the error
    // code.
    const bool good = cert.success && cert.readback && cert.readback->passed;
    std::string verdict = good           ? (cert.dry_run ? "Dry run verified" : "Verified")
                          : cert.success ? "Written, not verified"
                                         : "Not verified";
    if (!cert.success) verdict += fmt::format(": {}", to_text(cert.error_code));
    out += fmt::format("<p class=\"verdict {}\">{}</p>\n", good ? "ok" : "bad", escape(verdict));
    if (!cert.error_message.empty()) out += fmt::format("<p>{}</p>\n", escape(cert.error_message));

    out += "<h2>Attempt</h2>\n<table>\n";
    row(out, "Started (UTC)", cert.started_utc);
    row(out, "Finished (UTC)", cert.finished_utc);
    row(out, "Kelvora version", cert.version);
    row(out, "Attempt folder", cert.folder.string(), true);
    row(out, "Device", cert.device);
    row(out, "Drive", cert.drive ? cert.drive->display() : "not known");
    row(out, "Medium", cert.medium ? cert.medium->profile : "not known");
    row(out, "Media id", cert.medium && !cert.medium->media_id.empty() ? cert.medium->media_id : "not known");
    row(out, "Speed", fmt::format("{}x", cert.speed));
    out += "</table>\n<h2>Contents</h2>\n<table>\n";
    row(out, "Manifest fingerprint", cert.manifest_fingerprint.empty() ? "no manifest" : cert.manifest_fingerprint,
        true);
    row(out, "Files in the manifest", fmt::format("{} ({})", cert.manifest_files, format_bytes(cert.manifest_bytes)));
    row(out, "Bytes written",
        cert.written ? fmt::format("{} bytes, {}{}", cert.bytes_written, format_bytes(cert.bytes_written),
                                   cert.dry_run ? " (simulated)" : "")
                     : "nothing");
    out += "</table>\n<h2>Verification</h2>\n<table>\n";
    row(out, "Mode", cert.mode.empty() ? "not known" : cert.mode);
    row(out, "Coverage", cert.manifest_fingerprint.empty() ? "none" : coverage_text(cert));
    check_rows(out, "Image check", cert.image_check);
    check_rows(out, cert.dry_run ? "Readback (image, dry run)" : "Readback", cert.readback);
    out += "</table>\n";

    // Issues from the image check come before those of the readback, and each row keeps the name
    // of the check that found it.
    std::vector<std::pair<std::string, VerifyIssue>> issues;
    for (const auto& [name, report] : {std::pair{"image check", &cert.image_check}, {"readback", &cert.readback}})
        if (*report)
            for (const auto& issue : (*report)->issues) issues.emplace_back(name, issue);
    out += fmt::format("<h2>Issues ({})</h2>\n", issues.size());
    if (issues.empty()) {
        out += "<p>None.</p>\n";
    } else {
        out += "<table class=\"files\">\n<tr><th>Check</th><th>Kind</th><th>File</th><th>Detail</th></tr>\n";
        for (const auto& [check, issue] : issues)
            out += fmt::format("<tr><td>{}</td><td class=\"issue\">{}</td><td class=\"mono\">{}</td><td>{}</td></tr>\n",
                               check, escape(issue.kind), escape(issue.path), escape(issue.detail));
        out += "</table>\n";
    }

    out += "<h2>Duration per phase</h2>\n<table>\n";
    // The total is the sum of the recorded phases; time outside them is not counted.
    double total = 0.0;
    for (const auto& phase : cert.phases) {
        row(out, phase.name, seconds_text(phase.seconds));
        total += phase.seconds;
    }
    row(out, "total", seconds_text(total));
    out += "</table>\n";

    out += fmt::format("<h2>Files ({})</h2>\n", cert.files.size());
    // Above COLLAPSED_FILE_LIST files, the list becomes a collapsed preformatted block instead of
    // a table.
    if (cert.files.size() > COLLAPSED_FILE_LIST) {
        // One text block instead of a table: a browser opens a hundred thousand lines of text at once, but not
        // half a million table cells.
        out += fmt::format("<details>\n<summary>Show all {} files</summary>\n<pre class=\"list\">", cert.files.size());
        // Fixed columns keep the rows aligned: result 11 wide, size 14 right-aligned, and 64 for
        // the hex SHA-256 digest.
        out += fmt::format("{:<11} {:>14} {:<64} {}\n", "Result", "Size", "SHA-256", "Name");
        for (const auto& file : cert.files)
            out += fmt::format("{:<11} {:>14} {} {}\n", escape(file.result), file.size, escape(file.sha256),
                               escape(file.path));
        out += "</pre>\n</details>\n";
    } else {
        out += "<table class=\"files\">\n<tr><th>Name</th><th>Size</th><th>SHA-256</th><th>Result</th></tr>\n";
        for (const auto& file : cert.files)
            out += fmt::format(
                "<tr><td class=\"mono\">{}</td><td>{}</td><td class=\"mono\">{}</td><td{}>{}</td></tr>\n",
                escape(file.path), file.size, escape(file.sha256),
                file.result == "ok" || file.result == "not checked" ? "" : " class=\"issue\"", escape(file.result));
        out += "</table>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace kelvora
