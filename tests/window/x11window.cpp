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
//   x11window click TITLE X Y       clicks the left button at X,Y of that
//                                   window (its own coordinates)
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

// After the standard headers: Xlibint.h defines min and max as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/xtestproto.h>
#undef min
#undef max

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

int close(Display *display, const std::string &title)
{
    const Window window = findViewable(display, title);
    if (!window) {
        std::fprintf(stderr, "no window \"%s\" to close\n", title.c_str());
        return 1;
    }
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
    return 0;
}

int count(Display *display, const std::string &title)
{
    std::printf("%zu\n", viewableWithTitle(display, title).size());
    return 0;
}

// One XTEST FakeInput request: the server handles it as input from its own
// devices. (The request is written here because the XTEST client library's
// headers are not at hand.)
bool fakeInput(Display *dpy, int type, unsigned int detail, int rootX = 0, int rootY = 0)
{
    int opcode = 0, firstEvent = 0, firstError = 0;
    if (!XQueryExtension(dpy, XTestExtensionName, &opcode, &firstEvent, &firstError))
        return false;
    LockDisplay(dpy);
    xXTestFakeInputReq *req = nullptr;
    GetReq(XTestFakeInput, req);
    req->reqType = CARD8(opcode);
    req->xtReqType = X_XTestFakeInput;
    req->type = BYTE(type);
    req->detail = BYTE(detail);
    req->pad0 = 0;
    req->time = CurrentTime;
    req->root = type == MotionNotify ? DefaultRootWindow(dpy) : None;
    req->pad1 = req->pad2 = req->pad3 = 0;
    req->rootX = INT16(rootX);
    req->rootY = INT16(rootY);
    req->pad4 = 0;
    req->pad5 = 0;
    req->deviceid = 0;
    UnlockDisplay(dpy);
    SyncHandle();
    return true;
}

int click(Display *display, const std::string &title, int x, int y)
{
    const Window window = findViewable(display, title);
    if (!window) {
        std::fprintf(stderr, "no window \"%s\" to click\n", title.c_str());
        return 1;
    }
    int rootX = 0, rootY = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY,
                          &child);
    if (!fakeInput(display, MotionNotify, 0, rootX, rootY)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 1;
    }
    fakeInput(display, ButtonPress, Button1);
    fakeInput(display, ButtonRelease, Button1);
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
    if (!fakeInput(display, KeyPress, code)) {
        std::fprintf(stderr, "the X server has no XTEST extension\n");
        return 1;
    }
    fakeInput(display, KeyRelease, code);
    XSync(display, False);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    const bool known = (command == "wait" && argc == 4) || (command == "close" && argc == 3)
                       || (command == "count" && argc == 3)
                       || (command == "click" && argc == 5) || (command == "key" && argc == 3);
    if (!known) {
        std::fprintf(stderr,
                     "usage: %s wait TITLE SECONDS | close TITLE | count TITLE"
                     " | click TITLE X Y | key KEYSYM\n",
                     argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display \"%s\"\n", XDisplayName(nullptr));
        return 1;
    }
    int result = 2;
    if (command == "wait")
        result = waitFor(display, argv[2], std::atoi(argv[3]));
    else if (command == "close")
        result = close(display, argv[2]);
    else if (command == "count")
        result = count(display, argv[2]);
    else if (command == "click")
        result = click(display, argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    else
        result = key(display, argv[2]);
    XCloseDisplay(display);
    return result;
}
