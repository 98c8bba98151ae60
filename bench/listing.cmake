# The listing benchmark's two programs (bench/listing.sh runs them): a real
# window that lists, and a peer that answers with a canned reply.
add_executable(bench_listingwindow ${CMAKE_SOURCE_DIR}/bench/listingwindow.cpp)
target_link_libraries(bench_listingwindow PRIVATE quillmere_testsupport)
add_executable(bench_listingpeer ${CMAKE_SOURCE_DIR}/bench/listingpeer.cpp)
target_link_libraries(bench_listingpeer PRIVATE quillmere_share)
