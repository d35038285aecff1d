/*
 * Inspects the disc in an optical drive, checks whether it can take another session, and finds
 * where a device is mounted. inspect_media asks dvd+rw-mediainfo and cdrskin -minfo, merges
 * whatever views they give and ends with finish_inspection. detect_multisession_state needs the
 * -minfo view to pass multisession_view_refusal and -msinfo to report the same coordinates.
 * mounted_path_for_device matches the device's major:minor against /proc/self/mountinfo. Each seam
 * left null falls back to the real process runner or to RealDeviceSystem. Simulated devices never
 * reach the tools.
 */
#include "optical/media_inspection.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/text.h"
#include "optical/cdrskin_parsers.h"
#include "optical/mediainfo_parser.h"
#include "optical/simulated_drive.h"
#include "optical/text_scan.h"

namespace kelvora {

namespace {

constexpr auto npos = std::string_view::npos;

// A null runner means the single process-wide runner.
ProcessRunner& runner_of(const InspectionSeams& seams) {
    return seams.runner ? *seams.runner : system_process_runner();
}

DeviceSystem& system_of(const InspectionSeams& seams) { return seams.system ? *seams.system : real_device_system(); }

std::string unexpected_device(const std::string& device) {
    return fmt::format("Unexpected optical device: '{}'.", device);
}

// An empty configured path counts as unset, so the search falls back to "cdrskin".
std::optional<std::string> find_cdrskin(ProcessRunner& runner, const std::optional<std::string>& path) {
    auto found = runner.find_program(path && !path->empty() ? *path : "cdrskin");
    if (!found) return std::nullopt;
    return found->string();
}

std::vector<std::string> cdrskin_argv(const std::string& cdrskin, const std::string& device, const char* action) {
    return {cdrskin, "--no_rc", "--drive_not_exclusive", "dev=" + device, action};
}

// Appends the trimmed combined output after one space, and only when some output remains.
std::string with_output(std::string message, const CapturedProcess& run) {
    std::string combined = run.combined_output();
    auto output = strip_ascii(combined);
    if (!output.empty()) {
        message += ' ';
        message += output;
    }
    return message;
}

// Replaces non-overlapping matches from left to right; "a\040b" with "\040" to " " gives "a b".
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

/// The rules every inspection ends with: a written disc is reported as not blank, a disc without capacity as
/// no medium.
MediaInspection finish_inspection(std::optional<MediaInfo> media) {
    // Only a known false counts as written, so an unknown blank state goes on to the capacity
    // test. An empty profile shows as "unknown". Because this test comes first, a written disc
    // reports MEDIA_NOT_BLANK even when its capacity is 0.
    if (media->blank == false) {
        std::string what = media->profile.empty() ? "unknown" : media->profile;
        if (!media->media_id.empty()) what += ", " + media->media_id;
        auto message = fmt::format("Disc is not blank ({}).", what);
        return {std::move(media), ErrorCode::MEDIA_NOT_BLANK, std::move(message)};
    }
    if (media->capacity_bytes == 0)
        return {std::move(media), ErrorCode::NO_MEDIUM, "Media capacity could not be determined."};
    return {std::move(media), ErrorCode::OK, ""};
}

}  // namespace

// Any successful stat counts as existing, whatever the file type.
bool RealDeviceSystem::device_exists(const std::string& device) {
    struct stat st {};
    return ::stat(device.c_str(), &st) == 0;
}

std::optional<std::string> RealDeviceSystem::device_number(const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return std::nullopt;
    // Produces the same "major:minor" form, such as "11:0", that mountinfo carries in its third
    // field.
    return fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
}

std::optional<std::string> RealDeviceSystem::read_mountinfo() {
    // The whole file is read at once; an open or read failure gives absent, and invalid UTF-8 is
    // replaced before parsing.
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return replace_invalid_utf8(text.str());
}

bool RealDeviceSystem::is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

DeviceSystem& real_device_system() {
    static RealDeviceSystem system;
    return system;
}

MediaInspection inspect_media(const std::string& device, const InspectOptions& options, const InspectionSeams& seams) {
    if (is_simulated_device(device)) {
        auto seen = look_at_simulated_medium(device, true);
        // A simulated answer without a medium is returned unchanged, and only one with a medium
        // goes through the final rules.
        return seen.media ? finish_inspection(std::move(seen.media)) : seen;
    }
    // The path reaches the tools as an argument, so nothing outside the narrow drive pattern may pass.
    if (!is_optical_device_path(device)) return {std::nullopt, ErrorCode::DRIVE_GONE, unexpected_device(device)};
    auto& system = system_of(seams);
    auto& runner = runner_of(seams);
    if (!system.device_exists(device))
        return {std::nullopt, ErrorCode::DRIVE_GONE, fmt::format("Device {} does not exist.", device)};

    CaptureOptions capture;
    capture.timeout_s = options.timeout_s;
    std::optional<MediaInfo> mediainfo_view;
    std::optional<MediaInfo> cdrskin_view;
    std::vector<std::string> used;

    // Tells "tool not installed" apart from "tool ran but failed", which the final error choice
    // depends on.
    bool mediainfo_found = false;
    if (options.use_mediainfo) {
        if (auto tool = runner.find_program("dvd+rw-mediainfo")) {
            mediainfo_found = true;
            auto run = runner.run_capture({tool->string(), device}, capture);
            // A view needs exit 0 and non-blank stdout. Otherwise, the two no-medium phrases end
            // the inspection at once, before cdrskin is run.
            if (run.returncode == 0 && !strip_ascii(run.stdout).empty()) {
                mediainfo_view = parse_dvd_rw_mediainfo(run.stdout, device);
                used.push_back("dvd+rw-mediainfo");
            } else {
                auto output = run.combined_output();
                if (output.find("No medium found") != npos || output.find("medium.current: No media") != npos)
                    return {std::nullopt, ErrorCode::NO_MEDIUM, "No disc in the drive."};
            }
        }
    }

    auto cdrskin = find_cdrskin(runner, options.cdrskin_path);
    if (cdrskin) {
        auto run = runner.run_capture(cdrskin_argv(*cdrskin, device, "-minfo"), capture);
        auto output = run.combined_output();
        // A nonzero exit is still parsed when the output contains "Media current".
        if (run.returncode == 0 || output.find("Media current") != npos) {
            cdrskin_view = parse_cdrskin_mediainfo(output, device);
            used.push_back("cdrskin -minfo");
        } else if (!mediainfo_view &&
                   (output.find("No such file") != npos || scan::ifind(output, "cannot open") != npos)) {
            return {std::nullopt, ErrorCode::DRIVE_GONE, fmt::format("Device {} could not be opened.", device)};
        }
    }

    std::optional<MediaInfo> media;
    if (mediainfo_view && cdrskin_view) {
        media = merge_media_info(*mediainfo_view, *cdrskin_view);
    } else if (mediainfo_view) {
        media = mediainfo_view;
    } else if (cdrskin_view) {
        media = cdrskin_view;
    }
    if (!media) {
        // CDRSKIN_MISSING needs mediainfo to have been wanted and both tools to be absent. With
        // use_mediainfo off and no cdrskin, the result is NO_MEDIUM.
        if (options.use_mediainfo && !mediainfo_found && !cdrskin)
            return {std::nullopt, ErrorCode::CDRSKIN_MISSING,
                    "Neither dvd+rw-mediainfo nor cdrskin is available to inspect the drive."};
        return {std::nullopt, ErrorCode::NO_MEDIUM,
                "No readable medium detected (or the tools cannot read this drive state)."};
    }
    // Lists the tools that produced a view, in the order they ran.
    media->raw_sources = used;
    return finish_inspection(std::move(media));
}

bool supports_true_multisession(const MediaInfo& media) {
    std::string text = media.profile + " " + media.media_type;
    // ASCII upper-casing makes all the name tests case-insensitive.
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    // Pressed discs carry names such as "CD-ROM" that contain a recordable family's name.
    for (std::string_view read_only : {"CD-ROM", "DVD-ROM", "BD-ROM"}) text = replace_all(text, read_only, " ");
    auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    // The order matters because names contain one another: "BD-RE" contains "BD-R", "DVD+RW"
    // contains "DVD+R", and "DVD-RW" and "DVD-R DL" contain "DVD-R". So the narrower names are
    // tested first.
    if (has("BD-RE") || has("DVD-RAM") || has("DVD+RW")) return false;
    if (has("DVD-R DL") || has("DVD-R DUAL")) return false;
    if (has("BD-R") || has("DVD+R")) return true;
    // A DVD-RW in any other mode, such as restricted overwrite with an unknown blank state, gives
    // false.
    if (has("DVD-RW")) return has("SEQUENTIAL") || has("INCREMENTAL") || media.blank == true;
    if (has("DVD-R")) return true;
    // "CD-RW" contains "CD-R", so both CD families end here as true.
    return has("CD-R");
}

// The checks run in order, and the first one that fails supplies the message.
std::optional<std::string> multisession_view_refusal(const MediaInfo& media) {
    if (!media.notes.empty()) return "Multisession layout is incomplete or contradictory; refusing to guess.";
    if (!supports_true_multisession(media))
        return "This medium/profile is not enabled for true multisession detection.";
    if (media.blank != false || media.appendable != true)
        return "Disc is not a written appendable medium; no multisession target was accepted.";
    if (!media.sessions || *media.sessions < 1) return "Could not determine the number of completed sessions safely.";
    if (!media.last_session_start_lba || !media.next_writable_lba)
        return "cdrskin -minfo did not provide both the last-session and next-writable LBA.";
    // The parser already refuses a next-writable address inside the written tracks; a view that reaches
    // here by another way is still held to the order.
    if (*media.next_writable_lba <= *media.last_session_start_lba)
        return "cdrskin reported an invalid multisession LBA ordering.";
    // Checked only when the capacity is known. With 2048-byte blocks, next writable 100,000 means
    // a start at 204,800,000 bytes, and the capacity must be larger. An overflowing product also
    // refuses.
    if (media.capacity_bytes > 0) {
        auto start_bytes = scan::checked_mul(*media.next_writable_lba, 2048);
        if (!start_bytes || media.capacity_bytes <= *start_bytes)
            return "The next writable address is outside the reported medium capacity.";
    }
    return std::nullopt;
}

MultisessionInspection detect_multisession_state(const std::string& device,
                                                 const std::optional<std::string>& cdrskin_path, double timeout_s,
                                                 const InspectionSeams& seams) {
    if (is_simulated_device(device)) return detect_simulated_multisession(device);
    if (!is_optical_device_path(device)) return {std::nullopt, ErrorCode::DRIVE_GONE, unexpected_device(device)};
    auto& system = system_of(seams);
    auto& runner = runner_of(seams);
    if (!system.device_exists(device))
        return {std::nullopt, ErrorCode::DRIVE_GONE, fmt::format("Device {} does not exist.", device)};
    auto cdrskin = find_cdrskin(runner, cdrskin_path);
    if (!cdrskin)
        return {std::nullopt, ErrorCode::CDRSKIN_MISSING, std::string(user_message(ErrorCode::CDRSKIN_MISSING))};

    auto refuse = [](std::string message) {
        return MultisessionInspection{std::nullopt, ErrorCode::MEDIA_UNSUPPORTED, std::move(message)};
    };
    CaptureOptions capture;
    capture.timeout_s = timeout_s;

    // Two separate cdrskin queries must agree: -minfo supplies the layout that is checked above,
    // and -msinfo has to repeat both addresses exactly.
    auto minfo = runner.run_capture(cdrskin_argv(*cdrskin, device, "-minfo"), capture);
    if (minfo.returncode != 0)
        return refuse(with_output("Could not inspect multisession layout safely with cdrskin -minfo.", minfo));
    auto media = parse_cdrskin_mediainfo(minfo.combined_output(), device);
    if (auto refusal = multisession_view_refusal(media)) return refuse(std::move(*refusal));
    auto last_start = *media.last_session_start_lba;
    auto next_writable = *media.next_writable_lba;

    auto msinfo = runner.run_capture(cdrskin_argv(*cdrskin, device, "-msinfo"), capture);
    if (msinfo.returncode != 0)
        return refuse(with_output("Could not confirm multisession coordinates with cdrskin -msinfo.", msinfo));
    // Only stdout is parsed here, while -minfo is parsed from the combined output.
    auto pair = parse_cdrskin_msinfo(msinfo.stdout);
    if (!pair) return refuse("cdrskin -msinfo returned no unambiguous append coordinates.");
    if (pair->first != last_start || pair->second != next_writable) return refuse(APPEND_VIEWS_DISAGREE);
    return {MultisessionState{device, *media.sessions, last_start, next_writable}, ErrorCode::OK, ""};
}

std::optional<std::filesystem::path> mount_point_in(std::string_view mountinfo, std::string_view device_number,
                                                    DeviceSystem& system) {
    for (auto line : scan::split_lines(mountinfo)) {
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        // Only the first five whitespace-separated fields are needed: index 2 holds major:minor
        // and index 4 holds the mount point.
        while (fields.size() < 5) {
            pos = scan::skip_space(line, pos);
            if (pos >= line.size()) break;
            std::size_t end = pos;
            while (end < line.size() && !scan::is_space(line[end])) ++end;
            fields.push_back(line.substr(pos, end - pos));
            pos = end;
        }
        if (fields.size() < 5 || fields[2] != device_number) continue;
        std::string mount_point(fields[4]);
        // Mountinfo writes space, tab, newline and backslash as octal escapes. Backslash is
        // decoded last, so a literal "\134040" becomes "\040" and not a space.
        mount_point = replace_all(mount_point, "\\040", " ");
        mount_point = replace_all(mount_point, "\\011", "\t");
        mount_point = replace_all(mount_point, "\\012", "\n");
        mount_point = replace_all(mount_point, "\\134", "\\");
        // The first matching entry whose mount point is an existing directory wins; other matches
        // are skipped.
        if (system.is_directory(mount_point)) return std::filesystem::path(mount_point);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> mounted_path_for_device(const std::string& device, DeviceSystem* system) {
    // Simulated device names never have a mount point.
    if (is_simulated_device_form(device)) return std::nullopt;
    DeviceSystem& host = system ? *system : real_device_system();
    auto number = host.device_number(device);
    if (!number) return std::nullopt;
    auto mountinfo = host.read_mountinfo();
    if (!mountinfo) return std::nullopt;
    return mount_point_in(*mountinfo, *number, host);
}

}  // namespace kelvora
