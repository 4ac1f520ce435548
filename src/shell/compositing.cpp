#include "shell/compositing.h"

#include <QQuickWindow>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

#include <system_error>

namespace velkor::shell {

bool has_render_node(const std::filesystem::path& dri_dir)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
        if (!entry.path().filename().string().starts_with("renderD"))
            continue;
#ifdef Q_OS_LINUX
        if (::access(entry.path().c_str(), R_OK | W_OK) == 0)
            return true;
#endif
    }
    return false;
}

void choose_compositing()
{
    // The pages are forms and lists: without a GPU, GL would run on the CPU (llvmpipe), whose context and
    // shaders cost a fifth or more of the idle memory and hold the first frame back; in software the engine
    // makes neither. With a GPU the engine's default stays, which composites (and blurs) on the GPU.
    if (!has_render_node())
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

} // namespace velkor::shell
