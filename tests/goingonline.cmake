# Going online against a real UPnP gateway. For every test, goingonline/gateway.sh
# builds a private network (this computer's LAN, a miniupnpd gateway, a host
# outside) in fresh network namespaces, runs the test inside the LAN and tears
# everything down again. It needs root; nothing it sends leaves those
# namespaces.

# A second copy of the window in a process of its own: the peer outside the
# gateway, and a window that leaves by File > Exit or by being closed.
add_executable(online_peerwindow goingonline/peerwindow.cpp goingonline/testnetwork.h
    goingonline/testnetwork.cpp)
# testnetwork.cpp asks the gateway directly, through the library.
target_link_libraries(online_peerwindow PRIVATE quillmere_testsupport PkgConfig::MINIUPNPC)

add_executable(tst_goingonline goingonline/tst_goingonline.cpp goingonline/testnetwork.h
    goingonline/testnetwork.cpp)
target_link_libraries(tst_goingonline PRIVATE quillmere_testsupport PkgConfig::MINIUPNPC Qt6::Test)
target_compile_definitions(tst_goingonline PRIVATE
    QUILLMERE_PEERWINDOW="$<TARGET_FILE:online_peerwindow>")
add_dependencies(tst_goingonline online_peerwindow)

# One test = one fresh gateway of the given variant (see gateway.sh) and the
# test functions (or function:row) to run against it.
function(quillmere_add_online_test name variant)
    add_test(NAME ${name}
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/goingonline/gateway.sh ${variant}
                     $<TARGET_FILE:tst_goingonline> ${ARGN})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QUILLMERE_TEST_ENV}" TIMEOUT 300)
endfunction()

quillmere_add_online_test(online_working_gateway      working     workingGateway:working)
foreach(variant extralinks noaddress)
    quillmere_add_online_test(online_working_gateway_${variant} ${variant} workingGateway:${variant})
endforeach()
quillmere_add_online_test(online_port_taken           working     portAlreadyTaken:working)
quillmere_add_online_test(online_port_taken_insecure  insecure    portAlreadyTaken:insecure)
quillmere_add_online_test(online_deletion_fails       working     deletionFails:going-offline)
quillmere_add_online_test(online_deletion_fails_port_taken working deletionFails:listening-failed)
quillmere_add_online_test(online_window_closed        working     windowClosedWhileOnline)
quillmere_add_online_test(online_exit_keeps_mapping   working     exitWhileOnline)
quillmere_add_online_test(online_whole_road           working     wholeRoad:working)
quillmere_add_online_test(online_whole_road_extralinks extralinks wholeRoad:extralinks)
foreach(variant nodaemon reserved noroute deny conflict insecure httpblocked)
    quillmere_add_online_test(online_fails_${variant} ${variant} goingOnlineFails:${variant})
endforeach()
quillmere_add_online_test(online_closed_never_online  working     closingTheWindow:never-online)
quillmere_add_online_test(online_closed_offline_again working     closingTheWindow:offline-again)
quillmere_add_online_test(online_closed_online        working     closingTheWindow:online)
quillmere_add_online_test(online_closed_refused       conflict    closingTheWindow:online-refused-conflict)
quillmere_add_online_test(online_closed_not_ours      insecure    closingTheWindow:online-refused-insecure)
quillmere_add_online_test(online_closed_gateway_gone  working     closingTheWindow:online-gateway-gone)
foreach(variant nodaemon noroute conflict)
    quillmere_add_online_test(online_translated_${variant} ${variant} translatedTexts:${variant})
endforeach()
quillmere_add_online_test(online_translated_port_taken working translatedTexts:port-taken)
quillmere_add_online_test(online_translated_gateway_gone working translatedTexts:gateway-gone)
