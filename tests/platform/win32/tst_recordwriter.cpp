// The local time of event records, here where time_t may be 32 bits (the
// 32-bit build defines _USE_32BIT_TIME_T): times after January 2038 must
// still come out as their dates.
#include "platform/analytics/RecordWriter.h"

#include <gtest/gtest.h>

#include <ctime>

using platform::analytics::DateTime;
using platform::analytics::RecordWriter;

namespace {

struct TimeCase
{
    long long seconds;
    int milliseconds;
    const char *date; // at noon UTC, the same day in every time zone
};

class LocalTimeText : public ::testing::TestWithParam<TimeCase>
{
};

TEST_P(LocalTimeText, showsTheDate)
{
    const TimeCase time = GetParam();
    DateTime value;
    value.seconds = time.seconds;
    value.milliseconds = time.milliseconds;
    const std::string text = RecordWriter::localTimeText(value);
    ASSERT_EQ(text.size(), 23u) << text;
    EXPECT_EQ(text.substr(0, 10), time.date) << text;
    EXPECT_EQ(text.substr(19), "." + std::string(3 - std::to_string(time.milliseconds).size(), '0')
                                   + std::to_string(time.milliseconds))
        << text;
}

INSTANTIATE_TEST_SUITE_P(Dates, LocalTimeText,
                         ::testing::Values(TimeCase{1735732800LL, 5, "2025-01-01"},     // before 2038
                                           TimeCase{2147428800LL, 999, "2038-01-18"},   // the last 32-bit day
                                           TimeCase{2147515200LL, 0, "2038-01-19"},     // the day it ends
                                           TimeCase{2222510400LL, 123, "2040-06-05"},
                                           TimeCase{4102488000LL, 42, "2100-01-01"},
                                           // Beyond the system's calendar (year 3000): in UTC.
                                           TimeCase{64060588800LL + 43200, 7, "4000-01-01"}));

} // namespace

TEST(LocalTimeText, thisBuildsTimeT)
{
    // Says which case this build is; the dates above hold for both.
    std::printf("time_t has %u bits\n", unsigned(sizeof(std::time_t) * 8));
    SUCCEED();
}
