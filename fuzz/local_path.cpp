// Addresses of local pages ("local://" and what follows) against a small site folder with links in and
// out of it: an address that is answered names a file inside the folder, whatever dots, slashes,
// queries and links it holds; and the mime type of any path is one of the table's.

#include "fuzz/FuzzSupport.h"
#include "webui/WebRequestLogger.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::string g_site;
std::string g_realSite;

// site/ with pages, a folder, a link to a page inside and links to a file and a folder outside.
void MakeFixture()
{
    const fs::path base(Fuzz::TemporaryFolder("site"));
    fs::create_directories(base / "site" / "img");
    fs::create_directories(base / "secret");
    std::ofstream(base / "site" / "index.html") << "<html></html>";
    std::ofstream(base / "site" / "img" / "logo.png") << "png";
    std::ofstream(base / "secret" / "key.txt") << "secret";
    fs::create_symlink("index.html", base / "site" / "home.html");
    fs::create_symlink(base / "secret" / "key.txt", base / "site" / "key.txt");
    fs::create_symlink(base / "secret", base / "site" / "up");
    fs::create_symlink("../secret", base / "site" / "rel");
    g_site = (base / "site").string();
    char resolved[PATH_MAX];
    if (realpath(g_site.c_str(), resolved) == nullptr)
        std::abort();
    g_realSite = resolved;
}

} // namespace

void Fuzz::Setup()
{
    MakeFixture();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string rest(reinterpret_cast<const char*>(data), size);
    rest = rest.c_str();
    for (const std::string& site : {g_site, g_site + "/", std::string()})
    {
        std::string path;
        bool outside = false;
        bool answered = WebRequestLogger::ResolveLocalPath(site, rest.c_str(), path, outside);
        if (!answered)
        {
            FUZZ_CHECK(path.empty());
            continue;
        }
        FUZZ_CHECK(!outside && !path.empty());
        if (site.empty())
            continue; // the working directory: nothing of the fixture to compare with
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr)
        {
            std::string file(resolved);
            if (file.compare(0, g_realSite.size() + 1, g_realSite + "/") != 0)
            {
                std::fprintf(stderr, "address %s answered with %s outside the site\n", rest.c_str(), resolved);
                FUZZ_CHECK(false);
            }
        }
        else
        {
            // A file that is not there cannot be read; nothing under its name may exist outside either.
            FUZZ_CHECK(access(path.c_str(), F_OK) != 0);
        }
        const char* mime = GetMimeType(path.c_str());
        FUZZ_CHECK(mime != nullptr && std::strchr(mime, '/') != nullptr);
    }
    FUZZ_CHECK(GetMimeType(rest.c_str()) != nullptr);
    return 0;
}
