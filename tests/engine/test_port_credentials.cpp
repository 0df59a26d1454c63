// Who passes a port's username/password check, and how many slow checks run at once.
#include "digest/CredentialHash.h"
#include "digest/MD5Api.h"
#include "engine/policy/PortCredentials.h"
#include "engine/runtime/HashTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::string legacyDigest(const std::u16string& text) {
    const std::u16string digest = HashCredential(text);
    return std::string(digest.begin(), digest.end());
}

struct CheckCase {
    const char* userName;
    const char* password;
    bool passed;
    const char* user; // the named user the verdict names
};

TEST(PortCredentials, TheNamePicksTheUserAndOnlyEnabledUsersOrTheOwnCredentialPass) {
    // The port's own credential in the legacy form, as older files hold it.
    const PortCredentials credentials(legacyDigest(u"dave"), legacyDigest(u"s3cret"),
                                      {{"alice", MakeCredentialHash("a-pass"), true},
                                       {"bob", MakeCredentialHash("b-pass"), false},
                                       {"dave2", MakeCredentialHash("s3cret"), true}});
    EXPECT_TRUE(credentials.isProtected());
    const CheckCase cases[] = {
        {"alice", "a-pass", true, "alice"}, {"dave", "s3cret", true, ""},
        {"dave2", "s3cret", true, "dave2"}, {"alice", "s3cret", false, ""},
        {"ALICE", "a-pass", false, ""},     {"alice ", "a-pass", false, ""},
        {"bob", "b-pass", false, ""},       {"nobody", "a-pass", false, ""},
        {"dave", "a-pass", false, ""},      {"", "", false, ""},
    };
    for (const CheckCase& c : cases) {
        const CredentialVerdict verdict = credentials.check(c.userName, c.password);
        EXPECT_EQ(verdict.passed, c.passed) << c.userName << ':' << c.password;
        EXPECT_EQ(verdict.user, c.user) << c.userName << ':' << c.password;
    }
}

// The hashing one check does, counted on this thread.
CredentialWorkForTesting workOf(const PortCredentials& credentials, const char* userName,
                                const char* password, bool& passed) {
    const CredentialWorkForTesting before = CredentialWorkOnThisThreadForTesting();
    passed = credentials.check(userName, password).passed;
    const CredentialWorkForTesting after = CredentialWorkOnThisThreadForTesting();
    return {after.argon2id - before.argon2id, after.older - before.older};
}

struct OwnForm {
    const char* name;
    std::string ownUserName;
    std::string ownPassword; // "s3cret" in the form named
};

class EveryRefusal : public testing::TestWithParam<OwnForm> {};

