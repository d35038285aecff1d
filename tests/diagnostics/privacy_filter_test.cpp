#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "diagnostics/privacy_filter.h"

namespace kelvora {
namespace {

const LocalIdentity ANN{"/home/ann", "kelvbox", "ann"};

const std::string PEM_BODY = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7\n";
const std::string PEM = "-----BEGIN RSA PRIVATE KEY-----\n" + PEM_BODY + "-----END RSA PRIVATE KEY-----";

struct Case {
    std::string input;
    std::string expected;
};

void expect_all(const std::vector<Case>& cases, const std::function<std::string(const std::string&)>& filter) {
    for (const auto& c : cases) EXPECT_EQ(filter(c.input), c.expected) << "input: " << c.input;
}

TEST(SanitizeSupportText, EachRuleAndItsToken) {
    expect_all(
        {
            // home, host and user
            {"log in /home/ann/Documents/tax 2024.pdf", "log in {HOME} 2024.pdf"},
            {"cd /home/ann", "cd {HOME}"},
            {"my home is /home/ann.", "my home is {HOME}."},
            {"ann ran it on kelvbox", "{USER} ran it on {HOST}"},
            {"annual kelvboxes", "annual kelvboxes"},
            // private keys, tokens, credentials
            {"key:\n" + PEM + "\nend", "key:\n{PRIVATE KEY REDACTED}\nend"},
            {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc"},
            {"t ghp_abcdefghijKLMNOPQRST0123456789 x", "t {SECRET} x"},
            {"t github_pat_11ABCDEFG0123456789_abcdef x", "t {SECRET} x"},
            {"t sk-proj-Abc_def-0123456789xyz x", "t {SECRET} x"},
            {"t ghp_tooShort1234 x", "t ghp_tooShort1234 x"},
            {"x-ghp_abcdefghijKLMNOPQRST0123456789", "x-{SECRET}"},
            {"Authorization: Bearer abc.def-ghi", "Authorization: {REDACTED} {SECRET}"},
            {"proxy used BASIC dXNlcjpwYXNz", "proxy used BASIC {SECRET}"},
            {"password: hunter2", "password: {REDACTED}"},
            {"\"password\": \"hunter 2\", next", "\"password\": {REDACTED}, next"},
            {"DB_PASSWORD='a b';", "DB_PASSWORD={REDACTED};"},
            {"api-key=abc123,more", "api-key={REDACTED},more"},
            {"serial number = X1234", "serial number = {REDACTED}"},
            {"mytoken:abc", "mytoken:{REDACTED}"},
            {"tokens: 5", "tokens: 5"},
            // addresses
            {"see <https://example.com/a?b=c> now", "see <{URL}> now"},
            {"FTP://files.example.org/x", "{URL}"},
            {"write to bob.smith+kv@mail.example.org.", "write to {EMAIL}."},
            {"bob@localhost is not one", "bob@localhost is not one"},
            {"ann@example.com", "{{EMAIL}"},  // the brace is not a word start
                                              // paths
            {"opened \"/etc/fstab\" twice", "opened '{PATH}' twice"},
            {"opened '/etc/a b' twice", "opened '{PATH}' twice"},
            {"drive /dev/sr0 and '/dev/sr0'", "drive /dev/sr0 and '/dev/sr0'"},
            {"drive /dev/sr10", "drive {PATH}"},
            {"bare /var/log/syslog here", "bare {PATH} here"},
            {"src/main.cpp and/or ../x", "src/main.cpp and/or ..{PATH}"},
            {"nothing to see", "nothing to see"},
        },
        [](const std::string& text) { return sanitize_support_text(text, ANN); });
}

TEST(SanitizeSupportText, SecretFamiliesBeyondTheBasicForms) {
    const std::string pgp =
        "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF0abc\n=x1y2\n-----END PGP PRIVATE KEY BLOCK-----";
    expect_all(
        {
            // keys the basic assignment rule did not know
            {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG", "aws_secret_access_key = {REDACTED}"},
            {"SECRET_KEY_BASE=9f3ab2 private_key = 'k1'", "SECRET_KEY_BASE={REDACTED} private_key = {REDACTED}"},
            {"pwd=hunter2 pass: hunter2", "pwd={REDACTED} pass: {REDACTED}"},
            {"DB_PASS=hunter2; passphrase=open", "DB_PASS={REDACTED}; passphrase={REDACTED}"},
            {"bypass: on, compass=north, passes: 3", "bypass: on, compass=north, passes: 3"},
            {"{\\\"password\\\":\\\"hunter 2\\\"}", "{\\\"password\\\":{REDACTED}}"},
            // an unquoted password runs over its words to the next assignment, a comma or the line's end
            {"password: correct horse battery\nnext", "password: {REDACTED}\nnext"},
            {"Enter password: \nERROR 1045: denied", "Enter password: \n{REDACTED} 1045: denied"},
            {"login password=two words user=bob host: x", "login password={REDACTED} user=bob host: x"},
            {"Password: a b, retry", "Password: {REDACTED}, retry"},
            // command lines
            {"mysql --password hunter2 db", "mysql --password {REDACTED} db"},
            {"x --db-password 'a b' -v; keytool -storepass changeit",
             "x --db-password {REDACTED} -v; keytool -storepass {REDACTED}"},
            {"tool --password --verbose", "tool --password --verbose"},
            {"mysql -uroot -phunter2 db", "mysql -uroot -p{REDACTED} db"},
            {"mysql -u root -p db; mkdir -p out; gcc -pthread -pedantic",
             "mysql -u root -p db; mkdir -p out; gcc -pthread -pedantic"},
            {"curl -u bob:hunter2 -o x", "curl -u bob:{REDACTED} -o x"},
            {"curl --user 'bob:hunter2' x", "curl --user 'bob:{REDACTED}' x"},
            {"docker run -u 1000:1000 img", "docker run -u 1000:1000 img"},
            {"login: admin/hunter2, sqlplus scott/tiger@orcl",
             "login: admin/{REDACTED}, sqlplus scott/{REDACTED}@orcl"},
            {"uses actions/checkout@v4 and img/icon@2x", "uses actions/checkout@v4 and img/icon@2x"},
            // tokens by their form
            {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig-_0 sent", "jwt {SECRET} sent"},
            {"slack xoxb-123456789012-abcdefABCDEF stripe sk_live_4eC39HqLyjWDarjtT1zdp7dc",
             "slack {SECRET} stripe {SECRET}"},
            {"google AIzaSyA-1234567890abcdefghijklmnopqrstu.", "google {SECRET}."},
            {"AIzaSyA-1234567890abcdefghijklmnopqrstuvw", "AIzaSyA-1234567890abcdefghijklmnopqrstuvw"},
            {"key:\n" + pgp + "\nend", "key:\n{PRIVATE KEY REDACTED}\nend"},
            // drive serials
            {"serialnumber=K9CC4GB3045 ID_SERIAL_SHORT=K9CC4GB3045",
             "serialnumber={REDACTED} ID_SERIAL_SHORT={REDACTED}"},
            {"sn: K9CC S/N: K9CC isn: 4", "sn: {REDACTED} S/N: {REDACTED} isn: 4"},
            // network addresses
            {"from 192.168.1.23:22 and 10.0.0.1/24.", "from {HOST}:22 and {HOST}/24."},
            {"version 1.2.3.4.5, v1.2.3.4, 256.1.1.1", "version 1.2.3.4.5, v1.2.3.4, 256.1.1.1"},
            {"[fe80::1ff:fe23:4567:890a%eth0]:22 2001:db8::8a2e:370:7334.", "[{HOST}]:22 {HOST}."},
            {"::ffff:192.0.2.7 at 20:07:48 std::string ::", "{HOST} at 20:07:48 std::string ::"},
            {"ether 00:1a:2b:3c:4d:5e brd, 00-1A-2B-3C-4D-5E", "ether {REDACTED} brd, {REDACTED}"},
        },
        [](const std::string& text) { return sanitize_support_text(text, ANN); });
}

// Short and ordinary names would otherwise hide every "user" or "pi" a user writes; they are still hidden
// where they touch an address or a path.
TEST(SanitizeSupportText, WeakNamesOnlyBesideAnAtSignOrASlash) {
    const LocalIdentity common{"/home/user", "debian", "user"};
    const LocalIdentity short_names{"/home/pi", "localhost", "pi"};
    EXPECT_EQ(sanitize_support_text("user@debian:~$ the user ran debian", common),
              "{USER}@{HOST}:~$ the user ran debian");
    EXPECT_EQ(sanitize_support_text("copy home/user/x and /home/user/y", common), "copy home/{USER}/x and {HOME}");
    EXPECT_EQ(sanitize_support_text("pi@localhost: a pi on localhost", short_names),
              "{USER}@{HOST}: a pi on localhost");
    EXPECT_EQ(sanitize_support_text("Debian DEBIAN", {"", "kelvbox", "Debian"}), "Debian DEBIAN");
    EXPECT_EQ(screened_text("I am a users", 11, common), "I am a user");
}

TEST(SanitizeSupportText, HomeOnlyAtAPathBoundaryAndNeverTheRoot) {
    EXPECT_EQ(sanitize_support_text("/home/anna/x /home/ann.bak", ANN), "{PATH} {PATH}");
    EXPECT_EQ(sanitize_support_text("a /home/ann/ b", {"/home/ann/", "", ""}), "a {HOME} b");
    for (const char* home : {"/", "", "//"})
        EXPECT_EQ(sanitize_support_text("x/y /usr/bin", {home, "", ""}), "x/y {PATH}") << home;
    EXPECT_EQ(sanitize_support_text("ann kelvbox", {"", "", ""}), "ann kelvbox");
}

TEST(SanitizeSupportText, NamesAreLiteralsNotPatterns) {
    LocalIdentity odd{"/srv/a+b (x)", "h.st", "us*r"};
    EXPECT_EQ(sanitize_support_text("hXst h.st us*r usssr /srv/a+b (x)/f", odd), "hXst {HOST} {USER} usssr {HOME}");
    LocalIdentity not_utf8{"", "", "b\xff"};
    EXPECT_EQ(sanitize_support_text("xb\xffx", not_utf8), "x{USER}x");
}

TEST(ScreenedText, FurtherFormsOnTopOfTheGeneralRules) {
    expect_all(
        {
            {"key " + PEM_BODY + "-----BEGIN EC PRIVATE KEY-----\nabc\ndef",
             "key " + PEM_BODY + "{PRIVATE KEY REDACTED}"},
            {"id AKIAIOSFODNN7EXAMPLE and akiaiosfodnn7example", "id {SECRET} and {SECRET}"},
            {"id AKIAIOSFODNN7EXAMPLEX", "id AKIAIOSFODNN7EXAMPLEX"},
            {"at C:\\Users\\ann\\My Files\nnext", "at {PATH} Files\nnext"},
            {"C:\\Program Files\\Kelvora\\k.exe failed to start", "{PATH} failed to start"},
            {"<?php echo 1; <?PHP <?= x", "{CODE} echo 1; {CODE} {CODE} x"},
            {"holiday.JPG, notes.txt2 and a-b_c.tar.zip", "{FILE}, notes.txt2 and {FILE}"},
            {"data.jsonl.bak", "{FILE}.bak"},
            {std::string("a\0b\x07"
                         "c\td\ne\rf\x7f\x1b",
                         13),
             "abc\td\ne\rf"},
            {"bad \xff\xfe byte \xed\xa0\x80", "bad ?? byte ???"},
            // a replaced neighbour leaves the name standing; a deleted control would have joined one
            {"<?phpann", "{CODE}{USER}"},
            {"an\x01n", "{USER}"},
        },
        [](const std::string& text) { return screened_text(text, 2048, ANN); });
}

TEST(ScreenedText, LimitsInCharactersAndACutNeverUncoversAName) {
    std::string long_text(40000, 'x');
    EXPECT_EQ(screened_text(long_text, 2048, ANN), std::string(2048, 'x'));
    // Only the first 32768 characters are looked at: a key opened beyond them is not seen, nor kept.
    std::string beyond = std::string(32768, 'y') + "password=zz";
    EXPECT_EQ(screened_text(beyond, 40000, ANN), std::string(32768, 'y'));
    EXPECT_EQ(screened_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2, ANN), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(screened_text("x annex", 5, ANN), "x ");
    EXPECT_EQ(screened_text("x kelvboxen", 9, ANN), "x ");
    EXPECT_EQ(screened_text("see x/home/annex", 14, ANN), "see x/home/");
    EXPECT_EQ(screened_text("x/home/annex", 10, {"/home/ann", "", ""}), "x");
    EXPECT_EQ(screened_text("xannex", 4, ANN), "xann");
}

TEST(ModelText, OnlyTheSafeSetSurvives) {
    expect_all(
        {
            {"HL-DT-ST BD-RE BU40N (v1.0_a+)", "HL-DT-ST BD-RE BU40N (v1.0_a+)"},
            {"", ""},
            {"BD/RE", ""},
            {"drive firmware.iso", ""},
            {"Caf\xc3\xa9", ""},
            {"ASUS\tDRW", ""},
        },
        [](const std::string& text) { return _model(text, 64, ANN); });
    EXPECT_EQ(_model(std::string(100, 'A'), 64, ANN), std::string(64, 'A'));
}

// Inputs built to make a backtracking matcher take quadratic time or worse; each must finish at once.
TEST(ScreenedText, AdversarialInputsFinishInMilliseconds) {
    auto repeat = [](const std::string& unit) {
        std::string out;
        while (out.size() < 32768) out += unit;
        return out.substr(0, 32768);
    };
    const std::vector<std::string> inputs = {
        repeat("a"),
        repeat("a."),
        repeat("a.b@"),
        repeat("a@b."),
        repeat("x.a-"),
        repeat("/"),
        repeat("\"/a"),
        repeat("-----BEGIN A PRIVATE KEY-----"),
        repeat("password: \""),
        repeat("Bearer "),
        repeat("ghp_"),
        repeat("https://"),
        repeat("C:\\"),
        repeat("a.tx"),
        repeat("\xc3\xa9."),
        repeat("password: a "),
        repeat("password=a b"),
        repeat("password" + std::string(40, ' ')),
        repeat("--password "),
        repeat("-p"),
        repeat(" -u a:"),
        repeat(" a/b@"),
        repeat("login a/"),
        repeat("eyJaaaaaaaaaa."),
        repeat("xoxb-"),
        repeat("1.2.3."),
        repeat("1:"),
        repeat("a:b:"),
        repeat("::"),
        repeat("00:11:"),
        repeat("C:\\a "),
        repeat("-----BEGIN PGP PRIVATE KEY BLOCK-----"),
        repeat("serial number"),
    };
    for (const auto& input : inputs) {
        auto start = std::chrono::steady_clock::now();
        std::string out = screened_text(input, 2048, ANN);
        auto took = std::chrono::steady_clock::now() - start;
        // Runaway backtracking would take seconds; the bound leaves room for sanitizers on a loaded machine.
        EXPECT_LT(took, std::chrono::milliseconds(1000)) << input.substr(0, 16);
        EXPECT_LE(out.size(), 2048u * 4);
    }
}

}  // namespace
}  // namespace kelvora
