# The listing client and the downloads.

add_library(quillmere_clienttestsupport STATIC
    client/scriptedpeer.h client/scriptedpeer.cpp
    client/clientsupport.h client/clientsupport.cpp)
target_link_libraries(quillmere_clienttestsupport PUBLIC quillmere_share quillmere_tracelog Qt6::Network Qt6::Test)

# The worker talks to a peer on a port of its own choosing: no namespace needed.
quillmere_add_test(tst_downloadreception
    SOURCES client/tst_downloadreception.cpp
    LIBS quillmere_clienttestsupport quillmere_share)

# The window's listing client against a scripted peer on the share port.
quillmere_add_test(tst_listingclient ISOLATED
    SOURCES client/tst_listingclient.cpp
    LIBS quillmere_clienttestsupport quillmere_testsupport)

# Starting downloads from the window; the peer sits on the share port.
quillmere_add_test(tst_downloadstart ISOLATED
    SOURCES client/tst_downloadstart.cpp
    LIBS quillmere_clienttestsupport quillmere_testsupport)

# One window serves on the share port, another downloads from it.
quillmere_add_test(tst_clientendtoend ISOLATED
    SOURCES client/tst_clientendtoend.cpp
    LIBS quillmere_clienttestsupport quillmere_testsupport)


# Peer bytes on the debug trace: the window lists and downloads from a
# scripted peer on the share port.
quillmere_add_test(tst_tracelines ISOLATED
    SOURCES client/tst_tracelines.cpp
    LIBS quillmere_clienttestsupport quillmere_testsupport)
