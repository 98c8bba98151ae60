# The serving benchmark's two programs (bench/serve.sh runs them); built
# with the tests because the window side uses the test support library.
add_executable(bench_servewindow ${CMAKE_SOURCE_DIR}/bench/servewindow.cpp)
target_link_libraries(bench_servewindow PRIVATE quillmere_testsupport)
add_executable(bench_servefetch ${CMAKE_SOURCE_DIR}/bench/servefetch.cpp)
target_link_libraries(bench_servefetch PRIVATE quillmere_share)
# bench/servestall.sh: a good peer beside peers that stall their requests.
add_executable(bench_servestall ${CMAKE_SOURCE_DIR}/bench/servestall.cpp)
target_link_libraries(bench_servestall PRIVATE quillmere_testsupport)
