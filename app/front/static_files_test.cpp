/*
 * Checks the path helpers, the choice of content type and the answers to range and conditional
 * requests. The path and range tests run tables of cases and print the failing input. The
 * serveContent tests go through the serve helper, which builds a request from headers alone and
 * calls the function directly, so no server or socket is involved.
 */
#include "app/front/static_files.h"

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

TEST(CleanSlashPath, ResolvesLexically) {
  // The cases cover a ".." that removes an element, one that has nothing to remove and stays, and
  // one that is dropped at the root.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "."},          {"app.css", "app.css"}, {"fonts/../app.css", "app.css"},
      {"./a//b/", "a/b"}, {"../x", "../x"},       {"a/../../x", "../x"},
      {"/x/../y", "/y"},  {"/../x", "/x"},        {"fonts/..", "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanSlashPath(c.in), c.out) << c.in;
}

TEST(ValidAssetPath, AcceptsOnlyRelativePathsWithoutDotElements) {
  for (std::string_view good : {".", "app.css", "fonts/poppins/OFL.txt"}) {
    EXPECT_TRUE(validAssetPath(good)) << good;
  }
  for (std::string_view bad : {"", "../x", "/x", "x/", "a//b", "a/./b", "a/.."}) {
    EXPECT_FALSE(validAssetPath(bad)) << bad;
  }
}

TEST(ContentType, FollowsTheExtensionThenTheContent) {
  EXPECT_EQ(contentType("app.css", ""), "text/css; charset=utf-8");
  EXPECT_EQ(contentType("logos/x.SVG", ""), "image/svg+xml");
  EXPECT_EQ(contentType("fonts/poppins/Poppins-Regular.ttf", ""), "font/ttf");
  EXPECT_EQ(contentType("fonts/poppins/OFL.txt", ""), "text/plain; charset=utf-8");
  EXPECT_EQ(contentType("a.dir/NOTICE", "plain words\n"), "text/plain; charset=utf-8");
  // The length is given because the bytes begin with a NUL: measured as a C string the content
  // would be empty, and empty content counts as text.
  EXPECT_EQ(contentType("blob", std::string_view("\0\1\2", 3)), "application/octet-stream");
}

// In the default content each digit equals its own offset, so an expected body shows directly
// which bytes were picked. The .txt name fixes the content type that the tests expect.
httplib::Response serve(const httplib::Headers& headers, std::string_view content = "0123456789") {
  httplib::Request r;
  r.method = "GET";
  r.headers = headers;
  httplib::Response w;
  serveContent(w, r, "digits.txt", content);
  return w;
}

TEST(ServeContent, AnswersByteRanges) {
  const struct {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the whole: the whole it is
  };
  for (const auto& c : cases) {
    auto w = serve({{"Range", c.range}});
    EXPECT_EQ(w.status, c.status) << c.range;
    EXPECT_EQ(w.body, c.body) << c.range;
    // An empty expectation means that the header is absent, since get_header_value gives an empty
    // string for a missing one.
    EXPECT_EQ(w.get_header_value("Content-Range"), c.contentRange) << c.range;
  }

  auto whole = serve({});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.get_header_value("Accept-Ranges"), "bytes");
}

TEST(ServeContent, SendsSeveralRangesAsParts) {
  auto w = serve({{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(w.status, 206);
  std::string type = w.get_header_value("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary differs from run to run, so it is read from the header and built into the
  // expected body. The first "=" is the one after "boundary".
  std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(w.body, "--" + boundary +
                        "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n01\r\n--" +
                        boundary +
                        "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; "
                        "charset=utf-8\r\n\r\n56\r\n--" +
                        boundary + "--\r\n");
}

TEST(ServeContent, AnswersConditionsThatNeedNoTagOrTime) {
  EXPECT_EQ(serve({{"If-None-Match", "*"}}).status, 304);
  EXPECT_EQ(serve({{"If-None-Match", "\"abc\""}}).status, 200);
  // With no tag to compare, a named tag fails If-Match but lets If-None-Match through; only "*"
  // turns both results round.
  EXPECT_EQ(serve({{"If-Match", "\"abc\""}}).status, 412);
  EXPECT_EQ(serve({{"If-Match", "*"}}).status, 200);
  // The condition of If-Range cannot hold, so the range is ignored.
  auto w = serve({{"Range", "bytes=0-3"}, {"If-Range", "\"abc\""}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "0123456789");
}

}  // namespace
}  // namespace kelvane::app
