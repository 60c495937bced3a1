#pragma once

// For tests of the Xlib backend: an Xvfb server of the test's own on a free display. Xvfb picks the display
// number itself and reports it through -displayfd, so tests running side by side never collide. While it
// runs, DISPLAY names it; stopping it restores the previous DISPLAY.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

extern char** environ;

namespace Ui::Testing
{

class XvfbTestServer
{
public:
    XvfbTestServer() = default;
    XvfbTestServer(const XvfbTestServer&) = delete;
    XvfbTestServer& operator=(const XvfbTestServer&) = delete;
    ~XvfbTestServer() { Stop(); }

    // Starts Xvfb with one screen of width x height at 24 bits and a black root window, and points DISPLAY
    // at it. False with the reason when Xvfb is missing or does not report its display within ten seconds.
    bool Start(int width, int height, std::string& why)
    {
        int fds[2];
        if (pipe(fds) != 0)
        {
            why = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        const std::string fdText = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        const char* argv[] = {"Xvfb",      "-displayfd", fdText.c_str(), "-screen",  "0",    screen.c_str(),
                              "-nolisten", "tcp",        "-br",          "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Xvfb's own messages would only clutter the test output.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned =
            posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0)
        {
            close(fds[0]);
            m_pid = -1;
            why = std::string("cannot start Xvfb: ") + std::strerror(spawned);
            return false;
        }

        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (number.empty() || number.back() != '\n')
        {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fds[0], POLLIN, 0};
            char c = 0;
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
                read(fds[0], &c, 1) != 1)
                break;
            number += c;
        }
        close(fds[0]);
        if (number.size() < 2 || number.back() != '\n')
        {
            Stop();
            why = "Xvfb did not report a display";
            return false;
        }
        number.pop_back();
        m_display = ":" + number;
        if (const char* previous = std::getenv("DISPLAY"))
            m_previousDisplay = previous;
        setenv("DISPLAY", m_display.c_str(), 1);
        return true;
    }

    // Stops the server (the X connections to it must be closed first) and restores DISPLAY.
    void Stop()
    {
        if (!m_display.empty())
        {
            if (m_previousDisplay)
                setenv("DISPLAY", m_previousDisplay->c_str(), 1);
            else
                unsetenv("DISPLAY");
            m_display.clear();
            m_previousDisplay.reset();
        }
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            m_pid = -1;
        }
    }

    // ":N"
    const std::string& DisplayName() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::optional<std::string> m_previousDisplay;
};

} // namespace Ui::Testing
