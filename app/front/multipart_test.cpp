/*
 * Checks the boundary taken from a content type, and the reader on whole bodies, both with tables
 * of inputs and expected strings. readParts() feeds a body in pieces of a given size and writes
 * what the callbacks receive into one log, so a single comparison covers names, content, order and
 * error. Each body runs in one piece, byte by byte and in sevens, and has to give the same log
 * each time. part() and `end` build bodies for the boundary B0, which readParts() gives to the
 * reader.
 */
#include "app/front/multipart.h"

#include <gtest/gtest.h>

namespace kelvane::app {
namespace {

TEST(MultipartBoundary, FollowsTheMediaTypeRules) {
  // The cases sit on both sides of each rule: 70 characters pass and 71 fail, and a blank is fine
  // inside a boundary but not at its end. The value "q\"" is a well-formed quoted string, yet the
  // quote it contains is no boundary character, so the error comes from the boundary check and not
  // from the parser.
  const struct {
    std::string contentType, boundary;  // the boundary, or "error: " and the message
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; Boundary=\"a b:c?\"", "a b:c?"},
      {"multipart/form-data;charset=utf-8;boundary=x-1", "x-1"},
      {"multipart/form-data ; boundary = \"q\\\"\" ;",
       "error: invalid multipart boundary \"q\\\"\""},
      {"multipart/form-data; boundary=\"" + std::string(70, 'b') + "\"", std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'),
       "error: invalid multipart boundary \"" + std::string(71, 'b') + "\""},
      {"multipart/form-data; boundary=\"ab \"", "error: invalid multipart boundary \"ab \""},
      {"multipart/form-data; boundary=\"\"", "error: invalid multipart boundary \"\""},
      {"multipart/form-data", "error: the content type has no boundary"},
      {"multipart/mixed; boundary=abc", "error: the content type is not multipart/form-data"},
      {"multipart/form-data; boundary=a; BOUNDARY=b",
       "error: invalid media type \"multipart/form-data; boundary=a; BOUNDARY=b\": the parameter "
       "\"boundary\" is given twice"},
      {"multipart/form-data; boundary=\"abc",
       "error: invalid media type \"multipart/form-data; boundary=\\\"abc\": the parameter "
       "\"boundary\" is malformed"},
      {"multipart/form-data; boundary",
       "error: invalid media type \"multipart/form-data; "
       "boundary\": a parameter is malformed"},
      {"form-data; boundary=abc", "error: invalid media type \"form-data; boundary=abc\""},
  };
  for (const auto& c : cases) {
    auto got = multipartBoundary(c.contentType);
    EXPECT_EQ(got ? *got : "error: " + got.error()->message(), c.boundary) << c.contentType;
  }
}

// What the reader reports of a body: per part "name|file name|type:content;", and
// "error: MESSAGE" where it failed.
std::string readParts(std::string_view body, std::size_t piece) {
  // Declared before the reader, whose callbacks write to it by reference.
  std::string log;
  multipartReader reader(
      "B0",
      [&](const httplib::MultipartFormData& part) {
        // Content is appended right behind the colon with nothing between pieces, so the log does
        // not show how the body was cut. The next part's name follows directly, as in "abcimage".
        log += part.name + "|" + part.filename + "|" + part.content_type + ":";
        // A part named "stop" makes the callback decline, which the reader has to turn into an
        // error.
        return part.name != "stop";
      },
      [&](const char* data, std::size_t size) {
        log.append(data, size);
        return true;
      });
  auto err = support::Error();
  // The loop ends at the first error, and finish() is then left out, so the log holds one error at
  // most. substr() shortens the last piece to what is left.
  for (std::size_t at = 0; at < body.size() && !err; at += piece)
    err = reader.feed(body.substr(at, piece));
  if (!err)
    err = reader.finish();
  return err ? log + "error: " + err->message() : log;
}

std::string part(std::string_view headers, std::string_view content) {
  // The line end after the content belongs to the next delimiter and is not part of the content:
  // "x" is reported as "x". Without it the following "--B0" would be read as content. The first
  // part of a body needs no line end before it, because the reader starts as if it had seen one.
  return "--B0\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}

// The line end here already falls into the epilogue and is dropped.
constexpr std::string_view end = "--B0--\r\n";

TEST(MultipartReader, NamesEveryPartOrFails) {
  // The image's content is made of near misses: a line end at the very start, a boundary cut
  // short, a boundary with a letter behind it, and one in the middle of a line. All of it has to
  // come out unchanged.
  const std::string browser = part("Content-Disposition: form-data; name=\"sha256\"", "abc") +
                              part(
                                  "Content-Disposition: form-data; name=\"image\"; "
                                  "filename=\"a.img\"\r\nContent-Type: application/octet-stream",
                                  "\r\n--B\r\n--B0x--B0\r\n") +
                              std::string(end);
  // Where a body fails, `parts` also holds what was reported before the error. The body with
  // "xyz123" yields "xyz", since its last five bytes, "123" and the line end, may still begin a
  // delimiter when the input stops. The header of 8192 x's goes over the limit through the bytes
  // around them.
  const struct {
    std::string body, parts;
  } cases[] = {
      {browser, "sha256||:abcimage|a.img|application/octet-stream:\r\n--B\r\n--B0x--B0\r\n"},
      // What scripts send.
      {part("Content-Disposition: form-data; name=image; filename=a.img", "x") + "--B0--",
       "image|a.img|:x"},
      {part("content-disposition:Form-Data ;FileName = \"a.img\";  NAME=image;", "x") +
           std::string(end),
       "image|a.img|:x"},
      {part("Content-Disposition: form-data; name=\"image\"; filename*=UTF-8''%C3%A9t%C3%A9.img",
            "x") +
           std::string(end),
       "image|\xc3\xa9t\xc3\xa9.img|:x"},
      {part("Content-Disposition: form-data; name=\"image\"; filename*=iso-8859-1'fr'%E9.img; "
            "filename=\"e.img\"",
            "x") +
           std::string(end),
       "image|\xc3\xa9.img|:x"},
      {part("Content-Disposition: form-data; name=\"image\"; filename=\"C:\\fake\\a\\\"b\\\\.img\"",
            "x") +
           std::string(end),
       "image|C:\\fake\\a\"b\\.img|:x"},
      {"preamble\r\n--B0 \t\r\n" + std::string("Content-Disposition: form-data; name=e\r\n\r\n") +
           "\r\n--B0--  epilogue --B0\r\n",
       "e||:"},
      {std::string(end), ""},
      // Parts that cannot be named.
      {part("Content-Disposition: form-data; filename=\"a.img\"", "x") + std::string(end),
       "error: a part has no name: \"form-data; filename=\\\"a.img\\\"\""},
      {part("Content-Disposition: form-data; name=\"\"", "x") + std::string(end),
       "error: a part has no name: \"form-data; name=\\\"\\\"\""},
      {part("Content-Disposition: form-data; name*=UTF-8''image", "x") + std::string(end),
       "error: a part has no name: \"form-data; name*=UTF-8''image\""},
      {part("Content-Type: text/plain", "x") + std::string(end),
       "error: a part has no Content-Disposition"},
      {part("Content-Disposition: attachment; name=\"image\"", "x") + std::string(end),
       "error: a part is not form data: \"attachment; name=\\\"image\\\"\""},
      {part("Content-Disposition: form-data; name=\"a\"; name=\"b\"", "x") + std::string(end),
       "error: invalid Content-Disposition \"form-data; name=\\\"a\\\"; name=\\\"b\\\"\": the "
       "parameter \"name\" is given twice"},
      {part("Content-Disposition: form-data; name=image; filename=a b.img", "x") + std::string(end),
       "error: invalid Content-Disposition \"form-data; name=image; filename=a b.img\": a "
       "parameter is malformed"},
      {part("Content-Disposition: form-data; name=\"image\"; filename*=UTF-16''a", "x") +
           std::string(end),
       "error: the file name's character set \"utf-16\" is not supported"},
      {part("Content-Disposition: form-data; name=\"image\"; filename*=UTF-8''%zz", "x") +
           std::string(end),
       "error: the file name \"UTF-8''%zz\" is malformed"},
      {part("Content-Disposition: form-data;\r\n name=\"image\"", "x") + std::string(end),
       "error: a part header is malformed: \" name=\\\"image\\\"\""},
      {part("Content-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b",
            "x") +
           std::string(end),
       "error: a part has two Content-Disposition headers"},
      {part("Content-Disposition: form-data; name=a\r\nX: " + std::string(8192, 'x'), "x") +
           std::string(end),
       "error: the headers of a part are too long"},
      // Bodies cut short, and a receiver that stops.
      {part("Content-Disposition: form-data; name=a", "xyz123"),
       "a||:xyzerror: the multipart body ends before its closing boundary"},
      {"no boundary at all", "error: the multipart body ends before its closing boundary"},
      {part("Content-Disposition: form-data; name=stop", "x") + std::string(end),
       "stop||:error: the reader of the parts stopped"},
  };
  for (const auto& c : cases) {
    // Single bytes put a cut at every place inside delimiters, headers and line ends. Pieces of
    // seven cut at other places and let one piece hold the end of one element and the start of the
    // next.
    for (std::size_t piece : {c.body.size(), std::size_t{1}, std::size_t{7}})
      EXPECT_EQ(readParts(c.body, piece), c.parts) << c.body << "\nin pieces of " << piece;
  }
}

}  // namespace
}  // namespace kelvane::app
