// The sidecar reader's own number reading for the flat arrays against the
// first reader (collision_sidecar_reference.h), which hands every number to
// the JSON library: the same values bit for bit, in every kind of flat
// array, on texts made to be hard (long mantissas, halfway cases,
// subnormals, -0, integers past 2^53 and 2^64, exponents of every size), and
// the same errors, word for word, on every malformed number and every
// truncation.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "sim/collision/collision_sidecar.h"
#include "tests/sim/collision/collision_sidecar_reference.h"

namespace qz::sim {
namespace {

// "ok", or the exception's type and text.
std::string outcome(const std::function<void()>& run) {
    try {
        run();
        return "ok";
    } catch (const std::exception& e) {
        return std::string(typeid(e).name()) + ": " + e.what();
    }
}

// Reads `text` both ways from an allocation of exactly its size (so that the
// sanitizer sees any read past the end) and expects the same.
void expect_same_read(std::string_view text, const std::string& what) {
    const auto bytes = std::make_unique<char[]>(text.size() + 1);
    std::copy(text.begin(), text.end(), bytes.get());
    const std::string_view exact(bytes.get(), text.size());
    CollisionSidecar read;
    CollisionSidecar first;
    const std::string read_outcome = outcome([&] { read = parse_collision_sidecar(exact); });
    const std::string first_outcome = outcome([&] { first = reference::parse_collision_sidecar(exact); });
    ASSERT_EQ(read_outcome, first_outcome) << what;
    if (read_outcome == "ok") {
        EXPECT_EQ(reference::same_sidecar(read, first), "") << what;
    }
}

std::string printed(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// The exact decimal midpoint between a positive finite double and the next
// one up, with all its digits (long double holds it exactly).
std::string midpoint(double value) {
    const long double mid = (static_cast<long double>(value) +
                             static_cast<long double>(std::nextafter(value, HUGE_VAL))) / 2.0L;
    std::vector<char> buffer(1200);
    std::snprintf(buffer.data(), buffer.size(), "%.1100Le", mid);
    std::string text = buffer.data();
    // Trailing zeros of the mantissa say nothing; keep the text short.
    const std::size_t e = text.find('e');
    std::size_t last = e;
    while (last > 2 && text[last - 1] == '0') --last;
    if (text[last - 1] == '.') --last;
    return text.substr(0, last) + text.substr(e);
}

std::string digits(std::mt19937_64& rng, std::size_t count, bool leading_zero_allowed) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const char first = leading_zero_allowed || i > 0 ? '0' : '1';
        out.push_back(static_cast<char>(first + rng() % static_cast<unsigned>('9' - first + 1)));
    }
    return out;
}

// Numbers of the grammar, of every sort the readers could disagree on.
std::string random_number(std::mt19937_64& rng) {
    const auto any_finite = [&] {
        double d = 0;
        do d = std::bit_cast<double>(rng()); while (!std::isfinite(d));
        return d;
    };
    const auto sign = [&] { return rng() % 3 == 0 ? std::string("-") : std::string(); };
    switch (rng() % 9) {
        case 0:
            return printed("%.17g", any_finite());
        case 1: {
            const int precision = 1 + static_cast<int>(rng() % 25);
            return printed(("%." + std::to_string(precision) + (rng() % 2 ? "g" : "e")).c_str(), any_finite());
        }
        case 2: {
            // Digits, a fraction and an exponent of any length.
            std::string text = sign();
            text += rng() % 4 == 0 ? std::string("0") : digits(rng, 1 + rng() % 30, false);
            if (rng() % 2) text += "." + digits(rng, 1 + rng() % 40, true);
            if (rng() % 2) {
                text += rng() % 2 ? "e" : "E";
                const unsigned s = rng() % 3;
                if (s == 1) text += "+";
                if (s == 2) text += "-";
                text += digits(rng, 1 + rng() % 4, true);
            }
            return text;
        }
        case 3: {
            // Integers by the edges of 2^32, 2^53, 2^63 and 2^64, either sign.
            static const char* const kEdges[] = {"4294967295", "9007199254740992", "9223372036854775807",
                                                 "18446744073709551615"};
            const std::string edge = kEdges[rng() % 4];
            unsigned long long value = std::stoull(edge);
            value -= rng() % 4;
            std::string text = std::to_string(value);
            if (rng() % 3 == 0) text = std::to_string(value + 1) + digits(rng, rng() % 2, true);
            return sign() + text;
        }
        case 4:
            // Subnormals.
            return printed(("%." + std::to_string(1 + rng() % 25) + "g").c_str(),
                           std::bit_cast<double>(rng() & 0x800fffffffffffffull));
        case 5: {
            // Halfway between two doubles, exactly and cut short.
            const double d = std::fabs(rng() % 2 ? any_finite() : std::bit_cast<double>(rng() & 0x000fffffffffffffull));
            if (d == DBL_MAX) return "1.7976931348623158e308";
            std::string text = midpoint(d);
            if (rng() % 2) {
                const std::size_t e = text.find('e');
                const std::size_t cut = 3 + rng() % std::max<std::size_t>(e - 2, 1);
                if (cut < e) text = text.substr(0, cut) + text.substr(e);
                if (text[text.find('e') - 1] == '.') text.insert(text.find('e'), "0");
            }
            return sign() + text;
        }
        case 6:
            return sign() + std::to_string(rng() % 100000);
        case 7:
            // Zeros, tiny and huge exponents.
            return sign() + std::string(rng() % 2 ? "0" : "0.0") + "e" + (rng() % 2 ? "-" : "") + digits(rng, 1 + rng() % 25, true);
        default:
            return sign() + "0." + std::string(rng() % 400, '0') + digits(rng, 1 + rng() % 20, false);
    }
}

const char* const kSeparators[] = {",", " ,", ", ", "\n,\t", "\r\n , \r\n"};

std::string number_list(std::mt19937_64& rng, std::size_t count) {
    std::string text = rng() % 4 == 0 ? " " : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += kSeparators[rng() % std::size(kSeparators)];
        text += random_number(rng);
    }
    return text + (rng() % 4 == 0 ? "\n" : "");
}

