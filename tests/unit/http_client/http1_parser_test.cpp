/*
 * Tests the HTTP/1 parser on byte strings alone, without a network. takeResponseHead consumes a
 * head from the front of a buffer, and BodyDecoder::forResponse then chooses from method, status
 * and headers how the body is framed. The decoder takes body bytes out of a buffer and leaves
 * there what comes after the body. Most inputs are fed one byte at a time, so that the result
 * cannot depend on how the network splits the data. Size limits are checked separately for heads,
 * chunk lines, trailers and bodies.
 */
#include "matrix/http/http1_parser.h"

#include <gtest/gtest.h>

using namespace matrix::http1;

namespace {

// For tests that are not about the body limit; their bodies are far too small to reach it.
constexpr qint64 anyLimit = matrix::HttpRequest::defaultBodyLimit;

// Feeds `bytes` one at a time, as the worst split a network can produce.
HeadStatus feedHead(const QByteArray& bytes, ResponseHead& head, QByteArray& buffer)
{
    // The buffer belongs to the caller and keeps what the parser leaves in it. Feeding stops at
    // the first verdict, so the bytes behind a complete head never enter the buffer.
    for (const char c : bytes) {
        buffer += c;
        const HeadStatus status = takeResponseHead(buffer, head);
        if (status != HeadStatus::incomplete)
            return status;
    }
    return HeadStatus::incomplete;
}

struct Decoded {
    BodyDecoder::Status status = BodyDecoder::Status::more;
    QByteArray body;
    QByteArray left; // bytes after the body
};

// Takes the decoder by value: the caller's own stays as it was and can decode the same bytes
// again.
Decoded decodeBytewise(BodyDecoder decoder, const QByteArray& bytes)
{
    Decoded decoded;
    QByteArray buffer;
    qsizetype fed = 0;
    // The status starts as more, so at least one byte is fed even when the body is empty. With a
    // length of zero, the N of "NEXT" goes into the buffer and has to stay there.
    while (fed < bytes.size() && decoded.status == BodyDecoder::Status::more) {
        buffer += bytes[fed++];
        decoded.status = decoder.take(buffer, decoded.body);
    }
    // What follows the body is what the decoder left in the buffer plus what was never fed: "N"
    // and "EXT" in the case of length zero.
    decoded.left = buffer + bytes.sliced(fed);
    return decoded;
}

ResponseHead headWith(int status, matrix::HttpHeaders headers)
{
    ResponseHead head;
    head.status = status;
    head.headers = std::move(headers);
    return head;
}

TEST(Http1Head, ParsedByteByByteWithWireOrderCaseAndTrimmedValues)
{
    // Covers a reason of several words, names in mixed case, a value between tab and spaces, and a
    // header with no value, which is kept as an empty string.
    const QByteArray wire = "HTTP/1.1 404 Not Found Here\r\nX-b: 1\r\ncontent-TYPE:\t text/plain  \r\nX-a:\r\n\r\nbody";
    ResponseHead head;
    QByteArray buffer;
    ASSERT_EQ(feedHead(wire, head, buffer), HeadStatus::complete);
    EXPECT_EQ(head.minorVersion, 1);
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.reasonPhrase, "Not Found Here");
    const matrix::HttpHeaders expected{{"X-b", "1"}, {"content-TYPE", "text/plain"}, {"X-a", ""}};
    EXPECT_EQ(head.headers, expected);
    EXPECT_TRUE(buffer.isEmpty()) << "the byte after the head is fed only once the head is complete";
}

