// Built by the layers.upward_include test: the audio layer reaching up to the engine must not build.
#include "session/SessionController.h"

int upwardIncludeProbe()
{
    return 0;
}
