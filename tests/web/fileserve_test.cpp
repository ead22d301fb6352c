/*
 * Checks the rules for serving files over HTTP by calling the functions directly, without a server
 * or a file on disk. Tables cover range headers, dates, conditional requests and content types;
 * each row gives an input and the exact result expected. The date functions are tested first
 * against fixed values and then used to build the headers for the condition tests, so a fault in
 * them can show up there too.
 */
#include "web/http/fileserve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "web/media.hpp"

namespace telvaro::web::http {
namespace {

using Kind = RangeRequest::Kind;

// Each expected range is a start and a length, not a first and last position: "bytes=0-1023"
// becomes {0, 1024}, and "bytes=9000-" of 10000 bytes becomes {9000, 1000}.
struct RangeCase {
  std::string header;
  std::uint64_t size;
  Kind kind;
  std::vector<ByteRange> ranges;
};

TEST(ParseRange, Table) {
  // A range outside the body is dropped by itself, but one malformed element makes the whole
  // header be ignored: "0-9,200-300" of 100 keeps {0, 10}, while "0-1,junk" gives the whole body.
  // The number with twenty nines doesn't fit in 64 bits and counts as malformed, not as beyond the
  // end. "0-,0-" adds up to 20000 bytes of a 10000-byte file and is therefore answered with the
  // file.
  const RangeCase cases[] = {
      // one range, open and closed
      {"bytes=0-1023", 10000, Kind::partial, {{0, 1024}}},
      {"bytes=0-0", 10000, Kind::partial, {{0, 1}}},
      {"bytes=9000-", 10000, Kind::partial, {{9000, 1000}}},
      {"bytes=9999-", 10000, Kind::partial, {{9999, 1}}},
      // the last byte position is clamped to the end
      {"bytes=5000-99999", 10000, Kind::partial, {{5000, 5000}}},
      // suffix ranges: the final n bytes, the whole body when n exceeds it
      {"bytes=-500", 10000, Kind::partial, {{9500, 500}}},
      {"bytes=-20000", 10000, Kind::partial, {{0, 10000}}},
      // several ranges, optional white space, empty list elements, unit in any case
      {"bytes=0-9, 20-29", 100, Kind::partial, {{0, 10}, {20, 10}}},
      {"Bytes= 0-9 ,, -10", 100, Kind::partial, {{0, 10}, {90, 10}}},
      // ranges beyond the end are dropped; with none left the request can't be satisfied
      {"bytes=0-9,200-300", 100, Kind::partial, {{0, 10}}},
      {"bytes=10000-", 10000, Kind::unsatisfiable, {}},
      {"bytes=10000-20000", 10000, Kind::unsatisfiable, {}},
      {"bytes=-0", 10000, Kind::unsatisfiable, {}},
      // ignored: no header, other units, malformed elements, reversed ends
      {"", 10000, Kind::whole, {}},
      {"items=0-5", 10000, Kind::whole, {}},
      {"bytes=", 10000, Kind::whole, {}},
      {"bytes=abc", 10000, Kind::whole, {}},
      {"bytes=5", 10000, Kind::whole, {}},
      {"bytes=1-x", 10000, Kind::whole, {}},
      {"bytes=500-100", 10000, Kind::whole, {}},
      {"bytes=0-1,junk", 10000, Kind::whole, {}},
      {"bytes=99999999999999999999-", 10000, Kind::whole, {}},
      // overlapping ranges adding up to more than the file are answered with the file
      {"bytes=0-,0-", 10000, Kind::whole, {}},
      // an empty body is always sent whole
      {"bytes=0-", 0, Kind::whole, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " of " + std::to_string(c.size));
    RangeRequest r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.ranges, c.ranges);
  }
}

TEST(ParseRange, TooManyRangesAreIgnored) {
  std::string header = "bytes=";
  // Builds "0-0,1-1" and so on up to "100-100". The 101 single bytes don't overlap and stay far
  // below the size of 1000, so it is their number that gets the header ignored, not their sum.
  for (int i = 0; i < 101; ++i) header += fmt::format("{}{}-{}", i ? "," : "", i, i);
  EXPECT_EQ(parse_range(header, 1000).kind, Kind::whole);
}

TEST(HttpDate, ThreeFormsAndRoundTrip) {
  const std::int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(format_http_date(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Times before 1970 are negative and have to count backwards into the previous day.
  EXPECT_EQ(format_http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // The last second of the last year that fits the format's four digits.
  EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(parse_http_date(format_http_date(1700000000)), 1700000000);
  EXPECT_EQ(parse_http_date(format_http_date(0)), 0);
  struct Case {
    std::string_view text;
    // No value means unreadable. 0 couldn't stand for that, as it is the valid date 1 January
    // 1970.
    std::optional<std::int64_t> want;
  };
  // Two-digit years are placed in a century: 94 is 1994, 70 is 1970 and 00 is 2000. A leap second
  // counts as the following midnight, so 23:59:60 on 29 February 2000 gives 951782400 + 86400 =
  // 951868800. Looseness in names and in the day's digits is accepted, but a wrong zone, an
  // impossible day or time and trailing text are not.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},       // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},      // RFC 850
      {"Sun Nov  6 08:49:37 1994", t},            // asctime
      {"Sun Nov 06 08:49:37 1994", t},            // asctime with a two-digit day
      {" \tSun, 06 Nov 1994 08:49:37 GMT\t", t},  // optional white space around
      {"sun, 06 nov 1994 08:49:37 GMT", t},       // names in any case
      {"Sunday, 06 Nov 1994 08:49:37 GMT", t},    // the whole day name
      {"Sun, 6 Nov 1994 08:49:37 GMT", t},        // a one-digit day
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // 00 is 2000
      {"Tue, 29 Feb 2000 23:59:60 GMT", 951868800},     // leap day, leap second
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},  // only GMT
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},      // no zone
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},    // a two-digit year in IMF-fixdate
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sund, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"1994-11-06", std::nullopt},
      {"784111777", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.want) << c.text;
}

