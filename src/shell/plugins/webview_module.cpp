// Webview operations: the windows that the web interface opens itself.

#include "shell/app.h"
#include "shell/app_window.h"
#include "shell/internal_origin.h"
#include "shell/plugins/plugins.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velkor::shell {

namespace {

// Accepts only non-empty labels made of ASCII letters, digits and `-`, `/`, `:`, `_`, tested by
// plain character ranges; "main/settings" passes, while "" and "my window" fail.
bool is_valid_label(std::string_view label)
{
    return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
            || c == ':' || c == '_';
    });
}

// Rounds to the nearest whole pixel with halves away from zero (799.5 gives 800, -0.5 gives -1);
// an absent value stays absent, so the caller's default applies.
std::optional<int> pixels(const std::optional<double>& value)
{
    if (!value)
        return std::nullopt;
    return static_cast<int>(std::lround(*value));
}

// Reads the options object field by field and returns at the first malformed or refused field;
// fields not given keep the WindowOptions defaults, except width and height, which are defaulted
// here.
Result<WindowOptions> read_window_options(const nlohmann::json& json, const std::string& default_title)
{
    constexpr std::string_view kOperation = "create_webview_window";
    OperationArgs args(json, kOperation);
    WindowOptions options;

    auto label = args.text("label");
    if (!label)
        return fail(std::move(label).error());
    if (!is_valid_label(*label))
        return fail("window label must include only alphanumeric characters, `-`, `/`, `:` and `_`: `" + *label + "`");
    options.label = *label;

    auto url = args.optional_text("url");
    if (!url)
        return fail(std::move(url).error());
    // A missing url becomes "index.html", so a window opened without an address shows the start
    // page.
    const QUrl requested(QString::fromStdString(url->value_or("index.html")));
    // Relative addresses are relative to the page; absolute ones must stay on the internal origin.
    options.url
        = requested.isRelative() ? QUrl(QStringLiteral("app://localhost/index.html")).resolved(requested) : requested;
    if (!is_internal_origin(options.url))
        return fail("the window address must be on the internal origin: `" + url->value_or("") + "`");

    auto title = args.optional_text("title");
    if (!title)
        return fail(std::move(title).error());
    // Without a title the window takes default_title, which the operation passes as the product
    // name.
    options.title = QString::fromStdString(title->value_or(default_title));

    // Each entry pairs a JSON key with the optional it fills, so one loop reads all six sizes and
    // stops on the first value that is not a number.
    struct Number {
        std::string_view key;
        std::optional<int>* target;
    };
    std::optional<int> width, height;
    for (Number number : { Number { "width", &width }, Number { "height", &height },
             Number { "minWidth", &options.min_width }, Number { "minHeight", &options.min_height },
             Number { "maxWidth", &options.max_width }, Number { "maxHeight", &options.max_height } }) {
        auto read = args.optional_number(number.key);
        if (!read)
            return fail(std::move(read).error());
        *number.target = pixels(*read);
    }
    // Only width and height get defaults, 800 by 600; the minimum and maximum limits stay unset
    // when absent.
    options.width = width.value_or(800);
    options.height = height.value_or(600);

    struct Flag {
        std::string_view key;
        bool* target;
    };
    for (Flag flag : { Flag { "resizable", &options.resizable }, Flag { "decorations", &options.decorations },
             Flag { "focus", &options.focus }, Flag { "center", &options.center },
             Flag { "visible", &options.visible } }) {
        auto read = args.optional_boolean(flag.key);
        if (!read)
            return fail(std::move(read).error());
        // An absent flag leaves the target as it was, so only an explicit true or false overrides
        // the WindowOptions default.
        if (*read)
            *flag.target = **read;
    }
    return options;
}

} // namespace

Plugin make_webview_module()
{
    Plugin module { "webview", {} };
    auto& ops = module.operations;

    // Validates, reserves the label and answers, and only then creates the window on a later turn
    // of the GUI event loop.
    ops["create_webview_window"] = [](OperationCall& call) {
        OperationArgs args(call.args, "create_webview_window");
        auto json = args.object("options");
        if (!json) {
            call.responder.reject(std::move(json).error());
            return;
        }
        auto options = read_window_options(*json, call.app.context().config.product_name);
        if (!options) {
            call.responder.reject(std::move(options).error());
            return;
        }
        // The label is taken now, so a second request for it is refused even before the window exists.
        if (!call.app.reserve_label(options->label)) {
            call.responder.reject("a window with label `" + options->label + "` already exists");
            return;
        }
        // The caller is answered before the window exists; what create_window returns later is not
        // reported back.
        call.responder.resolve(nullptr);
        App* app = &call.app;
        // A zero-delay single shot on gui_context runs the creation after this operation returns,
        // and the options are moved into the lambda so they outlive the call.
        QTimer::singleShot(0, &app->gui_context(), [app, options = std::move(options).value()] {
            // The reservation only has to last until here; it is released immediately before
            // create_window is called with the same label.
            app->release_label(options.label);
            (void)app->create_window(options);
        });
    };

    ops["get_all_webviews"] = [](OperationCall& call) { call.responder.resolve(call.app.window_labels()); };

    return module;
}

} // namespace velkor::shell
