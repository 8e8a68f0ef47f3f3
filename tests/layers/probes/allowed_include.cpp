// Built by the layers.upward_include test: the audio layer includes a header of a layer it links.
#include "common/Result.h"

int allowedIncludeProbe()
{
    return Result<int>(1).value();
}
