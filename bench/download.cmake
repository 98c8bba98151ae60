# The download benchmark's window (bench/download.sh runs it against the
# serving benchmark's window); built with the tests because it uses the test
# support library.
add_executable(bench_downloadwindow ${CMAKE_SOURCE_DIR}/bench/downloadwindow.cpp)
target_link_libraries(bench_downloadwindow PRIVATE quillmere_testsupport)
