// Images mastered by the writer, read back by readers we did not write: udftools, 7-Zip (UDF), xorriso and
// isoinfo (Rock Ridge), pycdlib, blkid, and our own reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>

#include "discimage/image_reader.h"
#include "image_tools.h"
#include "support/temp_dir.h"

namespace discimage {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::quoted;
using testing::run_tool;

// Size and hex SHA-256 of one file, used to compare a reader's output against the source tree.
struct Expected {
    std::uint64_t size;
    std::string sha256;
};

// The bytes are reproducible from the seed: each 32-bit engine output is truncated to one char, so
// hashes are stable between runs.
std::string pseudo_random(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(engine());
    return data;
}

// One image with the names and shapes that break writers: every byte class in names, 16-bit and surrogate
// CS0, the longest names UDF can store, deep nesting, empty files and directories, block-size edges.
class ForeignReaders : public ::testing::Test {
protected:
    // Runs once for the whole suite. It writes the tree, records each file's size and hash under
    // "/path", and masters one image that every test reads. The heap objects are freed in
    // TearDownTestSuite.
    static void SetUpTestSuite() {
        dir_ = new kelvora::testing::TempDir();
        const fs::path tree = (*dir_) / "tree";
        const std::string greek_127 = [] {
            std::string s;
            for (int i = 0; i < 127; ++i) s += "\xce\xb1";  // α: 16-bit CS0 of 255 bytes, 254 UTF-8 bytes
            return s;
        }();
        // Keys containing '/' create their parent directories on write. "same/Data" and
        // "same/DATA" differ only in case, and one is a directory while the other is a file. The
        // long 8-bit name is 250 + 4 = 254 bytes.
        const std::map<std::string, std::string> files = {
            {"a.txt", "hello\n"},
            {"empty", ""},
            {"exact-block.bin", pseudo_random(2048, 1)},
            {"sub/rand.bin", pseudo_random(300001, 2)},
            {"\xc3\x9cn\xc3\xaf"
             "code dir/quote\"back\\slash\ttab.txt",
             "x"},
            {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac/"
             "\xce\xb1\xcf\x81\xcf\x87\xce\xb5\xce\xaf\xce\xbf.txt",
             "greek"},
            {"emoji \xf0\x9f\x93\x80.txt", "disc"},
            {"deep/1/2/3/4/5/6/7/8/9/leaf.txt", "leaf"},
            {std::string(250, 'L') + ".txt", "longest 8-bit name"},
            {"long/" + greek_127, "longest 16-bit name"},
            {"same/Data/inner.txt", "dir"},
            {"same/DATA", "file"},
            {"spaces and 'single' quotes  .txt", "q"},
        };
        // Only regular files go into expected_, so directories are checked separately by each
        // test.
        for (const auto& [path, content] : files) {
            dir_->write("tree/" + path, content);
            expected_["/" + path] = {content.size(), testing::sha256_hex(content)};
        }
        // The map holds only files, so the empty directory has to be made here.
        fs::create_directories(tree / "empty dir");
        image_ = new fs::path((*dir_) / "image.iso");
        // master_tree returns the image size, which the first test compares with the size on disk.
        image_size_ = testing::master_tree(tree, *image_, LABEL);
    }
    static void TearDownTestSuite() {
        delete image_;
        delete dir_;
    }

    // Sizes only, for readers such as a 7-Zip listing that report no content.
    static std::map<std::string, std::uint64_t> expected_sizes() {
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [path, e] : expected_) sizes[path] = e.size;
        return sizes;
    }

    /// Every regular file under `root`, as "/relative path" -> (size, SHA-256).
    static std::map<std::string, Expected> hashed_tree(const fs::path& root) {
        // Keyed like expected_, with a leading slash, so the two maps compare directly.
        std::map<std::string, Expected> found;
        for (const auto& [path, file] : kelvora::testing::files_under(root))
            found[path] = {static_cast<std::uint64_t>(fs::file_size(file)), testing::sha256_of_file(file)};
        return found;
    }

    // The counts are compared first so that extra files fail as well as missing ones. An ASSERT in
    // this static helper only returns from the helper.
    static void expect_same(const std::map<std::string, Expected>& found) {
        ASSERT_EQ(found.size(), expected_.size());
        for (const auto& [path, e] : expected_) {
            auto it = found.find(path);
            ASSERT_NE(it, found.end()) << path;
            EXPECT_EQ(it->second.size, e.size) << path;
            EXPECT_EQ(it->second.sha256, e.sha256) << path;
        }
    }

