# Messages, the request server and uploads.

quillmere_add_test(tst_messageframe
    SOURCES serving/tst_messageframe.cpp
    LIBS quillmere_share)

add_library(quillmere_uploadharness STATIC serving/uploadharness.h serving/uploadharness.cpp)
target_link_libraries(quillmere_uploadharness PUBLIC quillmere_share Qt6::Network Qt6::Test)

quillmere_add_test(tst_uploadthread
    SOURCES serving/tst_uploadthread.cpp
    LIBS quillmere_uploadharness)

# A peer on the share port, from a loopback address of its choosing.
add_library(quillmere_servingpeer STATIC serving/peer.h serving/peer.cpp)
target_link_libraries(quillmere_servingpeer PUBLIC quillmere_share Qt6::Test)

quillmere_add_test(tst_requestserver ISOLATED
    SOURCES serving/tst_requestserver.cpp
    LIBS quillmere_testsupport quillmere_uploadharness quillmere_servingpeer)

# The window at the limits of its process, in children of its own; they
# listen on the share port.
quillmere_add_test(tst_processlimits ISOLATED
    SOURCES serving/tst_processlimits.cpp
    LIBS quillmere_testsupport quillmere_servingpeer)

# The fuzz target, built with the project's compiler as a replay of its
# committed corpus (tests/fuzz/run-fuzzer.sh runs the real fuzzer).
quillmere_add_test(tst_messageframe_fuzz_replay
    SOURCES fuzz/messageframe_fuzz.cpp
    LIBS quillmere_share)
target_compile_definitions(tst_messageframe_fuzz_replay PRIVATE
    QUILLMERE_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")


# The real fuzzer (clang, libFuzzer with address and undefined-behaviour
# sanitizers) for a bounded 30 s, from the committed seeds. The sanitizer
# build leaves it out: it is sanitized already.
find_program(QUILLMERE_CLANGXX clang++)
if(QUILLMERE_CLANGXX AND NOT QUILLMERE_SANITIZE)
    add_test(NAME fuzz_messageframe
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run-fuzzer.sh ${CMAKE_BINARY_DIR}/fuzz 30)
    set_tests_properties(fuzz_messageframe PROPERTIES TIMEOUT 900 LABELS fuzz)
endif()
