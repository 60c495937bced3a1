/*
 * Opens a regular file, a link, a pipe, a folder and a missing name in a fresh temporary folder,
 * and expects a descriptor for the first alone.
 */
#include "uploader/platform/RegularFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zel::Platform
{
namespace
{

TEST(ZelRegularFileTest, OpensOnlyARegularFile)
{
    const char* base = std::getenv("TMPDIR");
    std::string folder =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/zelregular-XXXXXX";
    // mkdtemp writes the final name over the X characters in place, so the paths below must be
    // built after it.
    ASSERT_NE(nullptr, mkdtemp(folder.data()));
    const std::string file = folder + "/file";
    const std::string link = folder + "/link";
    const std::string fifo = folder + "/fifo";

    // Created when asked, then opened again as it is.
    int fd = OpenRegularFile(file.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    fd = OpenRegularFile(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);

    ASSERT_EQ(0, symlink(file.c_str(), link.c_str()));
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(-1, OpenRegularFile(link.c_str(), O_RDONLY));
    // Without O_NONBLOCK, opening a pipe for reading would block until a writer came.
    EXPECT_EQ(-1, OpenRegularFile(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    EXPECT_EQ(-1, OpenRegularFile(folder.c_str(), O_RDONLY));
    EXPECT_EQ(-1, OpenRegularFile((folder + "/missing").c_str(), O_RDONLY));

    unlink(fifo.c_str());
    unlink(link.c_str());
    unlink(file.c_str());
    // rmdir removes only an empty folder, so the entries go first.
    rmdir(folder.c_str());
}

} // namespace
} // namespace zel::Platform
