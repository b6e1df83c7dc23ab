/*
 * Tests the paste gate, which lets one paste through for each arming. Arming and disarming both
 * advance an epoch. A permit records the epoch and the arming time. Authorizing a permit checks
 * the text first, then matches the permit against the current arming within a 360-second window,
 * and uses that arming up on success. A second group of tests runs paste_text_refusal alone, to
 * fix which refusal wins when a text breaks more than one rule.
 */
#include "core/paste/paste_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.hpp"
#include "support/text.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The permit call gives the first refusal when nothing valid is armed. authorize_permit gives the
// second when the permit's arming is stale, already used or expired.
constexpr char not_awaiting[] = "no native dictation is awaiting a paste";
constexpr char not_current[] = "paste does not belong to the current native dictation";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The fixture shares one fake clock and one gate. authorize defaults to a text that passes every
// text check, so only the permit decides the result.
struct Gate : ::testing::Test {
    tl::expected<void, std::string> authorize(const PastePermit& permit,
                                              std::string_view text = "hello") {
        return gate.authorize_permit(clock, text, permit);
    }
    // epoch counts every arm and disarm. armed reports whether an arming is currently held,
    // expired or not.
    std::uint64_t epoch() { return gate.state()->epoch; }
    bool armed() { return gate.state()->armed.has_value(); }

    FakeClock clock;
    PasteGate gate;
};

TEST_F(Gate, StartsUnarmedAndAPermitRecordsTheArming) {
    // Before any arming, the permit call refuses with not_awaiting.
    EXPECT_EQ(gate.permit(clock).error(), not_awaiting);
    // The clock is advanced first so the time checks below cannot pass on the clock's starting
    // values.
    clock.advance(42s);
    gate.arm(clock);
    auto permit = gate.permit(clock);
    ASSERT_TRUE(permit);
    EXPECT_EQ(permit->epoch, 1u);
    EXPECT_EQ(permit->armed_at, clock.monotonic_now());
    EXPECT_EQ(permit->armed_wall, clock.wall_now());
    EXPECT_TRUE(armed()) << "taking a permit changes nothing";
}

TEST_F(Gate, TheWindowEndsAfterExactly360SecondsToTheNanosecond) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        bool valid;
    };
    // These cases sit on the window's edges. Zero and exactly 360 s still pass, one nanosecond
    // more fails, and an hour fails, so the window includes its end point.
    for (const auto& [elapsed, valid] :
         {Case{0ns, true}, Case{360s, true}, Case{360s + 1ns, false}, Case{1h, false}}) {
        SCOPED_TRACE(elapsed.count());
        // Each case gets a fresh gate because the shared clock keeps the time left by earlier
        // cases. Arming now makes elapsed count from this case's own arming.
        PasteGate fresh;
        fresh.arm(clock);
        auto permit = *fresh.permit(clock);
        clock.advance(elapsed);
        EXPECT_EQ(fresh.permit(clock).has_value(), valid);
        // Once the arming has expired, the permit call and authorize_permit refuse the same arming
        // with different errors.
        auto authorized = fresh.authorize_permit(clock, "hello", permit);
        EXPECT_EQ(authorized.has_value(), valid);
        if (!valid) {
            EXPECT_EQ(fresh.permit(clock).error(), not_awaiting);
            EXPECT_EQ(authorized.error(), not_current);
            EXPECT_TRUE(fresh.state()->armed) << "an expired arming stays until the next move";
        }
    }
}

TEST_F(Gate, EveryArmingAndDisarmingMakesEarlierPermitsWorthless) {
    gate.arm(clock);
    auto first = *gate.permit(clock);
    // Re-arming moves the epoch to 2, so the first permit, stamped with epoch 1, no longer
    // matches.
    gate.arm(clock);
    auto second = *gate.permit(clock);
    EXPECT_EQ(epoch(), 2u);
    EXPECT_EQ(authorize(first).error(), not_current);
    EXPECT_TRUE(armed()) << "the second arming stays";

    // Success uses up the arming but keeps epoch 2. Reusing the same permit therefore fails
    // because the arming is gone, not because the epoch moved.
    EXPECT_TRUE(authorize(second));
    EXPECT_FALSE(armed());
    EXPECT_EQ(epoch(), 2u) << "using the arming up leaves the epoch";
    EXPECT_EQ(authorize(second).error(), not_current) << "one arming, one paste";

    gate.arm(clock);
    EXPECT_EQ(epoch(), 3u);
    auto third = *gate.permit(clock);
    // Disarming moves the epoch just as arming does, and it also clears the arming.
    gate.disarm();
    EXPECT_EQ(epoch(), 4u);
    EXPECT_FALSE(armed());
    EXPECT_EQ(authorize(third).error(), not_current);
    gate.disarm();
    EXPECT_EQ(epoch(), 5u) << "disarming an unarmed gate still moves the epoch";
}

