// The suite runs inside a network namespace of its own, so the test server can own loopback port 443
// and nothing can leave the machine; the client is the product code, unchanged.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/net/tls_server.h"
#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

bool ready = false;
TestPki* pki = nullptr;

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        // Without root: a user namespace of our own that maps us to its root.
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        write_text("/proc/self/setgroups", "deny");
        if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

class NetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        pki = new TestPki(make_test_pki());
        dir_ = std::make_unique<TempDir>();
        std::string authority = (dir_->path() / "authority.pem").string();
        write_text(authority, pki->authority);
        ::setenv("SSL_CERT_FILE", authority.c_str(), 1);
        // A proxy in the environment must not be used; nothing listens there.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
            ::setenv(name, "http://127.0.0.1:9", 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<TempDir> dir_;
};

}  // namespace

bool private_network_ready() { return ready; }
const TestPki& test_pki() { return *pki; }

}  // namespace kelvora::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kelvora::testing::ready = kelvora::testing::enter_private_network();
    ::testing::AddGlobalTestEnvironment(new kelvora::testing::NetworkEnvironment);
    return RUN_ALL_TESTS();
}
