#pragma once
// Checks that a call throws an exception of a given type with an exact message.

#include <gtest/gtest.h>

#include <exception>
#include <string>

namespace qz::test {

template <typename Error, typename Call>
::testing::AssertionResult throws_with(Call&& call, const std::string& message) {
    try {
        call();
    } catch (const Error& error) {
        if (message == error.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw \"" << error.what() << "\", expected \"" << message << "\"";
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "threw another type: \"" << error.what() << "\"";
    }
    return ::testing::AssertionFailure() << "did not throw; expected \"" << message << "\"";
}

// The what() text of what the call throws, or "(no error)" when it returns.
template <typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace qz::test

// EXPECT_THROW_MESSAGE(statement, exception type, exact what() text)
#define EXPECT_THROW_MESSAGE(statement, type, message) \
    EXPECT_TRUE(::qz::test::throws_with<type>([&] { statement; }, message))
