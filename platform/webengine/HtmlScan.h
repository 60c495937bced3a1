// A scan of an HTML document: its title, its scripts, style sheets and images in document order, its
// colours and its visible text as blocks. No tree and no layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WebEngineImpl
{

struct PageResource
{
    enum Kind
    {
        Script,
        StyleSheet,
        Image,
    };
    Kind kind;
    std::string url;        // src or href as written (empty for inline content)
    std::string inlineText; // inline script or <style> text
};

// What a click on a text block does: the onclick script of its element and, for a link, where it leads.
struct BlockAction
{
    size_t block = 0;    // index in PageScan::blocks
    std::string tag;     // lower-case name of the element
    std::string onclick; // the onclick attribute's script; empty when none
    std::string href;    // a link's address as written; empty when not a link
    std::string target;  // a link's target attribute
};

struct PageScan
{
    bool hasTitle = false;
    std::string title;
    std::vector<PageResource> resources;
    std::vector<std::string> blocks; // visible text, white space collapsed, one entry per block
    // Blocks that react to clicks: the text of an element with an onclick attribute, of a link (<a href>)
    // and of an input button with onclick is a block of its own. Ordered by block.
    std::vector<BlockAction> actions;
    bool hasBackground = false;
    uint32_t background = 0; // 0xAARRGGBB
    bool hasTextColour = false;
    uint32_t textColour = 0;
};

PageScan ScanHtml(const std::string& html);
// Plain text shown as one block a line.
PageScan ScanPlainText(const std::string& text);
// "#rgb", "#rrggbb", "rgb(r,g,b)" or a basic colour name; false when not understood.
bool ParseColour(const std::string& text, uint32_t& colour);
// Applies the background(-color) and color of rules for html or body in a style sheet.
void ApplyStyleSheet(const std::string& css, PageScan& scan);
// Decodes the common character references (&amp; &lt; &gt; &quot; &#39; &nbsp; &#N; &#xN;).
std::string DecodeEntities(const std::string& text);

} // namespace WebEngineImpl
