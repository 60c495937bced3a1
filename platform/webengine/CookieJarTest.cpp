/*
 * Checks the cookie jar from outside: cookies go in as Set-Cookie header text, and the Cookie
 * header string that comes back is compared whole, so order counts as well as content. Time is
 * passed in as a plain number of seconds, which makes expiry exact without sleeping. The first
 * test covers matching and replacement, the second a round trip through a file.
 */
#include "platform/webengine/CookieJar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace WebEngineImpl;

TEST(CookieJarTest, MatchesDomainPathSecureAndExpiry)
{
    CookieJar jar;
    const long long now = 1700000000;
    jar.SetCookie("http://www.example.com/app/page", "a=1", now, false); // path /app
    jar.SetCookie("http://www.example.com/", "b=2; Domain=.example.com; Path=/", now, false);
    jar.SetCookie("http://www.example.com/", "c=3; Domain=other.com", now, false); // another site
    jar.SetCookie("http://www.example.com/", "d=4; Secure", now, false);           // not over https
    jar.SetCookie("https://www.example.com/", "e=5; Secure; Max-Age=10", now, false);
    jar.SetCookie("http://www.example.com/", "f=6; Expires=Wed, 21 Oct 2015 07:28:00 GMT", now, false);
    jar.SetCookie("http://www.example.com/", "g=7; HttpOnly", now, false);

    EXPECT_EQ(jar.CookiesFor("http://www.example.com/app/x", now, false), "a=1; b=2; g=7");
    // The path /app covers /app/x but not /application: a prefix has to end at a path separator,
    // so a=1 is missing here.
    EXPECT_EQ(jar.CookiesFor("http://www.example.com/application", now, false), "b=2; g=7");
    EXPECT_EQ(jar.CookiesFor("http://shop.example.com/", now, false), "b=2");
    EXPECT_EQ(jar.CookiesFor("https://www.example.com/", now, true), "b=2; e=5");
    // Max-Age=10 set at now is already over at exactly now + 10.
    EXPECT_EQ(jar.CookiesFor("https://www.example.com/", now + 10, true), "b=2");
    EXPECT_EQ(jar.CookiesFor("http://example.org/", now, false), "");

    // Script may neither set nor replace HttpOnly cookies; a past expiry deletes.
    jar.SetCookie("http://www.example.com/", "g=changed", now, true);
    jar.SetCookie("http://www.example.com/", "h=8; HttpOnly", now, true);
    jar.SetCookie("http://www.example.com/", "b=gone; Domain=example.com; Path=/; Max-Age=0", now, false);
    EXPECT_EQ(jar.CookiesFor("http://www.example.com/", now, false), "g=7");
}

TEST(CookieJarTest, SavesPersistentCookiesOnly)
{
    const long long now = 1700000000;
    CookieJar jar;
    jar.SetCookie("http://h.test/", "keep=1; Max-Age=100; HttpOnly", now, false);
    jar.SetCookie("http://h.test/", "session=2", now, false);
    char path[] = "/tmp/cookiejar-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(jar.Save(path, now));

    CookieJar loaded;
    ASSERT_TRUE(loaded.Load(path, now));
    EXPECT_EQ(loaded.CookiesFor("http://h.test/", now, false), "keep=1");
    // The HttpOnly mark has to survive the file too, or script could read the cookie after a
    // restart.
    EXPECT_EQ(loaded.CookiesFor("http://h.test/", now, true), "");
    CookieJar late;
    ASSERT_TRUE(late.Load(path, now + 100));
    EXPECT_EQ(late.CookiesFor("http://h.test/", now + 100, false), "");
    std::remove(path);
}
