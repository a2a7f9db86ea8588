// Fuzzes the XML reader on arbitrary bytes read through a real stdio stream. The input's first 16
// bytes are a script: each byte picks one reader call (read a tag, text, an integer or CDATA, skip an
// element or to the next tag) and the size of the destination array, which is allocated at exactly
// that size so any write past it is caught. The rest of the input is the file; its first line also
// goes through the header check. The script repeats until the file is used up or a
// whole pass reads nothing.
#include "base/notify.h"
#include "xml/xml_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static const int sizes[] = {0, 1, 2, 4, 8, 9, 16, 33, 100, 999, 1000};

static void set_up_log() {
    static bool done = false;
    if (done) return;
    done = true;
    // Notices are built and written as in the launcher, to a log nobody reads.
    xirr_client_set_debug_logfile_name("/dev/null");
}

static void check_tag_stack(const xirr_xml_reader &reader) {
    for (const xirr_xml_tag_stack_entry *e = reader.tag_stack; e; e = e->next)
        if (strlen(e->name) > 999) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up_log();
    const size_t script_length = 16;
    if (size < script_length + 1) return 0;
    const uint8_t *script = data;
    const char *text = (const char *)data + script_length;
    size_t text_length = size - script_length;

    std::string first_line(text, strnlen(text, text_length));
    first_line = first_line.substr(0, first_line.find('\n'));

    FILE *f = fmemopen((void *)text, text_length, "r");
    if (!f) return 0;
    {
        xirr_xml_file_reader reader(f);
        reader.check_xml_header_string(first_line.c_str());
        long position = -1;
        for (int step = 0; !feof(f); step++) {
            // A whole pass of the script that read nothing will read nothing again.
            if (step % (int)script_length == 0) {
                long now = ftell(f);
                if (now == position) break;
                position = now;
            }
            uint8_t op = script[step % script_length];
            int dest_size = sizes[(op >> 3) % (sizeof sizes / sizeof sizes[0])];
            std::vector<char> dest(dest_size > 0 ? dest_size : 1);
            switch (op & 7) {
            case 0:
            case 6: {
                int r = reader.read_tag(dest.data(), dest_size);
                if (r && strlen(dest.data()) >= (size_t)dest_size) abort();
                break;
            }
            case 1: {
                int r = reader.read_data(dest.data(), dest_size);
                if (r && strlen(dest.data()) >= (size_t)dest_size) abort();
                break;
            }
            case 2: {
                int value = 0x5a5a;
                if (!reader.read_data(&value) && value != 0x5a5a) abort();
                break;
            }
            case 3: {
                int n = reader.read_cdata((unsigned char *)dest.data(), dest_size);
                if (n < 0 || n > dest_size) abort();
                break;
            }
            case 4:
                reader.skip_data();
                break;
            case 5:
                reader.skip_chunk();
                break;
            case 7:
                if (dest_size > 0 && reader.read_tag(dest.data(), dest_size)) reader.skip_data();
                break;
            }
            check_tag_stack(reader);
        }
    }
    fclose(f);
    return 0;
}
