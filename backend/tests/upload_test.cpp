// Uploads: the multipart reader on its own (split anywhere, malformed framing), and POST /upload
// against the real server: size cap, whitelist, hostile names, and a stored file served back
// byte for byte with the headers that keep a browser from running it.
#include "chat.hpp"
#include "util/multipart.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora::test {
namespace {

namespace mp = backend::multipart;

// One body string per part, appended to as data arrives for that part.
struct Collected {
  std::vector<mp::PartHeaders> parts;
  std::vector<std::string> bodies;
  mp::Reader::Status status = mp::Reader::Status::kMore;
};

// Feeds `body` in pieces of `step` bytes.
Collected readAll(const std::string& boundary, const std::string& body, std::size_t step, mp::Limits limits = {}) {
  Collected c;
  mp::Reader::Callbacks cb;
  // Each new part pushes its headers and an empty body, so onPartData always appends to the
  // current part; returning true lets the reader go on.
  cb.onPartBegin = [&](const mp::PartHeaders& h) {
    c.parts.push_back(h);
    c.bodies.emplace_back();
    return true;
  };
  cb.onPartData = [&](std::string_view d) {
    c.bodies.back().append(d);
    return true;
  };
  cb.onPartEnd = [] { return true; };
  mp::Reader reader(boundary, cb, limits);
  // Feeding stops once the status leaves kMore; substr clips the last piece, so 10 bytes in steps
  // of 3 feed 3, 3, 3 and 1.
  for (std::size_t i = 0; i < body.size() && c.status == mp::Reader::Status::kMore; i += step)
    c.status = reader.feed(std::string_view(body).substr(i, step));
  // The end of input is reported only if the reader still wants more, so it can refuse a body that
  // just stops.
  if (c.status == mp::Reader::Status::kMore) c.status = reader.finish();
  return c;
}

TEST(Multipart, PartsComeOutWholeWhereverTheInputIsSplit) {
  // The payload holds near-delimiters: a CRLF, dashes and the boundary without its CRLF.
  std::string payload = "line1\r\n--bound\r\n-x--boundar\r\nboundary\r\n\0tail";
  // Passing the length keeps the NUL and 0xFF bytes in the payload.
  payload += std::string("\0\xff", 2);
  // The body has a preamble and an epilogue to skip, spaces after the second delimiter before its
  // CRLF, and a filename with escaped quotes.
  std::string body = "preamble to ignore\r\n--boundary\r\n"
                     "Content-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
                     "--boundary  \r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"q\\\".pdf\"\r\n"
                     "Content-Type: application/pdf\r\n\r\n" +
                     payload + "\r\n--boundary--\r\nepilogue";
  // Small steps split delimiters and header lines at every offset; 4096 feeds the whole body at
  // once.
  for (std::size_t step : {1, 2, 3, 7, 13, 64, 4096}) {
    SCOPED_TRACE(step);
    auto c = readAll("boundary", body, step);
    ASSERT_EQ(c.status, mp::Reader::Status::kDone);
    ASSERT_EQ(c.parts.size(), 2u);
    EXPECT_EQ(c.parts[0].name, "note");
    EXPECT_FALSE(c.parts[0].filename);
    EXPECT_EQ(c.bodies[0], "hi");
    EXPECT_EQ(c.parts[1].name, "file");
    // The backslash escapes in the quoted filename are removed.
    EXPECT_EQ(c.parts[1].filename, "a \"q\".pdf");
    EXPECT_EQ(c.parts[1].contentType, "application/pdf");
    EXPECT_EQ(c.bodies[1], payload);
  }
}

TEST(Multipart, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::string body;
  };
  const std::string part = "Content-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n";
  // With boundary "b", each case must end in kError, whether while feeding or at finish.
  const Case cases[] = {
      {"no closing delimiter", "--b\r\n" + part},
      {"nothing but preamble", "just text"},
      {"garbage after a delimiter", "--b\r\n" + part + "--bXY\r\n"},
      {"no Content-Disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nx\r\n--b--"},
      {"no name", "--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--"},
      {"unterminated quote", "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nx\r\n--b--"},
      {"header line without colon", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nbogus\r\n\r\nx\r\n--b--"},
      {"headers over the limit", "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\nx\r\n--b--"},
      {"too many parts", [&] {
         // Seventeen copies of an otherwise valid part.
         std::string s;
         for (int i = 0; i < 17; ++i) s += "--b\r\n" + part;
         return s + "--b--";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readAll("b", c.body, 5).status, mp::Reader::Status::kError);
  }
}

TEST(Multipart, BoundaryComesFromTheContentType) {
  struct Case {
    const char* contentType;
    std::optional<std::string> boundary;
  };
  // Parameter names and the media type match in any case, and a quoted value loses its quotes; a
  // wrong type, an empty value, a quoted value ending in a space and a control character give no
  // boundary.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX", "----WebKitFormBoundaryX"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"application/json", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"trailing \"", std::nullopt},
      {"multipart/form-data; boundary=bad\x01char", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mp::boundaryOf(c.contentType), c.boundary) << c.contentType;
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is refused.
  EXPECT_FALSE(mp::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'a')));
}

class Uploads : public ::testing::Test {
 protected:
  // A 1024-byte cap keeps the size tests small.
  TestServer server{[] {
    ServerSetup s;
    s.rules.uploadMaxBytes = 1024;
    return s;
  }()};
  std::string tenant = server.createTenant("甲公司");
  std::int64_t aliceId = server.createUser(tenant, "alice", "13800000021", "agent", "active", 1);
  std::string alice = server.login("alice");

  // Counts only the regular files in the uploads folder, the ones a stored upload would leave.
  std::size_t storedFiles() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(server.app().dataDir() / "uploads")) n += e.is_regular_file();
    return n;
  }
};

