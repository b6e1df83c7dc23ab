#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/gate.hpp"
#include "linux/glib.main_loop.hpp"
#include "linux/glib.main_loop_answer.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmora::linux_shell {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that should end almost at once; reaching it means
// a job was lost or the loop hung.
constexpr auto hang_bound = 30s;

// The default main context's loop, which post_to_main_loop feeds.
class MainLoop {
  public:
    MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~MainLoop() { g_main_loop_unref(loop_); }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Runs until quit(); false when it had to be stopped for hanging.
    bool run() {
        struct Guard {
            GMainLoop* loop;
            bool hung;
        } guard{loop_, false};
        const guint guard_id = g_timeout_add_seconds(
            static_cast<guint>(hang_bound.count()),
            [](gpointer data) -> gboolean {
                auto* g = static_cast<Guard*>(data);
                g->hung = true;
                g_main_loop_quit(g->loop);
                return G_SOURCE_REMOVE;
            },
            &guard);
        g_main_loop_run(loop_);
        if (!guard.hung) {
            g_source_remove(guard_id);
        }
        return !guard.hung;
    }

    void quit() { g_main_loop_quit(loop_); }

  private:
    GMainLoop* loop_;
};

// Hangs end at the same bound as everything else here.
using Gate = testing::Gate<30>;

// Hands the right to post back and forth between two threads, so that their
// posts have one known order.
class Baton {
  public:
    enum Holder { main_thread, worker };

    void pass(Holder to) {
        {
            std::lock_guard<std::mutex> held(mutex_);
            holder_ = to;
        }
        changed_.notify_all();
    }

    bool wait_for(Holder who) {
        std::unique_lock<std::mutex> held(mutex_);
        return changed_.wait_for(held, hang_bound, [&] { return holder_ == who; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Holder holder_ = main_thread;
};

TEST(MainLoopQueue, PostsFromAWorkerAndTheMainThreadRunInPostingOrder) {
    MainLoop loop;
    std::vector<int> ran;  // main thread only
    std::atomic<int> next{0};
    auto post_numbered = [&] {
        const int n = next++;
        post_to_main_loop([&ran, n] { ran.push_back(n); });
    };

    // Before the loop runs: from this thread, then from another.
    post_numbered();
    post_numbered();
    std::thread([&] {
        post_numbered();
        post_numbered();
    }).join();

    // While a job runs on the main thread, it and a worker take turns posting:
    // a post from the main thread must wait behind the worker's earlier ones.
    constexpr int rounds = 200;
    bool handed_over = true;
    post_to_main_loop([&] {
        Baton baton;
        std::thread worker([&] {
            for (int i = 0; i < rounds; ++i) {
                if (!baton.wait_for(Baton::worker)) {
                    handed_over = false;
                    return;
                }
                post_numbered();
                baton.pass(Baton::main_thread);
            }
        });
        for (int i = 0; i < rounds && handed_over; ++i) {
            baton.pass(Baton::worker);
            handed_over = baton.wait_for(Baton::main_thread);
            post_numbered();
        }
        worker.join();
        post_to_main_loop([&] { loop.quit(); });
    });
    ASSERT_TRUE(loop.run());
    ASSERT_TRUE(handed_over);

    std::vector<int> expected(static_cast<std::size_t>(next.load()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = static_cast<int>(i);
    }
    EXPECT_EQ(ran, expected);
}

TEST(MainLoopQueue, AThrowingJobIsReportedAndTheNextOneRuns) {
    MainLoop loop;
    ScopedLogCapture log;
    std::vector<int> ran;
    post_to_main_loop([&] { ran.push_back(1); });
    post_to_main_loop([] { throw std::runtime_error("disk on fire"); });
    post_to_main_loop([] { throw 42; });
    post_to_main_loop([&] {
        ran.push_back(2);
        loop.quit();
    });
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "a main loop job failed: disk on fire",
                               "a main loop job failed with an unknown exception",
                           }));
}

// GTK objects are released where on_main_thread() says; after the loop has
// ended that must still be the main thread, or they would never be released.
TEST(MainLoopQueue, TheMainThreadIsTheMainThreadWithOrWithoutALoop) {
    EXPECT_TRUE(on_main_thread());
    bool in_a_job = false;
    MainLoop loop;
    post_to_main_loop([&] {
        in_a_job = on_main_thread();
        loop.quit();
    });
    ASSERT_TRUE(loop.run());
    EXPECT_TRUE(in_a_job);
    EXPECT_TRUE(on_main_thread());
    bool on_a_worker = true;
    std::thread([&] { on_a_worker = on_main_thread(); }).join();
    EXPECT_FALSE(on_a_worker);
}

// A job that holds the promise its poster waits on.
std::function<void()> promising_job(std::future<void>& waiter) {
    auto promise = std::make_shared<std::promise<void>>();
    waiter = promise->get_future();
    return [promise] { promise->set_value(); };
}

bool broken(std::future<void>& future) {
    if (future.wait_for(0s) != std::future_status::ready) {
        return false;
    }
    try {
        future.get();
    } catch (const std::future_error& e) {
        return e.code() == std::future_errc::broken_promise;
    }
    return false;
}

// Records the thread of each destruction of any of its copies: the last one
// recorded is where the job holding it was finally destroyed.
struct Witness {
    explicit Witness(std::shared_ptr<std::thread::id> where) : destroyed_on(std::move(where)) {}
    Witness(const Witness&) = default;
    Witness& operator=(const Witness&) = delete;
    ~Witness() { *destroyed_on = std::this_thread::get_id(); }
    std::shared_ptr<std::thread::id> destroyed_on;
};

TEST(MainLoopQueue, AClosedQueueDropsJobsOnTheMainThreadSoTheirWaitersWake) {
    const auto main_id = std::this_thread::get_id();
    std::future<void> queued;
    post_to_main_loop(promising_job(queued));
    close_main_loop_queue();
    EXPECT_TRUE(broken(queued));

    std::future<void> from_main;
    post_to_main_loop(promising_job(from_main));
    EXPECT_TRUE(broken(from_main));

    // Posted from a worker, a job waits for the main thread to release it.
    std::future<void> from_worker;
    auto destroyed_on = std::make_shared<std::thread::id>();
    std::thread([&] {
        auto job = promising_job(from_worker);
        post_to_main_loop([job, witness = Witness(destroyed_on)] { job(); });
    }).join();
    EXPECT_EQ(from_worker.wait_for(0s), std::future_status::timeout);
    release_dropped_main_loop_jobs();
    EXPECT_TRUE(broken(from_worker));
    EXPECT_EQ(*destroyed_on, main_id);

    reopen_main_loop_queue();
    MainLoop loop;
    std::future<void> reopened;
    post_to_main_loop(promising_job(reopened));
    post_to_main_loop([&] { loop.quit(); });
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(reopened.wait_for(0s), std::future_status::ready);
}

TEST(MainLoopQueue, RuntimeTasksReachTheMainThroughTheLoop) {
    MainLoop loop;
    Runtime runtime(1);
    runtime.set_main_thread_poster(
        [](std::function<void()> job) { post_to_main_loop(std::move(job)); });
    const auto main_id = std::this_thread::get_id();
    auto task = runtime.spawn_blocking([&] {
        auto ran_on = std::make_shared<std::promise<std::thread::id>>();
        auto answer = ran_on->get_future();
        runtime.post_to_main([ran_on] { ran_on->set_value(std::this_thread::get_id()); });
        auto on_main = answer.get();
        runtime.post_to_main([&] { loop.quit(); });
        return on_main;
    });
    ASSERT_TRUE(loop.run());
    auto seen = task.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, main_id);
}