// A refusal must not tell by its time whether the name was right: whatever form the port's own password is
// kept in, a right name with a wrong password, an unknown name, a disabled user and a pass all run the same
// hashing work (one Argon2id check, and one of the older form where the port keeps one).
TEST_P(EveryRefusal, DoesTheSameHashingWorkAsAKnownName) {
    const PortCredentials credentials(
        GetParam().ownUserName, GetParam().ownPassword,
        {{"alice", MakeCredentialHash("a-pass"), true}, {"bob", MakeCredentialHash("b-pass"), false}});
    struct Attempt {
        const char* userName;
        const char* password;
        bool passes;
    };
    std::vector<Attempt> attempts = {{"alice", "a-pass", true},
                                     {"alice", "wrong", false},
                                     {"bob", "b-pass", false},
                                     {"nobody", "s3cret", false},
                                     {"", "", false}};
    if (!GetParam().ownUserName.empty()) {
        attempts.push_back({"dave", "s3cret", true});
        attempts.push_back({"dave", "wrong", false});
    }
    bool passed = false;
    const CredentialWorkForTesting expected = workOf(credentials, "alice", "wrong", passed);
    EXPECT_EQ(expected.argon2id, GetParam().ownUserName.starts_with("$argon2id$") ? 2u : 1u);
    for (const Attempt& attempt : attempts) {
        const CredentialWorkForTesting work = workOf(credentials, attempt.userName, attempt.password, passed);
        EXPECT_EQ(passed, attempt.passes) << attempt.userName << ':' << attempt.password;
        EXPECT_EQ(work.argon2id, expected.argon2id) << attempt.userName << ':' << attempt.password;
        EXPECT_EQ(work.older, expected.older) << attempt.userName << ':' << attempt.password;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EveryRefusal,
    testing::Values(OwnForm{"NoOwnCredential", "", ""},
                    OwnForm{"LegacyDigest", legacyDigest(u"dave"), legacyDigest(u"s3cret")},
                    OwnForm{"Pbkdf2", legacyDigest(u"dave"),
                            "$pbkdf2-sha256$i=1000$AAECAwQFBgcICQoLDA0ODw$"
                            "M6eMN3yntlkPobIVzJcPulFgdvEI7LaK9Y7JXYYCFwE"},
                    OwnForm{"Argon2id", MakeCredentialHash("dave"), MakeCredentialHash("s3cret")}),
    [](const testing::TestParamInfo<OwnForm>& info) { return std::string(info.param.name); });

// Disabling the last user locks the port: it stays protected, and nobody passes.
TEST(PortCredentials, ProtectedByItsOwnCredentialOrAnyUserEnabledOrNot) {
    EXPECT_FALSE(PortCredentials().isProtected());
    const PortCredentials allDisabled("", "", {{"bob", MakeCredentialHash("b"), false}});
    EXPECT_TRUE(allDisabled.isProtected());
    EXPECT_FALSE(allDisabled.check("bob", "b").passed);
    EXPECT_FALSE(allDisabled.check("", "").passed);
    EXPECT_TRUE(PortCredentials("", "", {{"bob", MakeCredentialHash("b"), true}}).isProtected());
    EXPECT_TRUE(PortCredentials(legacyDigest(u"dave"), "").isProtected());
}

// A pair remembered as passed belongs to the credentials it passed under: once a user is removed, the next
// client is checked against the new list and refused.
TEST(PortCredentials, AChangeOfUsersStartsWithNothingRemembered) {
    const auto before = std::make_shared<const PortCredentials>(
        "", "", std::vector<PortUser>{{"alice", MakeCredentialHash("a-pass"), true}});
    const auto tag = before->cache().tagOf("alice", "a-pass");
    ASSERT_TRUE(tag);
    ASSERT_TRUE(before->check("alice", "a-pass").passed);
    before->cache().remember(*tag);

    const auto after = std::make_shared<const PortCredentials>("", "", std::vector<PortUser>{});
    EXPECT_FALSE(after->isProtected());
    EXPECT_FALSE(after->cache().contains(*after->cache().tagOf("alice", "a-pass")));
    EXPECT_FALSE(after->check("alice", "a-pass").passed);
    // Sessions that took the earlier credentials keep them.
    EXPECT_TRUE(before->cache().contains(*tag));
}

TEST(HashTurns, NoMoreRunAtOnceThanThereAreTurnsAndWaitersGiveUpAtTheirDeadline) {
    HashTurns turns(2);
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
    const platform::IpAddress client = *platform::IpAddress::parse("192.0.2.1");
    std::optional<HashTurns::Turn> first = std::move(turns.take(client, soon()).turn);
    std::optional<HashTurns::Turn> second = std::move(turns.take(client, soon()).turn);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(turns.take(client, soon()).turn);

    std::atomic<bool> got{false};
    std::thread waiter([&] {
        got =
            turns.take(client, std::chrono::steady_clock::now() + std::chrono::seconds(20)).turn.has_value();
    });
    first.reset();
    waiter.join();
    EXPECT_TRUE(got);

    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    second.reset();
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                auto turn =
                    turns.take(client, std::chrono::steady_clock::now() + std::chrono::seconds(20)).turn;
                ASSERT_TRUE(turn);
                const int now = ++running;
                for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);)
                    ;
                std::this_thread::yield();
                --running;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_LE(most.load(), 2);
}

} // namespace
