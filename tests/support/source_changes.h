// Sources that change while Kelvora reads them, without timing luck: files dated long ago, so that a write now
// moves their modification time however coarse the clock, and changes made from a seam between two reads.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelvora::testing {

inline constexpr std::int64_t MIB = 1 << 20;

/// Dates `file` back to 2020, as sources being archived usually are.
inline void date_back(const std::filesystem::path& file) {
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("cannot date " + file.string());
}

/// Writes `bytes` at `offset` of `file` in place.
inline void overwrite(const std::filesystem::path& file, std::int64_t offset, const std::string& bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("cannot overwrite " + file.string());
}

struct SourceChange {
    const char* name;
    std::function<void(const std::filesystem::path& file)> apply;
};

/// What may happen to a file of at least 2 MiB in the middle of a read.
inline std::vector<SourceChange> changes_in_place() {
    namespace fs = std::filesystem;
    return {
        {"first and last MiB rewritten, same size",
         [](const fs::path& file) {
             const auto size = static_cast<std::int64_t>(fs::file_size(file));
             overwrite(file, 0, std::string(MIB, 'X'));
             overwrite(file, size - MIB, std::string(MIB, 'Y'));
         }},
        {"appended to", [](const fs::path& file) { overwrite(file, fs::file_size(file), "more"); }},
        {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
    };
}

/// A change while P/b.bin is read, and the error that must name it.
struct ExpectedChange {
    SourceChange change;
    std::string error;
};

/// P/b.bin (3 MiB, dated back) and P/c.bin, read in that order; returns P/b.bin.
inline std::filesystem::path make_changing_sources(const TempDir& dir) {
    auto big = dir.write("P/b.bin", std::string(3 * MIB, 'b'));
    dir.write("P/c.bin", "c");
    date_back(big);
    return big;
}

/// The changes in place of P/b.bin, and the removal of the file read after it.
inline std::vector<ExpectedChange> changes_while_b_is_read() {
    std::vector<ExpectedChange> expected;
    for (auto& change : changes_in_place()) expected.push_back({change, "P/b.bin changed while it was being read"});
    expected.push_back(
        {{"the next file removed",
          [](const std::filesystem::path& file) { std::filesystem::remove(file.parent_path() / "c.bin"); }},
         "P/c.bin changed since it was scanned (file disappeared)"});
    return expected;
}

/// A seam between two reads that applies `change` to `target` once, the first time a read of it is under way.
inline std::function<void(const std::filesystem::path&, std::int64_t)> change_once(
    std::filesystem::path target, std::function<void(const std::filesystem::path&)> change) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [=](const std::filesystem::path& source, std::int64_t) {
        if (source == target && !done->exchange(true)) change(target);
    };
}

/// A seam between two reads for the two readers of a burn, the manifest and the image: the first to be in the
/// middle of `target` waits there for the second, which applies `change`; then both read on, each holding the
/// bytes from before the change and the bytes after it. A reader waits at most 30 s, so a reader that never
/// comes fails its test instead of hanging it.
class ChangeUnderTwoReaders {
public:
    ChangeUnderTwoReaders(std::filesystem::path target, std::function<void(const std::filesystem::path&)> change)
        : state_(std::make_shared<State>()) {
        state_->target = std::move(target);
        state_->change = std::move(change);
    }

    std::function<void(const std::filesystem::path&, std::int64_t)> seam() const {
        return [state = state_](const std::filesystem::path& source, std::int64_t) {
            if (source != state->target) return;
            std::unique_lock lock(state->mutex);
            if (state->changed) return;
            if (++state->readers < 2) {
                state->done.wait_for(lock, std::chrono::seconds(30), [&] { return state->changed; });
                return;
            }
            state->change(state->target);
            state->changed = true;
            state->done.notify_all();
        };
    }

    /// Both readers were in the middle of the file when it changed.
    bool changed_under_both() const {
        std::lock_guard lock(state_->mutex);
        return state_->changed;
    }

private:
    struct State {
        std::filesystem::path target;
        std::function<void(const std::filesystem::path&)> change;
        std::mutex mutex;
        std::condition_variable done;
        int readers = 0;
        bool changed = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace kelvora::testing
