#include "support/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fakes/gate.hpp"
#include "support/clock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that should end almost at once; reaching it means
// the runtime failed to run tasks side by side.
constexpr auto deadlock_bound = 20s;

// Lets callers wait, with a bound, until `parties` of them have arrived.
class Rendezvous {
  public:
    explicit Rendezvous(int parties) : parties_(parties) {}

    bool arrive_and_wait() {
        std::unique_lock<std::mutex> held(mutex_);
        ++arrived_;
        all_here_.notify_all();
        return all_here_.wait_for(held, deadlock_bound, [this] { return arrived_ >= parties_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_here_;
    int parties_;
    int arrived_ = 0;
};

// Hangs end at the same bound as everything else here.
using Gate = testing::Gate<20>;

TEST(Runtime, JoinGivesTheTaskResult) {
    Runtime runtime(2);
    auto number = runtime.spawn([] { return 42; });
    auto pointer = runtime.spawn_blocking([] { return std::make_unique<int>(7); });
    std::atomic<bool> ran{false};
    auto nothing = runtime.spawn([&] { ran = true; });

    EXPECT_EQ(number.join().value(), 42);
    EXPECT_EQ(*pointer.join().value(), 7);
    EXPECT_TRUE(nothing.join());
    EXPECT_TRUE(ran);
    EXPECT_TRUE(number.is_finished());
    EXPECT_EQ(number.join().error().what, "task already joined");
}

TEST(Runtime, ExceptionsReachJoinAsTaskFailed) {
    Runtime runtime(2);
    struct Case {
        std::function<int()> task;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[]() -> int { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {[]() -> int { throw std::out_of_range("index 9"); }, "index 9"},
        {[]() -> int { throw 42; }, "task panicked"},
    };
    for (const auto& c : cases) {
        auto async = runtime.spawn(c.task);
        auto blocking = runtime.spawn_blocking(c.task);
        for (auto* handle : {&async, &blocking}) {
            auto result = handle->join();
            ASSERT_FALSE(result) << c.expected;
            EXPECT_EQ(result.error().what, c.expected);
        }
    }
    // The workers survive failing tasks.
    EXPECT_EQ(runtime.spawn([] { return 1; }).join().value(), 1);
}

TEST(Runtime, ManyTasksRunOnAllWorkers) {
    constexpr int workers = 4;
    Runtime runtime(workers);

    // Needs every worker at once, so it finishes only if all of them run.
    Rendezvous everyone(workers);
    std::vector<JoinHandle<bool>> meeting;
    for (int i = 0; i < workers; ++i) {
        meeting.push_back(runtime.spawn([&] { return everyone.arrive_and_wait(); }));
    }
    for (auto& handle : meeting) {
        EXPECT_TRUE(handle.join().value());
    }

    std::vector<JoinHandle<long>> handles;
    for (long i = 0; i < 5000; ++i) {
        handles.push_back(runtime.spawn([i] { return i * i; }));
    }
    long sum = 0;
    for (auto& handle : handles) {
        sum += handle.join().value();
    }
    EXPECT_EQ(sum, 4999L * 5000 * 9999 / 6);
}

TEST(Runtime, BlockingTasksWaitingOnEachOtherAllGetThreads) {
    constexpr int workers = 2;
    Runtime runtime(workers);
    // The second round starts with idle threads from the first: each of them
    // may take only one of the new tasks, and the rest need new threads.
    for (const int parties : {workers + 1, workers + 4}) {
        Rendezvous everyone(parties);
        std::vector<JoinHandle<bool>> handles;
        for (int i = 0; i < parties; ++i) {
            handles.push_back(runtime.spawn_blocking([&] { return everyone.arrive_and_wait(); }));
        }
        for (auto& handle : handles) {
            EXPECT_TRUE(handle.join().value()) << parties;
        }
        std::this_thread::sleep_for(50ms);
    }
}

TEST(Runtime, BusyBlockingPoolLeavesAsyncWorkersFree) {
    Runtime runtime(1);
    Gate release;
    std::vector<JoinHandle<bool>> blocked;
    for (int i = 0; i < 4; ++i) {
        blocked.push_back(runtime.spawn_blocking([&] { return release.wait(); }));
    }
    EXPECT_EQ(runtime.spawn([] { return 5; }).join().value(), 5);
    release.open();
    for (auto& handle : blocked) {
        EXPECT_TRUE(handle.join().value());
    }
}

TEST(Runtime, IdleBlockingThreadsAreReusedThenRetire) {
    Runtime runtime(1, BlockingPoolLimits{.idle_timeout = 300ms, .max_threads = 64});
    EXPECT_EQ(runtime.blocking_thread_count(), 0u);

    const auto first = runtime.spawn_blocking([] { return std::this_thread::get_id(); }).join();
    // Give the thread time to go idle before the next task arrives.
    std::this_thread::sleep_for(100ms);
    const auto second = runtime.spawn_blocking([] { return std::this_thread::get_id(); }).join();
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(runtime.blocking_thread_count(), 1u);

    const auto give_up = std::chrono::steady_clock::now() + deadlock_bound;
    while (runtime.blocking_thread_count() != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(runtime.blocking_thread_count(), 0u);
    // A retired pool grows again on demand.
    EXPECT_EQ(runtime.spawn_blocking([] { return 3; }).join().value(), 3);
}

TEST(Runtime, BlockingTasksBeyondTheCapQueueUntilAThreadIsFree) {
    Runtime runtime(1, BlockingPoolLimits{.idle_timeout = 10s, .max_threads = 2});
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 12; ++i) {
        handles.push_back(runtime.spawn_blocking([&] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(2ms);
            --running;
        }));
    }
    for (auto& handle : handles) {
        EXPECT_TRUE(handle.join());
    }
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(runtime.blocking_thread_count(), 2u);
}

TEST(Runtime, DroppedHandleDetachesTheTask) {
    // The gates outlive the runtime: a task may still be inside open().
    Gate async_done;
    Gate blocking_done;
    Runtime runtime(1);
    runtime.spawn([&] { async_done.open(); });
    runtime.spawn_blocking([&] { blocking_done.open(); });
    EXPECT_TRUE(async_done.wait());
    EXPECT_TRUE(blocking_done.wait());
}

// Long enough that only a task that noticed the stop can end within it, so a
// report without detached threads proves the stop reached the task.
constexpr auto patient_grace = std::chrono::duration_cast<std::chrono::milliseconds>(60s);

TEST(Runtime, ShutdownFailsQueuedTasksUnrunAndRefusesNewWork) {
    Runtime runtime(1, BlockingPoolLimits{.idle_timeout = 10s, .max_threads = 1});
    // Hold the only worker and the only blocking thread until the stop.
    Gate async_started;
    Gate blocking_started;
    auto async_holder = runtime.spawn([&](const std::stop_token& stop) {
        async_started.open();
        return system_clock().sleep_for(60s, stop);
    });
    auto blocking_holder = runtime.spawn_blocking([&](const std::stop_token& stop) {
        blocking_started.open();
        return system_clock().sleep_for(60s, stop);
    });
    ASSERT_TRUE(async_started.wait());
    ASSERT_TRUE(blocking_started.wait());

    std::atomic<int> ran{0};
    std::vector<JoinHandle<void>> queued;
    for (int i = 0; i < 50; ++i) {
        queued.push_back(runtime.spawn([&] { ++ran; }));
        queued.push_back(runtime.spawn_blocking([&] { ++ran; }));
    }
    const auto report = runtime.shutdown(patient_grace);

    EXPECT_EQ(report.dropped, 100u);
    EXPECT_EQ(report.detached, 0u);
    // Every thread has been joined: nothing is left that could run them later.
    EXPECT_EQ(ran.load(), 0);
    for (auto& handle : queued) {
        auto result = handle.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().what, "runtime shut down");
    }
    // The holders were woken by the stop, long before their 60 s were up.
    EXPECT_EQ(async_holder.join().value(), false);
    EXPECT_EQ(blocking_holder.join().value(), false);

    auto late = runtime.spawn([] { return 1; }).join();
    auto late_blocking = runtime.spawn_blocking([] { return 1; }).join();
    ASSERT_FALSE(late);
    ASSERT_FALSE(late_blocking);
    EXPECT_EQ(late.error().what, "runtime shut down");
    EXPECT_EQ(late_blocking.error().what, "runtime shut down");
    const auto again = runtime.shutdown();  // a second call is harmless
    EXPECT_EQ(again.dropped, 0u);
    EXPECT_EQ(again.detached, 0u);
}

// Every way a task can watch the stop ends a 60 s sleep at shutdown.
TEST(Runtime, ShutdownWakesTasksSleepingOnTheStop) {
    using Sleeper = std::function<bool(Runtime&, const std::stop_token&)>;
    struct Case {
        std::string name;
        Sleeper sleep;  // true when it slept the whole time
    };
    const std::vector<Case> cases = {
        {"token argument",
         [](Runtime&, const std::stop_token& stop) { return system_clock().sleep_for(60s, stop); }},
        {"runtime token",
         [](Runtime& runtime, const std::stop_token&) {
             return system_clock().sleep_for(60s, runtime.stop_token());
         }},
        {"polling",
         [](Runtime& runtime, const std::stop_token&) {
             const auto end = std::chrono::steady_clock::now() + 60s;
             while (!runtime.stop_requested()) {
                 if (std::chrono::steady_clock::now() >= end) {
                     return true;
                 }
                 std::this_thread::sleep_for(5ms);
             }
             return false;
         }},
    };
    for (const auto& c : cases) {
        for (const bool blocking : {false, true}) {
            SCOPED_TRACE(c.name + (blocking ? " (blocking)" : " (async)"));
            Runtime runtime(1);
            Gate started;
            auto task = [&](const std::stop_token& stop) {
                started.open();
                return c.sleep(runtime, stop);
            };
            auto handle = blocking ? runtime.spawn_blocking(task) : runtime.spawn(task);
            ASSERT_TRUE(started.wait());
            EXPECT_FALSE(runtime.stop_requested());

            const auto report = runtime.shutdown(patient_grace);
            EXPECT_EQ(report.detached, 0u);
            EXPECT_TRUE(runtime.stop_requested());
            EXPECT_EQ(handle.join().value(), false);
        }
    }
}

// A task that never looks at the stop costs the grace, not its whole run.
TEST(Runtime, TaskIgnoringTheStopIsLeftBehindAfterTheGrace) {
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "async");
        // Outlives the runtime: the task left behind is still inside wait().
        Gate release;
        Gate started;
        auto runtime = std::make_unique<Runtime>(2);
        auto task = [&] {
            started.open();
            return release.wait();
        };
        auto handle = blocking ? runtime->spawn_blocking(task) : runtime->spawn(task);
        ASSERT_TRUE(started.wait());

        const auto report = runtime->shutdown(std::chrono::milliseconds(100));
        EXPECT_EQ(report.detached, 1u);
        EXPECT_FALSE(handle.is_finished());
        runtime.reset();

        // The task still ends normally on its own thread, and its joiner hears.
        release.open();
        EXPECT_EQ(handle.join().value(), true);
    }
}

