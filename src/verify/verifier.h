// Proves a copy against a manifest by content: every expected file is read again and its SHA-256 compared.
// Targets are a directory (a mounted disc or any folder) or an image (an image file or the optical block
// device itself, read without mounting). The verifier never changes the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/models.h"
#include "verify/growing_image.h"
#include "verify/manifest.h"

namespace kelvora {

struct VerifyOptions {
    /// (bytes done, bytes total), on the verifying thread.
    std::function<void(std::int64_t, std::int64_t)> progress;
    /// Polled before every entry and every 1 MiB chunk; returns true to stop. Must be safe to call while
    /// another thread sets what it reads.
    std::function<bool()> cancel;
    /// Stop after this many seconds of the monotonic clock.
    std::optional<double> budget_s;
    /// Report files the manifest does not list; default: on for full manifests, off for samples.
    std::optional<bool> check_extra;
    const Clock* clock = nullptr;  // the process's steady clock when absent
    /// The fingerprint of the proof folder's manifest that the target must hold (a run that embedded it).
    /// Without it, a proof folder the target happens to hold is checked all the same, and its files are never
    /// extra, unless the manifest lists files in that folder itself.
    std::optional<std::string> proof_fingerprint;
    /// Images only: what a check made while the image was written found. Files it proved are read once more
    /// only to confirm that their bytes are still the ones it hashed; all else is checked as usual. Ignored
    /// unless the image is the file it followed.
    const EarlyImageHashes* early_hashes = nullptr;
};

/// The target of `verify_target` does not exist (or is nothing that can be verified).
class VerificationTargetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

VerifyReport verify_directory(const std::filesystem::path& target, const Manifest& manifest,
                              const VerifyOptions& options = {});
/// Listing or opening failures of the image are raised before anything is checked.
VerifyReport verify_image(const std::filesystem::path& image, const Manifest& manifest,
                          const VerifyOptions& options = {});
VerifyReport verify_target(const std::filesystem::path& target, const Manifest& manifest,
                           const VerifyOptions& options = {});

/// The size the kernel reports now: a regular file's size, or a block device's 512-byte sector count from
/// {sysfs}/dev/block/{major}:{minor}/size times 512; 0 when it cannot be told.
std::int64_t _target_size_bytes(const std::filesystem::path& path, const std::filesystem::path& sysfs_root = "/sys");

}  // namespace kelvora
