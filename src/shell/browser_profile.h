#pragma once
// The one browser profile that every window shares: persistent (local storage lives between runs and is
// shared by all windows) and kept inside the application data folder, which only its owner may enter.

#include "platform/result.h"

#include <filesystem>

class QObject;
class QWebEngineProfile;

namespace velkor::shell {

// Creates `folder` if needed and makes it owner-only (0700): the session rests in there, its tokens sealed.
Result<void> make_private_folder(const std::filesystem::path& folder);

// The profile in `data_dir`/webview.
Result<QWebEngineProfile*> make_browser_profile(const std::filesystem::path& data_dir, QObject* parent);

} // namespace velkor::shell
