// The small pieces under the handler: content sniffing, the writer's commit rules, the
// browser launch, and the compiled-in tree.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "curl_memory.hpp"
#include "file_tree.hpp"
#include "log.hpp"
#include "open_browser.hpp"
#include "recording_writer.hpp"
#include "sniff.hpp"

namespace velmora {
namespace {

// Leading whitespace is skipped and tag names match in any case, but the tag must end there
// ("<htmlx>" is text). The webp, mp4 and brotli inputs are built with explicit lengths because
// they hold NUL bytes that a C string would cut short.
TEST(Sniff, JudgesTypeFromFirstBytes) {
    struct Case {
        std::string bytes;
        const char* type;
    } cases[] = {
        {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"  \n<!doctype HTML>", "text/html; charset=utf-8"},
        {"<html lang=\"zh-CN\">", "text/html; charset=utf-8"},
        {"<HEAD>", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"\x89PNG\r\n\x1a\nrest", "image/png"},
        {"\xff\xd8\xff\xe0", "image/jpeg"},
        {"GIF89a..", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
        {"%PDF-1.7", "application/pdf"},
        {"wOF2xxxx", "font/woff2"},
        {"console.log('hi')", "text/plain; charset=utf-8"},
        {std::string("\x1b\x00\x01brotli", 9), "application/octet-stream"},
        {"", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.bytes), c.type) << c.bytes;
}

// Built with true, under which, as the next test shows, the writer holds back its header until the
// first bytes can be sniffed.
class SniffingWriter final : public ResponseWriter {
public:
    SniffingWriter() : ResponseWriter(true) {}
    Headers committed;
    int commits = 0;
    std::string body;

protected:
    // Counts commits, so a test can see when the header went out and that it went out once.
    void commitHeader(int, const Headers& h) override {
        committed = h;
        ++commits;
    }
    bool writeBody(std::string_view b) override {
        body.append(b);
        return true;
    }
    void abortBody() override {}
};

// Without a Content-Type the commit waits for the first write and sniffs it; a given type commits
// at writeHeader and is never replaced; a finish with no body commits without any type.
TEST(ResponseWriter, SniffsOnlyWhenNoTypeWasGiven) {
    SniffingWriter sniffed;
    sniffed.writeHeader(200);
    EXPECT_EQ(sniffed.commits, 0);  // waits for the first bytes
    sniffed.write("<!DOCTYPE html>");
    sniffed.write("<p>");
    sniffed.finish();
    EXPECT_EQ(sniffed.commits, 1);
    EXPECT_EQ(sniffed.committed.get("Content-Type").value_or(""), "text/html; charset=utf-8");

    SniffingWriter given;
    given.header().set("content-type", "application/json");
    given.writeHeader(201);
    EXPECT_EQ(given.commits, 1);
    given.write("<html>");
    EXPECT_EQ(given.committed.get("Content-Type").value_or(""), "application/json");

    SniffingWriter empty;
    empty.writeHeader(204);
    empty.finish();
    EXPECT_EQ(empty.commits, 1);
    EXPECT_FALSE(empty.committed.has("Content-Type"));

    SniffingWriter implicit;  // a write without a status is a 200
    implicit.write("x");
    EXPECT_EQ(implicit.status(), 200);
    implicit.writeHeader(500);  // too late to change
    EXPECT_EQ(implicit.status(), 200);
}

// Lookups ignore case and get returns the first of duplicate fields; set replaces the field under
// the spelling it was given ("x-one"), and remove drops every field of that name.
TEST(Headers, CaseInsensitiveAndOrdered) {
    Headers h;
    h.add("Set-Cookie", "a=1");
    h.add("set-cookie", "b=2");
    h.add("X-One", "1");
    EXPECT_EQ(h.get("SET-COOKIE").value_or(""), "a=1");
    h.set("x-one", "2");
    h.remove("SET-cookie");
    ASSERT_EQ(h.fields().size(), 1u);
    EXPECT_EQ(h.fields()[0], (Headers::Field{"x-one", "2"}));
}

// The opener is a shell script that writes each argument it receives in brackets, one per line.
// The URL holds "$(...)", backticks, quotes and a pipe; if it were passed through a shell, the
// "pwned" file would appear or the argument would split into several lines.
TEST(OpenBrowser, PassesTheUrlAsOneUninterpretedArgument) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("velmora-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::path recorder = dir / "opener";
    fs::path out = dir / "args";
    {
        std::ofstream s(recorder);
        s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" << out.string() << "'\n";
    }
    fs::permissions(recorder, fs::perms::owner_all);

    const std::string url = "https://console.example.test/admin/tenant?a=1&b=$(touch " + (dir / "pwned").string() +
                            ");x `id` 'q' \"w\" | cat";
    testing::internal::CaptureStderr();
    openBrowserWith(recorder.string(), url);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[nav] opening browser: " + url + "\n"), std::string::npos);
    // The log line begins with its date-time stamp, so its first character is a digit.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[0])));  // date-time prefix

    // Waits up to 200 × 10 ms for the script to create the file, then 50 ms more so its writing
    // can finish before reading.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(out);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "[" + url + "]\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));

    // A missing opener is ignored.
    testing::internal::CaptureStderr();
    // Only the log line is checked here; the call must return without the opener existing.
    openBrowserWith((dir / "no-such-opener").string(), "https://x.test/");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[nav] opening browser: https://x.test/"), std::string::npos);
    fs::remove_all(dir);
}

// Splits captured stderr into lines and checks each is "YYYY/MM/DD HH:MM:SS " and its text.
void expectLines(const std::string& out, const std::vector<std::string>& texts) {
    std::vector<std::string> lines;
    // Each pass reads into a new element, so one empty element follows the last line; pop_back
    // removes it.
    for (std::stringstream in(out); std::getline(in, lines.emplace_back());) {}
    lines.pop_back();
    ASSERT_EQ(lines.size(), texts.size()) << out;
    for (size_t i = 0; i < texts.size(); ++i) {
        // The stamp "YYYY/MM/DD HH:MM:SS " is 20 characters, so the text starts at offset 20;
        // index 4 is the first "/" and index 13 the first ":".
        ASSERT_GT(lines[i].size(), 20u);
        EXPECT_EQ(lines[i].substr(20), texts[i]);
        EXPECT_EQ(lines[i][4], '/');
        EXPECT_EQ(lines[i][13], ':');
    }
}

// With no LogWriter alive, each logLine call is already on stderr when it returns.
TEST(Log, LinesAreWrittenAtOnceWithoutAWriter) {
    testing::internal::CaptureStderr();
    logLine("[proxy] GET http://b/api/x body=0");
    logLine("[proxy] http://b/api/x \u2192 200");
    expectLines(testing::internal::GetCapturedStderr(), {"[proxy] GET http://b/api/x body=0", "[proxy] http://b/api/x \u2192 200"});
}

// While a LogWriter lives, lines reach stderr from its side: the first within the sleep, and all 4
// × 500 thread lines plus "last", 2001 in all, once the writer is destroyed at the end of the
// block. next[t] checks that each thread's lines keep their order.
TEST(Log, AWriterWritesLinesOfAllThreadsSoonWholeAndEveryOneByItsEnd) {
    testing::internal::CaptureStderr();
    {
        LogWriter writer;
        logLine("first");
        // Written by the writer within a few milliseconds, without anything else being logged.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        expectLines(testing::internal::GetCapturedStderr(), {"first"});
        testing::internal::CaptureStderr();

        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 500; ++i) logLine("thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        for (auto& th : threads) th.join();
        logLine("last");
    }
    std::string out = testing::internal::GetCapturedStderr();
    // Every line whole, each thread's in its order, "last" after them all.
    std::vector<std::string> lines;
    for (std::stringstream in(out); std::getline(in, lines.emplace_back());) {}
    lines.pop_back();
    ASSERT_EQ(lines.size(), 2001u);
    int next[4] = {0, 0, 0, 0};
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(lines[i].c_str() + 20, "thread %d line %d", &t, &n), 2) << lines[i];
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(n, next[t]++);
    }
    EXPECT_EQ(lines.back().substr(20), "last");

