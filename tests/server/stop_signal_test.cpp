/*
 * Raises SIGTERM and SIGINT in the test process itself and checks that the handlers set the global
 * stop flag, with the earlier signal actions restored afterwards.
 */
#include "server/stop_signal.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qz::server {
namespace {

class StopSignalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::sigaction(SIGINT, nullptr, &saved_int_);
        ::sigaction(SIGTERM, nullptr, &saved_term_);
        g_stop_requested.store(false);
    }
    void TearDown() override {
        ::sigaction(SIGINT, &saved_int_, nullptr);
        ::sigaction(SIGTERM, &saved_term_, nullptr);
        g_stop_requested.store(false);
    }

private:
    struct sigaction saved_int_ {};
    struct sigaction saved_term_ {};
};

TEST_F(StopSignalTest, SigtermAndSigintOnlySetTheFlag) {
    install_stop_handlers();
    for (const int signal_number : {SIGTERM, SIGINT}) {
        // Cleared for each signal, or the flag left by SIGTERM would let SIGINT pass.
        g_stop_requested.store(false);
        EXPECT_FALSE(stop_requested());
        // raise() returns after the handler has run, so no wait is needed.
        ASSERT_EQ(std::raise(signal_number), 0);
        EXPECT_TRUE(stop_requested()) << signal_number;
    }
}

}  // namespace
}  // namespace qz::server
