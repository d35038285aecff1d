// The attempt record a finished run leaves, and the certificate made from a real dry run's folder: its facts,
// its refusals of folders whose files disagree, and a page that escapes every name and closes every tag.
#include "workflows/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

#include <fmt/format.h>

#include "core/app.h"
#include "core/log.h"
#include "core/sha256.h"
#include "diagnostics/attempt_log.h"
#include "filesystem/builder.h"
#include "support/engine/engine_services.h"
#include "support/temp_dir.h"
#include "workflows/burn_setup.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Every element other than the void ones is closed, in order; the first fault, or "".
std::string unclosed_tag(const std::string& html) {
    // Runs real dry burns of a small temporary source tree through the burn engine with fake
    // services, then loads the staging folder with load_certificate and checks the certificate's
    // facts, its JSON and its HTML page. The fixture points the home variable at the temp folder
    // and turns stderr logging off for each test. dry_run can run a hook between the image check
    // and the simulated write; damage uses it to corrupt the staged image, so the disc check fails
    // while the image check passes. Copies of a good folder, altered one way each, check that each
    // refusal is a single line naming its cause.
    static const std::regex tag(R"(<(/?)([a-zA-Z][a-zA-Z0-9]*)[^>]*>)");
    std::vector<std::string> open;
    // Group 1 is the optional slash of a closing tag and group 2 is the name. Attributes are
    // skipped up to the next '>', so a '>' inside an attribute value would end the match early.
    for (auto it = std::sregex_iterator(html.begin(), html.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        // Void elements have no closing tag, so they are never pushed.
        if (name == "meta" || name == "br") continue;
        if ((*it)[1].length() == 0) {
            open.push_back(name);
        } else if (open.empty() || open.back() != name) {
            // For example, "<p><b></p>" returns "</p> closes <b>".
            return "</" + name + "> closes " + (open.empty() ? "nothing" : "<" + open.back() + ">");
        } else {
            open.pop_back();
        }
    }
    // Reports the innermost element still open after the whole page is scanned.
    return open.empty() ? "" : "<" + open.back() + "> never closes";
}

class CertificateTest : public ::testing::Test {
public:
    // The two files give 5 + 200,000 bytes, which the facts test expects as 2 manifest files and
    // 200,005 bytes.
    void SetUp() override {
        set_stderr_logging(false);
        ::setenv("KELVORA_HOME", (temp / "home").c_str(), 1);
        temp.write("src/a.txt", "alpha");
        temp.write("src/sub/b.bin", std::string(200000, 'b'));
    }
    void TearDown() override {
        ::unsetenv("KELVORA_HOME");
        set_stderr_logging(true);
    }

    /// A dry run of src/ through the engine, ended as the burn command ends it; `after_check` runs once the
    /// image has been checked and before the simulated write.
    fs::path dry_run(const std::string& mode = "full", const std::function<void(const fs::path&)>& after_check = {}) {
        Project project;
        project.label = "CERT_DISC";
        project.add_paths({temp / "src"});
        AttemptLog log("cli-burn-dry");
        EngineServices services;
        fakes.use_fakes(services, store);
        // The hook is attached to tool_version, which runs after the image check, so the staging
        // folder already holds a checked image when the hook alters it.
        services.tool_version = [&] {
            if (after_check) after_check(log.dir());
            return std::optional<std::string>("1.5.4");
        };
        auto writer = prepare_writer(true, "/dev/sr0", 1e12, services);
        auto builder = get_builder();
        BurnEngine engine(*builder, *writer.backend, &log, writer.services);
        BurnRequest request;
        request.medium = simulated_medium(project, "/dev/sr0");
        request.device = "/dev/sr0";
        request.label = project.label;
        request.speed = SIMULATED_SPEED;
        // Staging into the log folder puts the image, the manifest and the attempt record in the
        // one folder that load_certificate later reads.
        request.staging_dir = log.dir();
        request.verification = mode;
        request.explicit_confirmation = true;
        auto result = engine.run(project, request, {}, {});
        // Without the final result recorded here, load_certificate refuses the folder as
        // incomplete, as the refusal test shows by deleting the record.
        finish_attempt(result, log);
        return log.dir();
    }

    Certificate certificate_of(const fs::path& dir) {
        // If the folder is refused, the failure is recorded and a default Certificate is returned,
        // so the calling test keeps running.
        auto loaded = load_certificate(dir);
        EXPECT_EQ(loaded.refusal, "");
        return loaded.certificate.value_or(Certificate{});
    }

    testing::TempDir temp;
    testing::FakeEngineServices fakes;
    PendingVerificationStore store{temp / "records"};
};

// The image in the staging folder, with every `from` turned into `to` (same length).
void damage(const fs::path& dir, const std::string& from, const std::string& to) {
    // Rewrites the file in place rather than regenerating it, so every other byte and every offset
    // stay as they were; this requires `to` to have the same length as `from`.
    const fs::path image = dir / STAGING_IMAGE_FILE;
    auto bytes = testing::read_all(image);
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    // Searching again from at + 1 finds overlapping occurrences as well.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
        out.seekp(static_cast<std::streamoff>(at));
        out.write(to.data(), static_cast<std::streamsize>(to.size()));
    }
}

