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
# The one box of failed uploads; real peers fail uploads on the share port.
quillmere_add_test(window_failurebox ISOLATED SOURCES window/failureboxtest.cpp
                   LIBS quillmere_testsupport)

# The real executable under a virtual X display: it comes up, and closing
# its window the way a window manager does ends it with status 0.
find_package(X11)
if(TARGET X11::X11 AND TARGET X11::Xtst)
    add_executable(x11window window/x11window.cpp)
    target_link_libraries(x11window PRIVATE X11::X11 X11::Xtst)
    add_test(NAME window_smoke
             COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/window/smoke.sh
                     $<TARGET_FILE:quillmere> $<TARGET_FILE:x11window>)

    # The program's own run in a child process, driven through the X server.
    add_library(quillmere_childwindow STATIC window/childwindow.h window/childwindow.cpp)
    target_link_libraries(quillmere_childwindow PUBLIC quillmere_testsupport Qt6::Test)
    target_compile_definitions(quillmere_childwindow PRIVATE
        QUILLMERE_X11WINDOW="$<TARGET_FILE:x11window>")
    add_dependencies(quillmere_childwindow x11window)

    # Closing the window mid-transfer, as a window manager does: in a network
    # namespace of its own (it serves on the share port), on an X server of
    # its own.
    add_executable(window_close window/closetest.cpp)
    target_link_libraries(window_close PRIVATE quillmere_childwindow)
    add_test(NAME window_close
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/isolated.sh
                     ${CMAKE_CURRENT_SOURCE_DIR}/window/ondisplay.sh $<TARGET_FILE:window_close>)
    set_tests_properties(window_close PROPERTIES
        ENVIRONMENT "${QUILLMERE_TEST_ENV}" TIMEOUT 600 RESOURCE_LOCK xdisplay)

    # The window stays usable while peers keep failing their uploads: clicks
    # and closing through the X server, in a network namespace of its own.
    add_executable(window_uploadfailures window/failurestest.cpp)
    target_link_libraries(window_uploadfailures PRIVATE quillmere_childwindow)
    add_test(NAME window_uploadfailures
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/isolated.sh
                     ${CMAKE_CURRENT_SOURCE_DIR}/window/ondisplay.sh
                     $<TARGET_FILE:window_uploadfailures>)
    set_tests_properties(window_uploadfailures PROPERTIES
        ENVIRONMENT "${QUILLMERE_TEST_ENV}" TIMEOUT 300 RESOURCE_LOCK xdisplay)
    set_tests_properties(window_smoke PROPERTIES ENVIRONMENT "${QUILLMERE_TEST_ENV}" RESOURCE_LOCK xdisplay)
else()
    add_test(NAME window_smoke
             COMMAND sh -c "echo 'Xlib or XTest headers are missing (packages libx11-dev, libxtst-dev)'; exit 1")
endif()