TEST(Http1Head, StatusLinesAndHeaderLines)
{
    struct Case {
        const char* wire;
        HeadStatus status;
        int code;
        const char* reason;
    };
    // The reason may be missing, with or without the space before it. The code needs exactly three
    // digits and 099 is refused as well. A blank line before the status line, a space in a name
    // and a folded line are malformed, not skipped or repaired. The one incomplete case lacks only
    // the empty line that ends a head.
    const Case cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", HeadStatus::complete, 200, "OK"},
        {"HTTP/1.1 204\r\n\r\n", HeadStatus::complete, 204, ""},
        {"HTTP/1.1 204 \r\n\r\n", HeadStatus::complete, 204, ""},
        {"HTTP/1.1 200 OK\nA: b\n\n", HeadStatus::complete, 200, "OK"}, // bare line feeds
        {"HTTP/1.1 200 OK\r\nA: b\r\n", HeadStatus::incomplete, 0, ""},
        {"HTTP/2 200 OK\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 20 OK\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 2000 OK\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 099 Low\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 abc OK\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"ICY 200 OK\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"\r\nHTTP/1.1 200 OK\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", HeadStatus::malformed, 0, ""},
        {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", HeadStatus::malformed, 0, ""},
    };
    for (const Case& c : cases) {
        // A copy that can be changed, as the parser removes the head from the buffer it is given.
        QByteArray buffer = c.wire;
        ResponseHead head;
        EXPECT_EQ(takeResponseHead(buffer, head), c.status) << c.wire;
        // Code and reason mean something only for a complete head; the other rows just fill the
        // columns.
        if (c.status == HeadStatus::complete) {
            EXPECT_EQ(head.status, c.code) << c.wire;
            EXPECT_EQ(head.reasonPhrase, c.reason) << c.wire;
        }
    }
}

TEST(Http1Head, OversizedHeadIsRefusedWithOrWithoutItsEnd)
{
    const QByteArray longHeader = "X-Long: " + QByteArray(maxHeadSize, 'a') + "\r\n";
    // The three inputs are a finished head, one without its closing empty line, and a status line
    // that never ends. The last two must be refused as well, or a server that never finishes its
    // head could make the buffer grow without end.
    for (const QByteArray& wire : {"HTTP/1.1 200 OK\r\n" + longHeader + "\r\n", "HTTP/1.1 200 OK\r\n" + longHeader,
                                   "HTTP/1.1 200 OK" + QByteArray(maxHeadSize, ' ')}) {
        QByteArray buffer = wire;
        ResponseHead head;
        EXPECT_EQ(takeResponseHead(buffer, head), HeadStatus::tooLarge) << wire.size();
    }
    // The status line takes 17 bytes, the name with colon and space 3 and the line ends 4, so the
    // head is 16 bytes shorter than maxHeadSize.
    QByteArray justFits = "HTTP/1.1 200 OK\r\nX: " + QByteArray(maxHeadSize - 40, 'a') + "\r\n\r\n";
    ResponseHead head;
    EXPECT_EQ(takeResponseHead(justFits, head), HeadStatus::complete);
}

