// Option extraction from free text, filler-word removal and keyword-list toggling.
#include "util/options.h"

#include "base/notify.h"
#include "util/words.h"
#include "util/words_internal.h"

static const char *skip_space(const char *s) {
    while (word_is_space(*s)) s++;
    return s;
}

// Whether the word at word is the option, under the abbreviation rule of flags.
static int check_string_option(const char *word, const char *option, int flags) {
    // "--force" stands for "-force": the word's first character is not compared here.
    if (option[0] == '-' && word[0] && wordcmp(word + 1, option)) return 1;
    if (flags & OPTION_ABBREVIATE) {
        if (option[0] != '-') return is_abbrev(word, option) ? 1 : 0;
        if (word[0] != '-') return 0;
        // A lone dash would abbreviate every option; it stands only for the option "-".
        if (!word_compare_char(word[1])) return wordcmp(word, option);
        return is_abbrev(word, option) ? 1 : 0;
    }
    return wordcmp(word, option);
}

int extract_string_option(const char *text, Buffer &out, const char *option, int flags) {
    out.clear();
    if (!text || !option) return 0;
    if (!word_compare_char(option[0])) return 0;
    // A line typed with leading blanks still has its first word compared (and kept).
    text = skip_space(text);

    if ((flags & (OPTION_FIRST_WORD | OPTION_ANY_WORD)) && check_string_option(text, option, flags)) {
        if (const char *rest = next_arg(text)) out.append(rest);
        return 1;
    }

    if (flags & (OPTION_LAST_WORD | OPTION_ANY_WORD)) {
        const char *last = last_arg(text);
        if (check_string_option(last, option, flags)) {
            out.append(text);
            int end = int(last - text);
            while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) end--;
            // A text longer than the Buffer was cut before the option: nothing more to cut.
            if (end < out.length) {
                out.text[end] = 0;
                out.length = end;
            }
            return 1;
        }
    }

    if (flags & OPTION_ANY_WORD) {
        out.append_word(text);
        for (const char *word = next_arg(text); word; word = next_arg(word)) {
            if (check_string_option(word, option, flags)) {
                if (const char *rest = next_arg(word)) {
                    out.append_char(' ');
                    out.append(rest);
                }
                return 1;
            }
            out.append_char(' ');
            out.append_word(word);
        }
    }
    return 0;
}

const char *extract_string_flag(const char *text, Buffer &out, const char *option, int *found) {
    if (found) *found = 0;
    if (!text || !text[0]) return nullptr;
    if (!extract_string_option(text, out, option, OPTION_ANY_WORD | OPTION_ABBREVIATE)) return text;
    if (found) *found = 1;
    return out.text[0] ? out.text : nullptr;
}

const char *extract_force_flag(const char *text, Buffer &out, int *found) {
    return extract_string_flag(text, out, "-force", found);
}

void remove_string_chaff(const char *text, Buffer &out, const char *list) {
    out.append(text);
    if (!list) return;
    Buffer cleaned;
    for (const char *word = list; word; word = next_arg(word)) {
        while (extract_string_option(out.text, cleaned, word, OPTION_ANY_WORD)) out = cleaned;
    }
}

const char *add_remove_keyword_line(const char *keyword, char **list) {
    if (!list || !keyword) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "null dest?");
        return nullptr;
    }
    // The keyword is typed by a user: its first word is the first one after any blanks.
    keyword = skip_space(keyword);
    if (!keyword[0]) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "empty keyword.");
        return nullptr;
    }

    if (wordcmp(keyword, "NULL")) {
        if (!*list) return "List is already empty.";
        xirr_string_free(list);
        return "List deleted.";
    }

    const char *old_list = *list ? skip_space(*list) : nullptr;
    Buffer updated;
    if (old_list && multiword_wordcmp(keyword, old_list)) {
        for (const char *word = old_list; word; word = next_arg(word)) {
            if (wordcmp(word, keyword)) continue;
            if (updated.length) updated.append_char(' ');
            updated.append_word(word);
        }
        xirr_string_free(list);
        if (updated.length) *list = xirr_string_dup(updated.text);
        return "Keyword removed.";
    }

    updated.append_word(keyword);
    if (old_list) {
        updated.append_char(' ');
        updated.append(old_list);
    }
    xirr_string_free(list);
    *list = xirr_string_dup(updated.text);
    return "Keyword added.";
}
