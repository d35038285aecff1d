// Usage statistics: the consent file, the payload and its checks, and the background send driven by an
// injected date, send operation and clock; one send goes through the real client to the loopback server.
#include "updates/telemetry.h"

#include <sys/stat.h>

#include <condition_variable>
#include <regex>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/net/tls_server.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::error_text;
using testing::read_all;

// Its host matches website_host in options(), so sends to it pass the endpoint check.
constexpr const char* ENDPOINT = "https://kelvora.example/wp-json/kelvora/v1/telemetry";
constexpr const char* ID = "0123456789abcdef0123456789abcdef";
// A std::string copy, so answers can be compared to it with ==.
const std::string ACCEPTED(TELEMETRY_ACCEPTED);

// One recorded attempt. at_s is read from the injected clock, which lets the tests measure the
// pause before a retry.
struct Call {
    std::string url;
    std::string body;
    double at_s;
    RequestOptions options;
};

// Scripted receiver: answers in order (the last one repeats); an answer "throw" fails the attempt.
class FakeReceiver {
public:
    // Holds a reference, so the clock must outlive the receiver; the fixture declares clock before
    // receiver for this reason.
    explicit FakeReceiver(const Clock& clock) : clock_(clock) {}

    // The returned function captures this, so the receiver must outlive every Telemetry built with
    // it.
    TelemetrySend send() {
        return [this](const std::string& url, const RequestOptions& options) {
            std::unique_lock lock(mutex_);
            // The attempt is recorded before the answer is chosen, so attempts that fail are
            // counted too.
            calls_.push_back({url, options.body.value_or(""), clock_.monotonic_s(), options});
            // With no scripted answers, every attempt is accepted. Otherwise the front answer is
            // used and removed only while more than one remains, so the last answer repeats for
            // every later attempt.
            std::string answer = answers_.empty() ? ACCEPTED : answers_.front();
            if (answers_.size() > 1) answers_.erase(answers_.begin());
            // The action is moved out so it runs only once. The lock is released around it, so it
            // can call Telemetry or calls() without deadlocking on mutex_.
            if (during_) {
                auto action = std::move(during_);
                lock.unlock();
                action(options);
                lock.lock();
            }
            // The failure is raised after the action, so a stalled action delays the failure.
            if (answer == "throw") throw ConnectionFailure("HTTPS connection unavailable");
            return answer;
        };
    }
    void answer(std::vector<std::string> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    // Runs once inside the next attempt, outside the receiver's lock.
    void during_next(std::function<void(const RequestOptions&)> action) {
        std::lock_guard lock(mutex_);
        during_ = std::move(action);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::vector<std::string> answers_;
    std::function<void(const RequestOptions&)> during_;
};

class TelemetryTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    ManualClock clock;
    FakeReceiver receiver{clock};
    // today may be called from the background send thread while set_day changes the day, so both
    // sides lock this mutex.
    std::mutex day_mutex;
    std::string day = "2026-03-14";

    std::filesystem::path root() const { return dir / "state/telemetry"; }

    // Each call builds fresh options with a new send function and rewrites the os-release file,
    // which gives distribution "debian" and version "12" in the payload.
    TelemetryOptions options() {
        TelemetryOptions o;
        o.root = root();
        o.send = receiver.send();
        o.today = [this] {
            std::lock_guard lock(day_mutex);
            return day;
        };
        o.endpoint = ENDPOINT;
        o.website_host = "kelvora.example";
        o.version = "0.9.0b1";
        o.os_release = dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
        o.clock = &clock;
        return o;
    }
    void set_day(std::string d) {
        std::lock_guard lock(day_mutex);
        day = std::move(d);
    }
    void write_consent(const std::string& content) const { dir.write("state/telemetry/consent.json", content); }

    // validate_payload throws on a body that breaks its rules, so a malformed send fails the test
    // at this point.
    static std::vector<std::string> event_types(const std::string& body) {
        std::vector<std::string> types;
        const Json payload = validate_payload(body);
        for (const auto& event : payload["events"]) types.push_back(event["type"]);
        return types;
    }
    // Every send the calls carried, as the list of event types of each payload.
    std::vector<std::vector<std::string>> sent_types() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& call : receiver.calls()) out.push_back(event_types(call.body));
        return out;
    }
};