// A sidecar whose every kind of flat array (and an array the library keeps)
// holds the lists given.
std::string sidecar_with(const std::string& pos, const std::string& idx, const std::string& m, const std::string& prim) {
    return "{\"space\":\"studio-m\",\"prims\":[{\"name\":\"A\",\"pos\":[" + pos + "],\"idx\":[" + idx +
           "],\"tris\":1},{\"pos\":[" + idx + "]}],\"sets\":{\"pawn\":{\"m\":[" + m + "],\"prim\":[" + prim +
           "],\"count\":1},\"kill\":{\"prim\":[" + pos + "]}},\"kept\":[" + m + "]}";
}

TEST(CollisionSidecarNumbers, ReadsEveryNumberAsTheLibraryDoes) {
    std::mt19937_64 rng(21);
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = 1 + rng() % 40;
        const std::string text = sidecar_with(number_list(rng, n), number_list(rng, n), number_list(rng, n),
                                              number_list(rng, n));
        expect_same_read(text, text.substr(0, 400));
    }
}

TEST(CollisionSidecarNumbers, ReadsTheEdgeCasesAsTheLibraryDoes) {
    const std::vector<std::string> numbers = {
        "0", "-0", "0.0", "-0.0", "0e0", "-0e-0", "-0E+5", "0.000", "1", "-1", "1.5", "-1.5", "1e5", "1E5",
        "1e+5", "1e-5", "1e005", "123.456e-2",
        // The edges of the integers.
        "9007199254740992", "9007199254740993", "9007199254740995", "-9007199254740993", "4294967295", "4294967296",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "-18446744073709551616", "123456789012345678901234567890",
        "9007199254740993.0", "9007199254740993e0", "18446744073709551615.0", "18446744073709551616.0",
        "1.8446744073709552e19", "1.8446744073709551e19", "-1e19",
        // The edges of the doubles.
        "1.7976931348623157e308", "1.7976931348623158e308", "-1.7976931348623157e308", "2.2250738585072014e-308",
        "2.2250738585072011e-308", "2.2250738585072012e-308", "4.9406564584124654e-324", "5e-324", "3e-324",
        "2.4703282292062328e-324", "2.4703282292062327e-324", "2.4703282292062327208e-324", "1e-320", "-1e-320",
        "1e-400", "-1e-400", "0e99999999999999999999", "0.0e-99999999999999999999", "1e-99999999999999999999",
        "0." + std::string(330, '0') + "1", "1" + std::string(308, '0'), "1" + std::string(400, '0') + "e-400",
        "0.1", "0.2", "0.30000000000000004", "0.3000000000000000444089209850062616169452667236328125",
        "0.30000000000000001665334536938165", "7.2057594037927933e16", "9.007199254740993e15",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126", "1e23", "8.98846567431158e307",
        "2." + std::string(800, '9'), "123456789e-10", "1.5e3", "1440.0",
        // About the exact products and quotients: mantissas about 2^53, scales about 22.
        "9007199254740992e22", "9007199254740993e22", "9007199254740993e-22", "9007199254740991e-22",
        "4503599627370497.5", "45035996273704975e-1", "1e22", "1e-22", "1e-23", "3e22", "3e-23", "0.1e23",
        "12345678901234567890e-5", "1234567890123456789e-5", "0.00000000000000000000001234", "1.000000000000000000001",
        "-9007199254740993e-3", "2.5e-22", "7e22", "123456789012345.6e7", "-0.0000e-30"};
    for (const std::string& n : numbers) {
        for (const std::string& list : {n, n + "," + n + " , " + n, "1," + n, n + ",2"}) {
            expect_same_read(sidecar_with(list, list, list, list), n);
        }
    }
}