TEST_F(Gate, ARefusedTextComesFirstAndLeavesTheArming) {
    // A default permit never came from the gate, but the empty text is refused before the permit
    // is even looked at.
    PastePermit never_armed;
    EXPECT_EQ(authorize(never_armed, "").error(), "cannot paste empty text");

    gate.arm(clock);
    auto permit = *gate.permit(clock);
    // A text refusal leaves the arming in place, so the same permit succeeds once the text is
    // acceptable.
    EXPECT_EQ(authorize(permit, "a\x01").error(), "text contains control characters");
    EXPECT_TRUE(armed());
    EXPECT_TRUE(authorize(permit, "fine"));
}

TEST_F(Gate, TwoPastesRacingForOneArmingLetOnlyOneThrough) {
    // The barrier releases all eight threads together, each holding the same permit. Checking and
    // using up the arming must happen as one step for exactly one thread to win.
    constexpr int racers = 8;
    gate.arm(clock);
    auto permit = *gate.permit(clock);
    std::barrier start(racers);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            if (gate.authorize_permit(clock, "hello", permit)) {
                ++succeeded;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded.load(), 1);
}

TEST(PasteText, TestsLengthThenControlsThenInvisibles) {
    const std::string control = "text contains control characters";
    const std::string invisible = "text contains invisible characters";
    struct Case {
        std::string text;
        std::optional<std::string> refusal;
    };
    // Both long cases are 40,002 bytes, yet the first passes and the second fails, so the limit
    // counts characters: 19,999 + 1 = 20,000 passes and 20,001 fails. A too-long text ending in
    // 0x01 reports length, so length is tested first. An invisible sequence followed by 0x01
    // reports the control, so controls are searched across the whole text before invisibles.
    // Newline, tab and carriage return pass, and an invalid byte counts as a control.
    const std::vector<Case> cases = {
        {"", "cannot paste empty text"},
        {"a", std::nullopt},
        {repeat("\xc3\xa9", 19'999) + "\xf0\x9f\x98\x80", std::nullopt},
        {repeat("\xc3\xa9", 20'001), "text is too long to paste"},
        {repeat("a", 20'000) + "\x01", "text is too long to paste"},
        {"line\nnext\tcol\r\n", std::nullopt},
        {"no\xc2\xa0"
         "break",
         std::nullopt},
        {"\xf0\x9f\x98\x80", std::nullopt},
        {std::string("nul\0", 4), control},
        {"bell\x07", control},
        {"esc\x1b[2J", control},
        {"\x1f", control},
        {"del\x7f", control},
        {"\xc2\x80", control},
        {"next\xc2\x85line", control},
        {"\xc2\x9f", control},
        {"\xc2\xa0", std::nullopt},
        {"\xe2\x80\x8b\x01", control},
        {"soft\xc2\xadhyphen", invisible},
        {"zero\xe2\x80\x8bwidth", invisible},
        {"\xe2\x80\x8f", invisible},
        {"\xe2\x80\x90", std::nullopt},
        {"\xe2\x80\xa7", std::nullopt},
        {"line\xe2\x80\xa8sep", invisible},
        {"\xe2\x80\xae"
         "evil",
         invisible},
        {"\xe2\x80\xaf", std::nullopt},
        {"\xe2\x81\xa0", invisible},
        {"\xe2\x81\xa4", invisible},
        {"\xe2\x81\xa5", std::nullopt},
        {"\xe2\x81\xa6", invisible},
        {"\xe2\x81\xaf", invisible},
        {"\xe2\x81\xb0", std::nullopt},
        {"\xef\xbb\xbf"
         "bom",
         invisible},
        {"\xef\xbf\xb8", std::nullopt},
        {"\xef\xbf\xb9", invisible},
        {"\xef\xbf\xbb", invisible},
        {"\xef\xbf\xbc", std::nullopt},
        {"tag\xf3\xa0\x80\x80", invisible},
        {"\xf3\xa0\x81\xbf", invisible},
        {"\xf3\xa0\x82\x80", std::nullopt},
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9", invisible},
        {"bad\xff", control},
    };
    // The text is streamed through debug_form so a failing case can be told apart.
    for (const auto& [text, refusal] : cases) {
        EXPECT_EQ(paste_text_refusal(text), refusal) << debug_form(text);
    }
}

}  // namespace
}  // namespace velmora
