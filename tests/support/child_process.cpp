/*
 * Starts a child program with pipes on its standard input and output: on Windows through
 * CreateProcessW, elsewhere through posix_spawn. The object keeps the parent's pipe ends, the
 * process and a read buffer. A test writes with write, reads whole lines with read_line (which
 * fills m_buffer through read_some), then either calls close_stdin so the child sees end of input
 * or calls kill_hard, and finally calls wait. wait clears the process field, so the destructor,
 * which kills and waits only while that field still holds a process, never waits twice.
 */
#include "support/child_process.h"

#include <filesystem>
#include <stdexcept>
#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include "platform/windows/text.h"
#else
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace velkor::testing {

#ifdef _WIN32

namespace {

// The exit code kill_hard gives, as SIGKILL's 128 + 9 in a shell.
constexpr UINT kKilledExitCode = 137;

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& argument)
{
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

HANDLE handle(std::intptr_t value)
{
    return reinterpret_cast<HANDLE>(value);
}

// -1 marks a handle that is closed or was never opened. The exchange sets the field to -1 before
// closing, so a second call does nothing.
void close_handle(std::intptr_t& value)
{
    if (value != -1)
        CloseHandle(handle(std::exchange(value, -1)));
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments)
{
    SECURITY_ATTRIBUTES inherit { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    HANDLE child_in_read, child_in_write, child_out_read, child_out_write;
    if (!CreatePipe(&child_in_read, &child_in_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    if (!CreatePipe(&child_out_read, &child_out_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // Only the child's ends are inherited.
    SetHandleInformation(child_in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(child_out_read, HANDLE_FLAG_INHERIT, 0);

    // Every argument, arguments[0] included, is quoted and joined with single spaces, so the
    // child's own argument parsing gives back the same list.
    std::wstring command_line;
    for (const auto& argument : arguments)
        command_line += (command_line.empty() ? L"" : L" ") + quoted(platform::windows::widen(argument));
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in_read;
    startup.hStdOutput = child_out_write;
    // The child's errors go to this test's own error stream rather than to a pipe that nobody
    // reads.
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process {};
    // at(0) throws std::out_of_range for an empty list. The program is named by its path here, so
    // CreateProcessW does not search for it.
    std::wstring program = platform::windows::widen(arguments.at(0));
    BOOL started = CreateProcessW(
        program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The child's ends are closed in the parent whether or not the start succeeded. Once the child
    // exits, no write end of its output pipe is left, so reads report the end.
    CloseHandle(child_in_read);
    CloseHandle(child_out_write);
    m_stdin = reinterpret_cast<std::intptr_t>(child_in_write);
    m_stdout = reinterpret_cast<std::intptr_t>(child_out_read);
    if (!started)
        throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
    // Only the process handle is kept, for kill_hard and wait.
    CloseHandle(process.hThread);
    m_process = reinterpret_cast<std::intptr_t>(process.hProcess);
}

ChildProcess::~ChildProcess()
{
    // The pipes are closed first, so a child blocked on them sees end of input or a broken pipe
    // before it is killed.
    close_stdin();
    close_stdout();
    if (m_process != -1) {
        kill_hard();
        wait();
    }
}

bool ChildProcess::read_some(std::string& into)
{
    char chunk[4096];
    DWORD got = 0;
    // ReadFile fails once the child has closed its output. That failure and a zero-byte read both
    // return false, which read_line treats as the end of output.
    if (!ReadFile(handle(m_stdout), chunk, sizeof chunk, &got, nullptr) || got == 0)
        return false;
    into.append(chunk, got);
    return true;
}

bool ChildProcess::write(const std::string& bytes)
{
    std::size_t done = 0;
    // WriteFile may write fewer bytes than asked, so the loop resumes from the count written so
    // far.
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(handle(m_stdin), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr))
            return false;
        done += wrote;
    }
    return true;
}

void ChildProcess::close_stdin()
{
    close_handle(m_stdin);
}

void ChildProcess::close_stdout()
{
    close_handle(m_stdout);
}

void ChildProcess::kill_hard()
{
    // wait reports killed only when this flag is set and the code equals kKilledExitCode. A child
    // that exits with 137 on its own is therefore not counted as killed.
    m_killed = true;
    TerminateProcess(handle(m_process), kKilledExitCode);
}

ChildProcess::Exit ChildProcess::wait()
{
    WaitForSingleObject(handle(m_process), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle(m_process), &code);
    // Clearing the handle here makes the destructor skip its own kill and wait.
    close_handle(m_process);
    return Exit { m_killed && code == kKilledExitCode, static_cast<int>(code) };
}

#else

ChildProcess::ChildProcess(const std::vector<std::string>& arguments)
{
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps all four ends out of the child. The dup2 actions give the child copies at
    // descriptors 0 and 1 without that flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // argv needs non-const char pointers, so a local copy of the strings supplies them and
    // outlives the spawn call.
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so arguments[0] must be a path to the program.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the child's ends here lets a read see end of file once the child exits.
    close(to_child[0]);
    close(from_child[1]);
    m_stdin = to_child[1];
    m_stdout = from_child[0];
    if (spawned != 0)
        throw std::runtime_error("spawn failed");
    m_process = pid;
}

ChildProcess::~ChildProcess()
{
    close_stdin();
    close_stdout();
    // The field is above zero only after a successful start and before wait.
    if (m_process > 0) {
        kill_hard();
        wait();
    }
}

bool ChildProcess::read_some(std::string& into)
{
    char chunk[4096];
    // read returns 0 at end of file and -1 on error; both become false.
    ssize_t got = read(static_cast<int>(m_stdout), chunk, sizeof chunk);
    if (got <= 0)
        return false;
    into.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool ChildProcess::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A short write is continued from where it stopped. A result of zero or less stops with
        // false.
        ssize_t wrote = ::write(static_cast<int>(m_stdin), bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void ChildProcess::close_stdin()
{
    if (m_stdin >= 0)
        close(static_cast<int>(std::exchange(m_stdin, -1)));
}

void ChildProcess::close_stdout()
{
    if (m_stdout >= 0)
        close(static_cast<int>(std::exchange(m_stdout, -1)));
}

void ChildProcess::kill_hard()
{
    // SIGKILL cannot be caught. No flag is needed here, because wait reads the signal from the
    // exit status.
    kill(static_cast<pid_t>(m_process), SIGKILL);
}

ChildProcess::Exit ChildProcess::wait()
{
    int status = 0;
    // The exchange stops the destructor from waiting on the same pid again.
    waitpid(static_cast<pid_t>(std::exchange(m_process, -1)), &status, 0);
    // Any signal gives status -1, and killed is true only for SIGKILL. A normal exit yields its
    // exit status.
    if (WIFSIGNALED(status))
        return Exit { WTERMSIG(status) == SIGKILL, -1 };
    return Exit { false, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
}

#endif

#ifdef _WIN32
std::string own_program()
{
    // When the path fills the buffer, GetModuleFileNameW returns the buffer's size. A length below
    // the size therefore means the whole path fit; otherwise the buffer doubles, from 260 to 520
    // characters and so on.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            throw std::runtime_error("GetModuleFileNameW failed");
        if (length < buffer.size())
            return platform::windows::narrow(std::wstring_view(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

void set_environment(const std::string& name, const std::string& value)
{
    // The C runtime's copy is what getenv reads here; CreateProcessW hands the system's block on.
    std::wstring wide_name = platform::windows::widen(name);
    std::wstring wide_value = platform::windows::widen(value);
    // A null value removes the variable from the block that CreateProcessW passes on.
    SetEnvironmentVariableW(wide_name.c_str(), value.empty() ? nullptr : wide_value.c_str());
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
}
#else
std::string own_program()
{
    // The link that /proc/self/exe provides on Linux names the running executable.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

void set_environment(const std::string& name, const std::string& value)
{
    if (value.empty())
        ::unsetenv(name.c_str());
    else
        ::setenv(name.c_str(), value.c_str(), 1);
}
#endif

std::optional<std::string> ChildProcess::read_line()
{
    for (;;) {
        // A line ends at the first newline, and a trailing carriage return is dropped, so CRLF
        // output reads like LF output. Bytes after the last newline are not returned once the
        // output ends.
        if (auto end = m_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        if (!read_some(m_buffer))
            return std::nullopt;
    }
}

} // namespace velkor::testing
