// The front in --file-server mode over a real folder.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/http_front.h"
#include "front/file_system.h"
#include "test_support.h"

namespace lumo {
namespace {

namespace http = boost::beast::http;

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Response;
namespace fs = std::filesystem;

// Listing entries as RFC 3986 (section 2.3: only ALPHA, DIGIT, "-", ".", "_", "~" stay bare)
// and the HTML text escapes give them, worked out by hand from those rules.
struct HostileName {
  // Raw bytes as they are on disk, not necessarily valid UTF-8. The file's content is the same
  // bytes, which lets a test tell which file it was served.
  std::string name;
  // Percent-encoded, so neither an HTML entity nor a URL scheme can form inside the link.
  std::string href;
  // What the page shows: HTML-escaped, with bytes that mean nothing to HTML left as they are.
  std::string text;
};
// In "a#b?c%41d e" the literal percent sign becomes %25; left bare, %41 would decode to "A" and
// the link would ask for another file. The names contain no slash because a file name cannot.
const HostileName kHostileNames[] = {
    {"javascript&colon;alert(document.domain)", "javascript%26colon%3Balert%28document.domain%29",
     "javascript&amp;colon;alert(document.domain)"},
    {"a&b<c>.txt", "a%26b%3Cc%3E.txt", "a&amp;b&lt;c&gt;.txt"},
    {"\"onmouseover=alert(1) x=\"", "%22onmouseover%3Dalert%281%29%20x%3D%22", "&#34;onmouseover=alert(1) x=&#34;"},
    {"it's <b>bold<b>", "it%27s%20%3Cb%3Ebold%3Cb%3E", "it&#39;s &lt;b&gt;bold&lt;b&gt;"},
    {"a#b?c%41d e", "a%23b%3Fc%2541d%20e", "a#b?c%41d e"},
    {"\xff\xfe\x80.bin", "%FF%FE%80.bin", "\xff\xfe\x80.bin"},
    {"caf\xc3\xa9 ~_-.txt", "caf%C3%A9%20~_-.txt", "caf\xc3\xa9 ~_-.txt"},
    {"mailto:x@y", "mailto%3Ax%40y", "mailto:x@y"},
};

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / fmt::format("lumo-files-{}", getpid());
    // The served folder is one level below base_, so secret.txt and outside sit right beside it
    // and a single ".." would be enough to reach them.
    root_ = base_ / "site";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "dir");
    Write(base_ / "secret.txt", "TOP SECRET");
    Write(root_ / "hello.txt", "hello, world");
    Write(root_ / "sub" / "index.html", "<html>index</html>");
    Write(root_ / "dir" / "plain", "y");
    // Control bytes under a name without an extension: the case for the application/octet-stream
    // type.
    Write(root_ / "blob", std::string("\x01\x02\x03", 3));
    fs::create_directories(root_ / "hostile");
    for (const auto& c : kHostileNames) Write(root_ / "hostile" / c.name, c.name);
    fs::create_directories(base_ / "outside");
    Write(base_ / "outside" / "passwd", "OUTSIDE");
    // Links that leave the folder come first, by absolute target, by relative target and as a
    // folder; the three after them stay inside. A relative target is resolved from the folder
    // holding the link, so "../hello.txt" inside sub is still within the root.
    fs::create_symlink(base_ / "secret.txt", root_ / "secret-link");
    fs::create_symlink("../secret.txt", root_ / "relative-secret-link");
    fs::create_directory_symlink(base_ / "outside", root_ / "outside-link");
    fs::create_symlink(root_ / "hello.txt", root_ / "absolute-inside-link");
    fs::create_symlink("../hello.txt", root_ / "sub" / "up-inside-link");
    fs::create_directory_symlink("sub", root_ / "sub-link");
    opts_.fileServerDir = root_.string();
    opts_.responseHeader = {"X-Over:1"};
    auto s = cmd::TunnelSettingsFromHTTPOptions(opts_, "");
    settings_ = *s;
    // The options and settings are passed by address. They are fixture members declared before
    // front_, so they are destroyed after it.
    auto started = cmd::StartHTTPFront({.opts = &opts_, .settings = &settings_, .portText = ""});
    ASSERT_TRUE(started.has_value());
    front_ = std::move(*started);
  }
  void TearDown() override {
    // The front stops before its folder is deleted from under it.
    front_->Stop();
    fs::remove_all(base_);
  }
  static void Write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

  std::optional<Response> Get(std::string_view target, std::vector<std::string> headers = {},
                              std::string_view method = "GET") {
    // The request is written out by hand so that the target reaches the server byte for byte; a
    // client library could tidy up dot segments or backslashes before sending.
    std::string raw = fmt::format("{} {} HTTP/1.1\r\nHost: files.example\r\n", method, target);
    for (const auto& h : headers) raw += h + "\r\n";
    raw += "\r\n";
    // A HEAD answer states the Content-Length of a body that never follows, so reading it needs to
    // know the method.
    return testing::Get(front_->Address(), raw, method == "HEAD");
  }

  fs::path base_, root_;
  cmd::httpCommandOptions opts_;
  core::TunnelSettings settings_;
  std::unique_ptr<cmd::HTTPFront> front_;
};

