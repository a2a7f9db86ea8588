// IMF-fixdate formatting and parsing with the calendar computed here, so that neither the locale nor
// the TZ setting can change a byte.
#include "http_date.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const day_names[7] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (month 1 to 12).
long long days_from_civil(long long year, int month, int day) {
    // Years are counted from March, so that a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2;
    long long era = (year >= 0 ? year : year - 399) / 400;
    long long year_of_era = year - era * 400;
    // The days before each month, counted from March as 0, are (153 * m + 2) / 5: April starts at
    // day 31, May at day 61.
    long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era is 400 years, or 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01.
    // That date has era 4 and day_of_era 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + day_of_era - 719468;
}

// The inverse of days_from_civil.
void civil_from_days(long long days, long long *year, int *month, int *day) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long day_of_era = days - era * 146097;
    // Takes the leap days out before dividing by 365. Day 1460 is the leap day that ends the
    // fourth year: 1460 - 1 = 1459 gives year 3, where plain division would give 4.
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    long long mp = (5 * day_of_year + 2) / 153;
    *day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = year_of_era + era * 400 + (*month <= 2);
}

// Rounds down where C++ division rounds toward zero: second -1 becomes day -1 with 86399 seconds
// left, which is 23:59:59 on 1969-12-31.
long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly count decimal digits at text.
int read_digits(const char *text, int count, int *value) {
    int v = 0;
    for (int i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return 1;
}

}  // namespace

int format_http_date(time_t seconds, char out[http_date_size]) {
    out[0] = 0;
    long long s = static_cast<long long>(seconds);
    long long days = floor_div(s, 86400);
    long long rest = s - days * 86400;
    long long year;
    int month, day;
    civil_from_days(days, &year, &month, &day);
    // Four digits of year are all the fixed-length text has room for.
    if (year < 0 || year > 9999) return 0;
    // The remainder of a negative day count is negative or zero, hence the added 7: day -1 gives
    // 6, Wednesday.
    int weekday = static_cast<int>(((days % 7) + 7) % 7);
    std::snprintf(out, http_date_size, "%s, %02d %s %04lld %02d:%02d:%02d GMT", day_names[weekday], day,
                  month_names[month - 1], year, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return 1;
}

int parse_http_date(const char *text, time_t *seconds) {
    // "Tue, 15 Dec 2026 08:30:00 GMT": fixed positions throughout.
    if (std::strlen(text) != http_date_size - 1) return 0;
    // The length check above keeps these fixed positions inside the text.
    if (text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || std::strcmp(text + 25, " GMT") != 0)
        return 0;
    int day, year, hour, minute, second;
    if (!read_digits(text + 5, 2, &day) || !read_digits(text + 12, 4, &year) || !read_digits(text + 17, 2, &hour) ||
        !read_digits(text + 20, 2, &minute) || !read_digits(text + 23, 2, &second))
        return 0;
    int month = 0;
    while (month < 12 && std::strncmp(text + 8, month_names[month], 3) != 0) month++;
    // Month 12 means that no name matched; it must be refused before month_days is indexed.
    if (month == 12 || hour > 23 || minute > 59 || second > 59) return 0;
    static const int month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day < 1 || day > month_days[month] || (month == 1 && day == 29 && !leap)) return 0;
    long long days = days_from_civil(year, month + 1, day);
    if (std::strncmp(text, day_names[((days % 7) + 7) % 7], 3) != 0) return 0;
    long long value = days * 86400 + hour * 3600 + minute * 60 + second;
    *seconds = static_cast<time_t>(value);
    return 1;
}