TEST_F(Uploads, RefusedUploadsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::string name, content;
    int status, code;
    const char* message;
  };
  // An oversized body gets HTTP 413 with code 413; the other refusals come as HTTP 200 with code
  // 400 in the envelope.
  const Case cases[] = {
      {"one byte over the cap", "big.pdf", std::string(1025, 'x'), 413, 413, "文件大小不能超过"},
      {"forbidden extension", "run.exe", "MZ", 200, 400, "不支持的文件类型"},
      {"script disguised by case", "page.HTML", "<script>", 200, 400, "不支持的文件类型"},
      {"no extension", "README", "x", 200, 400, "不支持的文件类型"},
      {"path separators", "../../etc/passwd.txt", "x", 200, 400, "文件名无效"},
      {"backslash path", "..\\..\\boot.ini.txt", "x", 200, 400, "文件名无效"},
      {"control character", std::string("a\x01.txt"), "x", 200, 400, "文件名无效"},
      {"empty name", "", "x", 200, 400, "文件名不能为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = upload(server.port(), alice, c.name, c.content);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
  }
  auto noToken = upload(server.port(), "", "a.txt", "x");
  EXPECT_EQ(noToken.status, 401);
  auto plainJson = server.api().post("/upload", {{"file", "x"}}, alice);
  EXPECT_EQ(plainJson.code(), 400);
  const std::string boundary = "zzz";
  // The file is sent under a form field named attachment rather than the one the route reads.
  auto wrongField = httpRequest(server.port(), "POST", "/api/v1/upload", multipartBody(boundary, "a.txt", "x", "attachment"),
                                {{"Authorization", "Bearer " + alice}, {"Content-Type", "multipart/form-data; boundary=zzz"}});
  EXPECT_EQ(wrongField.code(), 400);
  // No refused upload left a file on disk or a row in the table.
  EXPECT_EQ(storedFiles(), 0u);
  EXPECT_EQ(server.scalar("SELECT COUNT(*) FROM uploads WHERE tenant_id = ?1", tenant), "0");
}

TEST_F(Uploads, AStoredFileComesBackByteForByteWithSafeHeaders) {
  std::string binary;
  // 37 is odd, so i*37 mod 256 runs through every byte value over each 256 steps; the 1024 bytes
  // hold each value four times.
  for (int i = 0; i < 1024; ++i) binary.push_back(static_cast<char>((i * 37) & 0xFF));  // exactly the cap
  struct Case {
    std::string name;
    std::string contentType;
    bool attachment;
  };
  // Images and video are expected inline, while PDF and text must come with an attachment
  // disposition.
  const Case cases[] = {
      {"截图.PNG", "image/png", false},
      {"clip.webm", "video/webm", false},
      {"报价单 v2.pdf", "application/pdf", true},
      {"notes.txt", "text/plain; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload(server.port(), alice, c.name, binary);
    ASSERT_EQ(r.code(), 0) << r.body;
    std::string url = r.data()["url"];
    // rfind with position 0 checks only for a prefix.
    EXPECT_EQ(url.rfind("/uploads/", 0), 0u);
    EXPECT_EQ(url.find(c.name), std::string::npos);  // stored under a generated name
    EXPECT_EQ(r.data()["file_name"], c.name);
    EXPECT_EQ(r.data()["file_size"], 1024);

    auto got = httpRequest(server.port(), "GET", url);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, binary);
    EXPECT_EQ(got.headers["content-type"], c.contentType);
    EXPECT_EQ(got.headers["x-content-type-options"], "nosniff");
    auto disposition = got.headers["content-disposition"];
    EXPECT_EQ(disposition.rfind("attachment", 0) == 0, c.attachment) << disposition;

    // The message that carries it takes its name and size from the stored record.
    auto v = openVisitor(server, tenant, "看图");
    // The agent accepts the conversation before sending a message in it.
    ASSERT_EQ(server.api().send("PUT", "/user/sessions/" + v.sessionId + "/accept", "", alice).code(), 0);
    // The file_name and file_size sent here must be ignored in favour of the stored upload's
    // values.
    auto sent = server.api().post("/user/messages",
                                  {{"session_id", v.sessionId}, {"content", "[文件] x"}, {"msg_type", 4}, {"file_url", url},
                                   {"file_name", "spoofed.exe"}, {"file_size", 1}},
                                  alice);
    ASSERT_EQ(sent.code(), 0) << sent.body;
    EXPECT_EQ(sent.data()["file_name"], c.name);
    EXPECT_EQ(sent.data()["file_size"], 1024);
    EXPECT_EQ(v.messages().back()["file_url"], url);
  }
  // An unknown file, a plain and a percent-encoded parent path, and the bare folder must all give
  // 404.
  for (const char* missing : {"/uploads/00000000-0000-4000-8000-000000000000.png", "/uploads/../velmora.db",
                              "/uploads/%2e%2e/velmora.db", "/uploads/"})
    EXPECT_EQ(httpRequest(server.port(), "GET", missing).status, 404) << missing;
}

TEST(UploadCap, TheDefaultCapIsFiftyMegabytes) {
  TestServer server;
  std::string tenant = server.createTenant("甲公司");
  server.createUser(tenant, "alice", "13800000021", "agent");
  std::string alice = server.login("alice");
  // One byte over 50 MiB.
  auto r = upload(server.port(), alice, "big.zip", std::string(50 * 1024 * 1024 + 1, 'z'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.message(), "文件大小不能超过 50MB");
  // The server still answers normal requests after refusing the oversized body.
  EXPECT_EQ(server.api().get("/current-user", alice).code(), 0);  // the service goes on
}

}  // namespace
}  // namespace velmora::test
