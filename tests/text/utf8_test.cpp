// Lossy decoding: one U+FFFD per maximal ill-formed subpart, held against
// Python's decoder, which follows the same rule.
#include "text/utf8.hpp"

#include "driver/process.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

using text::decode_utf8_lossy;

// U+FFFD in UTF-8: three bytes, so a replacement can be longer than the bytes it stands for.
const std::string fffd = "\xEF\xBF\xBD";

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        // Goes through unsigned char first. Where char is signed, a byte such as 0xC3 would be
        // negative and index before the digits; this way it gives 12 and 3, so "c3".
        const auto b = static_cast<unsigned char>(c);
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

TEST(DecodeUtf8Lossy, replaces_each_maximal_ill_formed_subpart_once) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"plain ascii\n\r\t", "plain ascii\n\r\t"},
        {std::string("\x00\x7f", 2), std::string("\x00\x7f", 2)},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xA6\xF4\x8F\xBF\xBF",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x90\xA6\xF4\x8F\xBF\xBF"},
        {"f\x80o", "f" + fffd + "o"},
        {"a\xE2\x82", "a" + fffd},
        {"\xE2\x82"
         "a",
         fffd + "a"},
        {"\xED\xA0\x80", fffd + fffd + fffd},  // a surrogate
        {"\xE0\x80\x80", fffd + fffd + fffd},  // overlong
        {"\xF0\x80", fffd + fffd},
        {"\xF4\x90", fffd + fffd},  // above U+10FFFF
        {"\xC0\xAF", fffd + fffd},
        {"\xF0\x9F\x90", fffd},
        {"\xF0\x9F\x90\xF0\x9F\x90\xA6", fffd + "\xF0\x9F\x90\xA6"},
        {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + fffd},
        {"\xF5\xFF\xFE", fffd + fffd + fffd},
    };
    // Compared as hex, so that a failure prints ill-formed bytes readably.
    for (const auto& c : cases) EXPECT_EQ(hex(decode_utf8_lossy(c.bytes)), hex(c.text)) << "input " << hex(c.bytes);
}

TEST(DecodeUtf8Lossy, agrees_with_python_on_every_short_input_and_many_random_ones) {
#ifndef HOOK_CHAIN_PYTHON3
    GTEST_SKIP() << "no python3 this build can start (none found at configure time, or built for another system)";
#else
    // Bytes at the edges of every range the decoder tells apart.
    const std::string alphabet = std::string(
        "\x00\x41\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xe1\xec"
        "\xed\xee\xef\xf0\xf1\xf3\xf4\xf5\xff",
        25);
    // Begins with the empty input. Each round then appends each of the 25 bytes to the strings of
    // the round before, which gives 1 + 25 + 625 + 15,625 = 16,276 inputs.
    std::vector<std::string> inputs{""};
    for (std::size_t length = 1, first = 0; length <= 3; ++length) {
        // Read before the loop below makes the vector grow: from first up to end lie just the
        // strings one byte shorter than this round's.
        const std::size_t end = inputs.size();
        for (std::size_t i = first; i < end; ++i)
            for (const char b : alphabet) inputs.push_back(inputs[i] + b);
        first = end;
    }
    std::mt19937 random(20240611);  // NOLINT(cert-msc51-cpp): a fixed seed makes a failure reproducible
    std::uniform_int_distribution<int> length(1, 16);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> any_byte(0, 255);
    for (int n = 0; n < 5000; ++n) {
        std::string input;
        // About one byte in four comes from the whole range, the rest from the edge bytes, where
        // sequences are more likely to begin and break off.
        for (int i = length(random); i > 0; --i)
            input += random() % 4 == 0 ? static_cast<char>(any_byte(random)) : alphabet[pick(random)];
        inputs.push_back(input);
    }

    std::string request;
    // The leading x keeps the empty input on a line of its own. Python's split() drops blank
    // lines, and each later answer would then be compared with the wrong input.
    for (const auto& input : inputs) request += "x" + hex(input) + "\n";
    // Reads everything before writing anything: the driver writes all input
    // before it starts reading.
    const char* script =
        "import sys\n"
        "for word in sys.stdin.read().split():\n"
        "    print('x' + bytes.fromhex(word[1:]).decode('utf-8', 'replace').encode('utf-8').hex())\n";
    const auto result = driver::run_process({HOOK_CHAIN_PYTHON3, {"-c", script}, {}}, request);
    ASSERT_EQ(result.exit_code, 0) << result.stderr_bytes;

    std::istringstream answers(result.stdout_bytes);
    std::string answer;
    std::size_t mismatches = 0;
    std::size_t compared = 0;
    for (const auto& input : inputs) {
        ASSERT_TRUE(std::getline(answers, answer)) << "python answered only " << compared << " inputs";
        ++compared;
        const std::string ours = "x" + hex(decode_utf8_lossy(input));
        // Replacing changes only ill-formed input, so Python giving the bytes back unchanged means
        // they were well formed.
        EXPECT_EQ(text::is_utf8(input), answer == "x" + hex(input)) << "input " << hex(input);
        // Describes the first ten mismatches and just counts the others, so a broad failure stays
        // readable.
        if (ours != answer && ++mismatches <= 10)
            ADD_FAILURE() << "input " << hex(input) << ": ours " << ours << ", python " << answer;
    }
    EXPECT_EQ(mismatches, 0u);
#endif
}

}  // namespace