    // Contains spaces, which blkid prints escaped with backslashes.
    static constexpr const char* LABEL = "Acceptance Test 1";
    static inline kelvora::testing::TempDir* dir_ = nullptr;
    static inline fs::path* image_ = nullptr;
    static inline std::uint64_t image_size_ = 0;
    static inline std::map<std::string, Expected> expected_;
};

TEST_F(ForeignReaders, SizeIsExactAndUdfinfoSeesRevisionLabelAndClosedIntegrity) {
    EXPECT_EQ(fs::file_size(*image_), image_size_);
    auto run = run_tool("udfinfo " + quoted(image_->string()));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(std::string("\nlabel=") + LABEL + "\n"));
    EXPECT_THAT(run.out, HasSubstr("\nudfwriterev=2.60\n"));
    EXPECT_THAT(run.out, HasSubstr("\nudfrev=2.50\n"));
    EXPECT_THAT(run.out, HasSubstr("\nintegrity=closed\n"));
    // numfiles must equal the number of regular files in the tree.
    EXPECT_THAT(run.out, HasSubstr("\nnumfiles=" + std::to_string(expected_.size()) + "\n"));
    // Counts the root plus every directory under the tree, including those created by nested paths
    // and the empty one.
    std::size_t directories = 1;  // the root
    for (const auto& entry : fs::recursive_directory_iterator((*dir_) / "tree")) directories += entry.is_directory();
    EXPECT_THAT(run.out, HasSubstr("\nnumdirs=" + std::to_string(directories) + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("Warning")));
    EXPECT_THAT(run.out, Not(HasSubstr("Error")));
}

TEST_F(ForeignReaders, SevenZipListsAndExtractsThroughUdf) {
    auto test = run_tool("7z t -tudf " + quoted(image_->string()));
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_THAT(test.out, HasSubstr("Everything is Ok"));

    auto list = run_tool("7z l -slt -tudf " + quoted(image_->string()));
    ASSERT_EQ(list.status, 0) << list.out;
    std::map<std::string, std::uint64_t> listed;
    // Parsing starts at the first dashed line, which skips the header block that describes the
    // archive itself.
    std::istringstream lines(list.out.substr(list.out.find("----------")));
    std::string line, path;
    bool folder = false;
    while (std::getline(lines, line)) {
        // Each Path line starts a new entry and resets the folder flag. A size is recorded only
        // for non-folders with a value after "Size = ", because stoull would throw on an empty
        // one.
        if (line.starts_with("Path = ")) path = line.substr(7), folder = false;
        if (line == "Folder = +") folder = true;
        if (line.starts_with("Size = ") && !folder && line.size() > 7) listed["/" + path] = std::stoull(line.substr(7));
    }
    EXPECT_EQ(listed, expected_sizes());

    fs::path out = (*dir_) / "7z-out";
    // Full extraction through UDF. Content must hash the same, and the empty directory must
    // survive.
    auto extract = run_tool("7z x -tudf -y -o" + quoted(out.string()) + " " + quoted(image_->string()));
    ASSERT_EQ(extract.status, 0) << extract.out;
    expect_same(hashed_tree(out));
    EXPECT_TRUE(fs::is_directory(out / "empty dir"));
    fs::remove_all(out);
}

TEST_F(ForeignReaders, RockRidgeNamesThroughIsoinfoAndContentThroughXorriso) {
    // Lists every path under its Rock Ridge name, one per line. Each file, the empty directory and
    // the deepest directory must appear.
    auto run = run_tool("isoinfo -R -f -i " + quoted(image_->string()));
    ASSERT_EQ(run.status, 0) << run.out;
    std::set<std::string> names;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) names.insert(line);
    for (const auto& [path, e] : expected_) EXPECT_TRUE(names.count(path)) << path;
    EXPECT_TRUE(names.count("/empty dir"));
    EXPECT_TRUE(names.count("/deep/1/2/3/4/5/6/7/8/9"));

    fs::path out = (*dir_) / "xorriso-out";
    // -abort_on FAILURE turns a failed extraction into a nonzero exit, and SORRY messages are
    // rejected as well.
    auto extract = run_tool("xorriso -abort_on FAILURE -osirrox on -indev " + quoted(image_->string()) +
                            " -extract / " + quoted(out.string()));
    ASSERT_EQ(extract.status, 0) << extract.out;
    EXPECT_THAT(extract.out, Not(HasSubstr("SORRY")));
    // Owner rights are added on the root before hashing and on every entry before removal, so
    // reading and remove_all work regardless of the modes the extraction applied.
    fs::permissions(out, fs::perms::owner_all, fs::perm_options::add);
    expect_same(hashed_tree(out));
    for (const auto& entry : fs::recursive_directory_iterator(out))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(out);

    // Reads the primary volume descriptor: the label must be its volume id, and Rock Ridge must be
    // present.
    auto pvd = run_tool("isoinfo -d -i " + quoted(image_->string()));
    EXPECT_THAT(pvd.out, HasSubstr(std::string("Volume id: ") + LABEL + "\n"));
    EXPECT_THAT(pvd.out, HasSubstr("Rock Ridge signatures version 1 found"));
}