TEST_F(FileServerTest, ServesFilesWithTypesValidatorsAndRanges) {
  EXPECT_EQ(front_->AnnounceAddress(), "fs://" + root_.string());
  auto r = Get("/hello.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), "hello, world");
  EXPECT_EQ((*r)[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ((*r)[http::field::accept_ranges], "bytes");
  EXPECT_EQ(r->count("X-Over"), 0u);  // response overrides belong to the proxy
  // Both validators are taken from the server's own answer and sent back in the conditional
  // requests below.
  const std::string etag((*r)[http::field::etag]);
  const std::string modified((*r)[http::field::last_modified]);
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());

  EXPECT_EQ(Get("/blob")->operator[](http::field::content_type), "application/octet-stream");

  auto head = Get("/hello.txt", {}, "HEAD");
  ASSERT_TRUE(head.has_value());
  // "hello, world" is 12 bytes; HEAD reports that size and sends no body.
  EXPECT_EQ((*head)[http::field::content_length], "12");
  EXPECT_TRUE(head->body().empty());

  // Both ends of a range are included, so 0-4 is five bytes.
  auto one = Get("/hello.txt", {"Range: bytes=0-4"});
  EXPECT_EQ(one->result_int(), 206);
  EXPECT_EQ(one->body(), "hello");
  EXPECT_EQ((*one)[http::field::content_range], "bytes 0-4/12");

  // "-5" asks for the last five bytes: 12 - 5 = 7, hence 7-11 and "world" in the second part.
  auto many = Get("/hello.txt", {"Range: bytes=0-1,-5"});
  EXPECT_EQ(many->result_int(), 206);
  const std::string type((*many)[http::field::content_type]);
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The server picks the boundary, so the expected body is built around the one it announced.
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(many->body(), fmt::format("--{0}\r\nContent-Range: bytes 0-1/12\r\nContent-Type: text/plain; "
                                      "charset=utf-8\r\n\r\nhe\r\n--{0}\r\nContent-Range: bytes 7-11/12\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n\r\nworld\r\n--{0}--\r\n",
                                      boundary));

  // The range starts past the end, so the answer is 416 and carries the real size for the client
  // to correct itself.
  auto outside = Get("/hello.txt", {"Range: bytes=50-"});
  EXPECT_EQ(outside->result_int(), 416);
  EXPECT_EQ((*outside)[http::field::content_range], "bytes */12");

  EXPECT_EQ(Get("/hello.txt", {"If-None-Match: " + etag})->result_int(), 304);
  EXPECT_EQ(Get("/hello.txt", {"If-None-Match: \"other\""})->result_int(), 200);
  EXPECT_EQ(Get("/hello.txt", {"If-Modified-Since: " + modified})->result_int(), 304);
  EXPECT_EQ(Get("/hello.txt", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"})->result_int(), 200);
  // A range whose validator no longer matches gets the whole file.
  EXPECT_EQ(Get("/hello.txt", {"Range: bytes=0-1", "If-Range: \"stale\""})->result_int(), 200);
  // With a matching validator the range is honoured; the stale one above turns the request into a
  // plain 200.
  EXPECT_EQ(Get("/hello.txt", {"Range: bytes=0-1", "If-Range: " + etag})->result_int(), 206);
}

TEST_F(FileServerTest, FoldersRedirectIndexOrList) {
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  // Locations are relative to the requested path: "sub/" from /sub gives /sub/, "./" from
  // /sub/index.html gives /sub/, and "../hello.txt" from /hello.txt/ gives /hello.txt. The query
  // string is carried over.
  const Case redirects[] = {
      {"/sub", 301, "sub/"},
      {"/sub?x=1", 301, "sub/?x=1"},
      {"/sub/index.html", 301, "./"},
      {"/hello.txt/", 301, "../hello.txt"},
  };
  for (const auto& c : redirects) {
    auto r = Get(c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->result_int(), c.status) << c.target;
    EXPECT_EQ((*r)[http::field::location], c.location) << c.target;
  }
  auto index = Get("/sub/");
  EXPECT_EQ(index->result_int(), 200);
  EXPECT_EQ(index->body(), "<html>index</html>");

  // This folder has no index.html, so it is listed instead.
  auto listing = Get("/dir/");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->result_int(), 200);
  EXPECT_EQ((*listing)[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_THAT(listing->body(), HasSubstr("<a href=\"plain\">plain</a>\n"));
  auto top = Get("/");
  // Folders are listed with a trailing slash, which spares the visitor the redirect checked above.
  EXPECT_THAT(top->body(), HasSubstr("<a href=\"sub/\">sub/</a>"));
  EXPECT_EQ(Get("/missing")->result_int(), 404);
  EXPECT_EQ(Get("/missing")->body(), "404 page not found\n");
}

TEST_F(FileServerTest, ListingEscapesHostileNamesAndTheirLinksFetchThem) {
  auto listing = Get("/hostile/");
  ASSERT_TRUE(listing.has_value());
  for (const auto& c : kHostileNames) {
    EXPECT_THAT(listing->body(), HasSubstr("<a href=\"" + c.href + "\">" + c.text + "</a>\n")) << c.href;
    // The link is requested exactly as the listing gives it, and the body must be the file's own
    // name, so escaping and decoding are shown to be inverse.
    auto file = Get("/hostile/" + c.href);
    ASSERT_TRUE(file.has_value()) << c.href;
    EXPECT_EQ(file->result_int(), 200) << c.href;
    EXPECT_EQ(file->body(), c.name) << c.href;
  }
}

TEST_F(FileServerTest, LinksResolvingOutsideTheFolderAreMissing) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Links leading outside get the same status and text as a missing file, so the answer does not
  // reveal that the link exists. "/outside-link/passwd" has the link in the middle of the path,
  // not at its end.
  const Case cases[] = {
      {"/secret-link", 404, "404 page not found\n"},
      {"/relative-secret-link", 404, "404 page not found\n"},
      {"/outside-link/", 404, "404 page not found\n"},
      {"/outside-link/passwd", 404, "404 page not found\n"},
      {"/absolute-inside-link", 200, "hello, world"},
      {"/sub/up-inside-link", 200, "hello, world"},
      {"/sub-link/", 200, "<html>index</html>"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->result_int(), c.status) << c.target;
    EXPECT_EQ(r->body(), c.body) << c.target;
  }
  auto listing = Get("/");
  ASSERT_TRUE(listing.has_value());
  EXPECT_THAT(listing->body(), HasSubstr("absolute-inside-link"));
  // "secret-link" is also part of "relative-secret-link", so this one check covers both names.
  EXPECT_THAT(listing->body(), Not(HasSubstr("secret-link")));
  EXPECT_THAT(listing->body(), Not(HasSubstr("outside-link")));

  // A served folder reached through a link of its own is still the folder.
  const fs::path rootLink = base_ / "site-link";
  fs::create_directory_symlink(root_, rootLink);
  // The file system is used directly here, without the front. If the root were not resolved
  // through its own link first, files within it would look as if they lay outside.
  auto files = front::DiskFileSystem(rootLink.string());
  auto info = files->Stat("hello.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 12u);
  EXPECT_FALSE(files->Stat("secret-link").has_value());
}

TEST_F(FileServerTest, ManyRangesMergeOrServeTheWholeFile) {
  std::string big(2 * 1024 * 1024, '\0');
  // Byte i is the letter i % 26, so the content of a range can be worked out from its numbers:
  // offset 10 is "k" and offset 25 is "z".
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Write(root_ / "big.bin", big);

  // 250,000 copies of one byte, the header a visitor could send to multiply the answer.
  std::string flood = "Range: bytes=0-0";
  // At four bytes a copy the header grows to about a megabyte, and it still has to be accepted and
  // answered.
  for (int i = 1; i < 250'000; ++i) flood += ",0-0";
  auto whole = Get("/big.bin", {flood});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->result_int(), 200);
  EXPECT_EQ(whole->body().size(), big.size());

  // Ranges that repeat, touch or overlap become one: 0-0, 1-1 and 2-3 give 0-3, and 10-19 with
  // 15-25 gives 10-25, which is 16 bytes.
  auto merged = Get("/big.bin", {"Range: bytes=0-0,0-0,1-1,2-3,10-19,15-25"});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->result_int(), 206);
  const std::string type((*merged)[http::field::content_type]);
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  // The type is text/plain in spite of the .bin name, as the content is plain letters.
  EXPECT_EQ(merged->body(),
            fmt::format("--{0}\r\nContent-Range: bytes 0-3/2097152\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                        "abcd\r\n--{0}\r\nContent-Range: bytes 10-25/2097152\r\nContent-Type: text/plain; charset=utf-8"
                        "\r\n\r\nklmnopqrstuvwxyz\r\n--{0}--\r\n",
                        boundary));

  // At most 100 separate parts; one more and the file goes whole.
  const auto spread = [](int parts) {
    std::string h = "Range: bytes=0-0";
    // Single bytes ten apart leave gaps between them, so they cannot merge and the number of
    // ranges is the number of parts.
    for (int i = 1; i < parts; ++i) h += fmt::format(",{}-{}", i * 10, i * 10);
    return h;
  };
  auto hundred = Get("/big.bin", {spread(100)});
  ASSERT_TRUE(hundred.has_value());
  EXPECT_EQ(hundred->result_int(), 206);
  // The length must count the boundaries and part headers along with the file bytes.
  EXPECT_EQ(std::stoull(std::string((*hundred)[http::field::content_length])), hundred->body().size());
  std::size_t parts = 0;
  // Each part has one Content-Range header, and the lowercase file content cannot contain that
  // text, so counting the headers counts the parts.
  for (auto at = hundred->body().find("Content-Range: "); at != std::string::npos;
       at = hundred->body().find("Content-Range: ", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, 100u);
  auto tooMany = Get("/big.bin", {spread(101)});
  ASSERT_TRUE(tooMany.has_value());
  EXPECT_EQ(tooMany->result_int(), 200);
  EXPECT_EQ(tooMany->body().size(), big.size());
}

TEST_F(FileServerTest, NoPathReachesOutsideTheFolder) {
  struct Case {
    const char* target;
    int status;
  };
  // Dot segments lead to 404 whether the dots and slashes are plain or percent-encoded. A
  // backslash or a NUL, plain or encoded, makes the request itself bad and gives 400; the last
  // case shows that a following ".." does not cancel the NUL.
  const Case cases[] = {
      {"/../secret.txt", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/%2E%2E%2Fsecret.txt", 404},
      {"/sub/..%2f..%2fsecret.txt", 404},
      {"/sub/../../secret.txt", 404},
      {"/..%5csecret.txt", 400},
      {"/sub\\..\\..\\secret.txt", 400},
      {"/hello.txt%00", 400},
      {"/%00/../secret.txt", 400},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->result_int(), c.status) << c.target;
    // The body is checked as well as the status, so an error answer that carried the file's text
    // would fail too.
    EXPECT_THAT(r->body(), Not(HasSubstr("TOP SECRET"))) << c.target;
  }
  // Dot segments that stay inside are fine.
  EXPECT_EQ(Get("/sub/../hello.txt")->body(), "hello, world");
}

}  // namespace
}  // namespace lumo
