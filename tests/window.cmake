# The window, its form and the shares list.

quillmere_add_test(window_form SOURCES window/formtest.cpp LIBS quillmere_testsupport)
quillmere_add_test(window_shares SOURCES window/sharestest.cpp LIBS quillmere_testsupport)
# File > Exit in the middle of a transfer serves a file on the share port.
quillmere_add_test(window_exit ISOLATED SOURCES window/exittest.cpp LIBS quillmere_testsupport)
# Which texts pass through translation. Listens on the share port and
# connects to it.
quillmere_add_test(window_translation ISOLATED SOURCES window/translationtest.cpp
                   LIBS quillmere_testsupport)
# Listens on the share port, and a "Go online" that wrongly went ahead must
# stay inside a namespace of its own.
quillmere_add_test(window_networking ISOLATED SOURCES window/networkingtest.cpp LIBS quillmere_testsupport)

# The real executable under a virtual X display: it comes up, and closing
# its window the way a window manager does ends it with status 0.
find_package(X11)
if(TARGET X11::X11)
    add_executable(x11window window/x11window.cpp)
    target_link_libraries(x11window PRIVATE X11::X11)
    add_test(NAME window_smoke
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/window/smoke.sh
                     $<TARGET_FILE:quillmere> $<TARGET_FILE:x11window>)
else()
    add_test(NAME window_smoke
             COMMAND sh -c "echo 'Xlib headers are missing (package libx11-dev)'; exit 1")
endif()
