// The readers against images made by tools we did not write: xorrisofs (Rock Ridge + Joliet) and
// genisoimage (UDF 1.02 + ISO 9660, and plain ISO 9660).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "discimage/image_reader.h"
#include "support/temp_dir.h"

namespace discimage {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::TempDir;

// command -v exits with 0 only when the tool is found on PATH, which decides whether the test is
// skipped.
bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A fatal assertion in a helper returns only from run(), so the test itself carries on after a
// failed command.
void run(const std::string& command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// Each byte becomes two lower-case digits, high nibble first; for example, 0x3F gives "3f".
std::string hex(const unsigned char* digest, unsigned size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

// Wraps an OpenSSL SHA-256 context; hex_digest finalizes it, so each Sha produces a single digest.
class Sha {
public:
    Sha() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx_); }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    std::string hex_digest() {
        unsigned char digest[32];
        unsigned size = 0;
        // size comes back as 32 for SHA-256, which fills the buffer.
        EVP_DigestFinal_ex(ctx_, digest, &size);
        return hex(digest, size);
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string sha_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Sha sha;
    // After a short final read, read() fails but gcount() is still positive, so the last partial
    // chunk is hashed before the loop ends.
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) sha.update(buffer, static_cast<std::size_t>(in.gcount()));
    return sha.hex_digest();
}

std::string sha_in_image(const ImageReader& image, NameSpace name_space, const std::string& path) {
    Sha sha;
    // The file is hashed chunk by chunk as it streams, so it is never held whole.
    image.stream_file(name_space, path, [&](const std::uint8_t* data, std::size_t size) { sha.update(data, size); });
    return sha.hex_digest();
}

// Files of a source tree by absolute image path, with their SHA-256.
std::map<std::string, std::pair<std::uint64_t, std::string>> tree_of(const fs::path& root) {
    std::map<std::string, std::pair<std::uint64_t, std::string>> out;
    // Keys are the image paths that files_under yields, and each value pairs the file size with
    // its hash.
    for (const auto& [path, file] : kelvora::testing::files_under(root))
        out[path] = {fs::file_size(file), sha_of_file(file)};
    return out;
}

// A small tree with names that only Rock Ridge and UDF carry exactly.
fs::path make_source(const TempDir& dir) {
    dir.write("src/readme.txt", "hello\n");
    // An empty file checks that a zero-length file lists and streams.
    dir.write("src/empty", "");
    // Ten directory levels deep, which goes past the nesting that plain ISO 9660 traditionally
    // allows.
    dir.write("src/deep/a/b/c/d/e/f/g/h/i/leaf.bin", std::string(70000, 'z'));
    // A quote, a backslash, a tab and a four-byte UTF-8 character, all of which must come back
    // exactly.
    dir.write("src/names/quote\"back\\slash\ttab \xF0\x9F\x8E\x89.txt", "exact names");
    dir.write("src/names/caf\xC3\xA9 \xE2\x80\x94 long name with spaces and more than thirty-one characters.data",
              std::string(5000, 'q'));
    std::string random(300001, '\0');
    // Deterministic bytes from a multiply and shift, so the hash is stable from run to run; 300001
    // bytes is not a multiple of any block size.
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
    dir.write("src/data/random.bin", random);
    return dir / "src";
}

void expect_tree(const ImageReader& image, NameSpace name_space, const fs::path& source) {
    auto expected = tree_of(source);
    auto listed = image.list_files(name_space);
    // Sizes are compared first because the loop below only visits expected paths, and extra files
    // in the image would otherwise pass.
    ASSERT_EQ(listed.size(), expected.size());
    for (const auto& [path, want] : expected) {
        ASSERT_TRUE(listed.count(path)) << path;
        EXPECT_EQ(listed[path], want.first) << path;
        EXPECT_EQ(image.file_size(name_space, path), want.first) << path;
        EXPECT_EQ(sha_in_image(image, name_space, path), want.second) << path;
    }
}

TEST(ForeignImages, XorrisofsRockRidgeAndJoliet) {
    if (!have_tool("xorrisofs")) GTEST_SKIP() << "xorrisofs not installed";
    TempDir dir;
    fs::path source = make_source(dir);
    fs::path iso = dir / "rr.iso";
    // -R and -J add Rock Ridge and Joliet trees, and -joliet-long allows Joliet names longer than
    // the default limit, so the long name fits.
    run("xorrisofs -quiet -R -J -joliet-long -o " + iso.string() + " " + source.string());
    auto image = ImageReader::open(iso);
    EXPECT_FALSE(image.has_udf());
    EXPECT_EQ(image.udf_volume_identifier(), "");
    ASSERT_TRUE(image.has_rock_ridge());
    ASSERT_TRUE(image.has_joliet());
    // With no UDF, Rock Ridge is chosen over Joliet and plain ISO 9660.
    EXPECT_EQ(image.preferred_name_space(), NameSpace::ROCK_RIDGE);
    expect_tree(image, NameSpace::ROCK_RIDGE, source);
    // Joliet and plain ISO 9660 carry the same content under other names.
    auto joliet = image.list_files(NameSpace::JOLIET);
    // Joliet and ISO 9660 names differ from the source, so only the counts and sample paths are
    // checked, not the whole tree.
    EXPECT_EQ(joliet.size(), tree_of(source).size());
    EXPECT_TRUE(joliet.count("/readme.txt"));
    EXPECT_EQ(sha_in_image(image, NameSpace::JOLIET, "/data/random.bin"), sha_of_file(source / "data/random.bin"));
    auto plain = image.list_files(NameSpace::ISO9660);
    EXPECT_EQ(plain.size(), tree_of(source).size());
    EXPECT_TRUE(plain.count("/README.TXT"));
}

TEST(ForeignImages, GenisoimageUdfAndPlainIso) {
    if (!have_tool("genisoimage")) GTEST_SKIP() << "genisoimage not installed";
    TempDir dir;
    dir.write("src/readme.txt", "hello\n");
    dir.write("src/empty", "");
    dir.write("src/sub/inner/file.dat", std::string(123457, 'u'));
    dir.write("src/Mixed Case Name.text", "x");
    fs::path source = dir / "src";
    fs::path udf = dir / "udf.iso";
    // -udf adds a UDF tree beside ISO 9660, and the label carries two trailing spaces.
    run("genisoimage -quiet -udf -V 'My Label  ' -o " + udf.string() + " " + source.string());
    auto image = ImageReader::open(udf);
    ASSERT_TRUE(image.has_udf()) << image.udf_problem();
    EXPECT_EQ(image.preferred_name_space(), NameSpace::UDF);
    // Only the first 8 characters are compared, so the check holds whether or not the trailing
    // spaces are kept.
    EXPECT_EQ(image.udf_volume_identifier().substr(0, 8), "My Label");
    // The dstring form is the raw fixed-size field, which holds 128 bytes.
    EXPECT_EQ(image.udf_volume_identifier_dstring().size(), 128u);
    expect_tree(image, NameSpace::UDF, source);

    fs::path plain = dir / "plain.iso";
    // With no extension options, the image holds only plain ISO 9660 names, written in upper case
    // as the paths below expect.
    run("genisoimage -quiet -o " + plain.string() + " " + source.string());
    auto iso = ImageReader::open(plain);
    EXPECT_FALSE(iso.has_udf());
    EXPECT_FALSE(iso.has_rock_ridge());
    EXPECT_EQ(iso.preferred_name_space(), NameSpace::ISO9660);
    auto listed = iso.list_files(NameSpace::ISO9660);
    EXPECT_EQ(listed.at("/SUB/INNER/FILE.DAT"), 123457u);
    EXPECT_EQ(listed.at("/EMPTY"), 0u);
    EXPECT_EQ(sha_in_image(iso, NameSpace::ISO9660, "/SUB/INNER/FILE.DAT"), sha_of_file(source / "sub/inner/file.dat"));
}

}  // namespace
}  // namespace discimage
