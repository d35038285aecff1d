// `kelvora drives`, `media`, `inspect` and `multisession-probe`: what the system sees of drives and media.
// They only read: drive discovery, medium inspection, multisession detection and a tool lookup. Nothing
// here loads, ejects or writes.
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/output.h"
#include "core/text.h"
#include "workflows/devices.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;

// Joins the speeds with ", " and puts a single "x" after the last one, so {4, 8, 16} gives "4, 8,
// 16x". An empty list would give a bare "x", so both callers check for speeds first.
std::string speeds_text(const std::vector<std::int64_t>& speeds) {
    std::vector<std::string> parts;
    for (auto speed : speeds) parts.push_back(std::to_string(speed));
    return join(parts, ", ") + "x";
}

// An unreadable medium becomes JSON null, so the "media" key is present in every document.
Json record_or_null(const std::optional<MediaInfo>& media) { return media ? to_json(*media) : Json(nullptr); }

// Absent becomes null; otherwise the session number, its start LBA and its writable byte count are
// written under their own keys.
Json next_session_json(const std::optional<NextSession>& next) {
    if (!next) return Json(nullptr);
    return Json{{"number", next->number}, {"start_lba", next->start_lba}, {"writable_bytes", next->writable_bytes}};
}

// What a multisession burn would write next; a disc that takes no session says so, with the refusal of its
// append location when there was one and `reason` asks for it.
std::string next_session_line(const AppendReadiness& readiness, bool reason) {
    // A confirmed next session prints its bytes twice, raw and through format_bytes.
    if (auto next = next_session(readiness))
        return fmt::format("Next session: {} at LBA {}, {} bytes writable ({})", next->number, next->start_lba,
                           next->writable_bytes, format_bytes(next->writable_bytes));
    const auto& media = readiness.media;
    // The refusal message is added only when `reason` is set, a medium record exists, its profile
    // is supported, the disc reports itself appendable and still no multisession state was
    // confirmed. Comparing the optional with true is false both for a disc that is not appendable
    // and for one whose appendability is unknown. Every other case prints just "none".
    const bool refused = reason && media && readiness.medium_supported && media->appendable == true && !readiness.state;
    return refused ? "Next session: none (" + readiness.message + ")" : "Next session: none";
}

}  // namespace

// Discovery alone decides the answer. Every path exits 0, including the one where no drive is
// found, because an empty list is a valid result.
int drives_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const auto drives = discover_drives(context);
    // The JSON form is an array of drive records, empty when nothing was found. In that case,
    // unlike the text form, no message is printed.
    if (args.flag("--json")) {
        Json doc = Json::array();
        for (const auto& drive : drives) doc.push_back(to_json(drive));
        print_json(streams.out, doc);
        return 0;
    }
    if (drives.empty()) streams.out << "No optical drives found.\n";
    // An empty bus prints as "?", and removable prints as "True" or "False".
    for (const auto& drive : drives)
        streams.out << fmt::format("{}  {}  bus={}  removable={}\n", drive.device, drive.display(),
                                   drive.bus.empty() ? "?" : drive.bus, drive.removable ? "True" : "False");
    return 0;
}

int media_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    // The option is dereferenced without a check, so it must be present when this runs.
    const std::string device = *args.text("--device");
    // The inspection, and for a written appendable disc the confirmed append location of the next session.
    const auto readiness = append_readiness(context, device);
    const auto& code = readiness.inspection_code;
    const auto& message = readiness.inspection_message;
    // The JSON form exits 0 even when the inspection failed. The failure is carried by the
    // "status" and "message" keys instead.
    if (args.flag("--json")) {
        print_json(streams.out, Json{{"device", device},
                                     {"media", record_or_null(readiness.media)},
                                     {"status", to_text(code)},
                                     {"message", message},
                                     {"next_session", next_session_json(next_session(readiness))}});
        return 0;
    }
    // Without a medium record, the text form prints only the error line below.
    if (const auto& media = readiness.media) {
        streams.out << "Device: " << device << "\n"
                    << "Medium: " << media->display() << "\n";
        if (!media->supported_write_speeds.empty())
            streams.out << "Write speeds: " << speeds_text(media->supported_write_speeds) << "\n";
        for (const auto& note : media->notes) streams.out << "note: " << note << "\n";
        streams.out << next_session_line(readiness, true) << "\n";
    }
    // Any code other than OK makes the text form exit 2, after whatever medium details could be
    // shown.
    if (code != ErrorCode::OK) {
        streams.err << to_text(code) << ": " << message << "\n";
        return 2;
    }
    return 0;
}