TEST(Runtime, TasksJoiningDroppedTasksWake) {
    Runtime runtime(1);
    Gate worker_held;
    auto holder = runtime.spawn([&](const std::stop_token& stop) {
        worker_held.open();
        return system_clock().sleep_for(60s, stop);
    });
    ASSERT_TRUE(worker_held.wait());
    Gate queued;
    auto joiner = runtime.spawn_blocking([&]() -> std::string {
        // Queued behind the holder, so shutdown drops it.
        auto inner = runtime.spawn([] { return 1; });
        queued.open();
        auto result = inner.join();
        return result ? "ran" : result.error().what;
    });
    ASSERT_TRUE(queued.wait());

    const auto report = runtime.shutdown(patient_grace);
    EXPECT_EQ(report.dropped, 1u);
    EXPECT_EQ(report.detached, 0u);
    EXPECT_EQ(joiner.join().value(), "runtime shut down");
    EXPECT_EQ(holder.join().value(), false);
}

// The caller's own work goes on while shutdown waits: here a task ends only
// once the caller has tended to it.
TEST(Runtime, ShutdownTendsTheCallersWorkWhileItWaits) {
    Runtime runtime(1);
    Gate started;
    Gate tended;
    auto task = runtime.spawn_blocking([&] {
        started.open();
        return tended.wait();
    });
    ASSERT_TRUE(started.wait());
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> tended_on_caller{false};
    const auto report = runtime.shutdown(patient_grace, [&] {
        tended_on_caller = std::this_thread::get_id() == caller;
        tended.open();
    });
    EXPECT_EQ(report.detached, 0u);
    EXPECT_TRUE(tended_on_caller);
    EXPECT_EQ(task.join().value(), true);
}

