#pragma once
// A child program with pipes on its standard input and output, for tests that kill a writer mid-work
// or hold a lock from another process.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

class ChildProcess {
public:
    // arguments[0] is the program's path; all are UTF-8. Throws when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess(); // kills a child still running and waits for it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of the child's output; none once it has closed its output.
    std::optional<std::string> read_line();
    // Writes all of `bytes` to the child's input; false when the child has closed it.
    bool write(const std::string& bytes);
    void close_stdin();
    // Ends the child at once, as SIGKILL does (TerminateProcess on Windows).
    void kill_hard();

    struct Exit {
        bool killed { false }; // ended by kill_hard
        int status { 0 }; // the exit status otherwise
    };
    Exit wait();

private:
    bool read_some(std::string& into);
    void close_stdout();

    std::intptr_t m_process { -1 }; // a pid, or a process HANDLE on Windows
    std::intptr_t m_stdin { -1 };
    std::intptr_t m_stdout { -1 };
    bool m_killed { false };
    std::string m_buffer;
};

// The path of this test program, in UTF-8, for starting it again in another role.
std::string own_program();

// Sets a variable of this process's environment, which the children it starts inherit; an empty value
// removes it.
void set_environment(const std::string& name, const std::string& value);

} // namespace velkor::testing
