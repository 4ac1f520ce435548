/*
 * Starts programs found through PATH with posix_spawnp and sends their output to a file or to
 * /dev/null. run_program blocks until its program exits. BackgroundProgram and PrivateXvfb keep
 * the pid, and when destroyed they send SIGTERM and reap the process. PrivateXvfb learns the
 * display the server chose through -displayfd on a pipe, and use then points DISPLAY at it.
 */
#include "support/processes.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velkor::testing {

namespace {

// The pointers point into the strings of arguments, so the list must outlive argv. The final
// nullptr ends the list as exec requires.
std::vector<char*> argv_of(std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

} // namespace

bool run_program(std::vector<std::string> arguments, const char* stdout_path)
{
    auto argv = argv_of(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Each run truncates the file, and a new file is created with mode 0600.
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A nonzero exit or an end by signal gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

BackgroundProgram::BackgroundProgram(std::vector<std::string> arguments)
{
    auto argv = argv_of(arguments);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A pid of 0 marks a failed start; both started and the destructor check for it.
    if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProgram::~BackgroundProgram()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

bool PrivateXvfb::start(int width, int height, const std::vector<std::string>& extra_arguments)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb is told by -displayfd 3 to write its display number to descriptor 3, which is this
    // pipe's write end.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments { "Xvfb", "-displayfd", "3", "-screen", "0",
        std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp" };
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    auto argv = argv_of(arguments);
    int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, the read below reaches end of file if Xvfb exits without
    // writing, and the number stays empty.
    close(pipe_fds[1]);
    if (spawned != 0) {
        m_pid = 0;
        close(pipe_fds[0]);
        return false;
    }
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    // Reads one byte at a time up to the newline. For example, "5\n" gives the display name ":5".
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(pipe_fds[0]);
    // m_pid stays set here, so the destructor still ends a server that started but wrote no
    // number.
    if (number.empty())
        return false;
    m_display_name = ":" + number;
    return true;
}

void PrivateXvfb::use() const
{
    // The 1 overwrites any DISPLAY already set.
    setenv("DISPLAY", m_display_name.c_str(), 1);
}

PrivateXvfb::~PrivateXvfb()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

} // namespace velkor::testing