TEST_F(CertificateTest, APassedDryRunGivesEveryFactFromItsFolder) {
    const fs::path dir = dry_run();
    const Certificate cert = certificate_of(dir);
    EXPECT_EQ(cert.label, "CERT_DISC");
    EXPECT_EQ(cert.version, APP_VERSION);
    EXPECT_TRUE(cert.dry_run);
    EXPECT_TRUE(cert.success);
    EXPECT_EQ(cert.error_code, ErrorCode::OK);
    EXPECT_EQ(cert.device, "/dev/sr0");
    ASSERT_TRUE(cert.medium);
    EXPECT_EQ(cert.medium->media_id, "SIMULATED");
    EXPECT_EQ(cert.speed, SIMULATED_SPEED);
    EXPECT_EQ(cert.mode, "full");
    EXPECT_EQ(cert.manifest_fingerprint, "sha256:" + sha256_hex(testing::read_all(dir / MANIFEST_FILE)));
    // These values come from SetUp's two files: 5 + 200,000 = 200,005 bytes.
    EXPECT_EQ(cert.manifest_files, 2);
    EXPECT_EQ(cert.manifest_bytes, 200005);
    EXPECT_TRUE(cert.written);
    EXPECT_GT(cert.bytes_written, 200005);
    ASSERT_TRUE(cert.image_check && cert.readback);
    EXPECT_TRUE(cert.image_check->passed);
    EXPECT_TRUE(cert.readback->passed);
    EXPECT_EQ(cert.readback->checked_files, 2);
    std::vector<std::string> phases;
    for (const auto& phase : cert.phases) {
        phases.push_back(phase.name);
        EXPECT_GE(phase.seconds, 0.0);
    }
    // The expected order is preparing, mastering, image_check, writing, disc_check.
    EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "mastering", "image_check", "writing", "disc_check"}));
    ASSERT_EQ(cert.files.size(), 2u);
    EXPECT_EQ(cert.files[0].path, "src/a.txt");
    EXPECT_EQ(cert.files[0].size, 5);
    EXPECT_EQ(cert.files[0].sha256, sha256_hex("alpha"));
    EXPECT_EQ(cert.files[0].result, "ok");

    const Json json = certificate_json(cert);
    EXPECT_EQ(json["manifest"]["fingerprint"], cert.manifest_fingerprint);
    EXPECT_EQ(json["files"].size(), 2u);
    EXPECT_EQ(json["readback"]["passed"], true);
    EXPECT_EQ(json["medium"]["media_id"], "SIMULATED");
    EXPECT_EQ(json["phases"].size(), 5u);

    const std::string html = certificate_html(cert);
    EXPECT_EQ(unclosed_tag(html), "");
    for (const auto& fact : {cert.manifest_fingerprint, std::string("CERT_DISC"), std::string("SIMULATED"),
                             sha256_hex("alpha"), std::string("@page{size:A4"), std::string("@media print")})
        EXPECT_THAT(html, HasSubstr(fact));
    EXPECT_THAT(html, HasSubstr("<td>all 2 files</td>"));
    // A list this short is shown open, not collapsed under <details>.
    EXPECT_THAT(html, Not(HasSubstr("<details>"))) << "two files are listed open";
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(::testing::ContainsRegex("(src|href)="))) << "a certificate loads nothing from elsewhere";
}

TEST_F(CertificateTest, AMismatchAfterTheImageCheckIsShownPerFileAndAsAnIssue) {
    // The damage happens after the image check, so that check passes; the readback of a.txt then
    // mismatches while b.bin still reads back ok.
    const fs::path dir = dry_run("full", [](const fs::path& staging) { damage(staging, "alpha", "ALPHA"); });
    const Certificate cert = certificate_of(dir);
    EXPECT_FALSE(cert.success);
    EXPECT_EQ(cert.error_code, ErrorCode::VERIFY_MISMATCH);
    ASSERT_TRUE(cert.image_check && cert.readback);
    EXPECT_TRUE(cert.image_check->passed);
    EXPECT_FALSE(cert.readback->passed);
    ASSERT_EQ(cert.files.size(), 2u);
    EXPECT_EQ(cert.files[0].result, "mismatch");
    EXPECT_EQ(cert.files[1].result, "ok");
    const std::string html = certificate_html(cert);
    EXPECT_THAT(html, HasSubstr("Not verified: verify_mismatch"));
    EXPECT_THAT(html, HasSubstr("Issues (1)"));
    EXPECT_EQ(unclosed_tag(html), "");
}

