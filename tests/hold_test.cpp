// Holding a producer back: counted reasons, releases that run once, and
// releases that outlive the producer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "hold.h"

namespace {

TEST(Hold, StopsAtTheFirstReasonAndGoesOnAfterTheLast) {
    std::string told;
    producerHold h([&](bool held) { told += held ? "stop " : "go "; });
    h.hold();
    auto later = h.holdUntilCalled();
    h.hold();
    EXPECT_EQ(told, "stop ");
    h.release();
    later();
    later();  // a second call takes nothing more back
    auto copy = later;
    copy();  // nor does a copy of it
    EXPECT_TRUE(h.held());
    h.release();
    EXPECT_FALSE(h.held());
    h.release();  // nothing left to take back
    EXPECT_EQ(told, "stop go ");
}

TEST(Hold, AReleaseThatOutlivesTheProducerDoesNothing) {
    int told = 0;
    std::function<void()> later;
    {
        producerHold h([&](bool) { told++; });
        later = h.holdUntilCalled();
    }
    later();
    EXPECT_EQ(told, 1);
}

}  // namespace