// As when the program quits: the loop has ended and the queue is closed, then
// the runtime is shut down while the main thread releases what tasks post.
// Tasks that wait for the main thread wake, whether they posted before the
// close or during the shutdown.
TEST(MainLoopQueue, TasksWaitingForTheMainThreadWakeWhenTheLoopHasEnded) {
    Runtime runtime(2);
    runtime.set_main_thread_poster(
        [](std::function<void()> job) { post_to_main_loop(std::move(job)); });
    auto post_promising = [&runtime](std::future<void>& waiter) {
        runtime.post_to_main(promising_job(waiter));
    };
    auto outcome = [](std::future<void>& answer) {
        answer.wait();
        return broken(answer) ? std::string("dropped") : std::string("ran");
    };
    Gate posted;
    auto early = runtime.spawn_blocking([&] {
        std::future<void> answer;
        post_promising(answer);
        posted.open();
        return outcome(answer);
    });
    ASSERT_TRUE(posted.wait());
    Gate late_started;
    Gate closed;
    auto late = runtime.spawn_blocking([&] {
        late_started.open();
        EXPECT_TRUE(closed.wait());
        std::future<void> answer;
        post_promising(answer);
        return outcome(answer);
    });
    ASSERT_TRUE(late_started.wait());

    close_main_loop_queue();
    closed.open();
    const auto report =
        runtime.shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(hang_bound),
                         release_dropped_main_loop_jobs);
    EXPECT_EQ(report.detached, 0u);
    EXPECT_EQ(early.join().value(), "dropped");
    EXPECT_EQ(late.join().value(), "dropped");
    reopen_main_loop_queue();
}

// What GTK and GDK answer is read on the main thread, whoever asks.
TEST(MainLoopReads, WorkersReadOnTheMainThreadWhichReadsAtOnce) {
    const auto main_id = std::this_thread::get_id();
    auto whose = [] { return std::this_thread::get_id(); };
    EXPECT_EQ(read_on_main_loop<std::thread::id>("test", 0ms, whose), main_id)
        << "the main thread waited for a loop that is not running";

    MainLoop loop;
    std::optional<std::thread::id> read_for_worker;
    std::thread worker([&] {
        read_for_worker = read_on_main_loop<std::thread::id>(
            "test", std::chrono::duration_cast<std::chrono::milliseconds>(hang_bound), whose);
        post_to_main_loop([&] { loop.quit(); });
    });
    ASSERT_TRUE(loop.run());
    worker.join();
    EXPECT_EQ(read_for_worker, main_id);

    // A loop that does not get to it in time answers nothing.
    std::optional<std::thread::id> unanswered = main_id;
    std::thread([&] {
        unanswered = read_on_main_loop<std::thread::id>("test", 1ms, whose);
    }).join();
    EXPECT_EQ(unanswered, std::nullopt);
    post_to_main_loop([&] { loop.quit(); });
    ASSERT_TRUE(loop.run());
}

}  // namespace
}  // namespace velmora::linux_shell
