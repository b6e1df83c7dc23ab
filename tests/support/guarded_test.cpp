/*
 * Tests Guarded<T>, a value shared between threads under a lock. lock() returns either a Locked<T>
 * guard or a Poisoned error, and with(f) runs f on the value under the lock and returns its result
 * in the same kind of expected. An exception that leaves a locked section poisons the Guarded,
 * after which every lock() and with() is refused. Sections that end normally never poison, even
 * while another exception is in flight.
 */
#include "support/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(Guarded, ThrowingSectionPoisonsAndEveryLaterLockIsRefused) {
    Guarded<int> value(1);
    try {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        **guard = 2;
        throw std::runtime_error("half updated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(value.poisoned());
    // Two locks in a row: a refused lock must not keep the mutex.
    EXPECT_FALSE(value.lock());
    EXPECT_FALSE(value.lock());
    EXPECT_FALSE(value.with([](int& v) { return v; }));

    std::thread other([&] { EXPECT_FALSE(value.lock()); });
    other.join();
}

// with() lets the function's exception pass on to the caller after poisoning, instead of turning
// it into a Poisoned result.
TEST(Guarded, ThrowingFunctionPoisonsAndPropagates) {
    Guarded<std::vector<int>> items;
    EXPECT_THROW(items.with([](std::vector<int>& v) {
        v.push_back(1);
        throw std::logic_error("broken");
    }),
                 std::logic_error);
    EXPECT_TRUE(items.poisoned());
    EXPECT_FALSE(items.with([](std::vector<int>&) {}));
}

// Sections that see exceptions yet leave normally: only an exception leaving
// the section itself may poison.
TEST(Guarded, SectionsLeftNormallyNeverPoison) {
    Guarded<int> value(0);

    auto caught_inside = value.with([](int& v) {
        try {
            throw std::runtime_error("handled");
        } catch (const std::runtime_error&) {
            ++v;
        }
        return v;
    });
    ASSERT_TRUE(caught_inside);
    EXPECT_EQ(*caught_inside, 1);

    // A section that runs entirely while another exception unwinds.
    struct LocksWhileUnwinding {
        Guarded<int>& guarded;
        // This destructor runs while "unrelated" is unwinding, yet its section ends normally.
        // Poisoning must therefore depend on an exception leaving the section, not merely on one
        // being in flight.
        ~LocksWhileUnwinding() {
            auto guard = guarded.lock();
            if (guard) {
                ++**guard;
            }
        }
    };
    try {
        LocksWhileUnwinding locker{value};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }

    // A section that begins inside a handler and ends normally.
    try {
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
        auto guard = value.lock();
        ASSERT_TRUE(guard);
        ++**guard;
    }

    EXPECT_FALSE(value.poisoned());
    // Each of the three sections above added one: the caught exception, the destructor and the
    // handler.
    EXPECT_EQ(value.with([](int& v) { return v; }).value(), 3);
}

TEST(Guarded, ResultsOfWithAndAccessThroughGuard) {
    Guarded<std::string> text("abc");
    EXPECT_EQ(text.with([](std::string& s) { return s.size(); }).value(), 3u);
    auto appended = text.with([](std::string& s) { s += "d"; });
    // A function that returns nothing gives expected<void, Poisoned>, which still reports
    // poisoning.
    static_assert(std::is_same_v<decltype(appended), tl::expected<void, Poisoned>>);
    EXPECT_TRUE(appended);
    auto guard = text.lock();
    ASSERT_TRUE(guard);
    // Locked<T> gives access both through -> and through *.
    EXPECT_EQ((*guard)->size(), 4u);
    EXPECT_EQ(**guard, "abcd");
}

TEST(Guarded, MovedGuardKeepsTheLockAndReassignmentReleasesIt) {
    Guarded<int> first(1);
    Guarded<int> second(2);
    auto a = first.lock();
    ASSERT_TRUE(a);
    Locked<int> moved = std::move(*a);
    EXPECT_EQ(*moved, 1);

    auto b = second.lock();
    ASSERT_TRUE(b);
    // Move assignment gives up the lock that moved held on first. Otherwise the other thread's
    // with() on first would block and join would never return.
    moved = std::move(*b);  // gives up `first`
    EXPECT_EQ(*moved, 2);

    std::thread other([&] { EXPECT_EQ(first.with([](int& v) { return v; }).value(), 1); });
    other.join();
    EXPECT_FALSE(first.poisoned());
    EXPECT_FALSE(second.poisoned());
}

// Half of the increments go through with() and half through lock(), so both paths exclude each
// other: 8 × 20000 = 160000 exactly.
TEST(Guarded, ConcurrentIncrementsAreExact) {
    constexpr int threads = 8;
    constexpr int increments = 20000;
    Guarded<long> counter(0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < increments; ++i) {
                if (i % 2 == 0) {
                    ASSERT_TRUE(counter.with([](long& c) { ++c; }));
                } else {
                    auto guard = counter.lock();
                    ASSERT_TRUE(guard);
                    ++**guard;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(counter.with([](long& c) { return c; }).value(), long{threads} * increments);
    EXPECT_FALSE(counter.poisoned());
}

}  // namespace
}  // namespace velmora
