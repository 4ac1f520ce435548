// The program's entry point: no arguments and no environment are read.

#include "base/app_config.h"
#include "shell/start_up.h"
#include "base/web_files.h"

int main()
{
    const velkor::EmbeddedAssets& assets = velkor::embedded_web_assets();
    velkor::shell::run_program(velkor::shell::program_builder(), [&assets] { return velkor::build_context(assets); });
}
