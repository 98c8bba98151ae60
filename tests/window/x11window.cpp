// Finds a program's top-level window on an X display by its title, closes
// it the way a window manager does, with a WM_DELETE_WINDOW message, and
// clicks and types the way a user does: through the X server's own pointer
// and keyboard (the XTEST extension), so that whatever window lies on top at
// that point takes the click.
//
//   x11window wait  TITLE SECONDS   waits until a viewable top-level window
//                                   has TITLE and prints its size, WxH
//   x11window close TITLE           asks that window to close
//   x11window count TITLE           prints how many viewable top-level
//                                   windows have TITLE
//   x11window click TITLE X Y [CLOSEFIRST MS]
//                                   clicks the left button at X,Y of that
//                                   window (its own coordinates); with
//                                   CLOSEFIRST, as a user who first closes
//                                   every window so titled that is in view,
//                                   and clicks MS ms after it went, if there
//                                   was one: prints how many there were
//   x11window key KEYSYM            presses and releases a key (Escape...)
//
// Exits 0 on success, 1 when no such window is found, 2 on bad use.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

std::string textProperty(Display *display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success
        && data && format == 8)
        text.assign(reinterpret_cast<char *>(data), count);
    if (data)
        XFree(data);
    return text;
}

bool hasTitle(Display *display, Window window, const std::string &title)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    return textProperty(display, window, netName) == title
        || textProperty(display, window, XA_WM_NAME) == title;
}

// Without a window manager every top-level window is a child of the root.
// Topmost first.
std::vector<Window> viewableWithTitle(Display *display, const std::string &title)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return found;
    for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable && hasTitle(display, children[i], title))
            found.push_back(children[i]);
    }
    if (children)
        XFree(children);
    return found;
}

Window findViewable(Display *display, const std::string &title)
{
    const std::vector<Window> found = viewableWithTitle(display, title);
    return found.empty() ? 0 : found.front();
}

int waitFor(Display *display, const std::string &title, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Window window = findViewable(display, title)) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, window, &attributes);
            std::printf("%dx%d\n", attributes.width, attributes.height);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "no window \"%s\" came up in %d s\n", title.c_str(), seconds);
    return 1;
}

void askToClose(Display *display, Window window)
{
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
}

int close(Display *display, const std::string &title)
{
    const Window window = findViewable(display, title);
    if (!window) {
        std::fprintf(stderr, "no window \"%s\" to close\n", title.c_str());
        return 1;
    }
    askToClose(display, window);
    return 0;
}

bool viewable(Display *display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes)
           && attributes.map_state == IsViewable;
}

// Closes every window titled `title` and waits, 10 s at most, until they are
// off screen: a user sees them go before turning elsewhere. How many there
// were.
std::size_t closeAll(Display *display, const std::string &title)
{
    const std::vector<Window> windows = viewableWithTitle(display, title);
    for (Window window : windows)
        askToClose(display, window);
    for (Window window : windows)
        for (int tries = 0; tries < 1000 && viewable(display, window); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return windows.size();
}

int count(Display *display, const std::string &title)
{
    std::printf("%zu\n", viewableWithTitle(display, title).size());
    return 0;
}

// Whether the X server takes input from XTEST, as from its own devices.
bool hasXTest(Display *display)
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
}

// Clicks at x,y of the window titled `title`. With a `closeFirst` title, a
// user's click: every window with that title in view is closed first, and
// when there was one, the click comes `pauseMs` after it went; prints how
// many there were.
int click(Display *display, const std::string &title, int x, int y,
          const char *closeFirst = nullptr, int pauseMs = 0)
{
    if (closeFirst) {
        const std::size_t closed = closeAll(display, closeFirst);
        std::printf("%zu\n", closed);
        if (closed > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    const Window window = findViewable(display, title);
    if (!window) {
        std::fprintf(stderr, "no window \"%s\" to click\n", title.c_str());
        return 1;
    }
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                          &child);
    if (!hasXTest(display)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 1;
    }
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display, Button1, True, CurrentTime);
    XTestFakeButtonEvent(display, Button1, False, CurrentTime);
    XSync(display, False);
    return 0;
}

int key(Display *display, const char *name)
{
    const KeySym symbol = XStringToKeysym(name);
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
    if (!code) {
        std::fprintf(stderr, "no key \"%s\"\n", name);
        return 2;
    }
    if (!hasXTest(display)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 1;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
    return 0;
}

// Windows come and go while they are looked at: one that is gone by the
// time it is asked about is simply not on screen.
int ignoreGoneWindows(Display *, XErrorEvent *error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable)
        return 0;
    std::fprintf(stderr, "X error %d\n", error->error_code);
    std::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    const bool known = (command == "wait" && argc == 4) || (command == "close" && argc == 3)
                       || (command == "count" && argc == 3)
                       || (command == "click" && (argc == 5 || argc == 7))
                       || (command == "key" && argc == 3);
    if (!known) {
        std::fprintf(stderr,
                     "usage: %s wait TITLE SECONDS | close TITLE | count TITLE"
                     " | click TITLE X Y [CLOSEFIRST MS] | key KEYSYM\n",
                     argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display \"%s\"\n", XDisplayName(nullptr));
        return 1;
    }
    XSetErrorHandler(ignoreGoneWindows);
    int result = 2;
    if (command == "wait")
        result = waitFor(display, argv[2], std::atoi(argv[3]));
    else if (command == "close")
        result = close(display, argv[2]);
    else if (command == "count")
        result = count(display, argv[2]);
    else if (command == "click")
        result = click(display, argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                       argc == 7 ? argv[5] : nullptr, argc == 7 ? std::atoi(argv[6]) : 0);
    else
        result = key(display, argv[2]);
    XCloseDisplay(display);
    return result;
}
