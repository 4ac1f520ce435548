/*
 * Assembles the sign-in callback page by joining fixed HTML pieces around the escaped title, two
 * colour values and the escaped message. The title goes in twice, once in the title element and
 * once in the heading. The outcome picks one of two accent and badge-background pairs, which the
 * stylesheet reads as CSS variables. The page asks the browser to close it after two seconds.
 */
#include "signin/callback_page.h"

namespace velkor {

namespace {

constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="ar" dir="rtl">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

constexpr std::string_view kStyleOpen = R"(</title>
<style>
:root { color-scheme: light; --accent: )";

// Sits between the accent value and the badge background value inside the :root rule.
constexpr std::string_view kBadgeBackground = "; --badge-bg: ";

constexpr std::string_view kStyleRest = R"(; --ink: #11203a; --muted: #5f6c80; --surface: rgba(255,255,255,0.82); }
body {
  margin: 0; min-height: 100vh; display: grid; place-items: center;
  font-family: "Segoe UI", Tahoma, Arial, sans-serif;
  background: radial-gradient(circle at top right, rgba(200,150,78,0.18), transparent 30%),
    radial-gradient(circle at bottom left, rgba(17,32,58,0.22), transparent 34%),
    linear-gradient(180deg, #eef2f8 0%, #f7f9fc 100%);
  color: var(--ink);
}
.card {
  width: min(560px, calc(100vw - 40px)); border-radius: 28px; background: var(--surface);
  border: 1px solid rgba(17,32,58,0.08); box-shadow: 0 32px 80px rgba(17,32,58,0.16); backdrop-filter: blur(16px);
  padding: 32px;
}
.badge {
  display: inline-flex; align-items: center; gap: 8px; border-radius: 999px; background: var(--badge-bg);
  color: var(--accent); padding: 8px 14px; font-size: 12px; font-weight: 700;
}
.dot { width: 10px; height: 10px; border-radius: 999px; background: var(--accent); }
h1 { margin: 18px 0 10px; font-size: 30px; line-height: 1.3; }
p { margin: 0; font-size: 15px; line-height: 1.9; color: var(--muted); }
.hint { margin-top: 18px; padding-top: 18px; border-top: 1px solid rgba(17,32,58,0.08); font-size: 13px; }
</style>
</head>
<body>
<main class="card">
<span class="badge"><span class="dot"></span>Velkor Tracker</span>
<h1>)";

constexpr std::string_view kMessageOpen = "</h1>\n<p>";

constexpr std::string_view kTail = R"(</p>
<p class="hint">يمكنك إغلاق هذه النافذة. سيحاول المتصفح إغلاقها تلقائياً خلال ثانيتين.</p>
</main>
<script>setTimeout(() => window.close(), 2000);</script>
</body>
</html>
)";

} // namespace

std::string escape_html(std::string_view text)
{
    // One pass with the four replacements gives the same text as four passes with "&" first.
    std::string out;
    // Reserves only the input's size; each escaped character grows the output beyond that.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string render_callback_page(std::string_view title, std::string_view message, CallbackOutcome outcome)
{
    // Any outcome other than Linked takes the second colour of each pair.
    bool linked = outcome == CallbackOutcome::Linked;
    std::string_view accent = linked ? "#c8964e" : "#c2410c";
    std::string_view badge_background = linked ? "rgba(200,150,78,0.18)" : "rgba(194,65,12,0.14)";
    std::string escaped_title = escape_html(title);

    std::string page;
    // The estimate counts the escaped title twice but the message unescaped, and adds 256 for the
    // colours and the short pieces; it only sizes the buffer, so a low guess costs a reallocation
    // and changes nothing else.
    page.reserve(kHead.size() + kStyleRest.size() + kTail.size() + 2 * escaped_title.size() + message.size() + 256);
    page += kHead;
    // Fixed pieces and inserted values alternate, and the order must match where each fixed string
    // stops; kStyleOpen, for one, ends in the middle of the :root rule, just before the accent
    // value.
    page += escaped_title;
    page += kStyleOpen;
    page += accent;
    page += kBadgeBackground;
    page += badge_background;
    page += kStyleRest;
    page += escaped_title;
    page += kMessageOpen;
    page += escape_html(message);
    page += kTail;
    return page;
}

} // namespace velkor
