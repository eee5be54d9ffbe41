/*
 * Checks the texts the shell shows for numbers, amounts, durations, times, fight types and deals.
 * The first test runs a table of results beside the texts expected, taking translated words from
 * the catalogue so that it holds in any language. The second fixes the time zone through TZ and
 * calls tzset after each change, because the C library keeps the zone it last read.
 */
#include "tallywick/shell/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "tallywick/shell/i18n.h"

namespace tallywick::format {
namespace {

// U+202F, the narrow no-break space, written as its three UTF-8 bytes.
const std::string NNBSP = "\xE2\x80\xAF";

TEST(Format, NumbersAmountsAndDurations) {
    const std::string dash = i18n::t("common.dash");
    struct Case {
        std::string got, want;
    };
    // Fractions are cut toward zero: 12.9 gives 12 and -12.9 gives -12. The smallest 64-bit
    // integer is included because its negation does not fit the type. Minutes are not turned into
    // hours: 3725 is 62 times 60 plus 5, so "62m 05s". Zero is a real number or amount, but counts
    // as missing for a duration or a time.
    const Case cases[] = {
        {number(1234567), "1" + NNBSP + "234" + NNBSP + "567"},
        {number(999), "999"},
        {number(1000), "1" + NNBSP + "000"},
        {number(-1234), "-1" + NNBSP + "234"},
        {number(12.9), "12"},
        {number(-12.9), "-12"},
        {number(0), "0"},
        {number(std::numeric_limits<std::int64_t>::min()),
         "-9" + NNBSP + "223" + NNBSP + "372" + NNBSP + "036" + NNBSP + "854" + NNBSP + "775" + NNBSP + "808"},
        {number(std::optional<std::int64_t>{}), dash},
        {number(std::optional<double>{}), dash},
        {kamas(0), "0" + NNBSP + "K"},
        {kamas(25000), "25" + NNBSP + "000" + NNBSP + "K"},
        {kamas(std::nullopt), dash},
        {duration(0), dash},
        {duration(std::nullopt), dash},
        {duration(5), "5s"},
        {duration(59), "59s"},
        {duration(60), "1m" + NNBSP + "00s"},
        {duration(3725), "62m" + NNBSP + "05s"},
        {clock(0.0), dash},
        {clock(std::nullopt), dash},
        {date_time(0.0), dash},
        {fight_type(std::string("FIGHT_TYPE_PvM")), i18n::t("fight_type.pvm")},
        {fight_type(std::string("FIGHT_TYPE_PVP_ARENA")), i18n::t("fight_type.arena")},
        {fight_type(std::string("FIGHT_TYPE_SOMETHING")), "SOMETHING"},
        {fight_type(std::string("")), dash},
        {fight_type(std::nullopt), dash},
        {deal_label("both"), i18n::t("deal.both")},
        {deal_label("barter"), "barter"},
        {deal_label(storage::DealKind::fee), i18n::t("deal.fee")},
        {deal_label(storage::DealKind::mixed), i18n::t("deal.mixed")},
        {duration(-5), "-5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // A key without a text is shown as itself, so the comparison above would hold with the bare
    // key on both sides. This makes sure there is a real text.
    EXPECT_NE(i18n::t("fight_type.pvm"), "fight_type.pvm") << "the catalogue must name the type";
}

TEST(Format, TimesAreLocalAndIgnoreTheHostLocale) {
    test::ScopedEnv tz("TZ", "UTC");
    tzset();
    // The fraction shows that seconds are cut and not rounded: 56.9 must give 56.
    const double epoch = 1765791296.9;  // 2025-12-15 09:34:56.9 UTC
    const std::string clock_text = clock(epoch);
    const std::string date_text = date_time(epoch);
    EXPECT_EQ(clock_text, "09:34:56");
    EXPECT_EQ(date_text, "15/12/2025 09:34");
    // A locale with other grouping and date habits changes nothing.
    if (std::setlocale(LC_ALL, "en_US.UTF-8") != nullptr || std::setlocale(LC_ALL, "C.UTF-8") != nullptr) {
        EXPECT_EQ(number(1234567), "1" + NNBSP + "234" + NNBSP + "567");
        EXPECT_EQ(clock(epoch), clock_text);
        EXPECT_EQ(date_time(epoch), date_text);
        // Back to the locale a C program starts in, so that the tests after this one are not
        // affected.
        std::setlocale(LC_ALL, "C");
    }
    {
        // In POSIX notation the offset is what is added to local time to get UTC, so a zone east
        // of Greenwich has a minus sign: 09:34:56 UTC becomes 10:34:56.
        test::ScopedEnv paris("TZ", "CET-1");  // one hour east of UTC, no zone database needed
        tzset();
        EXPECT_EQ(clock(epoch), "10:34:56");
    }
    // The inner TZ ended with its block, but the C library still holds that zone until it is told
    // to read the variable again.
    tzset();
}

}  // namespace
}  // namespace tallywick::format