// The name only labels the row in failure messages; the method matters because some conditions
// apply to GET and HEAD alone.
struct ConditionCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  Precondition expected;
};

TEST(Preconditions, Table) {
  const std::int64_t modified = 1700000000;
  const std::string at = format_http_date(modified);
  const std::string before = format_http_date(modified - 60);
  const std::string after = format_http_date(modified + 60);
  // A date equal to the modification time counts as unchanged for both date headers. Entity tags
  // in these rows never match, so If-Match with a tag fails, and If-None-Match with a tag proceeds
  // even beside a date that would have given not_modified. The star matches, which means
  // not_modified for GET but failed for PUT. Unreadable dates are ignored.
  const ConditionCase cases[] = {
      {"no conditions", "GET", {}, Precondition::proceed},
      {"IMS at the modification time",
       "GET",
       {{"If-Modified-Since", at}},
       Precondition::not_modified},
      {"IMS later", "GET", {{"If-Modified-Since", after}}, Precondition::not_modified},
      {"IMS earlier", "GET", {{"If-Modified-Since", before}}, Precondition::proceed},
      {"IMS unreadable", "GET", {{"If-Modified-Since", "soon"}}, Precondition::proceed},
      {"IMS on HEAD", "HEAD", {{"If-Modified-Since", at}}, Precondition::not_modified},
      {"IMS on POST is ignored", "POST", {{"If-Modified-Since", at}}, Precondition::proceed},
      {"IUS earlier fails", "GET", {{"If-Unmodified-Since", before}}, Precondition::failed},
      {"IUS at the time", "GET", {{"If-Unmodified-Since", at}}, Precondition::proceed},
      {"IUS unreadable is ignored", "GET", {{"If-Unmodified-Since", "x"}}, Precondition::proceed},
      {"If-Match star", "GET", {{"If-Match", "*"}}, Precondition::proceed},
      {"If-Match tag never matches", "GET", {{"If-Match", "\"abc\""}}, Precondition::failed},
      {"If-Match wins over IUS",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       Precondition::proceed},
      {"If-None-Match star", "GET", {{"If-None-Match", "*"}}, Precondition::not_modified},
      {"If-None-Match star on PUT", "PUT", {{"If-None-Match", "*"}}, Precondition::failed},
      {"If-None-Match tag overrides IMS",
       "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", after}},
       Precondition::proceed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    EXPECT_EQ(evaluate_preconditions(r, modified), c.expected);
  }
}

