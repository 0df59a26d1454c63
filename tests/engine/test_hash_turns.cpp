/*
 * Checks that clients waiting for a turn are served source by source, with sources that logged in
 * lately ahead of the rest. The first half drives TurnQueue directly on one thread: tickets come
 * out of enter(), and the order in which next() gives them back is compared with the expected one.
 * The second half runs HashTurns with one turn, which the test itself holds while real threads
 * line up behind it. Each thread is seen to have entered before the next starts, so the arrival
 * order is fixed and the order of service can be compared exactly. Labels stand for tickets and
 * threads throughout, so a failure reads as names.
 */
#include "engine/policy/TurnQueue.h"
#include "engine/runtime/HashTurns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::IpAddress;

// The parse result is dereferenced unchecked, so pass only literals that are valid addresses.
IpAddress address(const char* text) {
    return *IpAddress::parse(text);
}

// Serves the whole queue, naming each ticket by the label it was entered with.
std::vector<std::string> servedOrder(TurnQueue& queue,
                                     const std::vector<std::pair<TurnQueue::Ticket, std::string>>& labels) {
    std::vector<std::string> order;
    // Drains the queue: next() gives an empty result once nobody waits, which ends the loop. A
    // ticket missing from `labels` adds nothing to the order, so it shows up as a missing entry in
    // the caller's comparison.
    while (const auto ticket = queue.next()) {
        for (const auto& [labelled, label] : labels)
            if (labelled == *ticket)
                order.push_back(label);
    }
    return order;
}

struct Arrival {
    const char* client;
    bool known;
    const char* label;
};

// Enters the arrivals in the order given, which fixes the order within each source's line. Nobody
// may be displaced here, so the queue must have room for the whole list. The checks are EXPECT
// because gtest's ASSERT macros need a function returning void.
std::vector<std::pair<TurnQueue::Ticket, std::string>> enterAll(TurnQueue& queue,
                                                                const std::vector<Arrival>& arrivals) {
    std::vector<std::pair<TurnQueue::Ticket, std::string>> labels;
    for (const Arrival& arrival : arrivals) {
        const auto entry = queue.enter(address(arrival.client), arrival.known);
        EXPECT_TRUE(entry.ticket) << arrival.label;
        EXPECT_FALSE(entry.displaced) << arrival.label;
        if (entry.ticket)
            labels.emplace_back(*entry.ticket, arrival.label);
    }
    return labels;
}

struct OrderCase {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> served;
};

class TurnOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(TurnOrder, ServesEachSourceInTurnFirstComeFirstServed) {
    // Far more room than the longest case's six arrivals, so that only the order of service is
    // under test and not the bound.
    TurnQueue queue(64);
    const auto labels = enterAll(queue, GetParam().arrivals);
    EXPECT_EQ(servedOrder(queue, labels), GetParam().served);
    EXPECT_EQ(queue.size(), 0u);
}