TEST_F(CertificateTest, ASampleSaysWhatItCovers) {
    // 30 more files plus the 2 from SetUp make 32 source files; the sample's manifest may list
    // fewer.
    for (int i = 0; i < 30; ++i) temp.write(fmt::format("src/many/f{:02}.txt", i), std::string(1000 + i, 'x'));
    const Certificate cert = certificate_of(dry_run("sample"));
    EXPECT_EQ(cert.mode, "sample");
    ASSERT_TRUE(cert.source_files);
    EXPECT_EQ(*cert.source_files, 32);
    EXPECT_LE(cert.manifest_files, 32);
    EXPECT_THAT(certificate_html(cert), HasSubstr(fmt::format("sample of {} of 32 files", cert.manifest_files)));
}

TEST_F(CertificateTest, HostileNamesAreEscapedAndALongListStartsCollapsed) {
    const std::string hostile = "<script>alert('x')</script> & \"q\".txt";
    temp.write("src/" + hostile, "boom");
    // With a.txt, b.bin and the hostile name as well, the list exceeds COLLAPSED_FILE_LIST and
    // must start collapsed.
    for (std::size_t i = 0; i < COLLAPSED_FILE_LIST; ++i) temp.write(fmt::format("src/many/f{:03}", i), "x");
    Certificate cert = certificate_of(dry_run());
    // The label is changed after loading so its escaping is checked too; HTML special characters
    // become entities.
    cert.label = "<b>L&L</b>";
    ASSERT_GT(cert.files.size(), COLLAPSED_FILE_LIST);
    const std::string html = certificate_html(cert);
    EXPECT_THAT(html, Not(HasSubstr("<script")));
    EXPECT_THAT(html, Not(HasSubstr("<b>L")));
    EXPECT_THAT(html, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;.txt"));
    EXPECT_THAT(html, HasSubstr("&lt;b&gt;L&amp;L&lt;/b&gt;"));
    EXPECT_THAT(html, HasSubstr(fmt::format("<details>\n<summary>Show all {} files</summary>", cert.files.size())));
    EXPECT_EQ(unclosed_tag(html), "");
    // JSON keeps the name as it is.
    bool found = false;
    const Json json = certificate_json(cert);
    for (const auto& file : json["files"]) found = found || file["path"] == "src/" + hostile;
    EXPECT_TRUE(found);
}

// Each copy spoils the good dry run one way; the refusal must start with the folder's path and
// keep to one line.
TEST_F(CertificateTest, RefusesFoldersThatGiveNoCertificateWithOneClearLine) {
    const fs::path good = dry_run();
    auto copy = [&](const std::string& name) {
        fs::copy(good, temp / name);
        return temp / name;
    };
    auto edit_record = [](const fs::path& dir, const std::function<void(Json&)>& change) {
        Json record = parse_json_strict(testing::read_all(dir / ATTEMPT_RECORD_FILE)).value;
        change(record);
        std::ofstream(dir / ATTEMPT_RECORD_FILE, std::ios::trunc) << record.dump();
    };
    const fs::path incomplete = copy("incomplete");
    fs::remove(incomplete / ATTEMPT_RECORD_FILE);
    const fs::path altered = copy("altered");
    // A single appended space changes the manifest's sha256, so it no longer matches the
    // fingerprint in the record.
    std::ofstream(altered / MANIFEST_FILE, std::ios::app) << " ";
    const fs::path count = copy("count");
    // The record now claims 3 files while the manifest still lists 2.
    edit_record(count, [](Json& record) { record["manifest"]["files"] = 3; });
    const fs::path no_manifest = copy("no-manifest");
    fs::remove(no_manifest / MANIFEST_FILE);
    const fs::path garbled = copy("garbled");
    // A cut-off JSON document, so the record cannot be parsed at all.
    std::ofstream(garbled / ATTEMPT_RECORD_FILE, std::ios::trunc) << "{\"format\": ";
    const fs::path unknown = copy("unknown");
    edit_record(unknown, [](Json& record) { record["format"] = "kelvora-attempt/9"; });
    const fs::path plain = temp.mkdir("plain");
    const fs::path file = temp.write("file", "x");

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {temp / "missing", "no such folder"},
        {file, "no such folder"},
        {plain, "not an attempt folder (no kelvora.log)"},
        {incomplete, "the attempt is incomplete (no final result in attempt.json)"},
        {altered, "the files disagree: source-manifest.jsonl has fingerprint sha256:"},
        {count, "the files disagree: source-manifest.jsonl lists 2 files (200005 bytes), attempt.json records 3"},
        {no_manifest, "the files disagree: attempt.json names a manifest but source-manifest.jsonl is missing"},
        {garbled, "attempt.json is unreadable"},
        {unknown, "attempt.json is unreadable: unknown record format"},
    };
    for (const auto& [dir, why] : cases) {
        auto loaded = load_certificate(dir);
        EXPECT_FALSE(loaded.certificate) << dir;
        EXPECT_THAT(loaded.refusal, HasSubstr(dir.string() + ": " + why));
        EXPECT_EQ(loaded.refusal.find('\n'), std::string::npos) << loaded.refusal;
    }
}

}  // namespace
}  // namespace kelvora
