#include "platform/data_dir.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace velkor::platform {

Result<std::filesystem::path> app_data_dir(std::string_view identifier)
{
    PWSTR roaming = nullptr;
    HRESULT status = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &roaming);
    if (FAILED(status)) {
        CoTaskMemFree(roaming);
        return fail(std::string("unknown path: the roaming application data folder is not available"));
    }
    std::filesystem::path folder(roaming);
    CoTaskMemFree(roaming);
    return folder / std::filesystem::path(std::string(identifier));
}

} // namespace velkor::platform