// A request without If-Range passes. With it the date must be equal to the second: even a later
// one fails, although If-Modified-Since accepts later dates. Otherwise a client could join parts
// of two versions of a file.
TEST(IfRange, OnlyTheExactDateHolds) {
  const std::int64_t modified = 1700000000;
  struct Case {
    std::optional<std::string> value;
    bool holds;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {format_http_date(modified), true},
      {format_http_date(modified + 1), false},
      {format_http_date(modified - 1), false},
      {"\"etag\"", false},
      {"W/\"etag\"", false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    if (c.value) r.headers.add("If-Range", *c.value);
    EXPECT_EQ(if_range_holds(r, modified), c.holds) << c.value.value_or("(none)");
  }
}

TEST(ContentTypes, ByExtensionThenSniffed) {
  EXPECT_EQ(type_by_extension("/data/posters/7.JPG"), "image/jpeg");
  EXPECT_EQ(type_by_extension("a.jpeg"), "image/jpeg");
  EXPECT_EQ(type_by_extension("a.webp"), "image/webp");
  EXPECT_EQ(type_by_extension("a.png"), "image/png");
  // Only the last path component counts, so a dot in a directory name doesn't give the file a
  // type.
  EXPECT_EQ(type_by_extension("dir.jpg/file"), "");
  EXPECT_EQ(type_by_extension("thumb"), "");
  EXPECT_EQ(sniff_type("\xFF\xD8\xFF\xE0rest"), "image/jpeg");
  EXPECT_EQ(sniff_type("\x89PNG\r\n\x1A\n...."), "image/png");
  // The length is given because the data contains zero bytes, at the first of which a plain
  // literal would end. The type marker "WEBP" comes only after the four size bytes.
  EXPECT_EQ(sniff_type(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(sniff_type("plain text"), "application/octet-stream");
}

// ffprobe calls every MP4 "mov": QuickTime is claimed only for files named .mov.
TEST(MimeFor, ContainerAndExtension) {
  struct Case {
    std::string container, path, type;
  };
  // The container decides first, compared as a whole and in any case: "matroska,webm" is no known
  // name and falls back to video/mp4. The extension matters only for "mov" and "quicktime", so an
  // empty container with a .mov file stays video/mp4, and so does an .mp4 file inside a directory
  // named "v.mov".
  const Case cases[] = {
      {"matroska", "/v/a.mkv", "video/x-matroska"},
      {"MATROSKA", "/v/a.mkv", "video/x-matroska"},
      {"webm", "/v/a.webm", "video/webm"},
      {"mov", "/v/a.mp4", "video/mp4"},
      {"mov", "/v/a.m4v", "video/mp4"},
      {"mov", "/v/noext", "video/mp4"},
      {"mov", "/v.mov/a.mp4", "video/mp4"},
      {"mov", "/v/a.mov", "video/quicktime"},
      {"MOV", "/v/a.MOV", "video/quicktime"},
      {"quicktime", "/v/a.Mov", "video/quicktime"},
      {"avi", "/v/a.avi", "video/mp4"},
      {"", "/v/a.mov", "video/mp4"},
      {"matroska,webm", "/v/a.mkv", "video/mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::mime_for(c.container, c.path), c.type) << c.container << " " << c.path;
  }
}

}  // namespace
}  // namespace telvaro::web::http
