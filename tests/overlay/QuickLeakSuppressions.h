#pragma once

// Qt Quick's software renderer keeps the textures of decoded images in its render context and
// lets them go unfreed at exit (Qt 6.4), once per image for the whole process. Included by the
// overlay's test executables only; full stacks let the suppressions see the Qt frames.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QSGRenderContext::textureForFactory\n"
           "leak:QQuickPixmap::load\n";
}
