#pragma once
// The HTML page that the browser receives when it comes back to the sign-in listener: Arabic, right
// to left, self-contained (nothing loaded from outside), and it tries to close its own tab.

#include <string>
#include <string_view>

namespace velkor {

enum class CallbackOutcome { Linked, NotLinked };

// Title and message are escaped here; the outcome picks the accent colours.
std::string render_callback_page(std::string_view title, std::string_view message, CallbackOutcome outcome);

// "&", "<", ">" and the double quote as entities, "&" first; the single quote stays as it is.
std::string escape_html(std::string_view text);

} // namespace velkor