// In the busy case, the first round takes one from each source (a1, b1, c1), the second a2 and c2,
// and a3 is left for the third. The last case runs the same rounds among known sources first: k1,
// j1, k2, and only then a1 and b1, although those two arrived earliest. The IPv6 case counts the
// first 64 bits as the source, so three addresses under 2001:db8:0:1 share one line and b1 comes
// second.
INSTANTIATE_TEST_SUITE_P(Queue, TurnOrder,
                         testing::Values(OrderCase{"OneSourceInArrivalOrder",
                                                   {{"192.0.2.1", false, "a1"},
                                                    {"192.0.2.1", false, "a2"},
                                                    {"192.0.2.1", false, "a3"}},
                                                   {"a1", "a2", "a3"}},
                                         OrderCase{"ABusySourceTakesNoMoreThanItsShare",
                                                   {{"192.0.2.1", false, "a1"},
                                                    {"192.0.2.1", false, "a2"},
                                                    {"192.0.2.1", false, "a3"},
                                                    {"192.0.2.2", false, "b1"},
                                                    {"192.0.2.3", false, "c1"},
                                                    {"192.0.2.3", false, "c2"}},
                                                   {"a1", "b1", "c1", "a2", "c2", "a3"}},
                                         OrderCase{"OneIPv6HostIsOneSourceWhateverAddressOfItsSlash64",
                                                   {{"2001:db8:0:1::1", false, "a1"},
                                                    {"2001:db8:0:1::2", false, "a2"},
                                                    {"2001:db8:0:1:ffff::3", false, "a3"},
                                                    {"2001:db8:0:2::1", false, "b1"}},
                                                   {"a1", "b1", "a2", "a3"}},
                                         OrderCase{"AnIPv4ClientInIPv6FormIsThatClient",
                                                   {{"192.0.2.1", false, "a1"},
                                                    {"::ffff:192.0.2.1", false, "a2"},
                                                    {"::ffff:192.0.2.2", false, "b1"}},
                                                   {"a1", "b1", "a2"}},
                                         OrderCase{"ASourceThatLoggedInLatelyGoesFirst",
                                                   {{"192.0.2.1", false, "a1"},
                                                    {"192.0.2.2", false, "b1"},
                                                    {"192.0.2.9", true, "k1"},
                                                    {"192.0.2.9", true, "k2"},
                                                    {"192.0.2.8", true, "j1"}},
                                                   {"k1", "j1", "k2", "a1", "b1"}}),
                         [](const testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// With a1 gone its source has no one left to serve. With b1 gone its source still stands ahead of
// c1, so b2 moves up into that place instead of going behind c1.
TEST(TurnQueue, AWaiterThatLeavesIsNotServedAndItsSourceLosesNoPlace) {
    TurnQueue queue(8);
    const auto a1 = queue.enter(address("192.0.2.1"), false).ticket;
    const auto b1 = queue.enter(address("192.0.2.2"), false).ticket;
    const auto b2 = queue.enter(address("192.0.2.2"), false).ticket;
    const auto c1 = queue.enter(address("192.0.2.3"), false).ticket;
    queue.leave(*a1);
    queue.leave(*b1);
    queue.leave(*a1); // twice changes nothing
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.next(), b2);
    EXPECT_EQ(queue.next(), c1);
    EXPECT_FALSE(queue.next());
}

TEST(TurnQueue, AFullRoomRefusesANewcomerUnlessALineIsLongerThanItsShare) {
    TurnQueue queue(4);
    for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"})
        ASSERT_TRUE(queue.enter(address(client), false).ticket);
    // Every line is one long: a fifth source has the same share as each, and is refused at once.
    const auto refused = queue.enter(address("192.0.2.5"), false);
    EXPECT_FALSE(refused.ticket);
    EXPECT_FALSE(refused.displaced);
    // A refusal leaves the queue as it was: the four earlier waiters keep their places.
    EXPECT_EQ(queue.size(), 4u);
}

TEST(TurnQueue, ANewcomerTakesTheLatestPlaceOfTheLongestLine) {
    TurnQueue queue(4);
    const auto a1 = queue.enter(address("192.0.2.1"), false).ticket;
    const auto a2 = queue.enter(address("192.0.2.1"), false).ticket;
    const auto a3 = queue.enter(address("192.0.2.1"), false).ticket;
    const auto b1 = queue.enter(address("192.0.2.2"), false).ticket;

    const auto c1 = queue.enter(address("192.0.2.3"), false);
    ASSERT_TRUE(c1.ticket);
    // The lines are a: 3 and b: 1 when c arrives at a full room, so the longest line gives up its
    // latest arrival, a3. That leaves a: 2, b: 1, c: 1, and rounds of a1, b1, c1, a2.
    EXPECT_EQ(c1.displaced, a3);
    // The flooding source cannot win its place back: its line is no longer than the others' by two.
    EXPECT_FALSE(queue.enter(address("192.0.2.1"), false).ticket);
    EXPECT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue.next(), a1);
    EXPECT_EQ(queue.next(), b1);
    EXPECT_EQ(queue.next(), c1.ticket);
    EXPECT_EQ(queue.next(), a2);
}

// Both unknown lines are one long, which would get an unknown newcomer refused. Being known is
// what makes room here, at the cost of an unknown waiter.
TEST(TurnQueue, ASourceThatLoggedInLatelyFindsRoomAheadOfUnknownOnes) {
    TurnQueue queue(2);
    const auto a1 = queue.enter(address("192.0.2.1"), false).ticket;
    const auto b1 = queue.enter(address("192.0.2.2"), false).ticket;
    const auto known = queue.enter(address("192.0.2.9"), true);
    ASSERT_TRUE(known.ticket);
    EXPECT_EQ(known.displaced, b1); // of equally long unknown lines, the one with the latest arrival
    EXPECT_EQ(queue.next(), known.ticket);
    EXPECT_EQ(queue.next(), a1);

    // Known sources among themselves share as unknown ones do.
    TurnQueue knownOnly(2);
    ASSERT_TRUE(knownOnly.enter(address("192.0.2.8"), true).ticket);
    ASSERT_TRUE(knownOnly.enter(address("192.0.2.9"), true).ticket);
    EXPECT_FALSE(knownOnly.enter(address("192.0.2.7"), true).ticket);
}

// The turns themselves, with real threads: each waiter is in the queue before the next one comes.
class Turns : public testing::Test {
protected:
    // The deadline for waiters that are meant to be served. It is much longer than the polling in
    // wait(), so that they do not time out while the test is still lining up the others.
    static constexpr auto kPatience = std::chrono::seconds(10);

    // Destroying a std::thread that is still joinable ends the program, so every waiter is joined
    // here, also when a test stopped at a failed assertion.
    void TearDown() override {
        for (std::thread& thread : threads)
            thread.join();
    }

