// X11 input through the RECORD extension. It sees every device event the server processes, input
// injected through XTEST and pointer warps included; XInput2 raw events miss absolute XTEST motion.

#include "platform/input_hooks.h"

#include "platform/linux/x_errors.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <string>

namespace velkor::platform {

namespace {

// Buttons 4 to 7 are the wheel's steps (vertical, then horizontal); one step is a press and a release.
bool is_wheel_button(unsigned char button)
{
    return button >= 4 && button <= 7;
}

void on_recorded(XPointer closure, XRecordInterceptData* data)
{
    // Only the event type and, for buttons, the button number are read: no key, position or window.
    if (data->category == XRecordFromServer && data->data_len > 0) {
        const auto* sink = reinterpret_cast<const InputSink*>(closure);
        unsigned char type = data->data[0] & 0x7f;
        unsigned char detail = data->data[1];
        switch (type) {
        case KeyPress:
            sink->deliver(sink->context, InputEvent::KeyDown);
            break;
        case KeyRelease:
            sink->deliver(sink->context, InputEvent::KeyUp);
            break;
        case ButtonPress:
            sink->deliver(sink->context, is_wheel_button(detail) ? InputEvent::Wheel : InputEvent::ButtonDown);
            break;
        case ButtonRelease:
            if (!is_wheel_button(detail))
                sink->deliver(sink->context, InputEvent::ButtonUp);
            break;
        case MotionNotify:
            sink->deliver(sink->context, InputEvent::PointerMove);
            break;
        default:
            break;
        }
    }
    XRecordFreeData(data);
}

Failure<std::string> hook_error(const std::string& reason)
{
    return fail("KeyHookError(" + reason + ")");
}

// The two connections RECORD needs: one owns the context, the other blocks delivering its data.
struct Connections {
    Display* control { nullptr };
    Display* data { nullptr };
    XRecordContext context { 0 };

    ~Connections()
    {
        if (context)
            XRecordFreeContext(control, context);
        if (data)
            x11::close_display(data);
        if (control)
            x11::close_display(control);
    }
};

} // namespace

Result<void> run_input_listener(InputSink sink)
{
    Connections x;
    x.control = x11::open_display();
    if (!x.control)
        return hook_error("cannot open display");
    // Errors on either connection are this thread's to read: a refused request fails the listener.
    x11::ErrorTrap control_trap(x.control);
    int major = 0;
    int minor = 0;
    if (!XRecordQueryVersion(x.control, &major, &minor))
        return hook_error(x11::connection_lost(x.control) ? control_trap.error_text() : "no RECORD extension");
    x.data = x11::open_display();
    if (!x.data)
        return hook_error("cannot open display");
    x11::ErrorTrap data_trap(x.data);

    XRecordRange* range = XRecordAllocRange();
    if (!range)
        return hook_error("out of memory");
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    x.context = XRecordCreateContext(x.control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!x.context)
        return hook_error("RECORD context refused");
    // The context must exist on the server before the other connection enables it.
    if (control_trap.failed_after_sync()) {
        x.context = 0; // never made, nothing to free
        return hook_error("RECORD context refused: " + control_trap.error_text());
    }

    // Blocks here, calling on_recorded for each event, until the context is disabled or the server goes.
    bool enabled = XRecordEnableContext(x.data, x.context, on_recorded, reinterpret_cast<XPointer>(&sink));
    if (data_trap.failed())
        return hook_error("RECORD stopped: " + data_trap.error_text());
    // A server that shuts down may end the recording before it closes this connection: only one that
    // still answers has really stopped delivering.
    if (control_trap.failed_after_sync())
        return hook_error("RECORD stopped: " + control_trap.error_text());
    if (!enabled)
        return hook_error("RECORD context not enabled");
    return {};
}

} // namespace velkor::platform