using Types = std::vector<std::vector<std::string>>;

// Without consent, neither a launch nor an active day, even after the date changes, produces a
// payload or a send, and no state folder is created.
TEST_F(TelemetryTest, WithoutConsentNothingIsSentOrCreated) {
    Telemetry telemetry(options());
    telemetry.started();
    telemetry.active();
    set_day("2026-03-15");
    telemetry.active();
    telemetry.wait_for_send();
    EXPECT_FALSE(telemetry.payload());
    EXPECT_TRUE(receiver.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

// consent(true) creates a 32-character lowercase hex ID and writes the file in one exact text: an
// empty last_day and notice_version 2. The folder has mode 0700, the file 0600, and the folder
// holds nothing else.
TEST_F(TelemetryTest, ConsentFileIsPrivateAndWrittenInItsFixedForm) {
    Telemetry telemetry(options());
    telemetry.consent(true);
    const std::string id = telemetry.installation_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(read_all(telemetry.consent_file()),
              R"({"enabled": true, "installation_id": ")" + id + R"(", "last_day": "", "notice_version": 2})");
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(telemetry.consent_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::names_in(root()), std::vector<std::string>{"consent.json"});

    // Disabling keeps the ID; disabling with reset forgets it; a new process reads what was stored.
    telemetry.consent(false);
    // A separate Telemetry reads the stored file, so disabling must keep the ID on disk.
    EXPECT_EQ(Telemetry(options()).installation_id(), id);
    EXPECT_FALSE(Telemetry(options()).enabled());
    // The second argument resets the ID, and the file then holds an empty installation_id.
    telemetry.consent(false, true);
    EXPECT_EQ(read_all(telemetry.consent_file()),
              R"({"enabled": false, "installation_id": "", "last_day": "", "notice_version": 2})");
    // Enabling with a reset makes a fresh ID, and a new instance loads that same ID.
    telemetry.consent(true, true);
    EXPECT_NE(telemetry.installation_id(), id);
    Telemetry reloaded(options());
    EXPECT_TRUE(reloaded.enabled());
    EXPECT_EQ(reloaded.notice_version(), 2);
    EXPECT_EQ(reloaded.installation_id(), telemetry.installation_id());
}

// Each malformed file must load as disabled with an empty ID, and a launch must send nothing.
TEST_F(TelemetryTest, MalformedConsentFilesLoadAsDisabled) {
    const std::string good_members = std::string(R"("enabled": true, "installation_id": ")") + ID + R"(")";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "enabled=true"},
        {"not an object", "[true]"},
        {"a member missing", "{" + good_members + "}"},
        {"an unknown member", "{" + good_members + R"(, "last_day": "", "notice_version": 2, "extra": 1})"},
        {"a repeated member", "{" + good_members + R"(, "last_day": "", "last_day": ""})"},
        {"enabled as text", std::string(R"({"enabled": "true", "installation_id": ")") + ID + R"(", "last_day": ""})"},
        {"enabled but no ID", R"({"enabled": true, "installation_id": "", "last_day": "", "notice_version": 2})"},
        {"ID in capitals",
         R"({"enabled": true, "installation_id": "0123456789ABCDEF0123456789ABCDEF", "last_day": ""})"},
        {"ID too short", R"({"enabled": true, "installation_id": "0123456789abcdef0123456789abcde", "last_day": ""})"},
        {"day not a text", "{" + good_members + R"(, "last_day": 20260314})"},
        {"1025 bytes", "{" + good_members + R"(, "last_day": "", "notice_version": 2})" + std::string(1024, ' ')},
    };
    for (const auto& [what, content] : cases) {
        // Only the "1025 bytes" content is cut to exactly 1025 bytes, one past the 1024-byte
        // limit; every other case is written whole.
        write_consent(content.substr(0, what == "1025 bytes" ? 1025 : std::string::npos));
        Telemetry telemetry(options());
        EXPECT_FALSE(telemetry.enabled()) << what;
        EXPECT_EQ(telemetry.installation_id(), "") << what;
        telemetry.started();
        telemetry.wait_for_send();
    }
    EXPECT_TRUE(receiver.calls().empty());

    // The same content through a link, or a folder in the file's place, is not read either.
    std::filesystem::remove(root() / "consent.json");
    const auto real = dir.write("elsewhere.json", "{" + good_members + R"(, "last_day": "", "notice_version": 2})");
    std::filesystem::create_symlink(real, root() / "consent.json");
    EXPECT_FALSE(Telemetry(options()).enabled());
    std::filesystem::remove(root() / "consent.json");
    std::filesystem::create_directory(root() / "consent.json");
    EXPECT_FALSE(Telemetry(options()).enabled());

    // Within 1024 bytes, and an older file of three members, load as given.
    std::filesystem::remove(root() / "consent.json");
    const std::string four = "{" + good_members + R"(, "last_day": "", "notice_version": 2})";
    // Padding with spaces to exactly 1024 bytes is still accepted.
    write_consent(four + std::string(1024 - four.size(), ' '));
    EXPECT_TRUE(Telemetry(options()).enabled());
    // A three-member file without notice_version loads as enabled with notice version 0 and keeps
    // its last_day.
    write_consent("{" + good_members + R"(, "last_day": "2026-01-01"})");
    Telemetry older(options());
    EXPECT_TRUE(older.enabled());
    EXPECT_EQ(older.notice_version(), 0);
    EXPECT_EQ(older.last_day(), "2026-01-01");
}

// A file loaded with notice version 0 sends nothing. Saving consent again keeps the same ID and
// records the current notice, after which a launch sends both events.
TEST_F(TelemetryTest, OlderNoticeSendsNothingUntilConsentIsSavedAgain) {
    write_consent(std::string(R"({"enabled": true, "installation_id": ")") + ID + R"(", "last_day": ""})");
    Telemetry telemetry(options());
    telemetry.started();
    telemetry.wait_for_send();
    EXPECT_TRUE(receiver.calls().empty());
    telemetry.consent(true);
    EXPECT_EQ(telemetry.installation_id(), ID);
    telemetry.started();
    telemetry.wait_for_send();
    EXPECT_EQ(sent_types(), (Types{{"app_started", "active_day"}}));
}

// The first launch of the day sends app_started and active_day together. A second launch, and
// activity on the same day, send nothing more.
TEST_F(TelemetryTest, LaunchesAndActiveDaysAreCountedOnce) {
    Telemetry telemetry(options());
    telemetry.consent(true);
    telemetry.started();
    telemetry.wait_for_send();
    telemetry.started();
    telemetry.active();
    telemetry.wait_for_send();
    EXPECT_EQ(sent_types(), (Types{{"app_started", "active_day"}}));
    EXPECT_EQ(telemetry.last_day(), "2026-03-14");

    // After midnight the tick counts the new day once.
    set_day("2026-03-15");
    // The first activity after the date changes sends active_day alone. A later activity or launch
    // that same day sends nothing.
    telemetry.active();
    telemetry.wait_for_send();
    telemetry.active();
    telemetry.started();
    telemetry.wait_for_send();
    EXPECT_EQ(sent_types(), (Types{{"app_started", "active_day"}, {"active_day"}}));

    // A new ID is a new installation: its launch counts again, the day does not.
    telemetry.reset_identifier();
    const std::string new_id = telemetry.installation_id();
    telemetry.started();
    telemetry.wait_for_send();
    const auto calls = receiver.calls();
    ASSERT_EQ(calls.size(), 3u);
    const Json last = validate_payload(calls.back().body);
    EXPECT_EQ(last["installation_id"], new_id);
    EXPECT_EQ(event_types(calls.back().body), (std::vector<std::string>{"app_started", "active_day"}));

    // The day is recorded before sending, so a new process the same day counts only its launch.
    Telemetry next_process(options());
    EXPECT_EQ(next_process.last_day(), "2026-03-15");
    next_process.started();
    next_process.wait_for_send();
    EXPECT_EQ(event_types(receiver.calls().back().body), (std::vector<std::string>{"app_started"}));
}

// The request goes to the endpoint with limit 128, a 3000 ms timeout, the usage DNS slot and a
// cancellation flag. The body must be compact JSON with its members in this fixed order.
TEST_F(TelemetryTest, PayloadHasTheFixedMembersAndRequestBounds) {
    Telemetry telemetry(options());
    telemetry.consent(true);
    telemetry.started();
    telemetry.wait_for_send();
    const auto calls = receiver.calls();
    ASSERT_EQ(calls.size(), 1u);
    const Call& call = calls[0];
    EXPECT_EQ(call.url, ENDPOINT);
    EXPECT_EQ(call.options.limit, 128u);
    EXPECT_EQ(call.options.timeout, std::chrono::milliseconds(3000));
    EXPECT_EQ(call.options.dns_slot, &usage_dns_slot());
    EXPECT_NE(call.options.cancelled, nullptr);
    const std::regex form(
        R"re(\{"schema_version":2,"installation_id":"([0-9a-f]{32})","app_version":"0\.9\.0b1","channel":"beta",)re"
        R"re("os_family":"Linux","distribution":"debian","distribution_version":"12","events":\[)re"
        R"re(\{"type":"app_started","date":"2026-03-14","id":"([0-9a-f]{32})"\},)re"
        R"re(\{"type":"active_day","date":"2026-03-14","id":"([0-9a-f]{32})"\}\]\})re");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(call.body, parts, form)) << call.body;
    EXPECT_EQ(parts[1], telemetry.installation_id());
    // The two events must carry different IDs.
    EXPECT_NE(parts[2], parts[3]);
}

// Only the exact ACCEPTED text ends a send after one attempt. The same JSON written with spaces
// gets a retry, as does a failure. Repeated failures stop after two attempts in total.
TEST_F(TelemetryTest, AnswersOtherThanTheExactAcceptanceGetOneRetry) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"accepted at once", {ACCEPTED}},
        {"accepted written with spaces", {R"({"schema_version": 2, "status": "accepted"})"}},
        {"connection failures", {"throw"}},
        {"failure, then accepted", {"throw", ACCEPTED}},
    };
    for (const auto& [what, answers] : cases) {
        receiver.clear();
        receiver.answer(answers);
        Telemetry telemetry(options());
        telemetry.consent(true, true);
        telemetry.started();
        telemetry.wait_for_send();
        const auto calls = receiver.calls();
        // A case that starts with ACCEPTED gives one attempt; every other case gives two.
        ASSERT_EQ(calls.size(), answers[0] == ACCEPTED ? 1u : 2u) << what;
        if (calls.size() == 2) {
            // The retry follows after exactly TELEMETRY_RETRY_PAUSE_S on the injected clock and
            // sends the same body.
            EXPECT_NEAR(calls[1].at_s - calls[0].at_s, TELEMETRY_RETRY_PAUSE_S, 1e-9) << what;
            EXPECT_EQ(calls[1].body, calls[0].body) << what;
        }
    }
}

