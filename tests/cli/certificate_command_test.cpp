// `kelvora certificate`: of a dry run in-process and of a real burn on a simulated drive by the built program;
// where it writes, what it will not replace, its JSON, and its refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "cli/cli_run.h"
#include "core/app.h"
#include "core/json.h"
#include "core/log.h"
#include "diagnostics/attempt_log.h"
#include "optical/simulated_drive.h"
#include "support/engine/engine_services.h"
#include "support/temp_dir.h"
#include "verify/pending_store.h"
#include "workflows/certificate.h"

namespace kelvora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Python's own HTML parser, with every non-void element closed in order; "" when the page passes or when no
// python3 is at hand.
std::string python_html_check(const fs::path& page) {
    // Without python3 the check returns "" and counts as a pass, so the page is then checked only
    // by the substring expectations in the test.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) return "";
    testing::TempDir temp;
    // The script keeps a stack of open non-void tags. Each end tag must match the top of that
    // stack, and any tag still open at the end fails the check. The text passed to sys.exit
    // becomes the message this function returns.
    const fs::path script = temp.write("check.py", R"(import html.parser, sys
VOID = {"meta", "br", "hr", "img", "input", "link", "wbr"}
class Check(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.open = []
    def handle_starttag(self, tag, attrs):
        if tag not in VOID:
            self.open.append(tag)
    def handle_endtag(self, tag):
        if not self.open or self.open[-1] != tag:
            sys.exit("</%s> closes %s" % (tag, self.open[-1:] or "nothing"))
        self.open.pop()
check = Check()
check.feed(open(sys.argv[1], encoding="utf-8").read())
check.close()
if check.open:
    sys.exit("unclosed: %s" % check.open)
)");
    // Stdout and stderr both go to one file, so whatever the script prints on failure, including a
    // Python traceback, becomes the returned text.
    const std::string command =
        fmt::format("python3 '{}' '{}' >'{}' 2>&1", script.string(), page.string(), (temp / "out").string());
    // A nonzero result from std::system means the script exited with a message, and that message
    // is read back from the out file.
    return std::system(command.c_str()) == 0 ? "" : testing::read_all(temp / "out");
}

// Each test starts with a source folder holding two files. One of them has HTML metacharacters in
// its name. The fixture also sets up fake engine services that record into a pending-verification
// store, and a context whose streams never report a terminal.
class CertificateCommandTest : public ::testing::Test {
public:
    void SetUp() override {
        // Turning off stderr logging keeps err holding only what the command itself prints.
        // TearDown turns it back on.
        set_stderr_logging(false);
        temp.write("src/a.txt", "alpha");
        // The name "b <&>.txt" shows whether file names are escaped in the page and kept verbatim
        // in the JSON.
        temp.write("src/b <&>.txt", "beta");
        engine_fakes.use_fakes(context.engine, records);
        context.stderr_is_terminal = [] { return false; };
        context.stdout_is_terminal = [] { return false; };
    }
    void TearDown() override { set_stderr_logging(true); }

    // Runs a dry-run burn of src and returns the first entry in the logs folder under state_dir().
    // With a single dry run per test, that entry is the attempt folder that the certificate
    // command reads.
    fs::path dry_run() {
        auto result = run({"burn", "--dry-run", "--label", "CLI_CERT", (temp / "src").string()}, context);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        return (*fs::directory_iterator(state_dir() / "logs")).path();
    }

    testing::TempDir temp;
    // HomeGuard points KELVORA_HOME into temp. Members are destroyed in reverse order, so the
    // guard restores the variable before temp is removed.
    HomeGuard home{temp / "home"};
    testing::FakeEngineServices engine_fakes;
    PendingVerificationStore records{temp / "records"};
    Context context;
};

TEST_F(CertificateCommandTest, WritesBesideTheFolderPrivatelyAndReplacesOnlyWithForce) {
    const fs::path dir = dry_run();
    // By default the page is the attempt folder's path with ".certificate.html" appended. The
    // trailing slash passed on the next line must not change this: a naive join would produce
    // "dir/.certificate.html".
    const fs::path page = dir.string() + ".certificate.html";
    auto made = run({"certificate", dir.string() + "/"});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "Certificate: " + page.string() + "\n");
    ASSERT_TRUE(fs::exists(page));
    // Only owner read and write are left, which is mode 0600, even though the page sits beside a
    // folder that others may be able to read.
    EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const std::string html = testing::read_all(page);
    EXPECT_THAT(html, StartsWith("<!DOCTYPE html>"));
    EXPECT_THAT(html, HasSubstr("b &lt;&amp;&gt;.txt"));
    EXPECT_EQ(python_html_check(page), "");

    // The page is overwritten with other content. A later run without --force must exit 1 with a
    // single line on err and leave that content in place.
    std::ofstream(page, std::ios::trunc) << "mine";
    auto again = run({"certificate", dir.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, fmt::format("error: {} exists; --force replaces it\n", page.string()));
    EXPECT_EQ(testing::read_all(page), "mine");
    // With --force the regenerated page equals the first one byte for byte, so the same attempt
    // always renders the same page.
    EXPECT_EQ(run({"certificate", "--force", dir.string()}).status, 0);
    EXPECT_EQ(testing::read_all(page), html);

    // With --output the page goes to a chosen path. The test creates the parent folder first.
    const fs::path chosen = temp / "out" / "cert.html";
    fs::create_directories(chosen.parent_path());
    auto elsewhere = run({"certificate", "--output", chosen.string(), dir.string()});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_EQ(testing::read_all(chosen), html);
}

TEST_F(CertificateCommandTest, JsonCarriesTheSameFactsAsThePage) {
    const fs::path dir = dry_run();
    auto shown = run({"certificate", "--json", dir.string()});
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto parsed = parse_json_strict(shown.out);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const Json& json = parsed.value;
    // load_certificate reads the same attempt folder in-process. The command's JSON must equal
    // certificate_json of that certificate exactly, not just agree on a few fields.
    auto loaded = load_certificate(dir);
    ASSERT_TRUE(loaded.certificate);
    EXPECT_EQ(json, certificate_json(*loaded.certificate));
    EXPECT_EQ(json["label"], "CLI_CERT");
    EXPECT_EQ(json["manifest"]["files"], 2);
    // Index 1 is the file with the escaped name, listed after a.txt. Its path starts with the
    // source folder's name and keeps <, & and > unescaped.
    EXPECT_EQ(json["files"][1]["path"], "src/b <&>.txt");
    EXPECT_EQ(json["files"][1]["result"], "ok");
    EXPECT_FALSE(fs::exists(dir.string() + ".certificate.html")) << "--json alone writes no file";
    const std::string html = certificate_html(*loaded.certificate);
    // Each of these JSON strings must appear verbatim in the page, which ties the HTML to the same
    // facts as the JSON.
    for (const char* key : {"label", "version", "started_utc"})
        EXPECT_THAT(html, HasSubstr(json[key].get<std::string>()));
    EXPECT_THAT(html, HasSubstr(json["manifest"]["fingerprint"].get<std::string>()));
}

TEST_F(CertificateCommandTest, RefusalsAreOneLineAndStatusOne) {
    const fs::path dir = dry_run();
    // Removing the attempt record turns a real attempt folder into the "incomplete" case.
    fs::remove(dir / ATTEMPT_RECORD_FILE);
    // There are three refusals: a path that does not exist, an existing folder that is not an
    // attempt, and an attempt whose record is gone. Each must exit 1 with nothing on out.
    for (const auto& [folder, why] :
         std::vector<std::pair<std::string, std::string>>{{(temp / "nowhere").string(), "no such folder"},
                                                          {(temp / "src").string(), "not an attempt folder"},
                                                          {dir.string(), "the attempt is incomplete"}}) {
        auto refused = run({"certificate", folder});
        EXPECT_EQ(refused.status, 1);
        EXPECT_THAT(refused.err, StartsWith("error: " + folder + ": " + why));
        // Exactly one newline on err means the refusal is a single line.
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
}

// The built program burns to a simulated drive that it finds through SIMULATED_DRIVES_VARIABLE.
// Its certificate must describe that disc and the readback.
TEST(CertificateOfASimulatedDrive, ARealBurnNamesTheDiscAndItsReadback) {
    testing::TempDir temp;
    temp.mkdir("drives/d");
    ::setenv(SIMULATED_DRIVES_VARIABLE, (temp / "drives").c_str(), 1);
    SimulatedDrive sim(temp / "drives/d");
    auto disc = sim.load();
    // The edited disc state is saved with sim.save before the program starts, so the separate
    // process reads these settings.
    disc.speed_scale = 100;
    disc.readback_timeout_s = 1.0;
    sim.save(disc);
    temp.write("src/a.txt", "alpha");
    // The confirm file is fed to stdin and answers the burn's confirmation prompt with the device
    // name.
    temp.write("confirm", "sim:d\n");
    // The empty tools folder is the whole PATH for the program.
    const fs::path tools = temp.mkdir("tools");
    const fs::path home = temp / "home";
    auto burned = run_program(fmt::format("burn --yes-really-burn --device sim:d --speed 2 --label SIM '{}' <'{}'",
                                          (temp / "src").string(), (temp / "confirm").string()),
                              tools, home);
    ASSERT_EQ(burned.status, 0) << burned.out << burned.err;
    // The attempt folder lies under home/kelvora/logs because home is passed as KELVORA_HOME.
    const fs::path dir = (*fs::directory_iterator(home / "kelvora/logs")).path();
    auto shown = run_program(fmt::format("certificate --json '{}'", dir.string()), tools, home);
    ::unsetenv(SIMULATED_DRIVES_VARIABLE);
    ASSERT_EQ(shown.status, 0) << shown.err;
    auto parsed = parse_json_strict(shown.out);
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    const Json& json = parsed.value;
    EXPECT_EQ(json["dry_run"], false);
    EXPECT_EQ(json["device"], "sim:d");
    EXPECT_EQ(json["medium"]["media_id"], disc.media_id);
    EXPECT_EQ(json["speed"], 2);
    EXPECT_EQ(json["written"], true);
    // bytes_written must equal the size of the simulated disc file, that is, what actually landed
    // on the medium.
    EXPECT_EQ(json["bytes_written"], static_cast<std::int64_t>(fs::file_size(sim.disc_file())));
    EXPECT_EQ(json["readback"]["passed"], true);
    EXPECT_EQ(json["readback"]["target_kind"], "image");
    std::vector<std::string> phases;
    // Phases are only checked for membership, so their order and any extra phases do not matter.
    for (const auto& phase : json["phases"]) phases.push_back(phase["name"]);
    EXPECT_THAT(phases, ::testing::Contains("readback"));
    EXPECT_THAT(phases, ::testing::Contains("writing"));
}

}  // namespace
}  // namespace kelvora
