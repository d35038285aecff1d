/*
 * Prepares files and folders for the update tests so that the user who checks them later owns
 * them. It also builds update contexts and signed policies that agree with one another. As root,
 * ownership goes to 65534, the user run_unprivileged becomes; otherwise the current user keeps it.
 */
#include "support/updates/appimage_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "core/sha256.h"

namespace kelvora::testing {
namespace fs = std::filesystem;

uid_t checking_uid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

void set_owner(const fs::path& path, mode_t mode, uid_t owner) {
    // Only root may give a path away. lchown changes a symlink itself, while the chmod that
    // follows goes through to its target.
    if (::geteuid() == 0 && ::lchown(path.c_str(), owner, owner) != 0)
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod");
}

fs::path user_folder(const fs::path& path) {
    fs::create_directories(path);
    set_owner(path, 0755);
    return path;
}

std::string with_type2_mark(std::string body) {
    // A 3-byte body is padded with NULs to 11 bytes before bytes 8, 9 and 10 are set.
    if (body.size() < 11) body.resize(11, '\0');
    body[8] = 'A';
    body[9] = 'I';
    body[10] = '\x02';
    return body;
}

fs::path write_appimage(const fs::path& path, const std::string& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The stream's scope has already closed it, so the content is on disk before the mode and
    // owner change.
    set_owner(path, mode);
    return path;
}

UpdateContext test_context(const SigningKey& key, const Clock& clock, const fs::path& cache_root) {
    UpdateContext context;
    context.trust = TrustConfig{{{"test-1", key.public_key()}}, {}, {"localhost"}, "https://localhost/download/"};
    context.channel = "development";
    context.version = "0.9.0b1";
    context.clock = &clock;
    context.policy_root = cache_root;
    return context;
}

std::string policy_for(const std::string& artifact, const SigningKey& key, int sequence) {
    Json payload = good_payload("development", "localhost");
    payload["sequence"] = sequence;
    payload["artifact_url"] = "https://localhost/download/Kelvora.AppImage";
    // Size and digest come from the artifact itself, and the URL lies under the download base that
    // test_context trusts.
    payload["artifact_size"] = artifact.size();
    payload["artifact_sha256"] = sha256_hex(artifact);
    return signed_document(payload, key);
}

}  // namespace kelvora::testing
