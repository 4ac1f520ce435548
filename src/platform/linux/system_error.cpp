/*
 * Gives an error code's message with any trailing line breaks removed.
 */
#include "platform/system_error.h"

namespace velkor::platform {

std::string system_error_message(const std::error_code& code)
{
    std::string text = code.message();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace velkor::platform