TEST_F(ForeignReaders, PycdlibReadsBothTrees) {
    // Paths as hex so that tabs and quotes survive the trip through a line-based report.
    const char* script = R"PY(
import hashlib, io, sys, pycdlib
p = pycdlib.PyCdlib()
p.open(sys.argv[1])
assert p.has_udf() and p.has_rock_ridge()
for kind in ('udf_path', 'rr_path'):
    for root, dirs, files in p.walk(**{kind: '/'}):
        for name in files:
            path = root.rstrip('/') + '/' + name
            data = io.BytesIO()
            p.get_file_from_iso_fp(data, **{kind: path})
            print(kind, path.encode().hex(), len(data.getvalue()), hashlib.sha256(data.getvalue()).hexdigest())
p.close()
)PY";
    // The script goes to a file and is run with an absolute interpreter path, with the image as
    // its argument.
    fs::path script_file = dir_->write("walk.py", script);
    auto run = run_tool("/usr/bin/python3 " + quoted(script_file.string()) + " " + quoted(image_->string()));
    ASSERT_EQ(run.status, 0) << run.out;
    std::map<std::string, std::map<std::string, Expected>> trees;
    std::istringstream lines(run.out);
    std::string kind, hex, sha;
    std::uint64_t size;
    // Whitespace-separated fields are safe to read because the path is hex, so spaces and tabs in
    // names cannot split a line.
    while (lines >> kind >> hex >> size >> sha) {
        std::string path;
        // Two hex digits per byte, back to the raw UTF-8 path.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        trees[kind][path] = {size, sha};
    }
    // Both namespaces must reproduce the same files and contents.
    expect_same(trees["udf_path"]);
    expect_same(trees["rr_path"]);
}

TEST_F(ForeignReaders, BlkidAndOurReaderAgree) {
    // -p probes the superblocks directly. The UDF type, revision and escaped label are expected.
    auto run = run_tool("blkid -p -o export " + quoted(image_->string()));
    EXPECT_THAT(run.out, HasSubstr("TYPE=udf\n"));
    EXPECT_THAT(run.out, HasSubstr("VERSION=2.60\n"));
    EXPECT_THAT(run.out, HasSubstr("LABEL=Acceptance\\ Test\\ 1\n"));

    auto reader = ImageReader::open(*image_);
    EXPECT_EQ(reader.udf_volume_identifier(), LABEL);
    // The same expectations are checked through this reader, once per namespace, by streaming each
    // file into a hasher.
    for (NameSpace name_space : {NameSpace::UDF, NameSpace::ROCK_RIDGE}) {
        std::map<std::string, Expected> found;
        for (const auto& [path, size] : reader.list_files(name_space)) {
            testing::Hasher hasher;
            reader.stream_file(name_space, path,
                               [&](const std::uint8_t* data, std::size_t n) { hasher.update(data, n); });
            found[path] = {size, hasher.hex()};
        }
        expect_same(found);
    }
}

TEST_F(ForeignReaders, UdfAndRockRidgePointAtTheSameData) {
    auto reader = ImageReader::open(*image_);
    // Both namespaces must point at identical extents, so the data is stored once and shared.
    for (const auto& [path, size] : reader.list_files(NameSpace::UDF)) {
        SCOPED_TRACE(path);
        DataExtents udf = reader.file_extents(NameSpace::UDF, path);
        EXPECT_EQ(reader.file_extents(NameSpace::ROCK_RIDGE, path), udf);
        // Each file's data is written in one piece.
        if (size == 0)
            EXPECT_TRUE(udf.empty());
        else
            EXPECT_EQ(udf, (DataExtents{{udf.front().offset, size}}));
    }
}

