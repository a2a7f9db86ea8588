// Real stdio streams for the XML tests: an anonymous temporary file that holds given bytes for the
// reader, or collects what the writer prints.
#ifndef VELDRITH_TESTS_XML_TEST_FILES_H
#define VELDRITH_TESTS_XML_TEST_FILES_H

#include <cstdio>
#include <string>

class StreamFile {
public:
    // A temporary file holding content, positioned at its start.
    explicit StreamFile(const std::string &content = std::string()) : file_(tmpfile()) {
        if (file_ && !content.empty()) fwrite(content.data(), 1, content.size(), file_);
        if (file_) rewind(file_);
    }
    ~StreamFile() {
        if (file_) fclose(file_);
    }
    StreamFile(const StreamFile &) = delete;
    StreamFile &operator=(const StreamFile &) = delete;

    FILE *get() const { return file_; }

    // Everything in the file, whatever the current position; leaves the position at the start.
    std::string text() const {
        std::string out;
        if (!file_) return out;
        fflush(file_);
        rewind(file_);
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
        rewind(file_);
        return out;
    }

    // What has not been read yet; moves the position to the end.
    std::string rest() const {
        std::string out;
        int c;
        while ((c = fgetc(file_)) != EOF) out.push_back((char)c);
        return out;
    }

private:
    FILE *file_;
};

#endif