TEST(Http1Body, FramingByMethodStatusAndHeaders)
{
    struct Case {
        const char* name;
        QByteArray method;
        int status;
        matrix::HttpHeaders headers;
        QByteArray wire;
        BodyDecoder::Status end;
        QByteArray body;
        QByteArray left;
    };
    // The size E is hexadecimal for 14: three bytes of " in", four of line ends and seven of
    // "chunks.". Line ends inside a chunk are thus data, while the extension and the trailer are
    // dropped.
    const QByteArray chunked = "4;name=value\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\nNEXT";
    // Chunked wins over a length, in any case and as the last of several codings; another coding
    // alone means reading until the close. HEAD, 204 and 304 have no body whatever the length
    // says. In the last case x is already handed out when the missing line end is noticed, and y
    // stays behind.
    const Case cases[] = {
        {"length", "GET", 200, {{"Content-Length", "5"}}, "hello NEXT", BodyDecoder::Status::done, "hello", " NEXT"},
        {"length zero", "GET", 200, {{"Content-Length", "0"}}, "NEXT", BodyDecoder::Status::done, "", "NEXT"},
        {"repeated equal lengths", "GET", 200, {{"Content-Length", "2, 2"}, {"content-length", "2"}}, "okNEXT",
         BodyDecoder::Status::done, "ok", "NEXT"},
        {"chunked, extensions and trailers", "GET", 200, {{"Transfer-Encoding", "chunked"}}, chunked,
         BodyDecoder::Status::done, "Wikipedia in\r\n\r\nchunks.", "NEXT"},
        {"chunked outranks a length", "POST", 200, {{"Content-Length", "3"}, {"Transfer-Encoding", "gzip, CHUNKED"}},
         "2\r\nab\r\n0\r\n\r\n", BodyDecoder::Status::done, "ab", ""},
        {"chunk with bare line feeds", "GET", 200, {{"Transfer-Encoding", "chunked"}}, "1\nx\n0\n\n",
         BodyDecoder::Status::done, "x", ""},
        {"no length: until the close", "GET", 200, {}, "all of it", BodyDecoder::Status::more, "all of it", ""},
        {"coding other than chunked: until the close", "GET", 200, {{"Transfer-Encoding", "gzip"}}, "zz",
         BodyDecoder::Status::more, "zz", ""},
        {"HEAD has none", "HEAD", 200, {{"Content-Length", "5"}}, "NEXT", BodyDecoder::Status::done, "", "NEXT"},
        {"204 has none", "GET", 204, {}, "NEXT", BodyDecoder::Status::done, "", "NEXT"},
        {"304 has none", "GET", 304, {{"Content-Length", "5"}}, "NEXT", BodyDecoder::Status::done, "", "NEXT"},
        {"bad chunk size", "GET", 200, {{"Transfer-Encoding", "chunked"}}, "zz\r\n", BodyDecoder::Status::malformed,
         "", "zz\r\n"},
        {"chunk data without its line end", "GET", 200, {{"Transfer-Encoding", "chunked"}}, "1\r\nxy",
         BodyDecoder::Status::malformed, "x", "y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BodyDecoder> decoder = BodyDecoder::forResponse(c.method, headWith(c.status, c.headers), anyLimit);
        ASSERT_TRUE(decoder);
        const Decoded decoded = decodeBytewise(*decoder, c.wire);
        EXPECT_EQ(decoded.status, c.end);
        EXPECT_EQ(decoded.body, c.body);
        // A body that runs until the close has no end within these bytes, so nothing can be said
        // to follow it.
        if (c.end != BodyDecoder::Status::more) {
            EXPECT_EQ(decoded.left, c.left);
        }
        // The status is still more after the last byte only where nothing but the close ends the
        // body, and the decoder must know this from the head.
        EXPECT_EQ(decoder->endsAtClose(), c.end == BodyDecoder::Status::more);
    }
}

TEST(Http1Body, UnreadableLengthsRefuseTheAnswer)
{
    // Two different lengths contradict each other, unlike the repeated "2, 2" above. Sign, hex
    // prefix and empty value are no plain numbers, and the last one does not fit into 64 bits.
    for (const QByteArray& length : {QByteArray("5, 6"), QByteArray("-1"), QByteArray("0x10"), QByteArray(""),
                                     QByteArray("99999999999999999999")}) {
        const ResponseHead head = headWith(200, {{"Content-Length", length}});
        EXPECT_FALSE(BodyDecoder::forResponse("GET", head, anyLimit)) << length.constData();
        EXPECT_EQ(declaredLength(head.headers), std::nullopt) << length.constData();
    }
    EXPECT_EQ(declaredLength({{"content-length", " 42 "}}), 42);
}

TEST(Http1Body, OversizedChunkLinesAndTrailersAreRefused)
{
    // Gives a new decoder on each call, so the first refusal cannot influence the second.
    const auto chunked = [] {
        return *BodyDecoder::forResponse("GET", headWith(200, {{"Transfer-Encoding", "chunked"}}), anyLimit);
    };
    QByteArray out;
    // A size line of 8194 bytes with no end yet: it must be refused now, not when its line feed
    // arrives.
    QByteArray endlessExtension = "1;" + QByteArray(8 * 1024, 'e');
    EXPECT_EQ(chunked().take(endlessExtension, out), BodyDecoder::Status::malformed);
    // Each trailer line is only 26 bytes long, but 4096 of them make 106496 bytes, so it is their
    // sum that has to be limited.
    QByteArray endlessTrailers = "0\r\n";
    for (int i = 0; i < 4 * 1024; ++i)
        endlessTrailers += "Trailer-Line: 0123456789\r\n";
    EXPECT_EQ(chunked().take(endlessTrailers, out), BodyDecoder::Status::malformed);
}

TEST(Http1Body, NoFramingTakesMoreThanTheLimit)
{
    constexpr qint64 limit = 8;
    struct Case {
        const char* name;
        matrix::HttpHeaders headers;
        QByteArray wire;
        BodyDecoder::Status end;
        QByteArray body; // what was taken before the end
        bool announced;  // refused from the head alone
    };
    const matrix::HttpHeaders chunked{{"Transfer-Encoding", "chunked"}};
    // A length over 8 is refused before a byte is read. A chunk is judged by its size line: 4 and
    // 5 make 9, so "Wiki" stays and nothing of the second chunk is taken. Until the close no size
    // is known beforehand, so the first 8 bytes are handed out and the ninth ends it.
    const Case cases[] = {
        {"length at the limit", {{"Content-Length", "8"}}, "12345678", BodyDecoder::Status::done, "12345678", false},
        {"length beyond it: nothing read", {{"Content-Length", "9"}}, "123456789", BodyDecoder::Status::tooLarge, "",
         true},
        {"huge length", {{"Content-Length", "999999999999999"}}, "1", BodyDecoder::Status::tooLarge, "", true},
        {"chunks adding up to the limit", chunked, "4\r\nWiki\r\n4\r\npedi\r\n0\r\n\r\n", BodyDecoder::Status::done,
         "Wikipedi", false},
        {"a chunk beyond it: refused at its size line", chunked, "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
         BodyDecoder::Status::tooLarge, "Wiki", false},
        {"one huge chunk announced", chunked, "FFFFFFFFFFFF\r\nx", BodyDecoder::Status::tooLarge, "", false},
        {"until the close, at the limit", {}, "12345678", BodyDecoder::Status::more, "12345678", false},
        {"until the close, beyond it", {}, "123456789", BodyDecoder::Status::tooLarge, "12345678", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BodyDecoder> decoder = BodyDecoder::forResponse("GET", headWith(200, c.headers), limit);
        ASSERT_TRUE(decoder);
        // Asked before any byte is fed, so that a caller can refuse the answer on the head alone.
        EXPECT_EQ(decoder->announcedTooLarge(), c.announced);
        const Decoded decoded = decodeBytewise(*decoder, c.wire);
        EXPECT_EQ(decoded.status, c.end);
        EXPECT_EQ(decoded.body, c.body);
        // The same bytes in one piece end the same way.
        QByteArray whole = c.wire;
        QByteArray body;
        // decodeBytewise worked on its own copy, so this decoder has counted nothing yet and still
        // has all 8 bytes of its limit.
        EXPECT_EQ(decoder->take(whole, body), c.end);
        EXPECT_EQ(body, c.body);
    }
}

TEST(Http1Head, ConnectionTokens)
{
    // The tokens are separated by commas and compared without regard to case, as is the header's
    // name. X-Connection merely ends in the same word and must not count.
    const matrix::HttpHeaders headers{{"connection", "Upgrade, CLOSE"}, {"X-Connection", "keep-alive"}};
    EXPECT_TRUE(connectionHasToken(headers, "close"));
    EXPECT_FALSE(connectionHasToken(headers, "keep-alive"));
}

} // namespace
