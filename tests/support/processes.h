#pragma once
// Programs the tests and benchmarks start: a tool run to its end, and a private X server.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velkor::testing {

// Runs the program (looked up in PATH) with its standard output going to stdout_path; true when it
// exits with status 0.
bool run_program(std::vector<std::string> arguments, const char* stdout_path = "/dev/null");

// A program (looked up in PATH) running beside the test, its output discarded; it is ended with the object.
class BackgroundProgram {
public:
    explicit BackgroundProgram(std::vector<std::string> arguments);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid { 0 };
};

// A private Xvfb with one screen, so that whatever a test does to its screen touches no other test.
// The server ends with the object.
class PrivateXvfb {
public:
    PrivateXvfb() = default;
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // Starts the server and waits until it accepts connections; false when it could not start.
    bool start(int width, int height, const std::vector<std::string>& extra_arguments = {});
    // Points DISPLAY at this server.
    void use() const;
    // Its DISPLAY value, such as ":5".
    const std::string& display_name() const { return m_display_name; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid { 0 };
    std::string m_display_name;
};

} // namespace velkor::testing