int inspect_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const std::string device = *args.text("--device");
    const auto drive = drive_of(context, device);
    const auto inspection = inspect_medium(context, device);
    // A disc that is not blank is still a successful inspection here, because this command only
    // reads. MEDIA_NOT_BLANK therefore exits 0, while every other failure exits 2, in both output
    // forms.
    const int status = inspection.code == ErrorCode::OK || inspection.code == ErrorCode::MEDIA_NOT_BLANK ? 0 : 2;
    if (args.flag("--json")) {
        print_json(streams.out, Json{{"device", device},
                                     {"drive", drive ? to_json(*drive) : Json(nullptr)},
                                     {"media", record_or_null(inspection.media)},
                                     {"status", to_text(inspection.code)},
                                     {"message", inspection.message}});
        return status;
    }
    // An unknown drive still prints the device path. A missing medium record puts the inspection
    // message on the Medium line instead.
    streams.out << fmt::format("Drive:  {} ({})\n", drive ? drive->display() : "unknown", device)
                << "Medium: " << (inspection.media ? inspection.media->display() : inspection.message) << "\n";
    if (inspection.media && !inspection.media->supported_write_speeds.empty())
        streams.out << "Speeds: " << speeds_text(inspection.media->supported_write_speeds) << "\n";
    return status;
}

int multisession_probe_command(const ParsedArgs& args, Streams& streams, const Context& context) {
    const std::string device = *args.text("--device");
    // A single readiness check supplies every value below, so the JSON and text forms always
    // agree.
    const auto readiness = append_readiness(context, device);
    const auto& media = readiness.media;
    const auto& xorrisofs = readiness.xorrisofs;
    const auto& state = readiness.state;
    const bool ready = readiness.ready;
    const bool supported = readiness.medium_supported;
    const bool blank = readiness.blank;

    if (args.flag("--json")) {
        print_json(streams.out, Json{{"device", device},
                                     {"ready", ready},
                                     {"xorrisofs", xorrisofs ? Json(xorrisofs->string()) : Json(nullptr)},
                                     {"medium_supported", supported},
                                     {"media", record_or_null(media)},
                                     {"multisession_state", state ? to_json(*state) : Json(nullptr)},
                                     {"status", to_text(readiness.code)},
                                     {"message", readiness.message},
                                     {"next_session", next_session_json(next_session(readiness))}});
        // Both forms exit 0 only when readiness.ready is set, and 2 otherwise.
        return ready ? 0 : 2;
    }
    streams.out << "Device: " << device << "\n"
                << "Medium: " << (media ? media->display() : readiness.inspection_message) << "\n"
                << "True multisession profile: " << (supported ? "yes" : "no") << "\n"
                << "xorrisofs: " << (xorrisofs ? xorrisofs->string() : "NOT FOUND") << "\n";
    // A blank disc comes first: it always targets LBA 0, whatever state was detected. Otherwise a
    // confirmed state prints its numbers. Failing that, a non-empty detection message explains why
    // no state was found.
    if (blank) {
        streams.out << "Session target: first session, write LBA 0\n";
    } else if (state) {
        streams.out << "Existing sessions: " << state->existing_sessions << "\n"
                    << "Last session start LBA: " << state->last_session_start_lba << "\n"
                    << "Next writable LBA: " << state->next_writable_lba << "\n"
                    << "Next session number: " << state->next_session() << "\n";
    } else if (!readiness.message.empty()) {
        streams.out << "Detection: " << readiness.message << "\n";
    }
    streams.out << "Ready for Multisession test mode: " << (ready ? "YES" : "NO") << "\n";
    // The refusal is on the detection line already.
    if (media) streams.out << next_session_line(readiness, false) << "\n";
    return ready ? 0 : 2;
}

}  // namespace kelvora
