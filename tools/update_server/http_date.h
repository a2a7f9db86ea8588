// HTTP dates in the IMF-fixdate form ("Tue, 15 Dec 2026 08:30:00 GMT"), the only form a server sends.
//
// The update server writes its Date and Last-Modified fields with format_http_date() and reads the date
// form of If-Range with parse_http_date(). Both work on UTC seconds with fixed English names and no
// locale or time zone setting, so the text is the same on every machine. Nothing is allocated; the
// caller owns every buffer.
#ifndef VELDRITH_TOOLS_HTTP_DATE_H
#define VELDRITH_TOOLS_HTTP_DATE_H

#include <ctime>

// Room for an IMF-fixdate and its terminator (29 characters + 1).
const int http_date_size = 30;

// Writes the date of seconds (since the epoch, UTC) into out. 1 on success; 0 for a time outside the
// years 0 to 9999 (out is then empty).
int format_http_date(time_t seconds, char out[http_date_size]);

// Reads an IMF-fixdate, exactly as format_http_date writes it (the day name must fit the date). 1 with
// *seconds set; 0 for anything else. The obsolete forms are not read: the update server only compares
// dates that it sent itself, and a date it cannot read simply does not match.
int parse_http_date(const char *text, time_t *seconds);

#endif
