#pragma once

#include <QProcessEnvironment>
#include <QStringList>

// Whether Qt Quick should draw with its software renderer instead of OpenGL. Where OpenGL itself
// is a software rasteriser (Mesa's llvmpipe or softpipe: virtual machines, machines without a GPU
// driver) the GL scene graph costs far more memory, threads and frame time than Qt Quick's own
// software renderer, which draws the same windows, corners and translucency included. A choice
// the user made (QT_QUICK_BACKEND, QSG_RHI_BACKEND) always stands.
namespace SoftwareRenderer {

// Pure: from the environment and the GPU render nodes present (/dev/dri/renderD*).
bool preferred(const QProcessEnvironment &environment, const QStringList &renderNodes);

// The same for this process and machine.
bool preferred();

} // namespace SoftwareRenderer