TEST(Runtime, TasksMaySpawnAndJoinOtherTasks) {
    Runtime runtime(1);
    auto outer = runtime.spawn_blocking([&] {
        auto inner = runtime.spawn([] { return 2; });
        auto nested = runtime.spawn_blocking([] { return 3; });
        return inner.join().value() * nested.join().value();
    });
    EXPECT_EQ(outer.join().value(), 6);
}

TEST(Runtime, ShutdownFromOwnTaskDoesNotDeadlock) {
    auto runtime = std::make_unique<Runtime>(2);
    auto handle = runtime->spawn([&] {
        runtime->shutdown();
        return 1;
    });
    EXPECT_EQ(handle.join().value(), 1);
    runtime.reset();
}

TEST(Runtime, PostsBeforeThePosterArriveInOrderOnceInstalled) {
    Runtime runtime(1);
    std::vector<int> ran;
    for (int i = 0; i < 5; ++i) {
        runtime.post_to_main([&ran, i] { ran.push_back(i); });
    }
    EXPECT_TRUE(ran.empty());

    std::vector<std::function<void()>> main_loop;
    runtime.set_main_thread_poster(
        [&](std::function<void()> job) { main_loop.push_back(std::move(job)); });
    runtime.post_to_main([&ran] { ran.push_back(5); });
    ASSERT_EQ(main_loop.size(), 6u);
    for (auto& job : main_loop) {
        job();
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// g_main_context_invoke runs the job at once when called on the main thread;
// a job that posts again must neither deadlock nor overtake earlier jobs.
TEST(Runtime, PosterThatRunsJobsAtOnceKeepsOrder) {
    Runtime runtime(1);
    std::vector<std::string> ran;
    runtime.post_to_main([&] {
        ran.push_back("a");
        runtime.post_to_main([&] { ran.push_back("c"); });
    });
    runtime.post_to_main([&] { ran.push_back("b"); });
    runtime.set_main_thread_poster([](std::function<void()> job) { job(); });
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Runtime, PostsFromManyThreadsKeepEachThreadsOrder) {
    Runtime runtime(2);
    std::mutex mutex;
    std::vector<std::pair<int, int>> delivered;
    constexpr int threads = 6;
    constexpr int posts = 300;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < posts; ++i) {
                runtime.post_to_main([&, t, i] {
                    std::lock_guard<std::mutex> held(mutex);
                    delivered.emplace_back(t, i);
                });
                if (t == 0 && i == posts / 2) {
                    runtime.set_main_thread_poster([](std::function<void()> job) { job(); });
                }
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }
    std::lock_guard<std::mutex> held(mutex);
    ASSERT_EQ(delivered.size(), std::size_t{threads} * posts);
    std::map<int, int> next;
    for (const auto& [t, i] : delivered) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}

// With no poster, nothing will ever run main-thread jobs once the runtime is
// shut down: they are destroyed unrun, so whoever waits for one wakes.
TEST(Runtime, MainThreadJobsWithoutAPosterAreDroppedAtShutdown) {
    Runtime runtime(1);
    auto post_promising = [&runtime] {
        auto promise = std::make_shared<std::promise<void>>();
        auto future = promise->get_future();
        runtime.post_to_main([promise] { promise->set_value(); });
        return future;
    };
    auto broken = [](std::future<void>& future) {
        try {
            future.get();
        } catch (const std::future_error& e) {
            return e.code() == std::future_errc::broken_promise;
        }
        return false;
    };
    auto early = post_promising();
    Gate posted;
    auto waiter = runtime.spawn_blocking([&] {
        auto answer = post_promising();
        posted.open();
        return broken(answer);
    });
    ASSERT_TRUE(posted.wait());

    const auto report = runtime.shutdown(patient_grace);
    EXPECT_EQ(report.detached, 0u);
    EXPECT_EQ(waiter.join().value(), true);
    EXPECT_TRUE(broken(early));
    auto late = post_promising();
    EXPECT_TRUE(broken(late));
}

}  // namespace
}  // namespace velmora