// Each a fault in an otherwise valid list of numbers, or no fault: the
// readers must agree on which, and on the error.
TEST(CollisionSidecarNumbers, MalformedNumbersFailAsTheLibraryFails) {
    const std::vector<std::string> faults = {
        "01", "-01", "00", "1.", "-", "-.5", ".5", "+1", "1e", "1e+", "1E-", "--1", "1..2", "1.2.3", "0x10", "1,",
        ",1", ",", "1,,2", "1 2", "NaN", "nan", "Infinity", "-Infinity", "inf", "1e400", "-1e400", "1e309",
        "1.7976931348623159e308", "\"1\"", "true", "false", "null", "[1]", "[]", "{}", "{\"a\":1}", "\f1", "1\v",
        "1\xc2\xa0", "\x01", "1e5x", "1]", "]", "1/", "1 ", " 1", "\t", "",
        "1e99999999999999999999", "-1e99999999999999999999", "12345678901234567890123e300",
    };
    for (const std::string& f : faults) {
        for (const std::string& list : {f, "1," + f, f + ",2", "1," + f + ",2"}) {
            expect_same_read(sidecar_with(list, "0,1,2", "1,0,0,0", "0"), "pos " + list);
            expect_same_read(sidecar_with("0,0,0", list, "1,0,0,0", "0"), "idx " + list);
            expect_same_read(sidecar_with("0,0,0", "0,1,2", list, "0"), "m " + list);
            expect_same_read(sidecar_with("0,0,0", "0,1,2", "1,0,0,0", list), "prim " + list);
        }
    }
}

// Every prefix of a sidecar full of numbers, every byte of it overwritten,
// and a byte added at the end.
TEST(CollisionSidecarNumbers, TruncatedAndEditedTextsFailAsTheLibraryFails) {
    std::mt19937_64 rng(22);
    const std::string text = sidecar_with(number_list(rng, 12), number_list(rng, 6), number_list(rng, 12),
                                          number_list(rng, 3));
    for (std::size_t cut = 0; cut < text.size(); ++cut) expect_same_read(text.substr(0, cut), "cut " + std::to_string(cut));
    const char replacements[] = {'x', ',', ']', '[', '"', '-', '.', 'e', '0', ' ', '\0', '}'};
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string edited = text;
        edited[at] = replacements[rng() % std::size(replacements)];
        expect_same_read(edited, "edit at " + std::to_string(at) + ": " + edited);
    }
    for (const char extra : {' ', 'x', ']', ',', '1'}) expect_same_read(text + extra, std::string("extra ") + extra);
}

// A flat array at the nesting limit, and numbers in the lists of a document
// nested too deeply.
TEST(CollisionSidecarNumbers, NestingCountsAsBefore) {
    const auto nested = [](std::size_t levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    for (const std::size_t levels : {250u, 251u, 252u, 253u, 254u, 300u}) {
        expect_same_read("{\"prims\":[{\"pos\":[1,2]," "\"x\":" + nested(levels, "1") + "}]}", "levels " + std::to_string(levels));
        expect_same_read("{\"prims\":[{\"pos\":[1," + nested(levels, "1") + "]}]}", "inner levels " + std::to_string(levels));
        expect_same_read(nested(levels, "{\"prims\":[{\"pos\":[1,2]}]}"), "outer levels " + std::to_string(levels));
    }
}

}  // namespace
}  // namespace qz::sim
