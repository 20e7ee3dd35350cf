#include <gtest/gtest.h>

#include "NvPlatformWeb/NvWebRendering.h"

namespace {

// Which GL renderers make the web views draw on the CPU: the software rasterisers only.
TEST(WebRendering, OnlySoftwareRenderersDrawOnTheCpu) {
    using Choice = NvWebRendering::Choice;
    struct Case {
        std::optional<std::string> renderer;
        Choice choice;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", Choice::Cpu},
        {"LLVMPIPE", Choice::Cpu},
        {"softpipe", Choice::Cpu},
        {"Software Rasterizer", Choice::Cpu},
        {"swrast", Choice::Cpu},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Choice::WebKitDefault},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", Choice::WebKitDefault},
        {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Choice::WebKitDefault},
        {"virgl (Mesa Intel(R) UHD Graphics 620)", Choice::WebKitDefault},
        {"", Choice::WebKitDefault},
        {std::nullopt, Choice::WebKitDefault},  // no GL at all: WebKit finds its own way
    };
    for (const auto& c : cases) EXPECT_EQ(NvWebRendering::choiceFor(c.renderer), c.choice) << c.renderer.value_or("(none)");
}

// The display the tests run on (Xvfb) has Mesa's software GL, as a desktop without a GPU.
TEST(WebRendering, TheVirtualDisplaysRendererIsSoftware) {
    const auto renderer = NvWebRendering::glRenderer();
    ASSERT_TRUE(renderer.has_value());
    EXPECT_TRUE(NvWebRendering::isSoftwareRenderer(*renderer)) << *renderer;
    EXPECT_EQ(NvWebRendering::processChoice(), NvWebRendering::Choice::Cpu);
}

}  // namespace