    // Once it has ended, lines are written at once again.
    testing::internal::CaptureStderr();
    logLine("after");
    expectLines(testing::internal::GetCapturedStderr(), {"after"});
}

// A thread keeps the last large block curl freed and hands it out again, never for a request
// larger than the block, and never to another thread.
TEST(CurlMemory, AThreadReusesItsLastLargeBlockOnlyWhereItFits) {
    // One byte over 256 KiB. The block freed on this thread must not be handed to the other
    // thread, and the memset calls show each returned block is usable at its full size.
    constexpr std::size_t kBuffer = 256 * 1024 + 1;
    void* block = curlMalloc(kBuffer);
    ASSERT_NE(block, nullptr);
    curlFree(block);

    void* onOtherThread = nullptr;
    std::thread([&] {
        onOtherThread = curlMalloc(kBuffer);
        std::memset(onOtherThread, 1, kBuffer);
        curlFree(onOtherThread);
    }).join();
    EXPECT_NE(onOtherThread, block);

    // Twice the size cannot fit the kept block, so the thread keeps it and gets a new one.
    void* larger = curlMalloc(2 * kBuffer);
    EXPECT_NE(larger, block);
    std::memset(larger, 2, 2 * kBuffer);

    void* again = curlMalloc(kBuffer);
    EXPECT_EQ(again, block);
    std::memset(again, 3, kBuffer);

    void* small = curlMalloc(64);
    curlFree(small);
    // again is still in use, so the thread holds no block and larger becomes the kept one.
    curlFree(larger);  // kept: the thread holds no block
    void* tiny = curlMalloc(100);
    EXPECT_NE(tiny, larger);  // small requests never take the kept block
    curlFree(tiny);
    void* fits = curlMalloc(kBuffer);
    EXPECT_EQ(fits, larger);
    curlFree(fits);
    curlFree(again);
}

// The built start page must contain "</head>", the only place injection can happen; a directory
// name and an unknown name both read as nothing.
TEST(EmbeddedTree, HoldsTheBuiltStartPage) {
    auto page = embeddedTree().read("frontend/dist/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("</head>"), std::string_view::npos);
    EXPECT_FALSE(embeddedTree().read("frontend/dist").has_value());
    EXPECT_FALSE(embeddedTree().read("frontend/dist/no-such-file").has_value());
}

}  // namespace
}  // namespace velmora