TEST_F(TelemetryTest, AChangeOfConsentCancelsTheSendForGood) {
    Telemetry telemetry(options());
    telemetry.consent(true);
    // Sharing is switched off and on again while the first attempt fails: the running send keeps its
    // cancelled flag, so no second attempt follows even though sharing is on again.
    receiver.answer({"throw"});
    receiver.during_next([&](const RequestOptions&) {
        telemetry.consent(false);
        telemetry.consent(true);
    });
    telemetry.started();
    telemetry.wait_for_send();
    // One attempt only, although sharing is on again when the failure returns.
    EXPECT_EQ(receiver.calls().size(), 1u);
    EXPECT_TRUE(telemetry.enabled());
}

// Runs once ending the send with stop() and once by destroying the object. Both must set the
// cancellation flag and wait for the stalled attempt, so no retry follows the failure that comes
// after.
TEST_F(TelemetryTest, StopAndDestructionEndAStalledSend) {
    for (bool destroy : {false, true}) {
        receiver.clear();
        auto telemetry = std::make_unique<Telemetry>(options());
        telemetry->consent(true, true);
        std::atomic<bool> entered{false};
        // A request that stalls until it is cancelled, as the real client does.
        receiver.during_next([&](const RequestOptions& o) {
            entered = true;
            while (!o.cancelled->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        receiver.answer({"throw"});
        telemetry->started();
        while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (destroy) {
            telemetry.reset();
        } else {
            telemetry->stop();
        }
        EXPECT_EQ(receiver.calls().size(), 1u) << "no retry after the cancel";
    }
}

// A file sits where the state folder belongs, so saving fails with filesystem_error and sharing
// stays off.
TEST_F(TelemetryTest, FailureToSaveConsentTurnsSharingOff) {
    dir.write("state", "a file where the state folder belongs");
    Telemetry telemetry(options());
    EXPECT_THROW(telemetry.consent(true), std::filesystem::filesystem_error);
    EXPECT_FALSE(telemetry.enabled());
    telemetry.started();
    telemetry.wait_for_send();
    EXPECT_TRUE(receiver.calls().empty());
}

// A website host in capitals still matches the endpoint. Sends with no endpoint, with a foreign
// host, or with version "10000.0.0" are not made, and that version yields no payload.
TEST_F(TelemetryTest, SendsOnlyToTheWebsitesEndpointAndOnlyValidPayloads) {
    auto no_endpoint = options();
    no_endpoint.endpoint.reset();
    auto foreign_host = options();
    foreign_host.endpoint = "https://elsewhere.example/wp-json/kelvora/v1/telemetry";
    auto host_in_capitals = options();
    host_in_capitals.website_host = "Kelvora.Example";
    {
        Telemetry telemetry(host_in_capitals);
        telemetry.consent(true, true);
        telemetry.started();
        telemetry.wait_for_send();
        EXPECT_EQ(receiver.calls().size(), 1u) << "host names compare without regard to case";
        receiver.clear();
    }
    auto big_version = options();
    big_version.version = "10000.0.0";
    for (auto* o : {&no_endpoint, &foreign_host, &big_version}) {
        Telemetry telemetry(*o);
        telemetry.consent(true, true);
        telemetry.started();
        telemetry.wait_for_send();
    }
    EXPECT_TRUE(receiver.calls().empty());
    Telemetry telemetry(big_version);
    EXPECT_FALSE(telemetry.payload());

    // The endpoint is given for the beta version "0.9.0b1" but not for "1.0.0" or "1.1.0.dev1".
    EXPECT_EQ(telemetry_endpoint("0.9.0b1", "kelvora.example"), ENDPOINT);
    EXPECT_FALSE(telemetry_endpoint("1.0.0", "kelvora.example"));
    EXPECT_FALSE(telemetry_endpoint("1.1.0.dev1", "kelvora.example"));
}

// Both opensuse IDs map to "opensuse", and gentoo maps to "other". Tumbleweed's date version and
// rocky's "9.123" become "unknown", while "11.0.100" is cut to "11.0". Single or double quotes are
// stripped, and comments and blank lines are skipped. A missing ID gives "other" but keeps the
// version.
TEST(TelemetryDistribution, CoarseNameAndVersion) {
    using Result = std::pair<std::string, std::string>;
    const std::vector<std::pair<std::string, Result>> cases = {
        {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", {"ubuntu", "22.04"}},
        {"ID=\"debian\"\nVERSION_ID='12'\n", {"debian", "12"}},
        {"ID=opensuse-leap\nVERSION_ID=\"15.5\"\n", {"opensuse", "15.5"}},
        {"ID=opensuse-tumbleweed\nVERSION_ID=\"20260314\"\n", {"opensuse", "unknown"}},
        {"ID=linuxmint\nVERSION_ID=11.0.100\n", {"linuxmint", "11.0"}},
        {"ID=fedora\n", {"fedora", "unknown"}},
        {"ID=arch\nVERSION_ID=\n", {"arch", "unknown"}},
        {"ID=rocky\nVERSION_ID=9.123\n", {"rocky", "unknown"}},
        {"ID=gentoo\nVERSION_ID=2.14\n", {"other", "unknown"}},
        {"VERSION_ID=3\n", {"other", "3"}},
        {"# comment\n\nID=pop\nVERSION_ID=\"22.04\"\n", {"pop", "22.04"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(coarse_distribution(text), expected) << text;

    // With no os-release file, the result is "other" and "unknown".
    TelemetryOptions o;
    o.root = "/nonexistent/telemetry";
    o.os_release = "/nonexistent/os-release";
    EXPECT_EQ(Telemetry(o).distribution(), (Result{"other", "unknown"}));
}

TEST(TelemetryPayload, EveryRuleRejectsWithItsText) {
    // The second event's date is the leap day 2024-02-29, which must pass; 2026-02-29 is refused
    // below.
    const Json good =
        Json::parse(std::string(R"({"schema_version":2,"installation_id":")") + ID +
                    R"(","app_version":"0.9.0b1","channel":"beta","os_family":"Linux","distribution":"debian",)"
                    R"("distribution_version":"12","events":[{"type":"app_started","date":"2026-02-28","id":")" +
                    std::string(32, 'a') + R"("},{"type":"active_day","date":"2024-02-29","id":")" +
                    std::string(32, 'b') + R"("}]})");
    EXPECT_NO_THROW(validate_payload(good.dump()));

    // Sets one value by JSON pointer on a copy. "/events/2" grows the array to three events.
    auto with = [&](const std::string& pointer, Json value) {
        Json doc = good;
        doc[Json::json_pointer(pointer)] = std::move(value);
        return doc.dump();
    };
    auto without = [&](const std::string& key) {
        Json doc = good;
        doc.erase(key);
        return doc.dump();
    };
    // The size limit is checked first: a 1100-character ID is refused as too large, not as a bad
    // ID. Repeated keys are caught in the raw text, and schema_version must be the integer 2. A
    // third event is refused as invalid events, while a repeated type or ID among two events is a
    // duplicate.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {with("/installation_id", std::string(1100, 'a')), "Telemetry payload too large"},
        {"{\"schema_version\":2,\"schema_version\":2}", "Duplicate JSON key"},
        {without("os_family"), "Invalid telemetry schema"},
        {with("/extra", 1), "Invalid telemetry schema"},
        {with("/schema_version", 1), "Invalid telemetry schema"},
        {with("/schema_version", "2"), "Invalid telemetry schema"},
        {with("/schema_version", 2.0), "Invalid telemetry schema"},
        {with("/installation_id", std::string(32, 'A')), "Invalid random ID"},
        {with("/app_version", "10000.0.0"), "Unsupported version"},
        {with("/app_version", "1.0.0b10000"), "Unsupported version"},
        {with("/app_version", "v0.9.0b1"), "Unsupported version"},
        {with("/app_version", 9), "Unsupported version"},
        {with("/channel", "stable"), "Version/channel mismatch"},
        {with("/os_family", "Windows"), "Invalid coarse metadata"},
        {with("/distribution", "gentoo"), "Invalid distribution"},
        {with("/distribution_version", "12.345"), "Invalid distribution version"},
        {with("/distribution_version", ""), "Invalid distribution version"},
        {with("/events", Json::array()), "Invalid events"},
        {with("/events/2", good["events"][0]), "Invalid events"},
        {with("/events/0/type", "crashed"), "Invalid event"},
        {with("/events/0/id", "1"), "Invalid event"},
        {with("/events/0/extra", 1), "Invalid event"},
        {with("/events/0/date", "2026-02-29"), "Invalid event date"},
        {with("/events/0/date", "2026-3-01"), "Invalid event date"},
        {with("/events/1/type", "app_started"), "Duplicate event"},
        {with("/events/1/id", std::string(32, 'a')), "Duplicate event"},
    };
    // error_text captures the Rejection's message, so each rule is matched by its exact text.
    for (const auto& [payload, text] : cases)
        EXPECT_EQ(error_text<Rejection>([&] { validate_payload(payload); }), text) << payload;
    // Other channels pass when the version carries them.
    Json stable = good;
    stable["app_version"] = "1.0.0";
    stable["channel"] = "stable";
    EXPECT_NO_THROW(validate_payload(stable.dump()));
}

// The real client posts the payload to the loopback server in the suite's own network namespace.
TEST_F(TelemetryTest, SendsTheExactPayloadOverHttps) {
    if (!testing::private_network_ready()) GTEST_SKIP() << "no private network namespace available";
    // The spaced form of the acceptance gets a retry, so the server sees two requests in that
    // pass.
    for (const std::string& answer : {ACCEPTED, std::string(R"({"schema_version": 2, "status": "accepted"})")}) {
        // The server answers only after reading a non-empty request.
        testing::TlsServer server(testing::test_pki().localhost, [answer](testing::ServerConnection& c) {
            if (!c.read_request().empty())
                c.send(testing::http_response("200 OK", {"Content-Type: application/json"}, answer));
        });
        auto o = options();
        // With no send function, the real client is used.
        o.send = nullptr;
        o.endpoint = "https://localhost/wp-json/kelvora/v1/telemetry";
        o.website_host = "localhost";
        // The real clock is used, so the retry pause actually passes.
        o.clock = &system_clock();
        Telemetry telemetry(o);
        telemetry.consent(true, true);
        telemetry.started();
        telemetry.wait_for_send();

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), answer == ACCEPTED ? 1u : 2u);
        const std::string& request = requests[0];
        const auto head_end = request.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        const std::string body = request.substr(head_end + 4);
        std::smatch ids;
        // Picks out the two random event IDs, so the whole body can be compared exactly.
        const std::regex event_ids(R"re("id":"([0-9a-f]{32})"\},\{.*"id":"([0-9a-f]{32})")re");
        ASSERT_TRUE(std::regex_search(body, ids, event_ids));
        EXPECT_EQ(body, R"({"schema_version":2,"installation_id":")" + telemetry.installation_id() +
                            R"(","app_version":"0.9.0b1","channel":"beta","os_family":"Linux",)"
                            R"("distribution":"debian","distribution_version":"12","events":[)"
                            R"({"type":"app_started","date":"2026-03-14","id":")" +
                            ids[1].str() + R"("},{"type":"active_day","date":"2026-03-14","id":")" + ids[2].str() +
                            R"("}]})");
        EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /wp-json/kelvora/v1/telemetry HTTP/1.1");
        const auto fields = testing::header_lines(request.substr(0, head_end + 4));
        EXPECT_NE(std::find(fields.begin(), fields.end(), "Content-Type: application/json"), fields.end());
        EXPECT_NE(std::find(fields.begin(), fields.end(), "Content-Length: " + std::to_string(body.size())),
                  fields.end());
        if (requests.size() == 2) {
            // The retried request carries the same body byte for byte.
            EXPECT_EQ(requests[1].substr(requests[1].find("\r\n\r\n") + 4), body);
        }
    }
}

}  // namespace
}  // namespace kelvora
