#pragma once
// How the engine composites the windows' pages: in software on a machine without a GPU, as the engine
// itself would (GL) on one with a GPU.

#include <filesystem>

namespace velkor::shell {

// Whether `dri_dir` holds a DRM render node (renderD*) this user may open: a GPU the engine could draw
// with. Virtual machines and containers without one have none.
bool has_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

// Before the application object: the software scene graph unless the machine has a render node.
void choose_compositing();

} // namespace velkor::shell
