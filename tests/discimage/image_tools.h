// Helpers for the writer's tests: a tree of sources mastered through the library with simple aliases, tool
// runs with captured output, and SHA-256 of files.
#pragma once

#include <openssl/evp.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "discimage/image_writer.h"

namespace discimage::testing {

struct ToolRun {
    int status = -1;
    std::string out;
};

/// Runs a shell command line (arguments quoted by the caller) and captures stdout and stderr together.
inline ToolRun run_tool(const std::string& command) {
    ToolRun run;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return run;
    std::array<char, 65536> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// Single-quotes a path for the shell.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// Incremental SHA-256 with a lower-case hexadecimal result.
class Hasher {
public:
    Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Hasher() { EVP_MD_CTX_free(ctx_); }
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex() {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_, digest, &length);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < length; ++i) out += std::string{digits[digest[i] >> 4], digits[digest[i] & 15]};
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

inline std::string sha256_hex(std::string_view data) {
    Hasher hasher;
    hasher.update(data.data(), data.size());
    return hasher.hex();
}

inline std::string sha256_of_file(const std::filesystem::path& file) {
    Hasher hasher;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hasher.hex();
}

/// Masters every file and directory under `root` (sorted walk) with aliases D<n> and F<n>.DAT.
inline std::uint64_t master_tree(const std::filesystem::path& root, const std::filesystem::path& image,
                                 const std::string& label) {
    namespace fs = std::filesystem;
    WriterOptions options;
    options.iso_volume_id = label;
    options.udf_volume_id = label;
    ImageWriter writer(options);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    std::map<fs::path, NodeId> directories{{root, ROOT_NODE}};
    int counter = 0;
    for (const auto& path : entries) {
        NodeId parent = directories.at(path.parent_path());
        std::string number = std::to_string(counter++);
        if (fs::is_directory(path))
            directories[path] = writer.add_directory(parent, path.filename().string(), "D" + number);
        else
            writer.add_file(parent, path.filename().string(), "F" + number + ".DAT", path);
    }
    std::uint64_t size = writer.image_size();
    writer.write(image);
    return size;
}

}  // namespace discimage::testing
