#include "common/text_utils.h"
#include "common/value_formatter.h"
#include "test_support/test_locales.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

TEST(TextUtils, TrimRemovesAllWhiteSpace) {
    EXPECT_EQ(common::trim("a b\tc "), "abc");
    EXPECT_EQ(common::trim(" \t\r\n\v\f"), "");
    EXPECT_EQ(common::trim("read id"), "readid");
}

TEST(TextUtils, TruncLongStr) {
    const std::string ten = "0123456789";
    EXPECT_EQ(common::trunc_long_str(ten, 10), ten);
    EXPECT_EQ(common::trunc_long_str(ten, 8), "01234...");
    EXPECT_EQ(common::trunc_long_str(ten, 8).size(), 8u);
    EXPECT_EQ(common::trunc_long_str(ten, 2), ten + "...");
}

TEST(TextUtils, CleanString) {
    EXPECT_EQ(common::clean_string("line\r\r"), "line\r");
    EXPECT_EQ(common::clean_string("\xEF\xBB\xBF\r"), "");
    EXPECT_EQ(common::clean_string("\xEF\xBB\xBFtext"), "text");
    EXPECT_EQ(common::clean_string("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
    EXPECT_EQ(common::clean_string(""), "");
}

TEST(TextUtils, ShortenClassname) {
    EXPECT_EQ(common::shortenClassname("std::vector<std::basic_string<char, std::char_traits<char>, "
                                       "std::allocator<char> >, std::allocator<std::basic_string<char, "
                                       "std::char_traits<char>, std::allocator<char> > > >"),
              "vector<string>");
    EXPECT_EQ(common::shortenClassname("unsigned int"), "unsigned int");
    EXPECT_EQ(common::shortenClassname("class foo::Bar"), "foo::Bar");
    EXPECT_EQ(common::shortenClassname("signed char"), "signed char");
    EXPECT_EQ(common::demangle(typeid(unsigned int).name()), "unsigned int");
    EXPECT_EQ(common::demangle("not-a-mangled-name"), "not-a-mangled-name");
}

TEST(TextUtils, EncodeFloat) {
    EXPECT_EQ(common::encode_float(1.5f, 3), "1.5");
    EXPECT_EQ(common::encode_float(2.0f, 3), "2.0");
    EXPECT_EQ(common::encode_float(-0.0001f, 2), "0.0");
    EXPECT_EQ(common::encode_float(3.0f, 0), "3.");
    EXPECT_EQ(common::encode_float(10.0f, 1), "10.0");
}

TEST(TextUtils, SprintfShortAndLong) {
    EXPECT_EQ(common::Sprintf("%d-%s", 5, "x"), "5-x");
    const std::string a1023(1023, 'a');
    EXPECT_EQ(common::Sprintf("%s", a1023.c_str()), a1023);
    const std::string a1024(1024, 'b');
    EXPECT_EQ(common::Sprintf("%s", a1024.c_str()), a1024);
    const std::string big(5000, 'c');
    EXPECT_EQ(common::Sprintf("<%s>", big.c_str()), "<" + big + ">");
}

TEST(TextUtils, SprintfReportsFormattingFailure) {
    // A wide character that the C locale cannot encode makes vsnprintf fail.
    const wchar_t unencodable[] = {0x100, 0};
    try {
        (void)common::Sprintf("%ls", unencodable);
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error in printf for fmt: '%ls'");
    }
}

// Texts for servers, files and callers keep the C locale's form (a '.', no grouping) whatever the
// host set, through the C library or the C++ global locale; the host's setting stays as it was.
TEST(TextUtils, NumbersKeepTheCLocalesFormUnderEveryHostLocale) {
    std::string why;
    const auto locales = test_support::test_locales(why);
    if (locales.empty()) {
        GTEST_SKIP() << why;
    }
    for (const auto& name : locales) {
        std::locale::global(std::locale(name));
        EXPECT_EQ(',', std::localeconv()->decimal_point[0]) << name << ": the host's setting took effect";
        EXPECT_EQ("60.500000", common::fixed_text(60.5F)) << name;
        EXPECT_EQ("-1234567.1", common::fixed_text(-1234567.125, 1)) << name;
        EXPECT_EQ("7f1e5a", common::integer_text(0x7f1e5aULL, 16)) << name;
        EXPECT_EQ("1234.50 1234567", common::Sprintf("%.2f %'d", 1234.5, 1234567)) << name;
        EXPECT_EQ("1234567.0", common::encode_float(1234567.0F, 2)) << name;
        common::ValueFormatter formatter;
        formatter.m_double_precision = 3;
        formatter.m_fixed = true;
        EXPECT_EQ("1234567.125 0.500000", formatter.Format(1234567.125) + " " + formatter.Format(0.5F)) << name;
        EXPECT_EQ(",", std::string(std::localeconv()->decimal_point)) << name << ": and stays";

        common::ClassicOStringStream out;
        out << 1234567 << ' ' << 0.25 << ' ' << reinterpret_cast<const void*>(0x7f1e5a);
        EXPECT_EQ("1234567 0.25 0x7f1e5a", out.str()) << name;
        double read = 0;
        common::ClassicIStringStream in("1234.5");
        EXPECT_TRUE(in >> read) << name;
        EXPECT_EQ(1234.5, read) << name;

        float value = -1;
        EXPECT_TRUE(common::parse_number("60.5", value)) << name;
        EXPECT_EQ(60.5F, value);
        for (const char* unreadable : {"60,5", "60.5x", " 60.5", "+60.5", "", "1e999"}) {
            EXPECT_FALSE(common::parse_number(unreadable, value)) << name << " '" << unreadable << "'";
            EXPECT_EQ(60.5F, value) << "left untouched";
        }
        std::uint32_t whole = 0;
        EXPECT_FALSE(common::parse_number("-1", whole));
        EXPECT_FALSE(common::parse_number("1.234", whole));
        EXPECT_FALSE(common::parse_number("4294967296", whole));
        EXPECT_TRUE(common::parse_number("4294967295", whole));
        EXPECT_EQ(4294967295U, whole);
    }
    std::locale::global(std::locale::classic());
}
