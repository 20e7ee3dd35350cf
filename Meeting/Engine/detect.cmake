# Device detection and hot-plug: USB names and the hot-plug monitor come from udev's usb subsystem.
pkg_check_modules(ENGINE_UDEV REQUIRED IMPORTED_TARGET libudev)
target_link_libraries(MeetingEngine PRIVATE PkgConfig::ENGINE_UDEV)

if(NV_BUILD_TESTS)
  file(GLOB detect_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/detect/*.cpp)
  nv_tests(MeetingEngineDetectTests LABEL Engine SOURCES ${detect_tests}
    LINKS MeetingEngine MeetingAudioCore NvPlatformAudio NvTestPulse TIMEOUT 300
    LONG EventSequenceTest.StatesAndEvents 30)
endif()
