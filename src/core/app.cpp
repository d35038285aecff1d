/*
 * Derives the program's version channel and its per-user folders, and creates the private attempt
 * folders that logs go into. The cache and state folders come from KELVORA_HOME, then the XDG
 * variable, then a default below the home directory, each ending in exactly one "kelvora"
 * component. new_attempt_dir builds on state_dir and on the private-folder helpers.
 */
#include "core/app.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/posix_file.h"
#include "core/version.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

fs::path expand_home(const std::string& value) {
    // Only a leading "~" or "~/" is expanded; a "~user" form stays as written.
    if (value == "~") return home_dir();
    if (value.starts_with("~/")) return home_dir() / value.substr(2);
    return value;
}

fs::path finish(const fs::path& base) {
    // A trailing "/" would leave an empty last component; look at the last named one.
    fs::path clean = base;
    // Example: "/data/kelvora/" becomes "/data/kelvora", which already ends in APP_ID and is kept
    // as it is; "/data" becomes "/data/kelvora". The root stays the root.
    if (!clean.has_filename() && clean.has_parent_path() && clean != clean.root_path()) clean = clean.parent_path();
    if (clean.filename() == APP_ID) return clean;
    return clean / APP_ID;
}

fs::path dir_for(const char* xdg_variable, const char* default_below_home) {
    // KELVORA_HOME wins over the XDG variable and names the folder itself. The XDG path gets
    // APP_ID appended here, and finish then finds it already there and adds no second one.
    if (auto home = env(ENV_HOME.data()); !home.empty()) return finish(expand_home(home));
    if (auto xdg = env(xdg_variable); !xdg.empty()) return finish(fs::path(xdg) / APP_ID);
    return finish(home_dir() / default_below_home / APP_ID);
}

}  // namespace

std::string channel_for(std::string_view version) {
    auto parsed = parse_version(version);
    if (!parsed) throw std::invalid_argument(fmt::format("Invalid version: '{}'", version));
    // A dev build or an alpha pre-release is "development", any other pre-release is "beta", and a
    // plain release is "stable".
    if (parsed->dev || (parsed->pre && parsed->pre->first == Version::PreKind::ALPHA)) return "development";
    if (parsed->pre) return "beta";
    return "stable";
}

const std::string& channel() {
    // Computed once, on the first call; a malformed APP_VERSION throws from here.
    static const std::string value = channel_for(APP_VERSION);
    return value;
}

std::string version_string() { return fmt::format("{} {}", APP_NAME, APP_VERSION); }

fs::path home_dir() {
    if (auto home = env("HOME"); !home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The user database is asked only when HOME is unset or empty; a failed lookup or an entry
    // without a directory falls through to the working directory.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    // No home anywhere: fall back to the working directory rather than the filesystem root.
    return fs::current_path();
}

fs::path cache_dir() { return dir_for("XDG_CACHE_HOME", ".cache"); }
fs::path state_dir() { return dir_for("XDG_STATE_HOME", ".local/state"); }

void ensure_dirs() {
    create_private_folders(cache_dir());
    create_private_folders(state_dir());
}

fs::path new_attempt_dir(std::string_view kind, const Clock& clock) {
    std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const fs::path state = state_dir();
    const fs::path logs = state / "logs";
    // The name is kind, stamp and pid joined by "-". Two attempts of the same kind started within
    // one second by one process get the same name, which the EEXIST case below accepts.
    const std::string name = fmt::format("{}-{}-{}", kind, stamp, static_cast<long>(getpid()));
    create_private_folders(logs);
    // Attempt logs name every archived file; another user must not read, plant or remove them.
    open_private_folder(state, true);
    UniqueFd logs_fd = open_private_folder(logs);
    // Created relative to the opened logs descriptor, so the folder lands in the folder just
    // checked rather than in one reached again by path.
    if (::mkdirat(logs_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
        throw_file_error("Cannot create folder", logs / name);
    // O_NOFOLLOW makes a symbolic link planted under the name fail instead of being followed; the
    // descriptor is closed at once, since only the open's success matters.
    if (!UniqueFd(::openat(logs_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)))
        throw_file_error("Cannot open folder", logs / name);
    return logs / name;
}

}  // namespace kelvora
