// Cookies of the HTTP message processor: the cookie record's setters, the two lists (outgoing and
// received), the reading of "Cookie:" values and the writing of "Set-Cookie:" lines.
#include "http/http_cookies.h"

#include "http/http_data_processor.h"
#include "http/http_internal.h"
#include "util/words.h"

#include <cstdio>
#include <cstring>

// Stores text into a field of size characters, or rejects it whole when it does not fit.
static int set_cookie_text(char *field, int size, const char *text, const char *function, int log_text) {
    if (!text) text = "";
    // The test is "at least size" because the terminating zero needs a place too: a field of 64
    // takes 63 characters and refuses 64.
    if (std::strlen(text) >= static_cast<size_t>(size)) {
        if (log_text)
            report_error_dash(NOTIFY_RUNTIME, function, "incoming string '%s' too long.", text);
        else
            report_error_dash(NOTIFY_RUNTIME, function, "incoming string too long.");
        return 0;
    }
    std::strcpy(field, text);
    return 1;
}

int xirr_http_cookie::set_key(const char *text) { return set_cookie_text(key, sizeof key, text, REPORT_FUNCTION, 1); }

int xirr_http_cookie::set_domain(const char *text) {
    return set_cookie_text(domain, sizeof domain, text, REPORT_FUNCTION, 1);
}

int xirr_http_cookie::set_value(const char *text) {
    // The value stays out of the log: cookies often carry session tokens.
    return set_cookie_text(value, sizeof value, text, REPORT_FUNCTION, 0);
}

// Reads the link before deleting the record that holds it, and leaves *list null, so the list can
// be filled again after reset().
void xirr_http_data_processor_oline::free_cookie_list(xirr_http_cookie **list) {
    while (*list) {
        xirr_http_cookie *next = (*list)->next_cookie;
        delete *list;
        *list = next;
    }
}

static xirr_http_cookie *find_cookie(xirr_http_cookie *list, const char *name) {
    for (xirr_http_cookie *c = list; c; c = c->next_cookie)
        if (wordcmp(c->key, name)) return c;
    return nullptr;
}

// Keeps one record per name in a list. A known name is overwritten in place and keeps its
// position; a new one goes to the front. Both lists are filled through here.
void xirr_http_data_processor_oline::create_cookie_internal(xirr_http_cookie **list, const char *name,
                                                            const char *value, const char *domain, int max_age,
                                                            int secure) {
    xirr_http_cookie *c = find_cookie(*list, name);
    if (!c) {
        c = new xirr_http_cookie;
        c->next_cookie = *list;
        *list = c;
        c->set_key(name);
    }
    c->set_value(value);
    c->set_domain(domain);
    c->secure = secure;
    c->max_age = max_age;
}

void xirr_http_data_processor_oline::create_outgoing_cookie(const char *name, const char *value, const char *domain,
                                                            int max_age, int secure) {
    create_cookie_internal(&outgoing_cookies, name, value, domain, max_age, secure);
}

// The record stays in the list, because the deletion has to be sent: it is printed with
// "Max-Age=0". Until the list is freed, get_outgoing_cookie_value returns an empty text for this
// name, not null.
void xirr_http_data_processor_oline::destroy_outgoing_cookie(const char *name, const char *domain) {
    // A cookie with an empty value and no lifetime tells the peer to delete it.
    create_cookie_internal(&outgoing_cookies, name, "", domain, 0, 0);
}

const char *xirr_http_data_processor_oline::get_outgoing_cookie_value(const char *name) const {
    xirr_http_cookie *c = find_cookie(outgoing_cookies, name);
    return c ? c->value : nullptr;
}

void xirr_http_data_processor_oline::create_received_cookie(const char *name, const char *value) {
    create_cookie_internal(&received_cookies, name, value, "", 0, 0);
}