    // A waiter that notes its label once it has its turn (or is refused), then gives the turn back. Returns
    // once it is in the queue: the queue is longer by one, or, `displacing` another, that one was refused.
    void wait(HashTurns& turns, const char* client, std::string label, bool displacing = false) {
        // Both figures are read before the thread starts; read later, they could already include
        // its arrival and the change would be missed.
        const std::size_t before = turns.waiting();
        const std::size_t refusedBefore = refusals();
        // The label is copied into the thread because wait() returns while the waiter is still
        // queued.
        threads.emplace_back([&turns, this, client, label] {
            const auto taken = turns.take(address(client), std::chrono::steady_clock::now() + kPatience);
            // The label is noted while `taken` still holds the turn. With a single turn, the next
            // waiter cannot get its own before this one is written down, so `served` has the order
            // in which turns were given.
            const std::lock_guard lock(mutex);
            served.push_back(taken.turn ? label : label + " refused");
        });
        // A displacing waiter leaves the queue as long as it was, one in and one out, so its
        // length cannot show the arrival. The refusal noted by the displaced thread does.
        const auto entered = [&] {
            return displacing ? refusals() > refusedBefore : turns.waiting() > before;
        };
        // Polls for two seconds or a little more; the assertion after it reports a waiter that did
        // not arrive. A failed ASSERT only leaves wait() itself, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        for (int i = 0; i < 2000 && !entered(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(entered()) << label;
        ASSERT_EQ(turns.waiting(), displacing ? before : before + 1) << label;
    }

    // Takes the mutex, which is not recursive, so it must not be called with the mutex held.
    std::size_t refusals() {
        const std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(served.begin(), served.end(),
                          [](const std::string& label) { return label.ends_with(" refused"); }));
    }

    // Waits until each started thread has noted a label. After 10000 tries it returns what there
    // is, so the caller's comparison shows which labels are missing.
    std::vector<std::string> servedNow() {
        for (int i = 0; i < 10000; ++i) {
            {
                // The inner scope releases the lock before the sleep; held across it, the lock
                // would keep the waiters from noting their labels.
                const std::lock_guard lock(mutex);
                if (served.size() == threads.size())
                    return served;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const std::lock_guard lock(mutex);
        return served;
    }

    // Guards `served`, which the waiters write. `threads` needs no lock, as only the test's own
    // thread touches it.
    std::mutex mutex;
    std::vector<std::string> served;
    std::vector<std::thread> threads;
};

TEST_F(Turns, AFreedTurnGoesToTheWaitersInQueueOrderAndLoggedInSourcesFirst) {
    HashTurns turns(1);
    turns.loggedIn(address("192.0.2.9"));
    auto held = turns.take(address("192.0.2.1"), std::chrono::steady_clock::now() + kPatience);
    ASSERT_TRUE(held.turn);
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.1", "a1"));
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.1", "a2"));
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.2", "b1"));
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.9", "known"));
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.3", "c1"));
    held.turn.reset();
    EXPECT_EQ(servedNow(), (std::vector<std::string>{"known", "a1", "b1", "c1", "a2"}));
}

TEST_F(Turns, AWaiterGivesUpAtItsDeadlineAndBeyondTheBoundANewcomerIsRefusedAtOnce) {
    // One turn and room for two waiters.
    HashTurns turns(1, 2);
    auto held = turns.take(address("192.0.2.1"), std::chrono::steady_clock::now() + kPatience);
    ASSERT_TRUE(held.turn);
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.1", "a1"));

    // Still waiting when its deadline comes: no turn, and its place is free again.
    const auto late =
        turns.take(address("192.0.2.5"), std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    EXPECT_FALSE(late.turn);
    EXPECT_EQ(late.why, HashTurns::NoTurn::Deadline);
    EXPECT_EQ(turns.waiting(), 1u);

    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.2", "b1"));
    // The deadline is ten seconds away, yet the answer is QueueFull: a1 and b1 fill the room with
    // one waiter each, so no line is long enough to give up a place.
    const auto refused = turns.take(address("192.0.2.3"), std::chrono::steady_clock::now() + kPatience);
    EXPECT_FALSE(refused.turn);
    EXPECT_EQ(refused.why, HashTurns::NoTurn::QueueFull);
    // A second from a source already waiting takes no place from another source.
    const auto second = turns.take(address("192.0.2.2"), std::chrono::steady_clock::now() + kPatience);
    EXPECT_EQ(second.why, HashTurns::NoTurn::QueueFull);

    // A source that logged in lately takes the place of an unknown waiter, which is told at once.
    turns.loggedIn(address("192.0.2.9"));
    ASSERT_NO_FATAL_FAILURE(wait(turns, "192.0.2.9", "known", true));

    held.turn.reset();
    // The refusal of b1 comes first because wait() returned only after it was noted, before the
    // held turn was released. Of the two unknown lines, b1's had the later arrival.
    EXPECT_EQ(servedNow(), (std::vector<std::string>{"b1 refused", "known", "a1"}));
    EXPECT_EQ(turns.waiting(), 0u);
}

} // namespace
