/*
 * Formats drive and medium records as "name=value" lines and assembles the Expert details
 * sections. immediate_expert_sections uses only the facts in hand. gather_expert_sections also
 * queries the filesystem builder, the cdrskin lookup and the doctor checks through ExpertSeams,
 * then adds those results to the immediate list. Absent values print as "None", booleans as "True"
 * or "False" and lists in brackets.
 */
#include "workflows/expert_details.h"

#include <exception>
#include <sstream>

#include "core/app.h"
#include "optical/cdrskin_backend.h"

namespace kelvora {

namespace {

// Three states, so an unknown flag prints "None" rather than "False".
std::string flag(std::optional<bool> value) {
    if (!value) return "None";
    return *value ? "True" : "False";
}

std::string number(std::optional<std::int64_t> value) { return value ? std::to_string(*value) : "None"; }

template <typename T>
std::string list(const std::vector<T>& values) {
    std::ostringstream out;
    out << '[';
    // Elements use their stream operator and strings are unquoted, e.g. speeds give "[4, 8]" and
    // an empty list gives "[]".
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << ']';
    return out.str();
}

std::string fields(const std::vector<std::pair<const char*, std::string>>& pairs) {
    std::string line;
    for (const auto& [name, value] : pairs) {
        // Pairs are joined by ", " in the given order, with values inserted as they are.
        if (!line.empty()) line += ", ";
        line += name;
        line += '=';
        line += value;
    }
    return line;
}

}  // namespace

std::string drive_fields_line(const DriveInfo& drive) {
    return fields({{"device", drive.device},
                   {"vendor", drive.vendor},
                   {"model", drive.model},
                   {"firmware", drive.firmware},
                   {"bus", drive.bus},
                   {"serial", drive.serial},
                   {"removable", drive.removable ? "True" : "False"},
                   {"source", drive.source}});
}

std::string media_fields_line(const MediaInfo& media) {
    return fields({{"device", media.device},
                   {"profile", media.profile},
                   {"media_type", media.media_type},
                   {"media_id", media.media_id},
                   {"capacity_bytes", std::to_string(media.capacity_bytes)},
                   {"free_bytes", std::to_string(media.free_bytes)},
                   {"blank", flag(media.blank)},
                   {"appendable", flag(media.appendable)},
                   {"sessions", number(media.sessions)},
                   {"last_session_start_lba", number(media.last_session_start_lba)},
                   {"next_writable_lba", number(media.next_writable_lba)},
                   {"supported_write_speeds", list(media.supported_write_speeds)},
                   {"current_write_speed", number(media.current_write_speed)},
                   {"writable", media.writable ? "True" : "False"},
                   {"notes", list(media.notes)},
                   {"raw_sources", list(media.raw_sources)}});
}

ExpertSections immediate_expert_sections(const ExpertFacts& facts) {
    return {{"version", std::string(APP_VERSION)},
            {"last error", facts.last_error},
            {"drive", facts.drive ? drive_fields_line(*facts.drive) : "none"},
            {"media", facts.media ? media_fields_line(*facts.media) : "none"},
            {"mode", facts.dry_run ? "DRY RUN (KELVORA_DRYRUN=1)" : "REAL MEDIA"}};
}

ExpertSections gather_expert_sections(const ExpertFacts& facts, const ExpertSeams& seams) {
    // One runner serves both the cdrskin lookup and the doctor checks, so a runner seam covers
    // both.
    ProcessRunner& runner = seams.runner ? *seams.runner : system_process_runner();
    std::string filesystem;
    try {
        // A failure to create or query the builder is caught, and its message becomes the
        // filesystem section's text.
        auto builder = seams.builder ? seams.builder(facts.builder) : get_builder(facts.builder);
        auto [available, detail] = builder->available();
        filesystem =
            builder->name() + " v" + builder->version() + " available=" + (available ? "True" : "False") + " " + detail;
    } catch (const std::exception& error) {
        filesystem = error.what();
    }
    std::string cdrskin = "NOT FOUND";
    if (auto found = find_cdrskin(runner)) cdrskin = found->string();
    DoctorSeams doctor = seams.doctor;
    // The seams are copied so this runner can be set without changing the caller's doctor seams.
    doctor.runner = &runner;
    std::string doctor_lines;
    for (const Check& check : run_doctor(doctor)) {
        if (!doctor_lines.empty()) doctor_lines += '\n';
        // Only "ok" or "MISSING" is printed, so an optional check that failed also shows as
        // MISSING.
        doctor_lines += check.name + ": " + (check.ok ? "ok" : "MISSING") + " " + check.detail;
    }
    // The immediate list is version, last error, drive, media and mode, so index 4 is where mode
    // sits. Adding or removing an immediate section moves that position.
    ExpertSections sections = immediate_expert_sections(facts);
    // Report order puts the tool sections between the medium and the mode.
    sections.insert(sections.begin() + 4, {{"filesystem", filesystem}, {"cdrskin", cdrskin}});
    // The doctor lines form the last section, one check per line.
    sections.emplace_back("doctor", doctor_lines);
    return sections;
}

}  // namespace kelvora