void xirr_http_data_processor_oline::destroy_received_cookie(const char *name) {
    // link points at the pointer that leads to the current record, be it the list head or a
    // next_cookie field, so unlinking the first record needs no case of its own.
    for (xirr_http_cookie **link = &received_cookies; *link; link = &(*link)->next_cookie) {
        if (wordcmp((*link)->key, name)) {
            xirr_http_cookie *c = *link;
            *link = c->next_cookie;
            delete c;
            return;
        }
    }
}

const char *xirr_http_data_processor_oline::get_received_cookie_value(const char *name) const {
    xirr_http_cookie *c = find_cookie(received_cookies, name);
    return c ? c->value : nullptr;
}

int xirr_http_data_processor_oline::set_cookie_prefix(const char *text) {
    return set_cookie_text(cookie_prefix, sizeof cookie_prefix, text, "xirr_http_cookie::set_cookie_prefix", 1);
}

// Splits a "Cookie:" value into pairs and stores each through create_received_cookie. With an
// empty prefix, "a=1; b=2" stores a and b and returns 2. A name given twice is counted twice, but
// the later value replaces the earlier one.
int xirr_http_data_processor_oline::extract_received_cookies(const char *text) {
    if (!text) return 0;
    int prefix_length = static_cast<int>(std::strlen(cookie_prefix));
    int count = 0;
    const char *p = text;
    while (*p) {
        // One pair runs to the next blank or semicolon; its first "=" ends the name.
        char pair[Buffer::capacity];
        int n = 0;
        while (*p && *p != ' ' && *p != ';' && n < static_cast<int>(sizeof pair) - 1) pair[n++] = *p++;
        pair[n] = 0;
        while (*p == ' ' || *p == ';') p++;
        // Separators after a pair are already skipped, so an empty pair arises only when the text
        // starts with a blank or a semicolon.
        if (n == 0) continue;
        char *equals = std::strchr(pair, '=');
        const char *pair_value = "";
        // Only the first "=" splits the pair: "t=a=b" gives the name t and the value "a=b". A pair
        // without "=" is stored with an empty value.
        if (equals) {
            *equals = 0;
            pair_value = equals + 1;
        }
        // The pair was cut at its "=", so the prefix is compared with the name alone. With the
        // prefix "x_", "x_id=7" is stored as id with the value 7, and a name without the prefix is
        // passed over.
        if (prefix_length > 0 && !is_abbrev(cookie_prefix, pair)) continue;
        create_received_cookie(pair + prefix_length, pair_value);
        count++;
    }
    return count;
}

void xirr_http_data_processor_oline::print_outgoing_cookies(Buffer &out) { print_cookie_lines_to(out); }

template <class Out>
void xirr_http_data_processor_oline::print_cookie_lines_to(Out &out) {
    // A cookie id with value 7, prefix "x_", domain example.com, max_age 60 and secure set is
    // written as "Set-Cookie: x_id=7; Domain=example.com; Path=/; Max-Age=60; HttpOnly; Secure".
    // The prefix is added here and taken off in extract_received_cookies, so callers use the bare
    // name on both sides.
    for (xirr_http_cookie *c = outgoing_cookies; c; c = c->next_cookie) {
        out.append("Set-Cookie: ");
        out.append(cookie_prefix);
        out.append(c->key);
        out.append("=");
        out.append(c->value);
        out.append(";");
        out.append(" Domain=");
        out.append(c->domain);
        out.append(";");
        out.append(" Path=/;");
        char age[48];
        std::snprintf(age, sizeof age, " Max-Age=%d;", c->max_age);
        out.append(age);
        out.append(" HttpOnly");
        if (c->secure) out.append("; Secure");
        out.append("\r\n");
    }
}

// The template's body is in this source file, so both output types are instantiated here;
// queue_head_end_fields, in another source file, links against the http_head_text one.
template void xirr_http_data_processor_oline::print_cookie_lines_to<Buffer>(Buffer &out);
template void xirr_http_data_processor_oline::print_cookie_lines_to<http_head_text>(http_head_text &out);
