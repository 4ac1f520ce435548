#pragma once
// The setup step: run once when the event loop starts, after the main window has been made. Opens the
// upload queue, starts the activity monitor, and puts the tray icon with its menu in place.

#include "shell/app.h"

namespace velkor::shell {

Result<void, SetupError> setup_app(App& app);

} // namespace velkor::shell
