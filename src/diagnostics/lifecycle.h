// The marker that tells the next start of the desktop application whether the previous one closed cleanly.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/posix_file.h"

namespace kelvora {

inline constexpr std::string_view LIFECYCLE_MARKER_NAME = "application-lifecycle";
inline constexpr std::string_view MARKER_RUNNING = "running\n";
inline constexpr std::string_view MARKER_CLOSED = "closed\n";

/// The file `application-lifecycle` (mode 0600) in a directory, held under an exclusive advisory lock by
/// the one running instance that owns it.
class LifecycleMarker {
public:
    explicit LifecycleMarker(std::filesystem::path directory);
    LifecycleMarker(const LifecycleMarker&) = delete;
    LifecycleMarker& operator=(const LifecycleMarker&) = delete;

    /// Takes the marker and writes "running\n". True exactly when the previous owner left "running\n"
    /// (it never closed cleanly); false for a new file, a clean close, other content, or when another
    /// instance holds the lock (this one then does not own the marker). Throws std::system_error when the
    /// folder or file cannot be created, opened (a symbolic link included), read, changed or written.
    bool begin();

    /// Writes "closed\n" when `clean`, then releases the marker in every case; a no-op unless owned.
    /// A failed write is thrown after the marker has been released.
    void finish(bool clean = true);

    bool owned() const { return static_cast<bool>(fd_); }
    std::filesystem::path file() const { return directory_ / LIFECYCLE_MARKER_NAME; }

private:
    std::filesystem::path directory_;
    UniqueFd fd_;
};

}  // namespace kelvora
