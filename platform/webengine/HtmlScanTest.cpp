/*
 * Checks the HTML scanner on small literal inputs, from whole pages down to single colour strings.
 * Markup or CSS goes in as a string and the resulting values are compared exactly, so block
 * boundaries and order matter as much as the text itself. The tests share no state and can run in
 * any order.
 */
#include "platform/webengine/HtmlScan.h"

#include <gtest/gtest.h>

using namespace WebEngineImpl;

TEST(HtmlScanTest, FindsTitleResourcesAndTextBlocksInOrder)
{
    // The text/template script is expected to yield neither a resource nor text, which leaves five
    // resources: link, style, two scripts and the image.
    PageScan scan =
        ScanHtml("<!DOCTYPE html><html><head><TITLE> My &amp; Page </TITLE>"
                 "<link rel=\"Stylesheet\" href=\"a.css\"><style>body{color:red}</style>"
                 "<script src='x.js'></script><script type=\"text/template\"><p>no</p></script>"
                 "</head><body bgcolor=#abc style=\"color: #010203 !important\">"
                 "<!-- hidden --><h1>Head</h1>line <b>one</b>\n  two<br>three"
                 "<script>if (a < b) { document.write('</p>'); }</script>"
                 "<img src=\"i.png\" alt=\"pic\"><noscript>no script</noscript><p>5 &lt; 6&#33;</p>"
                 "</body></html>");
    EXPECT_TRUE(scan.hasTitle);
    EXPECT_EQ(scan.title, "My & Page");
    ASSERT_EQ(scan.resources.size(), 5u);
    EXPECT_EQ(scan.resources[0].kind, PageResource::StyleSheet);
    EXPECT_EQ(scan.resources[0].url, "a.css");
    EXPECT_EQ(scan.resources[1].inlineText, "body{color:red}");
    EXPECT_EQ(scan.resources[2].url, "x.js");
    EXPECT_EQ(scan.resources[3].inlineText, "if (a < b) { document.write('</p>'); }");
    EXPECT_EQ(scan.resources[4].kind, PageResource::Image);
    // Only block elements and br split the text: "line", the bold "one" and "two" join into one
    // block, and the image's alt text joins "three" across the inline script.
    EXPECT_EQ(scan.blocks, (std::vector<std::string>{"Head", "line one two", "three pic", "5 < 6!"}));
    EXPECT_TRUE(scan.hasBackground);
    EXPECT_EQ(scan.background, 0xFFAABBCCu);
    // The style sheet says red, but the body's own style attribute wins, and its "!important" must
    // not spoil the colour.
    EXPECT_EQ(scan.textColour, 0xFF010203u);
}

TEST(HtmlScanTest, ParsesColoursAndStyleSheetRules)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint32_t colour;
    };
    // Short forms double each digit, so #FFF becomes FFFFFF; five digits, a component of 300 and
    // non-hex letters are refused.
    const Case cases[] = {
        {"#336699", true, 0xFF336699}, {"#FFF", true, 0xFFFFFFFF}, {" rgb(1, 2,3) ", true, 0xFF010203},
        {"Navy", true, 0xFF000080},    {"#12345", false, 0},       {"rgb(1,2,300)", false, 0},
        {"transparent", false, 0},     {"#gg0000", false, 0},
    };
    for (const Case& c : cases)
    {
        uint32_t colour = 0;
        EXPECT_EQ(ParseColour(c.text, colour), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ(colour, c.colour) << c.text;
        }
    }

    PageScan scan;
    // Only the last rule may count: the first sits in a comment and .x names neither html nor
    // body. The colour has to be picked out from between the url and no-repeat.
    ApplyStyleSheet(
        "/* body { background: red } */ .x { color: blue } html, BODY { background: url(a.png) #00ff00 "
        "no-repeat; color: #111 }",
        scan);
    EXPECT_EQ(scan.background, 0xFF00FF00u);
    EXPECT_EQ(scan.textColour, 0xFF111111u);
}

TEST(HtmlScanTest, ClickableElementsAreBlocksOfTheirOwn)
{
    PageScan scan =
        ScanHtml("<head><a href=\"no.html\">in head</a></head><body>"
                 "<p>Read <a href=\"more.html\" target=\"_blank\">more</a> now</p>"
                 "<div onclick=\"go(1)\">outer <div>inner</div> tail</div>after"
                 "<button onclick='Launcher.Play()'><b>Play</b></button>"
                 "<input type=button value=\"OK\" onclick=\"ok()\"><input type=text value=\"typed\">"
                 "<a name=\"anchor\">plain</a><a href=\"x\" onclick=\"return false\"></a>"
                 "</body>");
    // The link in the head, the text input and the empty link add no block; the anchor without
    // href gives "plain", but no action.
    EXPECT_EQ(scan.blocks, (std::vector<std::string>{"Read", "more", "now", "outer", "inner", "tail", "after",
                                                     "Play", "OK", "plain"}));
    struct Expected
    {
        size_t block;
        std::string tag, onclick, href, target;
    };
    const Expected expected[] = {
        {1, "a", "", "more.html", "_blank"}, {3, "div", "go(1)", "", ""},
        {4, "div", "go(1)", "", ""}, // the inner div belongs to the outer one
        {5, "div", "go(1)", "", ""},         {7, "button", "Launcher.Play()", "", ""},
        {8, "input", "ok()", "", ""},
    };
    // Stops the test on a count mismatch, since the loop below indexes expected by the position in
    // actions.
    ASSERT_EQ(scan.actions.size(), std::size(expected));
    for (size_t i = 0; i < scan.actions.size(); ++i)
    {
        const BlockAction& a = scan.actions[i];
        EXPECT_EQ(a.block, expected[i].block) << i;
        EXPECT_EQ(a.tag, expected[i].tag) << i;
        EXPECT_EQ(a.onclick, expected[i].onclick) << i;
        EXPECT_EQ(a.href, expected[i].href) << i;
        EXPECT_EQ(a.target, expected[i].target) << i;
    }
}
