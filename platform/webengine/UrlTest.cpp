/*
 * Checks URL resolution through a table of base, reference and expected text, then parsing, host
 * extraction and percent decoding on single examples. The http rows cover dot segments, an empty
 * base path and query replacement, while the local rows expect ".." to remain in the result.
 */
#include "platform/webengine/Url.h"

#include <gtest/gtest.h>

using namespace WebEngineImpl;

TEST(UrlTest, ResolvesReferences)
{
    struct Case
    {
        const char* base;
        const char* reference;
        const char* expected;
    };
    const Case cases[] = {
        {"http://h:81/a/b.html", "c.js", "http://h:81/a/c.js"},
        {"http://h/a/b.html", "../c.js?v=1", "http://h/c.js?v=1"},
        {"http://h/a/b.html", "/../../c.js", "http://h/c.js"},
        {"http://h", "c.js", "http://h/c.js"},
        {"http://h/a/b.html?q", "?r", "http://h/a/b.html?r"},
        {"https://h/a/", "//other/x", "https://other/x"},
        {"http://h/a", "HTTPS://x/y", "HTTPS://x/y"},
        {"file:///srv/site/index.html", "img/a.png", "file:///srv/site/img/a.png"},
        // Base-relative addresses keep their segments, so that ".." is still seen when fetched.
        {"local:pages/index.html", "js/app.js", "local:pages/js/app.js"},
        {"local:index.html", "../x.html", "local:../x.html"},
        {"local:pages/index.html", "/top.css", "local:/top.css"},
    };
    for (const Case& c : cases)
    {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run shows each failing row, named
        // by the streamed base and reference.
        EXPECT_EQ(ResolveUrl(c.base, c.reference), c.expected) << c.base << " + " << c.reference;
    }
}

TEST(UrlTest, ParsesPartsAndHost)
{
    Url url = ParseUrl("HTTP://User@Example.COM:8080/p/q?x=1#frag");
    EXPECT_EQ(url.scheme, "http");
    EXPECT_EQ(url.authority, "User@Example.COM:8080");
    EXPECT_EQ(url.path, "/p/q");
    EXPECT_EQ(url.query, "x=1");
    EXPECT_EQ(url.fragment, "frag");
    EXPECT_EQ(UrlHost(url), "example.com");
    EXPECT_EQ(ParseUrl("a/b:c").scheme, ""); // a colon after a slash is no scheme
    // Hex digits match in either case, while "%zz" and the cut-off "%4" come through unchanged.
    EXPECT_EQ(PercentDecode("%2e%2E/a%20b%zz%4"), "../a b%zz%4");
}
