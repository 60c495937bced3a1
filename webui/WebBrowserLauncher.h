#pragma once

#include <functional>
#include <string>
#include <vector>

// Opens addresses in the user's own browser.
class WebBrowserLauncher
{
public:
    // Starts a program from an argument list (no shell); returns 0 or an errno value.
    using Spawner = std::function<int(const std::vector<std::string>& argv)>;

    // Opens an http or https address with xdg-open, the address as one argument; one retry. Other schemes,
    // and addresses holding control characters, are refused: they could name a local program or file.
    static bool LaunchUrl(const char* url);

    // Replaces how the opener is started (tests); null restores the default.
    static void SetSpawner(Spawner spawner);

    // Whether url is an http or https address without white space or control characters.
    static bool IsWebAddress(const std::string& url);
};
