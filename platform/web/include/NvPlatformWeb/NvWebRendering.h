#pragma once
// How the web views draw. Where the only GL is a software rasteriser (llvmpipe, softpipe, swrast: a
// desktop or virtual display without a GPU), WebKit's accelerated compositing would run the GPU's work
// through Mesa's emulation of one, which costs several times what drawing on the CPU costs and puts
// the least tried driver into the web process: web views then draw on the CPU without accelerated
// compositing. With a GPU (or no GL at all) WebKit keeps its own choice.
#include <optional>
#include <string>

#include "NvPlatformWeb/NvPlatformWebExport.h"

typedef struct _WebKitSettings WebKitSettings;

class NVPLATFORMWEB_EXPORT NvWebRendering {
public:
    enum class Choice { WebKitDefault, Cpu };

    // Whether a GL_RENDERER text names a software rasteriser.
    static bool isSoftwareRenderer(const std::string& renderer);
    // The choice for a GL renderer (nothing: no GL could be asked).
    static Choice choiceFor(const std::optional<std::string>& renderer);
    // The GL_RENDERER of the default display through EGL, asked once per process; nothing when no GL
    // context can be made.
    static std::optional<std::string> glRenderer();
    // The process's choice: the renderer is asked, and the choice logged, once per process. Main thread.
    static Choice processChoice();
    // Puts the process's choice into a web view's settings, before its first load. Main thread.
    static void apply(WebKitSettings* settings);
};
