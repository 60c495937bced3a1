/*
 * Turns HTML, style sheet or plain text into a PageScan: text blocks, click actions, title,
 * colours and a list of resources, without building a document tree. ScanHtml makes one forward
 * pass, using ParseTag for each tag and gathering text in a buffer that is flushed into a block at
 * element boundaries. Style sheets are only listed as resources there; ApplyStyleSheet is a
 * separate step that writes body colours into an existing scan. Malformed input raises no error:
 * an unterminated construct runs to the end of the text, and unknown entities or colours are left
 * as text or ignored.
 */
#include "platform/webengine/HtmlScan.h"

#include "platform/webengine/Url.h"

#include <cctype>
#include <cstdlib>
#include <map>

namespace WebEngineImpl
{

namespace
{

// The no-break space is not included, so one decoded from an entity survives Trim and Collapse.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string Trim(const std::string& text)
{
    size_t b = 0, e = text.size();
    while (b < e && IsSpace(text[b]))
    {
        ++b;
    }
    while (e > b && IsSpace(text[e - 1]))
    {
        --e;
    }
    return text.substr(b, e - b);
}

// A space is written only when a further visible character follows, which drops leading and
// trailing runs without a separate trim: "  a \n b " becomes "a b".
std::string Collapse(const std::string& text)
{
    std::string out;
    bool space = false;
    for (char c : text)
    {
        if (IsSpace(c))
        {
            space = true;
            continue;
        }
        if (space && !out.empty())
        {
            out += ' ';
        }
        space = false;
        out += c;
    }
    return out;
}

// Encodes one code point in one to four bytes. For example 0xA9 gives C2 A9 and 0x2014 gives E2 80
// 94.
void AppendUtf8(std::string& out, unsigned long cp)
{
    // Zero, surrogates and values past the Unicode range have no usable encoding here and become
    // the replacement character, so a numeric entity can't put a NUL or invalid UTF-8 into the
    // output.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        cp = 0xFFFD;
    }
    if (cp < 0x80)
    {
        out += static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

struct Tag
{
    std::string name; // lower case, without '/'
    bool closing = false;
    std::map<std::string, std::string> attributes;
};

// Parses the tag starting at html[pos] == '<'; returns the position after '>'.
size_t ParseTag(const std::string& html, size_t pos, Tag& tag)
{
    size_t i = pos + 1;
    if (i < html.size() && html[i] == '/')
    {
        tag.closing = true;
        ++i;
    }
    size_t nameStart = i;
    while (i < html.size() && !IsSpace(html[i]) && html[i] != '>' && html[i] != '/')
    {
        ++i;
    }
    tag.name = Lower(html.substr(nameStart, i - nameStart));
    // Each pass either skips a separator or consumes an attribute. A stray '=' gives an empty name
    // but is itself consumed below, so the loop always advances.
    while (i < html.size() && html[i] != '>')
    {
        if (IsSpace(html[i]) || html[i] == '/')
        {
            ++i;
            continue;
        }
        size_t attrStart = i;
        while (i < html.size() && !IsSpace(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/')
        {
            ++i;
        }
        std::string name = Lower(html.substr(attrStart, i - attrStart));
        while (i < html.size() && IsSpace(html[i]))
        {
            ++i;
        }
        std::string value;
        if (i < html.size() && html[i] == '=')
        {
            ++i;
            while (i < html.size() && IsSpace(html[i]))
            {
                ++i;
            }
            if (i < html.size() && (html[i] == '"' || html[i] == '\''))
            {
                char quote = html[i++];
                // A quoted value may contain '>' and spaces, so it is searched for its own quote
                // character. With no closing quote it takes the rest of the text, and i then ends
                // one past the size, which the return below brings back into range.
                size_t end = html.find(quote, i);
                if (end == std::string::npos)
                {
                    end = html.size();
                }
                value = html.substr(i, end - i);
                i = end + 1;
            }
            else
            {
                size_t valueStart = i;
                // Unlike in names, '/' does not end an unquoted value, so href=/a/b stays whole.
                while (i < html.size() && !IsSpace(html[i]) && html[i] != '>')
                {
                    ++i;
                }
                value = html.substr(valueStart, i - valueStart);
            }
        }
        // The first of several attributes with the same name wins. Values are stored with their
        // entities already decoded.
        if (!name.empty() && tag.attributes.count(name) == 0)
        {
            tag.attributes[name] = DecodeEntities(value);
        }
    }
    return i < html.size() ? i + 1 : html.size();
}

// Finds the first match at or after from, or npos. Only the text is lowered, so a needle with
// capitals would not match.
size_t FindNoCase(const std::string& text, const std::string& lowerNeedle, size_t from)
{
    for (size_t i = from; i + lowerNeedle.size() <= text.size(); ++i)
    {
        size_t k = 0;
        while (k < lowerNeedle.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) == lowerNeedle[k])
        {
            ++k;
        }
        if (k == lowerNeedle.size())
        {
            return i;
        }
    }
    return std::string::npos;
}

// Tags that separate blocks of text. ScanHtml flushes on both the opening and the closing form, so
// table cells, list items and line breaks each split the text, while tags such as span leave it
// joined. Names must be lower case, as ParseTag makes them.
bool IsBlockTag(const std::string& name)
{
    static const char* const blocks[] = {
        "p",      "div",    "br",    "li",     "ul",   "ol",         "tr",     "table",   "h1",
        "h2",     "h3",     "h4",    "h5",     "h6",   "hr",         "pre",    "section", "article",
        "header", "footer", "nav",   "main",   "form", "blockquote", "dt",     "dd",      "dl",
        "body",   "center", "aside", "figure", "td",   "th",         "button", "option",  "label"};
    for (const char* b : blocks)
    {
        if (name == b)
        {
            return true;
        }
    }
    return false;
}

// An empty type counts as script. Other types, such as JSON data or templates, give false, and
// ScanHtml then drops the element's content.
bool IsScriptType(const std::string& type)
{
    std::string t = Lower(Trim(type));
    return t.empty() || t == "text/javascript" || t == "application/javascript" ||
           t == "application/x-javascript" || t == "text/ecmascript" || t == "application/ecmascript";
}

// Reads "background-color", "background" and "color" declarations.
void ApplyDeclarations(const std::string& declarations, PageScan& scan)
{
    // Declarations are applied in order, so a later valid colour replaces an earlier one, and one
    // that doesn't parse leaves the scan as it was.
    size_t start = 0;
    while (start < declarations.size())
    {
        size_t end = declarations.find(';', start);
        std::string item =
            declarations.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t colon = item.find(':');
        if (colon != std::string::npos)
        {
            std::string name = Lower(Trim(item.substr(0, colon)));
            std::string value = Trim(item.substr(colon + 1));
            // The marker is cut off so that ParseColour sees just the colour: "red !important"
            // becomes "red".
            size_t important = Lower(value).find("!important");
            if (important != std::string::npos)
            {
                value = Trim(value.substr(0, important));
            }
            uint32_t colour;
            if (name == "background-color" || name == "background")
            {
                // For the shorthand, the first word that is a colour.
                std::string word;
                // The whole value is tried first because a colour may itself contain spaces, as in
                // "rgb(1, 2, 3)", which splitting into words would break.
                bool found = ParseColour(value, colour);
                // Runs one step past the last character so that the final word is tried too. In
                // "url(a.png) #fff repeat" the first word fails and "#fff" is taken.
                for (size_t i = 0; !found && i <= value.size(); ++i)
                {
                    if (i == value.size() || IsSpace(value[i]))
                    {
                        found = !word.empty() && ParseColour(word, colour);
                        word.clear();
                    }
                    else
                    {
                        word += value[i];
                    }
                }
                if (found)
                {
                    scan.hasBackground = true;
                    scan.background = colour;
                }
            }
            else if (name == "color" && ParseColour(value, colour))
            {
                scan.hasTextColour = true;
                scan.textColour = colour;
            }
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
}

} // namespace

// Decodes in a single pass and does not read its own output again, so "&amp;lt;" gives "&lt;" and
// not "<". Anything that isn't a known named or a well-formed numeric entity is kept as written.
std::string DecodeEntities(const std::string& text)
{
    if (text.find('&') == std::string::npos)
    {
        return text;
    }
    static const std::map<std::string, unsigned long> named = {
        {"amp", '&'},       {"lt", '<'},       {"gt", '>'},      {"quot", '"'},
        {"apos", '\''},     {"nbsp", 0xA0},    {"copy", 0xA9},   {"reg", 0xAE},
        {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
        // An entity has at most nine characters between '&' and ';'. The limit keeps a lone '&'
        // from pairing with a semicolon far along in the text; "&#x10FFFF;" still fits, with a
        // distance of 9.
        if (semi == std::string::npos || semi - i > 10)
        {
            out += text[i];
            continue;
        }
        std::string name = text.substr(i + 1, semi - i - 1);
        unsigned long cp = 0;
        bool ok = false;
        if (name.size() > 1 && name[0] == '#')
        {
            char* end = nullptr;
            bool hex = name[1] == 'x' || name[1] == 'X';
            const char* digits = name.c_str() + (hex ? 2 : 1);
            cp = std::strtoul(digits, &end, hex ? 16 : 10);
            // At least one digit is needed and nothing may follow the digits, so "&#x;" and
            // "&#12a;" stay literal.
            ok = end != digits && *end == '\0';
        }
        else
        {
            auto it = named.find(name);
            ok = it != named.end();
            cp = ok ? it->second : 0;
        }
        if (!ok)
        {
            // Only the '&' is copied; the following characters are read again as ordinary text.
            out += text[i];
            continue;
        }
        AppendUtf8(out, cp);
        // Moves to the semicolon, which the loop's increment then steps over.
        i = semi;
    }
    return out;
}

// Accepts #rgb, #rrggbb, rgb(), rgba() and a short list of names, ignoring case and outer spaces.
// The result is 0xAARRGGBB with alpha always 0xFF. On false, colour is not written, so callers
// must not read it.
bool ParseColour(const std::string& textIn, uint32_t& colour)
{
    std::string text = Lower(Trim(textIn));
    if (!text.empty() && text[0] == '#')
    {
        std::string hex = text.substr(1);
        for (char c : hex)
        {
            if (!std::isxdigit(static_cast<unsigned char>(c)))
            {
                return false;
            }
        }
        if (hex.size() == 3)
        {
            // Each digit is doubled: "f80" becomes "ff8800", giving 0xFFFF8800.
            hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
        }
        if (hex.size() != 6)
        {
            return false;
        }
        colour = 0xFF000000u | static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        return true;
    }
    if (text.compare(0, 4, "rgb(") == 0 || text.compare(0, 5, "rgba(") == 0)
    {
        size_t open = text.find('(');
        size_t close = text.find(')');
        if (close == std::string::npos)
        {
            return false;
        }
        std::string inner = text.substr(open + 1, close - open - 1);
        int parts[3] = {0, 0, 0};
        size_t start = 0;
        for (int k = 0; k < 3; ++k)
        {
            size_t comma = inner.find(',', start);
            // Only the third component may end without a comma. If a comma does follow it, the
            // rest, such as the alpha of rgba(), is ignored.
            if (comma == std::string::npos && k < 2)
            {
                return false;
            }
            std::string item =
                Trim(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            char* end = nullptr;
            long v = std::strtol(item.c_str(), &end, 10);
            // Requires whole decimal numbers from 0 to 255; percentages and fractions fail because
            // characters remain after the digits.
            if (item.empty() || *end != '\0' || v < 0 || v > 255)
            {
                return false;
            }
            parts[k] = static_cast<int>(v);
            // With no comma this wraps to 0, but that can only happen on the third pass, after
            // which start is no longer used.
            start = comma + 1;
        }
        // "rgb(16, 32, 48)" gives 0xFF102030.
        colour = 0xFF000000u | (static_cast<uint32_t>(parts[0]) << 16) |
                 (static_cast<uint32_t>(parts[1]) << 8) | static_cast<uint32_t>(parts[2]);
        return true;
    }
    static const std::map<std::string, uint32_t> names = {
        {"black", 0x000000},   {"white", 0xFFFFFF},  {"red", 0xFF0000},    {"green", 0x008000},
        {"blue", 0x0000FF},    {"yellow", 0xFFFF00}, {"gray", 0x808080},   {"grey", 0x808080},
        {"silver", 0xC0C0C0},  {"navy", 0x000080},   {"maroon", 0x800000}, {"purple", 0x800080},
        {"teal", 0x008080},    {"orange", 0xFFA500}, {"lime", 0x00FF00},   {"aqua", 0x00FFFF},
        {"fuchsia", 0xFF00FF}, {"olive", 0x808000}};
    auto it = names.find(text);
    if (it == names.end())
    {
        return false;
    }
    colour = 0xFF000000u | it->second;
    return true;
}

// Applies the colours of rules for body or html to a scan that may already hold some. Rules count
// in text order with no regard to specificity, so the last valid colour stands, and a caller with
// several sheets decides the result by the order of its calls.
void ApplyStyleSheet(const std::string& cssIn, PageScan& scan)
{
    // Strip comments, then walk "selectors { declarations }".
    std::string css;
    for (size_t i = 0; i < cssIn.size(); ++i)
    {
        if (cssIn.compare(i, 2, "/*") == 0)
        {
            size_t end = cssIn.find("*/", i + 2);
            // Stops on the closing '/', which the loop's increment passes. An unclosed comment
            // drops the rest of the sheet.
            i = end == std::string::npos ? cssIn.size() : end + 1;
            continue;
        }
        css += cssIn[i];
    }
    size_t pos = 0;
    while (pos < css.size())
    {
        size_t open = css.find('{', pos);
        if (open == std::string::npos)
        {
            break;
        }
        size_t close = css.find('}', open);
        if (close == std::string::npos)
        {
            // A last rule without its brace still counts, up to the end of the text.
            close = css.size();
        }
        std::string selectors = css.substr(pos, open - pos);
        bool matches = false;
        size_t start = 0;
        while (start <= selectors.size())
        {
            size_t comma = selectors.find(',', start);
            std::string selector = Lower(Trim(
                selectors.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            // One match in the list is enough, so "h1, body" applies. The selector must be exactly
            // the element name; "body.dark" or "body p" does not match.
            matches |= selector == "body" || selector == "html";
            if (comma == std::string::npos)
            {
                break;
            }
            start = comma + 1;
        }
        if (matches)
        {
            ApplyDeclarations(css.substr(open + 1, close - open - 1), scan);
        }
        pos = close + 1;
    }
}

// Makes one block of each line that isn't blank. Collapse also removes the '\r' of Windows line
// ends, so "a\r\n\r\nb" gives the blocks "a" and "b". Entities and tags are not interpreted and
// appear as written.
PageScan ScanPlainText(const std::string& text)
{
    PageScan scan;
    size_t start = 0;
    while (start <= text.size())
    {
        size_t end = text.find('\n', start);
        std::string line =
            Collapse(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty())
        {
            scan.blocks.push_back(line);
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return scan;
}

// Walks the text once, with i moving forward in every branch. The text "Go", a link reading "home"
// and the text "now" give three blocks: opening the link flushes "Go", closing it flushes "home"
// with the link's action for block 1, and the flush at the end adds "now".
PageScan ScanHtml(const std::string& html)
{
    PageScan scan;
    std::string block;
    bool inHead = false;
    int hidden = 0; // nesting of elements whose text is not shown
    // Open elements that react to clicks, innermost last; depth counts nested elements of the same name.
    struct OpenAction
    {
        BlockAction action;
        // Lets the right closing tag end the action. For a clickable div holding a plain div, the
        // inner opening raises depth to 1 and the inner closing lowers it to 0, so only the outer
        // closing removes the entry.
        int depth = 0;
    };
    std::vector<OpenAction> clickable;
    // Ends the current block. Blank text adds nothing, so it can be called freely at any boundary.
    // Only the innermost clickable element is recorded, and one that spans several blocks gets an
    // action for each of them.
    auto flush = [&]
    {
        std::string text = Collapse(DecodeEntities(block));
        if (!text.empty())
        {
            if (!clickable.empty())
            {
                scan.actions.push_back(clickable.back().action);
                // Taken before the push below, so it is the index the new block will have.
                scan.actions.back().block = scan.blocks.size();
            }
            scan.blocks.push_back(text);
        }
        block.clear();
    };

    size_t i = 0;
    while (i < html.size())
    {
        char c = html[i];
        if (c != '<')
        {
            size_t next = html.find('<', i);
            if (next == std::string::npos)
            {
                next = html.size();
            }
            if (!inHead && hidden == 0)
            {
                block.append(html, i, next - i);
            }
            i = next;
            continue;
        }
        // Must come before the test for "<!", which ends at the first '>', a character a comment
        // may contain.
        if (html.compare(i, 4, "<!--") == 0)
        {
            size_t end = html.find("-->", i + 4);
            i = end == std::string::npos ? html.size() : end + 3;
            continue;
        }
        if (i + 1 < html.size() && (html[i + 1] == '!' || html[i + 1] == '?'))
        {
            size_t end = html.find('>', i);
            i = end == std::string::npos ? html.size() : end + 1;
            continue;
        }
        // A '<' that can't start a tag is ordinary text, as in "a < b".
        if (i + 1 >= html.size() ||
            !(std::isalpha(static_cast<unsigned char>(html[i + 1])) || html[i + 1] == '/'))
        {
            if (!inHead && hidden == 0)
            {
                block += c;
            }
            ++i;
            continue;
        }
        Tag tag;
        i = ParseTag(html, i, tag);
        const std::string& name = tag.name;
        // The content of these elements is not markup: a script may contain '<' or quoted tags, so
        // everything up to the matching closing tag is taken as one piece. This comes before the
        // head check, so scripts and styles in the head are listed too. Resources keep their
        // document order.
        if (name == "script" || name == "style" || name == "title" || name == "textarea")
        {
            if (tag.closing)
            {
                continue;
            }
            size_t end = FindNoCase(html, "</" + name, i);
            std::string content = html.substr(i, end == std::string::npos ? std::string::npos : end - i);
            // Continues after the '>' of the closing tag, or at the end of the text if either part
            // is absent.
            i = end == std::string::npos ? html.size() : html.find('>', end);
            i = i == std::string::npos ? html.size() : i + 1;
            if (name == "script")
            {
                auto type = tag.attributes.find("type");
                if (type == tag.attributes.end() || IsScriptType(type->second))
                {
                    auto src = tag.attributes.find("src");
                    if (src != tag.attributes.end())
                    {
                        scan.resources.push_back({PageResource::Script, Trim(src->second), ""});
                    }
                    else
                    {
                        scan.resources.push_back({PageResource::Script, "", content});
                    }
                }
            }
            else if (name == "style")
            {
                scan.resources.push_back({PageResource::StyleSheet, "", content});
            }
            else if (name == "title")
            {
                // Later titles are ignored, even when the first was empty.
                if (!scan.hasTitle)
                {
                    scan.hasTitle = true;
                    scan.title = Collapse(DecodeEntities(content));
                }
            }
            else if (!inHead && hidden == 0)
            {
                // The first flush keeps preceding text out of the textarea's block, the second
                // keeps following text out.
                flush();
                block = content;
                flush();
            }
            continue;
        }
        if (name == "head")
        {
            inHead = !tag.closing;
            continue;
        }
        if (name == "body" && !tag.closing)
        {
            // Opening the body also ends the head, for pages that leave out its closing tag;
            // otherwise all their text would be dropped.
            inHead = false;
            uint32_t colour;
            auto bg = tag.attributes.find("bgcolor");
            if (bg != tag.attributes.end() && ParseColour(bg->second, colour))
            {
                scan.hasBackground = true;
                scan.background = colour;
            }
            auto text = tag.attributes.find("text");
            if (text != tag.attributes.end() && ParseColour(text->second, colour))
            {
                scan.hasTextColour = true;
                scan.textColour = colour;
            }
            // Read after bgcolor and text so that the style attribute overrides them. The tag then
            // goes on to the click and block handling below.
            auto style = tag.attributes.find("style");
            if (style != tag.attributes.end())
            {
                ApplyDeclarations(style->second, scan);
            }
        }
        if (name == "link" && !tag.closing)
        {
            auto rel = tag.attributes.find("rel");
            auto href = tag.attributes.find("href");
            if (rel != tag.attributes.end() && href != tag.attributes.end() &&
                Lower(Trim(rel->second)) == "stylesheet")
            {
                scan.resources.push_back({PageResource::StyleSheet, Trim(href->second), ""});
            }
            continue;
        }
        if (name == "img" && !tag.closing)
        {
            auto src = tag.attributes.find("src");
            if (src != tag.attributes.end() && !Trim(src->second).empty())
            {
                scan.resources.push_back({PageResource::Image, Trim(src->second), ""});
            }
            auto alt = tag.attributes.find("alt");
            if (!inHead && hidden == 0 && alt != tag.attributes.end())
            {
                // The spaces keep the alternative text from joining the words around it; flush
                // collapses any extra ones.
                block += " " + alt->second + " ";
            }
            continue;
        }
        if (name == "noscript" || name == "template" || name == "select" || name == "iframe" ||
            name == "object")
        {
            // One counter serves all these names, so text shows again only when every nested one
            // is closed. A stray closing tag can't take it below zero.
            hidden += tag.closing ? (hidden > 0 ? -1 : 0) : 1;
            continue;
        }
        if (!inHead && hidden == 0)
        {
            auto onclick = tag.attributes.find("onclick");
            auto href = tag.attributes.find("href");
            bool isLink = name == "a" && href != tag.attributes.end() && !Trim(href->second).empty();
            if (!tag.closing && name == "input")
            {
                // A button input shows its value; other inputs show nothing.
                auto type = tag.attributes.find("type");
                std::string kind = type == tag.attributes.end() ? "" : Lower(Trim(type->second));
                auto value = tag.attributes.find("value");
                if ((kind == "button" || kind == "submit" || kind == "reset") &&
                    value != tag.attributes.end())
                {
                    // An input has no closing tag, so its action is pushed and popped around a
                    // single flush. Text before it must be flushed first, or it would take on the
                    // button's action.
                    flush();
                    if (onclick != tag.attributes.end())
                    {
                        // The block index 0 is a placeholder that flush replaces.
                        clickable.push_back({{0, name, onclick->second, "", ""}, 0});
                    }
                    block = value->second;
                    flush();
                    if (onclick != tag.attributes.end())
                    {
                        clickable.pop_back();
                    }
                }
                continue;
            }
            if (!tag.closing && (onclick != tag.attributes.end() || isLink))
            {
                // Flushed before the push so that earlier text doesn't become clickable, or keeps
                // the action of the enclosing element.
                flush();
                BlockAction action;
                action.tag = name;
                action.onclick = onclick == tag.attributes.end() ? "" : onclick->second;
                if (isLink)
                {
                    action.href = Trim(href->second);
                    auto target = tag.attributes.find("target");
                    action.target = target == tag.attributes.end() ? "" : Trim(target->second);
                }
                clickable.push_back({action, 0});
                continue;
            }
            // Only the innermost entry is compared, so a closing tag can't remove an outer one
            // while an inner one is open.
            if (!clickable.empty() && clickable.back().action.tag == name)
            {
                OpenAction& open = clickable.back();
                if (!tag.closing)
                {
                    ++open.depth;
                }
                else if (open.depth > 0)
                {
                    --open.depth;
                }
                else
                {
                    // Must run before the pop, since flush takes the action from the top of the
                    // stack.
                    flush();
                    clickable.pop_back();
                    continue;
                }
            }
        }
        if (IsBlockTag(name))
        {
            flush();
        }
    }
    // Text after the last block tag has nothing else to end it.
    flush();
    return scan;
}

} // namespace WebEngineImpl
