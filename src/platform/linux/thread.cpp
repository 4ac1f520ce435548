/*
 * Runs a body on a new pthread with a chosen stack size and a name, and blocks until that thread
 * ends.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstring>
#include <system_error>

namespace velkor::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* argument)
{
    auto* start = static_cast<ThreadStart*>(argument);
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

} // namespace

Result<void> run_on_thread_and_join(const std::string& name, std::size_t stack_bytes, std::function<void()> body)
{
    // The start record lives on this frame; the join below keeps it alive while the thread reads
    // it.
    ThreadStart start { name, std::move(body) };
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes); error != 0)
        return fail(std::system_category().message(error));
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread {};
    // A stack size the system refuses skips creation, and that error is reported.
    if (error == 0)
        error = pthread_create(&thread, &attributes, thread_main, &start);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        return fail(std::system_category().message(error));
    pthread_join(thread, nullptr);
    return {};
}

} // namespace velkor::platform
