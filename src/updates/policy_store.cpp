#include "updates/policy_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/app.h"

namespace kelvora {
namespace fs = std::filesystem;
namespace {

const std::set<std::string> CHANNEL_FILES{"development", "beta", "stable"};
constexpr std::int64_t FETCH_TIMEOUT_MS = 5000;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

// The folder itself must not be a link and must be ours and closed to others, or anyone who can write
// there could plant a policy.
Fd open_private_dir(const fs::path& root) {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return dir;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        errno = EPERM;
        return Fd();
    }
    return dir;
}

std::optional<std::string> read_cache(int dir, const std::string& name) {
    Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // One byte over the limit is enough to see that a file is too large.
    std::string data(MAX_POLICY_BYTES + 1, '\0');
    std::size_t used = 0;
    while (used < data.size()) {
        ssize_t n = ::read(file.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    data.resize(used);
    return data;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string random_suffix() {
    std::random_device random;
    return fmt::format("{:08x}{:08x}", random(), random());
}

bool rolls_back(const Policy& candidate, const Policy& old) {
    return candidate.sequence() < old.sequence() || candidate.issued_at() < old.issued_at() ||
           candidate.latest() < old.latest() || candidate.minimum() < old.minimum() ||
           (candidate.sequence() == old.sequence() && candidate.envelope() != old.envelope());
}

}  // namespace

UpdateRequired::UpdateRequired() : BurnError(ErrorCode::UNKNOWN, UPDATE_REQUIRED_MESSAGE) {}

PolicyStore::PolicyStore() : PolicyStore(state_dir() / "updates", build_trust_config(), kelvora::channel()) {}

PolicyStore::PolicyStore(fs::path root, TrustConfig trust, std::string channel, WallClock clock)
    : root_(std::move(root)), trust_(std::move(trust)), channel_(std::move(channel)), clock_(std::move(clock)) {}

fs::path PolicyStore::cache_file() const { return root_ / (channel_ + ".json"); }

std::optional<Policy> PolicyStore::load(bool allow_expired) const noexcept {
    try {
        // The channel names the file; nothing else may.
        if (!CHANNEL_FILES.contains(channel_)) return std::nullopt;
        Fd dir = open_private_dir(root_);
        if (!dir) return std::nullopt;
        auto data = read_cache(dir.get(), channel_ + ".json");
        if (!data) return std::nullopt;
        return verify(*data, trust_.public_keys, channel_, clock_(), allow_expired, trust_.official_hosts);
    } catch (...) {
        return std::nullopt;
    }
}

Policy PolicyStore::accept(std::string_view document) const {
    Policy candidate = verify(document, trust_.public_keys, channel_, clock_(), false, trust_.official_hosts);
    // verify() accepted the channel, so it is safe as a file name.

    if (root_.has_parent_path()) fs::create_directories(root_.parent_path());
    if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) fail("Cannot create", root_);
    Fd dir = open_private_dir(root_);
    if (!dir) fail("Cannot use private folder", root_);

    fs::path lock_path = root_ / ".lock";
    Fd lock(::openat(dir.get(), ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!lock) fail("Cannot open", lock_path);
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail("Not a regular file:", lock_path, EINVAL);
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) fail("Cannot lock", lock_path);

    const std::string name = channel_ + ".json";
    std::optional<Policy> old;
    if (auto data = read_cache(dir.get(), name)) {
        try {
            old = verify(*data, trust_.public_keys, channel_, clock_(), true, trust_.official_hosts);
        } catch (const Rejection&) {
            // A damaged cache constrains nothing; it is replaced.
        }
    }
    if (old && rolls_back(candidate, *old)) throw Rejection("Policy rollback refused");

    const std::string temp_name = ".policy-" + random_suffix();
    fs::path temp_path = root_ / temp_name;
    Fd temp(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp) fail("Cannot create", temp_path);
    try {
        write_all(temp.get(), candidate.envelope(), temp_path);
        if (::fsync(temp.get()) != 0) fail("Cannot sync", temp_path);
        if (::close(temp.release()) != 0) fail("Cannot close", temp_path);
        if (::renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) fail("Cannot replace", cache_file());
    } catch (...) {
        ::unlinkat(dir.get(), temp_name.c_str(), 0);
        throw;
    }
    if (::fsync(dir.get()) != 0) fail("Cannot sync folder", root_);
    return candidate;
}

std::optional<Policy> PolicyStore::check(const Fetch& fetch, const std::atomic<bool>* cancelled) const noexcept {
    try {
        auto url = trust_.policy_urls.find(channel_);
        if (url != trust_.policy_urls.end() && !trust_.public_keys.empty()) {
            https_url(url->second, trust_.official_hosts);
            RequestOptions options;
            options.limit = MAX_POLICY_BYTES;
            options.timeout = std::chrono::milliseconds(FETCH_TIMEOUT_MS);
            options.cancelled = cancelled;
            options.dns_slot = &update_dns_slot();
            std::string document = fetch ? fetch(url->second, options) : request(url->second, options);
            return accept(document);
        }
    } catch (...) {
        // Any failure of the fetch leaves the decision to the cache.
    }
    return load();
}

void assert_new_write_allowed(const PolicyStore& store, std::string_view running) {
    auto policy = store.load();
    if (policy && policy->status(running) == "mandatory") throw UpdateRequired();
}

void assert_new_write_allowed() { assert_new_write_allowed(PolicyStore()); }

}  // namespace kelvora
