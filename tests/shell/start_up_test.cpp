// Start-up failures end the process with 101: a context that fails on its thread (before any window),
// a build without a display to show windows on, and a setup step that fails after the main window was
// made.

#include "shell/program_harness.h"
#include "shell/start_up.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

struct ChildOutcome {
    int status { -1 };
    std::string standard_error;
};

// Runs start-up in a child process with a context builder that reports its thread and then fails.
ChildOutcome run_start_up_with_failing_context()
{
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        close(pipe_ends[0]);
        velkor::shell::run_program(velkor::shell::program_builder(), []() -> velkor::AppContext {
            pthread_attr_t attributes;
            std::size_t stack = 0;
            char name[16] = {};
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &stack);
            pthread_attr_destroy(&attributes);
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::fprintf(stderr, "thread %s %zu\n", name, stack);
            throw std::runtime_error("the package version does not parse: x");
        });
    }
    close(pipe_ends[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        outcome.standard_error.append(buffer, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST(StartUp, ContextFailureOnItsOwnThreadExits101BeforeAnyWindow)
{
    // No application object exists in the child: the build step, which makes it, never runs.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    ChildOutcome outcome = run_start_up_with_failing_context();
    EXPECT_EQ(outcome.status, 101);
    EXPECT_NE(outcome.standard_error.find("thread build-context 8388608\n"), std::string::npos)
        << outcome.standard_error;
    EXPECT_NE(outcome.standard_error.find("the generated context failed during its creation"), std::string::npos)
        << outcome.standard_error;
    EXPECT_EQ(outcome.standard_error.find("error while running"), std::string::npos) << outcome.standard_error;
}

// Without a display Qt would abort the process; the program ends as for any failed build instead.
TEST(StartUp, NoDisplayExits101WithTheBuildFailure)
{
    velkor::testing::TempDir data;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    environment.insert("XDG_DATA_HOME", QString::fromStdString(data.path().string()));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(VELKOR_PROGRAM));
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 101);
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(errors.contains("error while running Velkor Tracker: the windowing system could not be started: "
                                "could not connect to display"))
        << errors.toStdString();
}

TEST(StartUp, SetupFailureAfterTheMainWindowExits101WithTheQueueError)
{
    static int argc = 1;
    static char name[] = "start_up_test";
    static char* argv[] = { name, nullptr };
    new QCoreApplication(argc, argv);

    velkor::test::ProgramRun program;
    // A folder where the database file belongs: the queue cannot be opened.
    std::filesystem::create_directories(program.app_data_dir() / "queue.db");
    program.start();
    EXPECT_EQ(program.wait_for_exit(), 101);
    const QString errors = program.standard_error();
    EXPECT_TRUE(errors.contains("Failed to setup app: error encountered during setup hook: db error: "))
        << errors.toStdString();
}

} // namespace
