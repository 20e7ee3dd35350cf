/*
 * Decides whether web views may use hardware acceleration, going by the name the GL driver
 * reports. A throwaway GLES 2 context on the default EGL display yields the name, a match against
 * known software rasterisers turns it into a choice, and the choice is applied to the settings
 * passed in. Name and choice are held in function-local statics, so the probe runs on first use
 * and later calls repeat its result.
 */
#include "NvPlatformWeb/NvWebRendering.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>

#include "NvCommonLib/NvLog.h"

bool NvWebRendering::isSoftwareRenderer(const std::string& renderer) {
    std::string lower = renderer;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Compared with the lowered copy, so these names must stay lower case. "llvmpipe (LLVM 15.0.6,
    // 256 bits)" matches on its first word.
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (lower.find(name) != std::string::npos) return true;
    }
    return false;
}

NvWebRendering::Choice NvWebRendering::choiceFor(const std::optional<std::string>& renderer) {
    return renderer && isSoftwareRenderer(*renderer) ? Choice::Cpu : Choice::WebKitDefault;
}

namespace {

std::optional<std::string> askGlRenderer() {
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return std::nullopt;
    EGLint major = 0;
    EGLint minor = 0;
    if (!eglInitialize(display, &major, &minor)) return std::nullopt;
    std::optional<std::string> renderer;
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    // eglChooseConfig also succeeds when nothing matches, so the count has to be checked before
    // config is used.
    if (eglBindAPI(EGL_OPENGL_ES_API) && eglChooseConfig(display, configAttributes, &config, 1, &configs) && configs == 1) {
        const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
        EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
        if (context != EGL_NO_CONTEXT && surface != EGL_NO_SURFACE && eglMakeCurrent(display, surface, surface, context)) {
            // Copied while the context is still current, since the text belongs to GL.
            if (const GLubyte* name = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(name);
            eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    }
    eglReleaseThread();
    eglTerminate(display);
    return renderer;
}

}  // namespace

std::optional<std::string> NvWebRendering::glRenderer() {
    static const std::optional<std::string> renderer = askGlRenderer();
    return renderer;
}

NvWebRendering::Choice NvWebRendering::processChoice() {
    static const Choice choice = [] {
        const auto renderer = glRenderer();
        const Choice c = choiceFor(renderer);
        const std::string named = renderer ? "GL renderer \"" + *renderer + "\"" : std::string("no GL renderer");
        NvLog::i("web rendering: " + named +
                 (c == Choice::Cpu ? ", a software one: web views draw on the CPU without accelerated compositing"
                                   : ": WebKit's own choice"));
        return c;
    }();
    return choice;
}

void NvWebRendering::apply(WebKitSettings* settings) {
    if (settings && processChoice() == Choice::Cpu) {
        // With any other choice the settings keep the policy they came with.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
}