// A 4.7 GB source that is mostly holes: one UDF file with five extents and two ISO 9660 sections. The
// holes stay holes in the image, so the test writes about a megabyte; its cost is 7-Zip decoding 4.7 GB of
// zeros into a pipe and two SHA-256 passes over 4.7 GB in memory (about 10-15 s on two cores).
TEST(LargeFile, SparseSourceOverFourGiBReadsBackWhole) {
    kelvora::testing::TempDir dir;
    // Larger than 4 GiB, so the file needs several UDF extents and more than one ISO 9660 section.
    const std::uint64_t size = 4700000000ULL;
    fs::path source = dir / "tree" / "big.bin";
    fs::create_directories(source.parent_path());
    // Markers across every extent and section boundary, so a misplaced piece changes the hash.
    std::vector<std::pair<std::uint64_t, std::string>> markers;
    // Each marker is "marker@" plus its offset, cut to at most 16 bytes. The last one, at size -
    // 9, keeps only 9 bytes so it ends exactly at the end of the file.
    for (std::uint64_t at : std::initializer_list<std::uint64_t>{0ULL, 0x3FFFF800ULL - 3, 2 * 0x3FFFF800ULL - 1,
                                                                 0xFFFFF800ULL - 5, 0x100000000ULL, size - 9})
        markers.emplace_back(at, ("marker@" + std::to_string(at)).substr(0, std::min<std::uint64_t>(16, size - at)));
    {
        // ftruncate makes a sparse file of the full size, and pwrite places the markers.
        // Everything else stays a hole that reads as zeros.
        int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& [at, marker] : markers)
            ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(at)),
                      static_cast<ssize_t>(marker.size()));
        ::close(fd);
    }
    dir.write("tree/small.txt", "small");
    // The expected hash from the known content, without reading 4.7 GB of holes.
    testing::Hasher expected_hasher;
    // Zeros are fed in 1 MiB chunks up to each marker, then the marker itself. The markers must be
    // in ascending order and must not overlap, or `at` overshoots the next offset and the hash
    // differs.
    const std::vector<char> zeros(1 << 20, 0);
    std::uint64_t at = 0;
    for (const auto& [offset, marker] : markers) {
        for (; at < offset; at += std::min<std::uint64_t>(zeros.size(), offset - at))
            expected_hasher.update(zeros.data(), std::min<std::uint64_t>(zeros.size(), offset - at));
        expected_hasher.update(marker.data(), marker.size());
        at += marker.size();
    }
    for (; at < size; at += std::min<std::uint64_t>(zeros.size(), size - at))
        expected_hasher.update(zeros.data(), std::min<std::uint64_t>(zeros.size(), size - at));
    std::string expected = expected_hasher.hex();

    fs::path image = dir / "big.iso";
    testing::master_tree(dir / "tree", image, "BIG");
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The image must hold the whole file. Allocated blocks under 64 MiB show that the holes were
    // not filled in.
    EXPECT_GT(static_cast<std::uint64_t>(st.st_size), size);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64ULL << 20);  // holes were kept
    {
        // Five UDF extents and two ISO 9660 sections cover the same single run.
        auto reader = ImageReader::open(image);
        // The reader merges adjacent extents, so the five UDF extents come back as one run of the
        // full length.
        DataExtents udf = reader.file_extents(NameSpace::UDF, "/big.bin");
        ASSERT_EQ(udf.size(), 1u);
        EXPECT_EQ(udf.front().length, size);
        EXPECT_EQ(reader.file_extents(NameSpace::ROCK_RIDGE, "/big.bin"), udf);
    }

    auto info = run_tool("udfinfo " + quoted(image.string()));
    // Two files: big.bin and small.txt.
    EXPECT_THAT(info.out, HasSubstr("\nnumfiles=2\n"));
    EXPECT_THAT(info.out, Not(HasSubstr("Warning")));
    auto list = run_tool("7z l -slt -tudf " + quoted(image.string()));
    EXPECT_THAT(list.out, HasSubstr("Path = big.bin\nFolder = -\nSize = 4700000000\n"));
    auto iso = run_tool("xorriso -indev " + quoted(image.string()) + " -find /big.bin -exec lsdl");
    EXPECT_THAT(iso.out, HasSubstr(" 4700000000 "));  // both sections merged into one file

    // Streams the file to stdout with stderr discarded, counting and hashing it in 1 MiB reads. A
    // pclose result of 0 means 7z exited cleanly.
    FILE* pipe = ::popen(("7z e -so -tudf " + quoted(image.string()) + " big.bin 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    testing::Hasher hasher;
    std::vector<char> buffer(1 << 20);
    std::uint64_t streamed = 0;
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0; streamed += n)
        hasher.update(buffer.data(), n);
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(streamed, size);
    EXPECT_EQ(hasher.hex(), expected);
}

}  // namespace
}  // namespace discimage
